// The program's ID bindings: kept by default across a restart, limited per source, given back after
// a long absence, imported from the JSON state of earlier servers, and reloaded in the millions.
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "server/new_ids.h"
#include "server/program_fixture.h"
#include "server/store.h"

namespace quenlaris::test {
namespace {

using Error = rv::RendezvousError;

// Reads the database the program left behind (after it ended).
struct Db {
  sqlite3* db = nullptr;
  explicit Db(const std::filesystem::path& file) {
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  }
  ~Db() { sqlite3_close(db); }
  std::int64_t number(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::int64_t out = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      out = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return out;
  }
  std::int64_t rows() { return number("SELECT count(*) FROM bindings"); }
  // Whether `id` is bound to this identity's keys.
  bool owns(DeviceId id, const crypto::identity::Identity& who) {
    const auto vk = who.verifying_key();
    std::string hex;
    for (auto b : vk) hex += fmt::format("{:02x}", b);
    return number(fmt::format("SELECT count(*) FROM bindings WHERE id = {} AND hex(verifying_key) = upper('{}')",
                              id.value, hex)) == 1;
  }
};

server::Binding binding_of(DeviceId id, const crypto::identity::Identity& who, std::int64_t last_seen) {
  server::Binding b;
  b.id = id.value;
  b.keys.public_key = who.public_key().bytes();
  b.keys.verifying_key = who.verifying_key();
  b.last_seen = last_seen;
  return b;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class StoreTest : public ProgramTest {
 protected:
  const std::vector<std::string> base{"--listen", "127.0.0.1:0", "--no-relay", "--registrations-per-source", "0"};

  std::vector<std::string> with(std::vector<std::string> more) const {
    auto args = base;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::string state() const { return (dir.path() / "ids.db").string(); }
};

TEST_F(StoreTest, RestartWithoutOptionsKeepsTheOwnersIdFromAStranger) {
  // Only HOME: the program chooses its data folder itself.
  const std::vector<std::string> env{"HOME=" + dir.path().string(), "PATH=/usr/bin:/bin"};
  const std::vector<std::string> args{"--listen", "127.0.0.1:0", "--no-relay"};
  auto owner = new_identity();
  DeviceId owned;
  {
    Program program(args, env);
    auto ready = parse_ready(program.line());
    ASSERT_TRUE(ready.has_value());
    owned = register_at(ready->rendezvous, owner).id;
    stop(program);
  }
  const auto folder = dir.path() / ".local/state/quenlaris-rendezvous";
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "ids.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Program again(args, env);
  auto ready = parse_ready(again.line());
  ASSERT_TRUE(ready.has_value());
  // The stranger comes first and names the owner's ID: refused.
  EXPECT_EQ(refusal_at(ready->rendezvous, new_identity(), owned), Error::IdTaken);
  EXPECT_EQ(register_at(ready->rendezvous, owner, owned).id, owned);
  EXPECT_EQ(register_at(ready->rendezvous, owner).id, owned);
  stop(again);

  // Asked for, a server keeps nothing: the same owner gets another ID after a restart.
  DeviceId first;
  {
    Program memory({"--listen", "127.0.0.1:0", "--no-relay", "--state", "none"}, env);
    auto mem_ready = parse_ready(memory.line());
    ASSERT_TRUE(mem_ready.has_value());
    auto someone = new_identity();
    first = register_at(mem_ready->rendezvous, someone).id;
    stop(memory);
    Program memory_again({"--listen", "127.0.0.1:0", "--no-relay", "--state", "none"}, env);
    auto ready2 = parse_ready(memory_again.line());
    ASSERT_TRUE(ready2.has_value());
    EXPECT_EQ(register_at(ready2->rendezvous, new_identity(), first).id, first);
    stop(memory_again);
  }
}

TEST_F(StoreTest, NewKeyPairsFromOneSourceAreLimitedKnownOnesNever) {
  Program program(with({"--state", state(), "--new-ids-per-source", "5", "--new-id-interval", "1h"}));
  auto ready = parse_ready(program.line());
  ASSERT_TRUE(ready.has_value());
  std::vector<std::shared_ptr<crypto::identity::Identity>> accepted;
  std::vector<Error> refusals;
  for (int i = 0; i < 40; ++i) {
    auto identity = new_identity();
    if (auto refused = refusal_at(ready->rendezvous, identity))
      refusals.push_back(*refused);
    else
      accepted.push_back(identity);
  }
  EXPECT_EQ(accepted.size(), 5u);
  EXPECT_EQ(refusals, std::vector<Error>(35, Error::RateLimited));
  // Known pairs come back as often as they like.
  for (int round = 0; round < 4; ++round)
    for (auto& identity : accepted) EXPECT_FALSE(refusal_at(ready->rendezvous, identity).has_value());
  stop(program);
  Db db(state());
  EXPECT_EQ(db.rows(), 5);
}

TEST_F(StoreTest, AnIdComesFreeOnlyAfterItsOwnerStayedAwayLongEnough) {
  const auto expiry = 1500ms;
  Program program(with({"--state", state(), "--id-expiry", "1s", "--new-ids-per-source", "0"}));
  auto ready = parse_ready(program.line());
  ASSERT_TRUE(ready.has_value());
  auto owner = new_identity();
  auto stranger = new_identity();
  auto gone = new_identity();
  const DeviceId left = register_at(ready->rendezvous, gone).id;
  DeviceId owned;
  {
    auto online = register_at(ready->rendezvous, owner);
    owned = online.id;
    // Online for longer than the expiry: still the owner's.
    std::this_thread::sleep_for(expiry);
    EXPECT_EQ(refusal_at(ready->rendezvous, stranger, owned), Error::IdTaken);
  }
  // Just left: the time counts from the end of its connection.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(refusal_at(ready->rendezvous, stranger, owned), Error::IdTaken);
  std::this_thread::sleep_for(expiry);
  auto claimed = register_at(ready->rendezvous, stranger, owned);
  EXPECT_EQ(claimed.id, owned);
  // The former owner is a newcomer now and gets another ID.
  EXPECT_NE(register_at(ready->rendezvous, owner).id, owned);
  std::this_thread::sleep_for(1500ms);  // the sweep passes
  stop(program);
  Db db(state());
  EXPECT_TRUE(db.owns(owned, *stranger));
  EXPECT_EQ(db.number(fmt::format("SELECT count(*) FROM bindings WHERE id = {}", left.value)), 0);
}

TEST_F(StoreTest, TheJsonStateOfEarlierServersIsImportedOnce) {
  const auto json = dir.path() / "state.json";
  auto owner = new_identity();
  auto other = new_identity();
  auto hex = [](std::span<const std::uint8_t> bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
  };
  // Written as earlier servers wrote it: one line, keys in lowercase hex.
  const std::string text = fmt::format(
      "{{\"bindings\":[{{\"id\":123456789,\"public_key\":\"{}\",\"verifying_key\":\"{}\"}},"
      "{{\"id\":987654321,\"public_key\":\"{}\",\"verifying_key\":\"{}\"}}]}}\n",
      hex(owner->public_key().bytes()), hex(owner->verifying_key()), hex(other->public_key().bytes()),
      hex(other->verifying_key()));
  std::ofstream(json) << text;
  for (int start = 0; start < 2; ++start) {
    Program program(with({"--state", json.string()}));
    auto ready = parse_ready(program.line());
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(refusal_at(ready->rendezvous, new_identity(), DeviceId{987654321}), Error::IdTaken);
    EXPECT_EQ(register_at(ready->rendezvous, owner).id, DeviceId{123456789});
    stop(program);
  }
  // The database took the JSON's place; the JSON is kept beside it, as it was.
  std::ifstream kept(json.string() + ".importado");
  std::string kept_text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept_text, text);
  Db db(json);
  EXPECT_EQ(db.rows(), 2);
  EXPECT_TRUE(db.owns(DeviceId{123456789}, *owner));
  EXPECT_TRUE(db.owns(DeviceId{987654321}, *other));
}

TEST_F(StoreTest, AStateOfMillionsOfBindingsLoadsAgain) {
  // Earlier servers refused at start a state of theirs above about 1.49 million bindings.
  constexpr std::uint32_t kRows = 1'600'000;
  auto owner = new_identity();
  const DeviceId owned{100'000'000 + kRows / 2};
  std::vector<server::Binding> rows;
  rows.reserve(kRows);
  const auto seen = now_ms();
  for (std::uint32_t i = 0; i < kRows; ++i) {
    server::Binding b;
    b.id = 100'000'000 + i;
    std::memcpy(b.keys.public_key.data(), &i, sizeof i);
    std::memcpy(b.keys.verifying_key.data(), &i, sizeof i);
    b.last_seen = seen;
    rows.push_back(b);
  }
  rows[kRows / 2] = binding_of(owned, *owner, seen);
  ASSERT_TRUE(server::Store::fill(state(), rows).has_value());
  rows = {};

  auto newcomer = new_identity();
  DeviceId given;
  {
    Program program(with({"--state", state()}));
    auto ready = parse_ready(program.line());
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(register_at(ready->rendezvous, owner).id, owned);
    EXPECT_EQ(refusal_at(ready->rendezvous, new_identity(), DeviceId{100'000'001}), Error::IdTaken);
    given = register_at(ready->rendezvous, newcomer).id;
    stop(program);
  }
  // What the server wrote itself loads again too.
  Program again(with({"--state", state()}));
  auto ready = parse_ready(again.line());
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(register_at(ready->rendezvous, newcomer).id, given);
  stop(again);
  Db db(state());
  EXPECT_EQ(db.rows(), kRows + 1);
}

// What the table told its sink, in order ("put ID" / "erase ID").
struct Recorder : server::BindingSink {
  std::vector<std::string> said;
  void put(const server::Binding& b) override { said.push_back("put " + std::to_string(b.id)); }
  void erase(std::uint32_t id) override { said.push_back("erase " + std::to_string(id)); }
};

TEST(BindingsTest, ExpiryOnlineCountsAndWhatReachesTheDisk) {
  Recorder sink;
  server::Bindings table(std::chrono::milliseconds(1000), &sink);
  auto pair = [](std::uint8_t n) {
    server::KeyPair k;
    k.public_key[0] = n;
    k.verifying_key[0] = n;
    return k;
  };
  int asked = 0;
  auto allow = [&] { return ++asked, true; };
  auto deny = [&] { return ++asked, false; };
  const DeviceId mine{123456789};
  EXPECT_EQ(table.assign(pair(1), mine, 0, deny).error(), server::Bindings::Outcome::Limited);
  EXPECT_EQ(table.assign(pair(1), mine, 0, allow).value(), mine);
  EXPECT_EQ(table.assign(pair(1), std::nullopt, 10, deny).value(), mine);  // known: never asked
  EXPECT_EQ(asked, 2);
  // Two connections hold it; long after, a stranger still cannot take it, nor after one ends.
  EXPECT_EQ(table.assign(pair(2), mine, 5000, allow).error(), server::Bindings::Outcome::Taken);
  table.release(mine, pair(1), 5000);
  EXPECT_EQ(table.assign(pair(2), mine, 9000, allow).error(), server::Bindings::Outcome::Taken);
  table.release(mine, pair(1), 9000);
  EXPECT_EQ(table.sweep(9500, 100), 0u);
  EXPECT_EQ(table.assign(pair(2), mine, 9500, allow).error(), server::Bindings::Outcome::Taken);
  // A second after the last connection ended it is free.
  EXPECT_EQ(table.assign(pair(2), mine, 10000, allow).value(), mine);
  EXPECT_EQ(table.find(mine)->keys, pair(2));
  // Moving a pair to another saved ID frees its old one; the sweep gives back what expired.
  const DeviceId other{222222222};
  EXPECT_EQ(table.assign(pair(2), other, 10000, deny).value(), other);
  EXPECT_FALSE(table.find(mine).has_value());
  EXPECT_TRUE(table.assign(pair(3), std::nullopt, 10000, allow).has_value());
  table.release(other, pair(2), 10000);
  EXPECT_EQ(table.sweep(20000, 100), 1u);  // pair 3 is still online
  EXPECT_EQ(table.size(), 1u);
  const std::vector<std::string> expected{"put 123456789", "put 123456789", "put 123456789", "erase 123456789",
                                          "put 123456789", "erase 123456789", "put 222222222"};
  ASSERT_GE(sink.said.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(sink.said.begin(), sink.said.begin() + expected.size()), expected);
  EXPECT_EQ(sink.said.back(), "erase 222222222");
}

TEST(NewIdLimiterTest, TheTableOfSourcesStaysBounded) {
  server::NewIdLimiter limiter({.burst = 2, .refill = std::chrono::hours(1), .max_sources = 1000});
  const auto now = server::NewIdLimiter::Clock::now();
  // One /64: every address in it is the same source.
  auto v6 = [](unsigned a, unsigned b) {
    return asio::ip::make_address(fmt::format("2001:db8:{:x}:{:x}::{:x}", a, b, a * 7 + 1));
  };
  EXPECT_TRUE(limiter.take(v6(1, 1), now));
  EXPECT_TRUE(limiter.take(asio::ip::make_address("2001:db8:1:1:ffff::9"), now));
  EXPECT_FALSE(limiter.take(asio::ip::make_address("2001:db8:1:1::1234"), now));
  EXPECT_TRUE(limiter.take(v6(1, 2), now));  // the next /64 is another source
  // An IPv4 address and its mapped IPv6 form are one source.
  EXPECT_TRUE(limiter.take(asio::ip::make_address("192.0.2.7"), now));
  EXPECT_TRUE(limiter.take(asio::ip::make_address("::ffff:192.0.2.7"), now));
  EXPECT_FALSE(limiter.take(asio::ip::make_address("192.0.2.7"), now));
  // A flood of sources never grows the table past its bound.
  for (unsigned i = 0; i < 50'000; ++i) {
    (void)limiter.take(v6(100 + i / 60'000, i), now + std::chrono::milliseconds(i));
    ASSERT_LE(limiter.sources(), 1000u);
  }
  // After the refill time an entry is whole again.
  EXPECT_TRUE(limiter.take(asio::ip::make_address("2001:db8:1:1::1"), now + std::chrono::hours(2)));
}

}  // namespace
}  // namespace quenlaris::test
