// The relay against hostile senders: binds with forged source addresses (a raw socket), echoing
// services looped into each other, replays from another address, and sessions that only
// forward. What the relay sends to addresses that never asked is measured in bytes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "proto/relay.h"
#include "server/relay.h"
#include "server/relay_socket.h"

namespace quenlaris::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
namespace relay = proto::relay;

udp::endpoint on(const char* ip, unsigned short port = 0) { return {asio::ip::make_address(ip), port}; }

using Socket = RelaySocket;

// Sends UDP datagrams with any IPv4 source: a raw socket, which needs CAP_NET_RAW.
struct Forger {
  int fd = -1;
  Forger() { fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW); }
  ~Forger() {
    if (fd >= 0) ::close(fd);
  }
  bool usable() const { return fd >= 0; }
  void send(const udp::endpoint& from, const udp::endpoint& to, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> packet(sizeof(iphdr) + sizeof(udphdr) + data.size());
    auto* ip = reinterpret_cast<iphdr*>(packet.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<std::uint16_t>(packet.size()));
    ip->saddr = htonl(from.address().to_v4().to_uint());
    ip->daddr = htonl(to.address().to_v4().to_uint());
    auto* udp_header = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
    udp_header->source = htons(from.port());
    udp_header->dest = htons(to.port());
    udp_header->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + data.size()));
    udp_header->check = 0;  // none: allowed for IPv4
    std::memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), data.data(), data.size());
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr.s_addr = ip->daddr;
    (void)::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
  }
};

// A service that sends every datagram back to its sender (and counts them).
struct EchoService {
  Socket socket;
  std::atomic<std::size_t> echoed{0};
  std::atomic<bool> stop{false};
  std::thread thread;
  explicit EchoService(const char* ip) : socket(ip) {
    thread = std::thread([this] {
      while (!stop.load()) {
        if (auto got = socket.receive(50ms)) {
          ++echoed;
          socket.send(got->second, got->first);
        }
      }
    });
  }
  ~EchoService() {
    stop = true;
    thread.join();
  }
};

class RelayAttackTest : public ::testing::Test {
 protected:
  std::unique_ptr<server::Relay> relay_;
  udp::endpoint at;
  Forger forger;

  void start(server::RelayTimings timings = {}) {
    auto started = server::Relay::start(on("127.0.0.1"), timings);
    ASSERT_TRUE(started) << started.error();
    relay_ = std::move(*started);
    at = relay_->local_address();
  }
  void TearDown() override {
    if (relay_) relay_->stop();
  }
};

#define NEEDS_FORGER()                                                                                          \
  if (!forger.usable())                                                                                         \
  GTEST_SKIP() << "forging source addresses needs a raw socket (CAP_NET_RAW): " << std::strerror(errno)

TEST_F(RelayAttackTest, AForgedBindEarnsItsVictimOneSmallCookieAndNoSessionData) {
  NEEDS_FORGER();
  start();
  const auto tokens = relay_->create_session();
  Socket host, victim("127.0.0.7");
  ASSERT_TRUE(host.prove(at, tokens.target));

  // The stranger binds the other side in the victim's name, and guesses an echo as well.
  forger.send(victim.address(), at, relay::bind_packet(tokens.requester));
  relay::Cookie guess{};
  guess.fill(0x42);
  forger.send(victim.address(), at, relay::echo_packet(tokens.requester, guess));
  std::this_thread::sleep_for(50ms);

  // The bound side sends 1,200,000 bytes, as the earlier attack had it deliver.
  const Bytes chunk(1200, 0x55);
  for (int i = 0; i < 1000; ++i) {
    host.send(at, chunk);
    if (i % 50 == 0) std::this_thread::sleep_for(1ms);
  }
  const auto [datagrams, bytes] = victim.drain(300ms);
  std::printf("bytes delivered to the victim of a forged bind: %zu in %zu datagrams (sent 1200000)\n", bytes, datagrams);
  RecordProperty("victim_bytes", static_cast<int>(bytes));
  EXPECT_LE(bytes, 2 * relay::kCookieLen) << "at most the two cookies, nothing of the session";
  EXPECT_LE(datagrams, 2u);

  // The real side still binds and the session works.
  Socket viewer;
  ASSERT_TRUE(viewer.prove(at, tokens.requester));
  host.send(at, chunk);
  auto got = viewer.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, chunk);
  EXPECT_EQ(victim.drain(100ms).first, 0u);
}

TEST_F(RelayAttackTest, TwoForgedBindsBetweenTwoEchoServicesLoopNothing) {
  NEEDS_FORGER();
  start();
  const auto tokens = relay_->create_session();
  EchoService one("127.0.0.8"), two("127.0.0.9");
  forger.send(one.socket.address(), at, relay::bind_packet(tokens.requester));
  forger.send(two.socket.address(), at, relay::bind_packet(tokens.target));
  // Whatever the services send back (the cookies) and a kick from the first one's address.
  forger.send(one.socket.address(), at, Bytes{'Q', 1, 2, 3});
  std::this_thread::sleep_for(1000ms);
  const auto total = one.echoed.load() + two.echoed.load();
  std::printf("datagrams looped between two echo services in 1 s: %zu\n", total);
  EXPECT_LE(total, 2u) << "one cookie each, echoed back once and dropped";
}

TEST_F(RelayAttackTest, AReplayedBindOrEchoFromAnotherAddressTakesNothingOver) {
  NEEDS_FORGER();
  start();
  const auto tokens = relay_->create_session();
  Socket viewer, host, replayer("127.0.0.10");
  std::optional<Bytes> echo;
  ASSERT_TRUE(viewer.prove(at, tokens.requester, &echo));
  ASSERT_TRUE(host.prove(at, tokens.target));

  // What an observer saw of the viewer's binding, sent again from its own and from a forged address.
  const auto bind = relay::bind_packet(tokens.requester);
  replayer.send(at, bind);
  replayer.send(at, *echo);
  forger.send(on("127.0.0.11", 4000), at, bind);
  forger.send(on("127.0.0.11", 4000), at, *echo);
  std::this_thread::sleep_for(50ms);
  for (std::uint8_t i = 0; i < 20; ++i) host.send(at, Bytes{i, i, i});
  int at_viewer = 0;
  while (auto got = viewer.receive(200ms)) at_viewer += got->first.size() == 3 ? 1 : 0;
  EXPECT_EQ(at_viewer, 20);
  std::size_t data_at_replayer = 0;
  while (auto got = replayer.receive(100ms)) data_at_replayer += relay::parse_cookie(got->first) ? 0 : 1;
  EXPECT_EQ(data_at_replayer, 0u);
}

TEST_F(RelayAttackTest, ForwardingAloneKeepsNothingAliveAndEachProofCarriesABudget) {
  server::RelayTimings t;
  t.proof_lifetime = 600ms;
  t.proof_budget = 10'000;
  t.cookie_period = 100ms;
  start(t);
  Socket viewer, host;

  // A cookie outlives two periods at most.
  const auto spare = relay_->create_session();
  viewer.send(at, relay::bind_packet(spare.requester));
  auto cookie = viewer.receive();
  ASSERT_TRUE(cookie);
  std::this_thread::sleep_for(300ms);
  viewer.send(at, relay::echo_packet(spare.requester, *relay::parse_cookie(cookie->first)));
  auto answer = viewer.receive();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(relay::parse_cookie(answer->first)) << "a stale cookie earns a fresh one, not an acknowledgement";

  const auto tokens = relay_->create_session();
  ASSERT_TRUE(viewer.prove(at, tokens.requester));
  ASSERT_TRUE(host.prove(at, tokens.target));
  const Bytes chunk(1000, 1);
  auto deliver = [&](int n) {
    for (int i = 0; i < n; ++i) host.send(at, chunk);
    return viewer.drain(150ms).first;
  };
  EXPECT_EQ(deliver(20), 10u) << "ten thousand bytes per proof";
  ASSERT_TRUE(viewer.prove(at, tokens.requester));
  EXPECT_EQ(deliver(5), 5u) << "a fresh proof, a fresh budget";

  // Steady forwarding does not renew the proofs: the session goes with them.
  const auto end = std::chrono::steady_clock::now() + 1200ms;
  while (std::chrono::steady_clock::now() < end) {
    host.send(at, Bytes{1});
    viewer.send(at, Bytes{2});
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(relay_->session_count(), 1u) << "only the unbound spare is left";
  viewer.drain(50ms);
  EXPECT_EQ(deliver(1), 0u);
}

}  // namespace
}  // namespace quenlaris::test
