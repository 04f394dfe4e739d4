// Hostile clients against the rendezvous server, as a stranger on the network would attack it:
// what they cost the real program in memory, and what they can take from the machines they aim at.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "server/raw_client.h"
#include "server/program_fixture.h"

namespace quenlaris::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Addresses that make a Register of almost 4 MiB, the protocol's frame limit; as candidates in a
// punch they would take more than the limit.
constexpr std::size_t kHugeAddressList = 590'000;

Bytes frame_of(const rv::ClientMsg& message) {
  auto body = proto::framing::encode(message);
  if (!body) std::abort();
  const auto n = static_cast<std::uint32_t>(body->size());
  Bytes out;
  out.reserve(4 + body->size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

// Registers a raw client; nullopt when the server refused or closed instead.
asio::awaitable<std::optional<DeviceId>> raw_register(RawClient& raw, const crypto::identity::Identity& identity,
                                                      std::vector<rv::SocketAddrBytes> addresses) {
  rv::ClientMsg message{signed_register(identity, raw.nonce, std::move(addresses))};
  auto written = co_await sig::write_client(raw.stream.send, message);
  if (!written) co_return std::nullopt;
  auto answer = co_await sig::read_server(raw.stream.recv);
  if (!answer) co_return std::nullopt;
  auto* registered = std::get_if<rv::ServerMsg::Registered>(&*answer);
  if (!registered) co_return std::nullopt;
  co_return registered->device_id;
}

class HostileTest : public RendezvousTest {
 protected:
  std::unique_ptr<Program> program;
  udp::endpoint rendezvous;

  // The real program on loopback with its default limits but registrations and new IDs from anywhere, and
  // no state kept.
  void start_program() {
    program = std::make_unique<Program>(
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--relay", "127.0.0.1:0", "--registrations-per-source", "0",
                                 "--new-ids-per-source", "0", "--state", "none"});
    auto ready = parse_ready(program->line());
    ASSERT_TRUE(ready.has_value());
    rendezvous = ready->rendezvous;
  }
  TestClient registered_at_program() {
    auto c = connect_client(nullptr, std::nullopt, {}, {}, rendezvous);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    if (!c) std::abort();
    return std::move(*c);
  }

  // Runs `attack` against a fresh program and gives the growth of its peak resident memory, KiB.
  long peak_growth_kib(const char* name, const std::function<asio::awaitable<void>(udp::endpoint)>& attack) {
    start_program();
    if (!program) return -1;
    // One registration first, so the baseline includes what serving a client touches anyway.
    {
      auto warm = connect_client(nullptr, std::nullopt, {}, {}, rendezvous);
      EXPECT_TRUE(warm.has_value());
    }
    const long before = program->status_kib("VmHWM");
    run(attack(rendezvous), 120s);
    const long after = program->status_kib("VmHWM");
    // A registered client is still served once the attack is over.
    auto after_attack = connect_client(nullptr, std::nullopt, {}, {}, rendezvous);
    EXPECT_TRUE(after_attack.has_value()) << name;
    if (after_attack) {
      EXPECT_EQ(presence(*after_attack, {after_attack->id}), std::vector<DeviceId>{after_attack->id});
    }
    std::printf("%s: peak resident memory %ld KiB -> %ld KiB (+%ld KiB)\n", name, before, after, after - before);
    return after - before;
  }

  // Runs `count` copies of `one` at once on the runtime and waits for all of them.
  static asio::awaitable<void> all_at_once(std::size_t count, std::function<asio::awaitable<void>(std::size_t)> one) {
    auto executor = co_await asio::this_coro::executor;
    auto [done_tx, done_rx] = runtime::channel<int>(executor, count);
    for (std::size_t i = 0; i < count; ++i) {
      runtime::spawn(executor, [one, i, done = done_tx]() -> asio::awaitable<void> {
        auto op = one(i);
        (void)co_await runtime::with_timeout(60s, std::move(op));
        (void)done.try_send(1);
      });
    }
    for (std::size_t i = 0; i < count; ++i)
      if (!co_await done_rx.recv()) break;
  }
};

// A registered attacker asks, again and again, for a pairing with a registered target while
// claiming a huge list of local addresses: the target must stay registered and online, and
// what it receives must stay small.
TEST_F(HostileTest, ConnectsWithHugeCandidateListsLeaveTheTargetOnline) {
  start_program();
  auto target = registered_at_program();
  auto attacker_identity = new_identity();
  auto attacker_endpoint = *ep::client_endpoint(rt.executor(), loopback());

  auto attacked = run([&]() -> asio::awaitable<std::optional<RawClient>> {
    // First the largest list a frame can carry; when the server will not have it, the largest
    // a Register of normal size can carry.
    for (std::size_t count : {kHugeAddressList, std::size_t{40}}) {
      auto raw = co_await raw_client(attacker_endpoint, rendezvous);
      if (!raw) co_return std::nullopt;
      auto registering = raw_register(*raw, *attacker_identity, many_addresses(count));
      auto id = co_await runtime::with_timeout(20s, std::move(registering));
      if (id && *id) {
        std::printf("attacker registered with %zu addresses\n", count);
        for (int i = 0; i < 5; ++i) {
          rv::ClientMsg connect{rv::ClientMsg::Connect{target.id}};
          auto written = co_await sig::write_client(raw->stream.send, connect);
          if (!written) break;
        }
        co_return raw;
      }
    }
    co_return std::nullopt;
  }(), 60s);
  ASSERT_TRUE(attacked.has_value());

  // Every pairing reached the target, each small; the target was never dropped.
  int punches = 0;
  while (auto event = next_event(target, 3000ms)) {
    auto* punch = std::get_if<sig::SignalEvent::Punch>(&*event);
    ASSERT_NE(punch, nullptr) << sig::debug_string(*event);
    EXPECT_LE(punch->peer.peer_candidates.size(), rv::kMaxAddresses + 1);
    ++punches;
  }
  std::printf("the target received %d of 5 pairings\n", punches);
  EXPECT_EQ(punches, 5);
  EXPECT_EQ(presence(target, {target.id}), std::vector<DeviceId>{target.id});
  auto other = registered_at_program();
  EXPECT_EQ(presence(other, {target.id}), std::vector<DeviceId>{target.id});
}

// Registrations with a bad signature and huge address lists, frames of 4 MiB before any
// registration, and presence queries of 871,475 IDs: each costs the real program bounded memory.
TEST_F(HostileTest, FloodsBeforeAndAfterRegistrationCostBoundedMemory) {
  struct Case {
    const char* name;
    std::size_t connections;
    std::function<asio::awaitable<void>(RawClient&)> attack;
  };
  auto identity = new_identity();
  const auto huge_register = [&] {
    // The signature is for another nonce: it never holds.
    auto reg = signed_register(*identity, rv::Key32{}, many_addresses(kHugeAddressList));
    return std::make_shared<const Bytes>(frame_of(rv::ClientMsg{reg}));
  }();
  const auto raw_frame = [] {
    auto bytes = std::make_shared<Bytes>(4 + sig::kMaxFrame, std::uint8_t{0x55});
    const auto n = static_cast<std::uint32_t>(sig::kMaxFrame);
    (*bytes)[0] = static_cast<std::uint8_t>(n);
    (*bytes)[1] = static_cast<std::uint8_t>(n >> 8);
    (*bytes)[2] = static_cast<std::uint8_t>(n >> 16);
    (*bytes)[3] = static_cast<std::uint8_t>(n >> 24);
    return std::shared_ptr<const Bytes>(std::move(bytes));
  }();
  const auto huge_query = [] {
    rv::ClientMsg::QueryPresence query;
    for (std::uint32_t i = 0; i < 871'475; ++i) query.ids.push_back(DeviceId{100'000'000 + i});
    return std::make_shared<const Bytes>(frame_of(rv::ClientMsg{query}));
  }();

  // Sends the bytes as the opening, then waits for whatever the server does.
  const auto send_and_read = [](std::shared_ptr<const Bytes> bytes) {
    return [bytes](RawClient& raw) -> asio::awaitable<void> {
      auto written = co_await raw.stream.send.write_all(*bytes);
      auto answer = co_await sig::read_server(raw.stream.recv);
      (void)written;
      (void)answer;
    };
  };
  const std::vector<Case> cases{
      {"30 registrations with a bad signature, 4 MiB each", 30, send_and_read(huge_register)},
      {"100 unregistered connections sending 4 MiB frames", 100, send_and_read(raw_frame)},
      {"registered clients sending 60 presence queries of 871,475 IDs", 3,
       [huge_query](RawClient& raw) -> asio::awaitable<void> {
         auto own = new_identity();
         auto registering = raw_register(raw, *own, {});
         auto id = co_await std::move(registering);
         if (!id) co_return;
         for (int i = 0; i < 20; ++i) {
           auto written = co_await raw.stream.send.write_all(*huge_query);
           if (!written) co_return;
         }
         for (int i = 0; i < 20; ++i) {
           auto answer = co_await sig::read_server(raw.stream.recv);
           if (!answer) co_return;
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto endpoint = *ep::client_endpoint(rt.executor(), loopback());
    const long growth = peak_growth_kib(c.name, [&](udp::endpoint server_address) -> asio::awaitable<void> {
      auto attack = c.attack;
      std::function<asio::awaitable<void>(std::size_t)> each =
          [endpoint, server_address, attack](std::size_t) -> asio::awaitable<void> {
        auto raw = co_await raw_client(endpoint, server_address);
        if (!raw) co_return;
        auto attacking = attack(*raw);
        co_await std::move(attacking);
        raw->connection.close(0, "");
      };
      auto all = all_at_once(c.connections, each);
      co_await std::move(all);
    });
    // Today's QUIC state for these connections takes a few MiB; a frame kept per connection
    // would take hundreds.
    EXPECT_LT(growth, 48 * 1024);
  }
}

// The server's record of requests keeps a bounded summary, and a registration only once its
// signature held.
TEST_F(HostileTest, RequestRecordIsABoundedSummaryOfSignedRequests) {
  start_server();
  auto endpoint = *ep::client_endpoint(rt.executor(), loopback());
  auto liar = new_identity();
  auto refused = run([&]() -> asio::awaitable<std::optional<rv::ServerMsg>> {
    auto raw = co_await raw_client(endpoint, server->address());
    if (!raw) co_return std::nullopt;
    auto reg = signed_register(*liar, raw->nonce, many_addresses(8));
    reg.signature[0] ^= 1;
    rv::ClientMsg message{reg};
    auto written = co_await sig::write_client(raw->stream.send, message);
    if (!written) co_return std::nullopt;
    auto answer = co_await sig::read_server(raw->stream.recv);
    if (!answer) co_return std::nullopt;
    co_return *answer;
  }());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, rv::ServerMsg{rv::ServerMsg::Error{rv::RendezvousError::BadSignature}});

  auto honest = registered(nullptr, std::nullopt, {loopback(4000)});
  std::vector<DeviceId> book;
  for (std::uint32_t i = 0; i < rv::kMaxPresenceIds; ++i) book.push_back(DeviceId{300'000'000 + i});
  EXPECT_TRUE(presence(honest, book).empty());

  const auto seen = server->seen();
  std::size_t registers = 0;
  bool summarised = false;
  for (const auto& s : seen) {
    if (s.kind == server::Server::Seen::Kind::Register) {
      ++registers;
      EXPECT_EQ(s.addresses, std::vector<rv::SocketAddrBytes>{sig::to_wire(loopback(4000))});
    } else if (s.id_count == rv::kMaxPresenceIds) {
      summarised = true;
      EXPECT_LE(s.ids.size(), server::Server::kSeenIds);
      EXPECT_EQ(s.ids.front(), book.front());
    }
  }
  EXPECT_EQ(registers, 1u);  // the honest one: the refused registration left nothing
  EXPECT_TRUE(summarised);
}

// A scanner pipelining presence queries covers a small part of what it asks for, and a query
// longer than the cap is refused, while a book longer than one query is still answered whole.
TEST_F(HostileTest, PresenceScannerIsThrottledWhileABookIsStillAnswered) {
  start_program();
  auto book_owner = registered_at_program();
  auto friend_a = registered_at_program();
  auto friend_b = registered_at_program();
  // A book longer than one query, its online entries past the first query's part.
  std::vector<DeviceId> book;
  for (std::uint32_t i = 0; i < 700; ++i) book.push_back(DeviceId{400'000'000 + i});
  book.push_back(friend_a.id);
  book.push_back(friend_b.id);

  auto endpoint = *ep::client_endpoint(rt.executor(), loopback());
  auto scanner_identity = new_identity();
  auto raw = run([&]() -> asio::awaitable<std::optional<RawClient>> {
    auto r = co_await raw_client(endpoint, rendezvous);
    if (!r) co_return std::nullopt;
    auto registering = raw_register(*r, *scanner_identity, {});
    auto id = co_await std::move(registering);
    if (!id) co_return std::nullopt;
    co_return r;
  }());
  ASSERT_TRUE(raw.has_value());
  auto scanner = std::make_shared<RawClient>(std::move(*raw));

  // Over the cap: refused.
  auto over_cap = run([&]() -> asio::awaitable<std::optional<rv::ServerMsg>> {
    rv::ClientMsg::QueryPresence query;
    for (std::uint32_t i = 0; i <= rv::kMaxPresenceIds; ++i) query.ids.push_back(DeviceId{500'000'000 + i});
    rv::ClientMsg message{query};
    auto written = co_await sig::write_client(scanner->stream.send, message);
    if (!written) co_return std::nullopt;
    auto answer = co_await sig::read_server(scanner->stream.recv);
    if (!answer) co_return std::nullopt;
    co_return *answer;
  }());
  ASSERT_TRUE(over_cap.has_value());
  EXPECT_EQ(*over_cap, rv::ServerMsg{rv::ServerMsg::Error{rv::RendezvousError::RateLimited}});

  // The scan: 100 queries of the cap's size, as fast as the stream takes them, answers counted.
  constexpr int kQueries = 100;
  auto covered = std::make_shared<std::atomic<std::size_t>>(0);
  runtime::spawn(rt.executor(), [scanner]() -> asio::awaitable<void> {
    for (int q = 0; q < kQueries; ++q) {
      rv::ClientMsg::QueryPresence query;
      for (std::uint32_t i = 0; i < rv::kMaxPresenceIds; ++i)
        query.ids.push_back(DeviceId{600'000'000 + static_cast<std::uint32_t>(q) * 1000 + i});
      rv::ClientMsg message{query};
      auto written = co_await sig::write_client(scanner->stream.send, message);
      if (!written) co_return;
    }
  });
  runtime::spawn(rt.executor(), [scanner, covered]() -> asio::awaitable<void> {
    while (auto answer = co_await sig::read_server(scanner->stream.recv))
      if (std::holds_alternative<rv::ServerMsg::Presence>(*answer)) *covered += rv::kMaxPresenceIds;
  });

  const auto start = std::chrono::steady_clock::now();
  // The book's owner polls meanwhile, as the address book does.
  for (int poll = 0; poll < 3; ++poll) {
    auto online = presence(book_owner, book);
    std::sort(online.begin(), online.end());
    auto expected = std::vector<DeviceId>{friend_a.id, friend_b.id};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(online, expected) << "poll " << poll;
  }
  std::this_thread::sleep_until(start + 3s);
  const std::size_t scanned = covered->load();
  scanner->connection.close(0, "");
  std::printf("scanner asked about %d IDs and had %zu answered in 3 s\n", kQueries * int(rv::kMaxPresenceIds), scanned);
  // The client's burst and three seconds of its rate, far from the 51,200 asked.
  EXPECT_LT(scanned, 8'192u);
}

// A stranger asking for a pairing with a target ten times a second does not keep a real viewer,
// from another address, from pairing with it.
TEST_F(HostileTest, StrangerAskingTenTimesASecondDoesNotStarveARealViewer) {
  start_program();
  auto host = registered_at_program();
  auto stranger = registered_at_program();
  client_bind = udp::endpoint(asio::ip::make_address("127.0.0.2"), 0);
  auto viewer = registered_at_program();

  std::atomic<bool> stop{false};
  std::thread asking([&] {
    while (!stop.load()) {
      stranger.signaling->request_connect(host.id);
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(1s);  // the stranger has had a head start
  int paired = 0;
  for (int i = 0; i < 10; ++i) {
    viewer.signaling->request_connect(host.id);
    while (auto event = next_event(viewer, 3000ms)) {
      if (auto* punch = std::get_if<sig::SignalEvent::Punch>(&*event); punch && punch->peer.initiator) {
        ++paired;
        break;
      }
      if (std::holds_alternative<sig::SignalEvent::Error>(*event)) break;
    }
    std::this_thread::sleep_for(500ms);
  }
  stop = true;
  asking.join();
  int refused = 0;
  while (auto event = next_event(stranger, 100ms))
    if (std::holds_alternative<sig::SignalEvent::Error>(*event)) ++refused;
  std::printf("viewer paired %d of 10; the stranger was refused %d times\n", paired, refused);
  EXPECT_EQ(paired, 10);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace quenlaris::test
