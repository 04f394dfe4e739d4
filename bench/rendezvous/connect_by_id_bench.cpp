// Connecting by device ID against the program on loopback: a host manager and a viewer manager,
// the host also listening directly. From connect_by_id to the authenticated link (direct path, and
// with every candidate black-holed so only the relay is left, at the product's windows), with a
// plain dial of the host's direct address (what ql_session_connect does) as the baseline.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/rendezvous.h"
#include "crypto/identity.h"
#include "rendezvous/program.h"
#include "runtime/runtime.h"
#include "transport/endpoint.h"
#include "transport/link.h"

namespace {

using namespace std::chrono_literals;
using namespace quenlaris;
namespace rdv = core::rendezvous;
namespace lk = transport::link;
using Clock = std::chrono::steady_clock;
using Linked = std::expected<lk::Link, rdv::ConnectByIdError>;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

const asio::ip::udp::endpoint kLoopback{asio::ip::address_v4::loopback(), 0};

// First-contact keys in memory.
struct MemoryKnownHosts : rdv::KnownHosts {
  std::mutex mutex;
  std::map<std::uint32_t, crypto::identity::PublicKey> keys;

  rdv::KnownKey known_key(rdv::DeviceId id) override {
    std::lock_guard lock(mutex);
    auto it = keys.find(id.value);
    return it == keys.end() ? rdv::KnownKey::none() : rdv::KnownKey::known(it->second);
  }
  void remember(rdv::DeviceId id, const crypto::identity::PublicKey& key) override {
    std::lock_guard lock(mutex);
    keys.insert_or_assign(id.value, key);
  }
};

std::shared_ptr<const crypto::identity::Identity> new_identity() {
  return std::make_shared<const crypto::identity::Identity>(std::move(*crypto::identity::Identity::generate()));
}

// A manager as the core starts one (its endpoint's local candidate, the system's outbound
// address), registered with `program`; the product's timings.
std::shared_ptr<rdv::RendezvousManager> registered_manager(runtime::Runtime& rt, const bench_rendezvous::Program& program) {
  auto endpoint = transport::endpoint::server_endpoint(rt.executor(), kLoopback);
  if (!endpoint) std::exit(1);
  rdv::Seams seams;
  rdv::RendezvousManager::Params p;
  p.endpoint = *endpoint;
  p.identity = new_identity();
  p.server = "127.0.0.1:" + std::to_string(program.address.port());
  p.local_addrs = rdv::local_candidates_for(endpoint->local_address().port(), seams.net);
  auto m = rdv::RendezvousManager::start(rt.executor(), rt.blocking_pool(), std::move(p), seams);
  for (auto waited = 0ms; !m->device_id(); waited += 20ms) {
    if (waited > 30s) {
      std::fprintf(stderr, "manager did not register\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(20ms);
  }
  return m;
}

// The host's sessions by ID taken and dropped as they come, until its channel closes.
void drain_incoming(runtime::Runtime& rt, const std::shared_ptr<rdv::RendezvousManager>& host) {
  runtime::spawn(rt.executor(), [host]() -> asio::awaitable<void> {
    while (auto session = co_await host->next_incoming()) {
    }
  });
}

asio::awaitable<std::optional<Linked>> by_id(std::shared_ptr<rdv::RendezvousManager> viewer, rdv::DeviceId target,
                                             rdv::KnownHosts& known) {
  co_return co_await viewer->connect_by_id(target, known);
}

// `count` connections by ID from `viewer` to `host`, each link dropped before the next: their
// times in milliseconds added to `times`.
void by_id_ms(runtime::Runtime& rt, const std::shared_ptr<rdv::RendezvousManager>& viewer,
              const std::shared_ptr<rdv::RendezvousManager>& host, int count, std::vector<double>& times) {
  MemoryKnownHosts known;
  const auto target = *host->device_id();
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto future = asio::co_spawn(rt.executor(), by_id(viewer, target, known), asio::use_future);
    if (future.wait_for(60s) != std::future_status::ready) {
      std::fprintf(stderr, "connect_by_id did not end within 60 s\n");
      std::exit(1);
    }
    auto got = future.get();
    const double ms = ms_since(start);
    if (!got || !*got) {
      std::fprintf(stderr, "connect_by_id failed: %s\n", got ? rdv::to_string(got->error()).c_str() : "no result");
      // A few may fail on a loaded machine; more means the figure would not be the path's.
      if (++failures > 5) std::exit(1);
      continue;
    }
    times.push_back(ms);
  }
}

asio::awaitable<std::optional<std::expected<lk::Link, transport::TransportError>>> dial(
    transport::Endpoint endpoint, asio::ip::udp::endpoint address, const crypto::identity::Identity& identity) {
  co_return co_await lk::connect(std::move(endpoint), address, identity, std::nullopt);
}

// The host's direct listener: every attempt accepted and its link dropped once it is made.
void serve_direct(runtime::Runtime& rt, transport::Endpoint listener, std::shared_ptr<const crypto::identity::Identity> id) {
  runtime::spawn(rt.executor(), [&rt, listener, id]() mutable -> asio::awaitable<void> {
    for (;;) {
      auto incoming = co_await listener.accept();
      if (!incoming) co_return;
      auto attempt = std::make_shared<transport::Incoming>(std::move(*incoming));
      runtime::spawn(rt.executor(), [attempt, id]() -> asio::awaitable<void> {
        auto conn = co_await attempt->accept();
        if (!conn) co_return;
        auto linked = co_await lk::accept(std::move(*conn), *id);
        (void)linked;
      });
    }
  });
}

// `count` dials of the host's direct address from one viewer endpoint, each link dropped before
// the next: their times in milliseconds added to `times`.
void direct_ms(runtime::Runtime& rt, asio::ip::udp::endpoint address, int count, std::vector<double>& times) {
  auto endpoint = transport::endpoint::client_endpoint(rt.executor(), kLoopback);
  if (!endpoint) std::exit(1);
  auto identity = new_identity();
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto got = asio::co_spawn(rt.executor(), dial(*endpoint, address, *identity), asio::use_future).get();
    const double ms = ms_since(start);
    if (!got || !*got) {
      std::fprintf(stderr, "direct connect failed\n");
      continue;
    }
    times.push_back(ms);
  }
}

void stop(runtime::Runtime& rt, const std::vector<std::shared_ptr<rdv::RendezvousManager>>& managers) {
  std::vector<runtime::TaskHandle> ending;
  for (const auto& m : managers) {
    m->stop();
    for (auto& t : m->ending_tasks()) ending.push_back(t);
  }
  for (auto& t : ending) asio::co_spawn(rt.executor(), t.join(), asio::use_future).wait_for(5s);
}

}  // namespace

int main() {
  // The managers' local candidate is the loopback address the probe leads to.
  setenv("QUENLARIS_OUTBOUND_PROBE", "127.0.0.1:80", 1);
  runtime::Runtime rt(2);
  const std::vector<std::string> unlimited{"--listen", "127.0.0.1:0", "--relay", "127.0.0.1:0",
                                           "--registrations-per-source", "0", "--connects-per-target", "0",
                                           "--state", "none", "--new-ids-per-source", "0",
                                           // Hundreds of connects in a row from one requester:
                                           // the figure is the path, not the limiter.
                                           "--connects-per-requester", "0", "--connects-per-source", "0"};

  double direct = -1, by_id_direct = -1, by_id_relay = -1;
  {
    bench_rendezvous::Program program(unlimited);
    auto host = registered_manager(rt, program);
    auto viewer = registered_manager(rt, program);
    drain_incoming(rt, host);
    auto listener = transport::endpoint::server_endpoint(rt.executor(), kLoopback);
    if (!listener) return 1;
    serve_direct(rt, *listener, host->identity());
    const asio::ip::udp::endpoint direct_address{asio::ip::address_v4::loopback(), listener->local_address().port()};

    std::vector<double> warm, d, b;
    direct_ms(rt, direct_address, 5, warm);
    by_id_ms(rt, viewer, host, 5, warm);
    // Interleaved rounds, so a change in the machine's load falls on both figures alike.
    for (int round = 0; round < 4; ++round) {
      direct_ms(rt, direct_address, 50, d);
      by_id_ms(rt, viewer, host, 50, b);
    }
    direct = median(d);
    by_id_direct = median(b);
    stop(rt, {host, viewer});
    listener->close(0, "fin");
  }
  {
    std::vector<std::string> args = unlimited;
    args.push_back("--script-unreachable-candidates");
    bench_rendezvous::Program program(args);
    auto host = registered_manager(rt, program);
    auto viewer = registered_manager(rt, program);
    drain_incoming(rt, host);
    std::vector<double> r;
    by_id_ms(rt, viewer, host, 20, r);
    by_id_relay = median(r);
    stop(rt, {host, viewer});
  }

  std::printf("direct_connect_ms_p50=%.2f\n", direct);
  std::printf("connect_by_id_ms_p50=%.2f\n", by_id_direct);
  std::printf("by_id_overhead_ratio=%.2f\n", direct > 0 ? by_id_direct / direct : -1.0);
  std::printf("connect_by_id_relay_ms_p50=%.2f\n", by_id_relay);
  std::printf("connect_by_id_relay_beyond_window_ms_p50=%.2f\n", by_id_relay - 3000.0);
  return 0;
}
