// QUIC on loopback: stream and datagram goodput of one connection against plain UDP
// (sendmmsg) of the same payload sizes, with the share of datagrams each delivered, connection
// set-up time, and what ngtcp2's fixed initial congestion window costs on a 100 ms round trip.
// The datagram figures are the median of a few rounds in which QUIC and plain UDP alternate.
// Prints name=value lines.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "bench/common/stream_goodput.h"
#include "runtime/runtime.h"
#include "support/lossy_udp.h"
#include "support/udp_socket.h"
#include "transport/endpoint.h"

using namespace std::chrono_literals;
namespace tp = quenlaris::transport;
namespace ep = quenlaris::transport::endpoint;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

quenlaris::runtime::Runtime* g_rt;

template <class T>
T run(asio::awaitable<T> op) {
  return asio::co_spawn(g_rt->executor(), std::move(op), asio::use_future).get();
}

udp::endpoint loopback(unsigned short port = 0) { return {asio::ip::address_v4::loopback(), port}; }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What a datagram receiver counted: bytes, and when the last of them arrived. Both datagram runs
// (QUIC and plain UDP) are measured the same way: from the first send to the last arrival, so
// datagrams that never arrive cost nothing but their share of the delivered figure.
struct Tally {
  std::atomic<std::size_t> bytes{0};
  std::atomic<Clock::rep> last{0};
  void add(std::size_t n) {
    bytes.fetch_add(n, std::memory_order_relaxed);
    last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  // Returns once `want` bytes have arrived, or nothing has arrived for 200 ms.
  void settle(std::size_t want) const {
    std::size_t seen = bytes.load();
    auto quiet_since = Clock::now();
    while (seen < want && Clock::now() - quiet_since < 200ms) {
      std::this_thread::sleep_for(100us);
      if (auto now = bytes.load(); now != seen) {
        seen = now;
        quiet_since = Clock::now();
      }
    }
  }
  double mbps_since(Clock::time_point start) const {
    const auto end = Clock::time_point(Clock::duration(last.load()));
    const double secs = std::chrono::duration<double>(end - start).count();
    return secs > 0 ? static_cast<double>(bytes.load()) * 8.0 / secs / 1e6 : 0.0;
  }
};

struct DatagramRun {
  double mbps = 0;
  double delivered = 0;  // share of the sent payload bytes the receiver got
  std::uint64_t dropped_on_receive = 0;
};

std::pair<tp::Connection, tp::Connection> connect(tp::Endpoint& cli, tp::Endpoint& srv, udp::endpoint to) {
  return run([&]() -> asio::awaitable<std::pair<tp::Connection, tp::Connection>> {
    auto attempt = cli.connect(to, "quenlaris.local");
    auto in = co_await srv.accept();
    auto s = co_await in->accept();
    auto c = co_await attempt->established();
    if (!attempt || !s || !c) {
      std::fprintf(stderr, "connect failed\n");
      std::exit(1);
    }
    co_return std::pair{*c, *s};
  }());
}

double stream_mbps(tp::Connection& c, tp::Connection& s, std::size_t total) {
  return run(quenlaris::bench::stream_goodput_mbps(c, s, total));
}

// The receiver drains in a tight read_datagram loop under one deadline for the whole run, so
// what is measured is the connection, not a timer per datagram on the receiving side.
DatagramRun datagram_run(tp::Connection& c, tp::Connection& s, std::size_t payload, std::size_t count) {
  const std::size_t want = payload * count;
  Tally received;
  auto reader = asio::co_spawn(g_rt->executor(), quenlaris::runtime::with_timeout(
      30s, [&]() -> asio::awaitable<void> {
        while (received.bytes.load(std::memory_order_relaxed) < want) {
          auto d = co_await s.read_datagram();
          if (!d) co_return;
          received.add(d->size());
        }
      }()), asio::use_future);
  std::vector<std::uint8_t> d(payload, 0xa5);
  auto start = Clock::now();
  for (std::size_t i = 0; i < count;) {
    if (c.send_datagram(d)) ++i;
    else std::this_thread::sleep_for(50us);  // buffer full: let QUIC drain it
  }
  // Wait until the send buffer drained and the receiver saw everything or went quiet.
  while (c.datagram_send_buffer_space() < ep::TransportConfig{}.datagram_send_buffer) std::this_thread::sleep_for(100us);
  received.settle(want);
  // Whatever is still missing was lost; end the reader without waiting out its deadline.
  s.close(0, "");
  reader.wait();
  return {received.mbps_since(start), static_cast<double>(received.bytes.load()) / static_cast<double>(want),
          s.stats().datagrams_dropped_on_receive};
}

DatagramRun raw_udp_run(std::size_t payload, std::size_t count) {
  sockaddr_in a{};
  const int rx = quenlaris::test::bound_loopback_udp(&a), tx = quenlaris::test::bound_loopback_udp();
  timeval tv{0, 200000};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  Tally received;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    constexpr int kBatch = 64;
    std::vector<std::uint8_t> bufs(kBatch * 2048);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    while (!stop.load()) {
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {bufs.data() + i * 2048, 2048};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(rx, msgs, kBatch, MSG_WAITFORONE, nullptr);
      std::size_t got = 0;
      for (int i = 0; i < n; ++i) got += msgs[i].msg_len;
      if (got) received.add(got);
    }
  });
  std::vector<std::uint8_t> d(payload, 0x3c);
  constexpr int kBatch = 64;
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {d.data(), payload};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &a;
    msgs[i].msg_hdr.msg_namelen = sizeof a;
  }
  auto start = Clock::now();
  for (std::size_t sent = 0; sent < count;) {
    int n = ::sendmmsg(tx, msgs, static_cast<unsigned>(std::min<std::size_t>(kBatch, count - sent)), 0);
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  received.settle(payload * count);
  stop = true;
  reader.join();
  ::close(rx);
  ::close(tx);
  return {received.mbps_since(start),
          static_cast<double>(received.bytes.load()) / static_cast<double>(payload * count), 0};
}

}  // namespace

int main() {
  quenlaris::runtime::Runtime rt;
  g_rt = &rt;
  auto srv = *ep::server_endpoint(rt.executor(), loopback());
  auto cli = *ep::client_endpoint(rt.executor(), loopback());

  {
    auto [c, s] = connect(cli, srv, srv.local_address());
    double stream = stream_mbps(c, s, 128u * 1024 * 1024);
    std::printf("quic_stream_mbps=%.1f\n", stream);
  }
  {
    // The machine may be busy with other work that comes and goes: the QUIC and plain UDP runs
    // alternate over a few rounds, each round's ratio taken from its own pair, and the median
    // round is the figure (with the lowest and highest beside it).
    constexpr int kRounds = 3;
    struct Round {
      DatagramRun quic, raw;
      double ratio;
    };
    std::vector<Round> rounds;
    std::size_t payload = 0;
    for (int i = 0; i < kRounds; ++i) {
      auto [c, s] = connect(cli, srv, srv.local_address());
      payload = c.max_datagram_size().value_or(1150);
      auto quic = datagram_run(c, s, payload, 200'000);
      auto raw = raw_udp_run(payload, 200'000);
      rounds.push_back({quic, raw, raw.mbps > 0 ? quic.mbps / raw.mbps : 0.0});
    }
    std::sort(rounds.begin(), rounds.end(), [](const Round& a, const Round& b) { return a.ratio < b.ratio; });
    const Round& mid = rounds[rounds.size() / 2];
    std::printf("quic_datagram_mbps=%.1f\n", mid.quic.mbps);
    std::printf("udp_raw_mbps=%.1f\n", mid.raw.mbps);
    std::printf("datagram_ratio=%.3f\n", mid.ratio);
    std::printf("datagram_ratio_lowest=%.3f\n", rounds.front().ratio);
    std::printf("datagram_ratio_highest=%.3f\n", rounds.back().ratio);
    std::printf("datagram_payload_bytes=%zu\n", payload);
    std::printf("quic_datagram_delivered=%.3f\n", mid.quic.delivered);
    std::printf("udp_raw_delivered=%.3f\n", mid.raw.delivered);
    std::printf("quic_datagram_dropped_on_receive=%llu\n",
                static_cast<unsigned long long>(mid.quic.dropped_on_receive));
  }
  {
    std::vector<double> ms;
    for (int i = 0; i < 100; ++i) {
      auto t = run([&]() -> asio::awaitable<double> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
          auto in = co_await srv.accept();
          if (in) co_await in->accept();
        }, asio::detached);
        auto start = Clock::now();
        auto c = co_await cli.dial(srv.local_address(), "quenlaris.local");
        double elapsed = seconds_since(start) * 1000.0;
        if (!c) co_return -1.0;
        co_return elapsed;
      }());
      if (t >= 0) ms.push_back(t);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("quic_connect_p50_ms=%.3f\n", ms.empty() ? -1.0 : ms[ms.size() / 2]);
  }
  {
    // ngtcp2 0.12 starts every connection at its own initial window (about ten packets); the
    // product wants 240,000 bytes. Cost: the time to move 240,000 bytes on a fresh connection
    // over a 100 ms round trip (a 240,000-byte window would need about one round trip).
    quenlaris::test::LossyUdp shim(srv.local_address().port(), quenlaris::test::LossyConfig{.delay = 50ms});
    auto [c, s] = connect(cli, srv, loopback(shim.port()));
    std::printf("quic_initial_cwnd_bytes=%llu\n", static_cast<unsigned long long>(c.stats().cwnd));
    double mbps = stream_mbps(c, s, 240'000);
    double ms = 240'000 * 8.0 / (mbps * 1e6) * 1000.0;
    std::printf("quic_240kb_first_transfer_ms_at_100ms_rtt=%.0f\n", ms);
  }
  return 0;
}
