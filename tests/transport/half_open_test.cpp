// Floods of connection attempts that never finish their handshakes, against a real server endpoint
// on loopback: what the endpoint keeps for them stays bounded, they are dropped at the handshake's
// time limit, and a legitimate client connects during and after the flood.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/resident.h"
#include "tests/transport/quic_fixture.h"

namespace quenlaris::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A plain UDP socket on `address`, port chosen by the system.
class PlainUdp {
 public:
  explicit PlainUdp(const std::string& address) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << address;
  }
  ~PlainUdp() {
    if (fd_ >= 0) ::close(fd_);
  }
  PlainUdp(const PlainUdp&) = delete;
  PlainUdp& operator=(const PlainUdp&) = delete;

  udp::endpoint local() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return {asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port)};
  }
  void send_to(const Bytes& data, const udp::endpoint& to) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port());
    a.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
    (void)::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::optional<Bytes> receive(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    Bytes b(2048);
    auto n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }

 private:
  int fd_;
};

// The DCID of a long-header packet (what tells attempts apart).
Bytes dcid_of(const Bytes& packet) {
  if (packet.size() < 6 || packet.size() < 6u + packet[5]) return {};
  return Bytes(packet.begin() + 6, packet.begin() + 6 + packet[5]);
}

class HalfOpenTest : public QuicTest {
 protected:
  // The first packets of `n` connection attempts, each with its own connection ID: a client
  // endpoint dials a socket that only listens. The attempts are gone afterwards; only their first
  // packets remain, to be replayed from other addresses as attempts that never go further.
  std::vector<Bytes> capture_initials(std::size_t n) {
    PlainUdp trap("127.0.0.1");
    std::vector<Bytes> initials;
    std::set<Bytes> seen;
    {
      auto cli = client();
      std::vector<tp::Connecting> attempts;
      while (initials.size() < n) {
        auto a = cli.connect(trap.local(), "quenlaris.local");
        if (!a) {
          ADD_FAILURE() << a.error().message();
          break;
        }
        attempts.push_back(std::move(*a));
        // Packets that repeat an earlier attempt (its retransmissions) are skipped.
        while (auto p = trap.receive(std::chrono::milliseconds(2000))) {
          if (seen.insert(dcid_of(*p)).second) {
            initials.push_back(std::move(*p));
            break;
          }
        }
      }
      cli.close();
    }
    settle();
    // What the capture used goes back to the system, so that it cannot mask what the flood costs.
    ::malloc_trim(0);
    return initials;
  }

  // Lets closing connections and their tasks finish.
  void settle() {
    run([]() -> asio::awaitable<void> { co_await runtime::sleep_for(300ms); }());
  }

  bool dial(tp::Endpoint& srv) {
    auto cli = client();
    auto c = run(runtime::with_timeout(10s, cli.dial(srv.local_address(), "quenlaris.local")));
    return c && *c && (*c)->is_handshake_complete();
  }
};

// Accepts every attempt, as a host's listener does, and counts how the accepts end. A
// connection whose handshake completes (only a legitimate client's can) is kept until released:
// closed at once, its close could overtake the client's own wait for the handshake, and the
// client would see a lost connection where it got in.
struct Acceptor {
  std::atomic<int> started{0}, ended{0};
  runtime::TaskHandle task;
  std::mutex mutex;
  std::vector<tp::Connection> kept;

  void release() {
    std::lock_guard lock(mutex);
    kept.clear();
  }

  void start(runtime::Runtime& rt, tp::Endpoint srv) {
    task = runtime::spawn(rt.executor(), [this, srv]() mutable -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      while (auto in = co_await srv.accept()) {
        ++started;
        auto held = std::make_shared<tp::Incoming>(std::move(*in));
        asio::co_spawn(ex, [this, held]() -> asio::awaitable<void> {
          auto c = co_await held->accept();
          if (c) {
            std::lock_guard lock(mutex);
            kept.push_back(std::move(*c));
          }
          ++ended;
        }, asio::detached);
      }
    });
  }
};

TEST_F(HalfOpenTest, FloodsOfHalfOpenAttemptsStayBoundedAndLegitimateClientsGetIn) {
  struct Case {
    const char* name;
    int addresses;  // 127.0.0.2 onwards
    int ports;      // sockets per address
    std::size_t total, per_address, retry_above;
    std::size_t expected_peak;  // half-open attempts the endpoint may keep
  };
  const Case cases[] = {
      // Many addresses: above 12 kept, unproven attempts must answer a Retry, which a flood of
      // first packets never does; a real client does and gets in.
      {"many addresses, Retry above 12", 8, 3, 24, 4, 12, 12},
      // One address: its cap refuses the rest; other addresses are unaffected.
      {"one address, no Retry", 1, 6, 24, 4, 1000, 4},
  };
  constexpr std::size_t kAttempts = 600;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto initials = capture_initials(kAttempts);
    ASSERT_EQ(initials.size(), kAttempts);

    // The handshake's time limit must outlast the whole flood, or the first attempts expire
    // while it is still being sent and their places go to later ones: what is held, and the
    // connections still closing, would then depend on how fast this machine sends. The flood
    // takes well under a second; the limit leaves a loaded machine many times that.
    constexpr auto kHandshakeLimit = 12s;
    auto srv = server(config_with([&](ep::TransportConfig& t) {
      t.handshake_timeout = kHandshakeLimit;
      t.max_half_open = c.total;
      t.max_half_open_per_address = c.per_address;
      t.retry_unproven_above = c.retry_above;
    }));
    Acceptor acceptor;
    acceptor.start(rt, srv);
    std::vector<std::unique_ptr<PlainUdp>> sockets;
    for (int a = 0; a < c.addresses; ++a)
      for (int p = 0; p < c.ports; ++p)
        sockets.push_back(std::make_unique<PlainUdp>("127.0.0." + std::to_string(2 + a)));

    const auto before = resident_bytes();
    const auto flood_start = std::chrono::steady_clock::now();
    std::size_t peak = 0, peak_conns = 0;
    for (std::size_t i = 0; i < initials.size(); ++i) {
      sockets[i % sockets.size()]->send_to(initials[i], srv.local_address());
      // Paced so that the listener takes every attempt the endpoint keeps: well within the
      // handshake's time limit, and slow enough that the accept queue never overflows.
      std::this_thread::sleep_for(1ms);
      peak = std::max(peak, srv.half_open_count());
      peak_conns = std::max(peak_conns, srv.connection_count());
    }
    // The endpoint may still be reading the last packets: wait until it holds what it may keep.
    const auto held_by = std::chrono::steady_clock::now() + 10s;
    while (srv.half_open_count() < c.expected_peak && std::chrono::steady_clock::now() < held_by)
      std::this_thread::sleep_for(10ms);
    peak = std::max(peak, srv.half_open_count());
    peak_conns = std::max(peak_conns, srv.connection_count());
    const auto during = resident_bytes();
    // Nothing below means anything if the first attempts already expired.
    ASSERT_LT(std::chrono::steady_clock::now() - flood_start, kHandshakeLimit)
        << "the flood outlasted the handshake's time limit";
    EXPECT_EQ(srv.half_open_count(), c.expected_peak);
    // A legitimate client while the flood's attempts are held.
    EXPECT_TRUE(dial(srv));
    acceptor.release();

    EXPECT_LE(peak, c.expected_peak);
    EXPECT_LE(peak_conns, c.expected_peak + 1);
    // Unbounded, 600 attempts hold about 60 MB for the handshake's time.
    EXPECT_LT(during, before + 24 * 1024 * 1024) << "resident before " << before << ", during " << during;

    // At the handshake's time limit the flood's attempts are dropped and their accepts end.
    const auto deadline = std::chrono::steady_clock::now() + kHandshakeLimit + 15s;
    while ((srv.half_open_count() != 0 || srv.connection_count() != 0 ||
            acceptor.started.load() != acceptor.ended.load()) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(srv.half_open_count(), 0u);
    EXPECT_EQ(srv.connection_count(), 0u);
    EXPECT_EQ(acceptor.started.load(), acceptor.ended.load());
    EXPECT_GE(acceptor.started.load(), static_cast<int>(c.expected_peak));

    // And after the flood.
    EXPECT_TRUE(dial(srv));
    acceptor.release();
    srv.close();
    acceptor.task.abort();
    settle();
  }
}

}  // namespace
}  // namespace quenlaris::test
