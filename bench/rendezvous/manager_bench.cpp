// Rendezvous through the C interface against the program on loopback: from ql_rendezvous_start to
// the registered event on a fresh core, and from ql_rendezvous_reconnect to the next one, with a
// bare registration (Signaling::connect) to the same program as the baseline.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/identity.h"
#include "ffi/include/quenlaris.h"
#include "rendezvous/program.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "support/tempdir.h"
#include "transport/endpoint.h"
#include "transport/signaling.h"

namespace {

using namespace std::chrono_literals;
using namespace quenlaris;
namespace sig = transport::signaling;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Counts registered events.
struct Registered {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;

  static void callback(void* user_data, QlHostEvent event) {
    auto* self = static_cast<Registered*>(user_data);
    if (event.kind != QL_HOST_RENDEZVOUS_REGISTERED) return;
    std::lock_guard lock(self->mutex);
    ++self->count;
    self->changed.notify_all();
  }
  bool wait_beyond(int seen) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return count > seen; });
  }
  int now() {
    std::lock_guard lock(mutex);
    return count;
  }
};

double bare_register_ms(const asio::ip::udp::endpoint& server) {
  runtime::Runtime rt(2);
  auto endpoint = *transport::endpoint::client_endpoint(rt.executor(), {asio::ip::address_v4::loopback(), 0});
  std::vector<double> times;
  for (int i = 0; i < 50; ++i) {
    auto identity = std::make_shared<crypto::identity::Identity>(std::move(*crypto::identity::Identity::generate()));
    auto [tx, rx] = runtime::channel<sig::SignalEvent>(rt.executor(), sig::kEventQueue);
    auto sender = std::make_shared<runtime::Sender<sig::SignalEvent>>(std::move(tx));
    const auto start = Clock::now();
    auto fut = asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<bool> {
          auto got = co_await sig::Signaling::connect(endpoint, server, *identity, std::nullopt, {}, std::move(*sender));
          co_return got.has_value();
        },
        asio::use_future);
    if (!fut.get()) {
      std::fprintf(stderr, "bare registration failed\n");
      std::exit(1);
    }
    times.push_back(ms_since(start));
  }
  return median(times);
}

}  // namespace

int main() {
  bench_rendezvous::Program program({"--listen", "127.0.0.1:0", "--no-relay", "--registrations-per-source", "0", "--state", "none",
                   "--new-ids-per-source", "0"});
  const std::string server = "127.0.0.1:" + std::to_string(program.address.port());
  setenv("QUENLARIS_RENDEZVOUS", server.c_str(), 1);
  setenv("QUENLARIS_OUTBOUND_PROBE", "127.0.0.1:80", 1);

  const double bare = bare_register_ms(program.address);

  std::vector<double> start_to_id;
  for (int i = 0; i < 50; ++i) {
    test::TempDir dir;
    QlCore* core = ql_core_new(dir.path().c_str());
    if (core == nullptr) return 1;
    Registered registered;
    const auto start = Clock::now();
    if (!ql_rendezvous_start(core, &registered, Registered::callback) || !registered.wait_beyond(0)) return 1;
    start_to_id.push_back(ms_since(start));
    ql_core_free(core);
  }

  std::vector<double> reconnect;
  {
    test::TempDir dir;
    QlCore* core = ql_core_new(dir.path().c_str());
    Registered registered;
    if (core == nullptr || !ql_rendezvous_start(core, &registered, Registered::callback) || !registered.wait_beyond(0))
      return 1;
    for (int i = 0; i < 200; ++i) {
      const int seen = registered.now();
      const auto start = Clock::now();
      ql_rendezvous_reconnect(core);
      if (!registered.wait_beyond(seen)) return 1;
      reconnect.push_back(ms_since(start));
    }
    ql_core_free(core);
  }

  const double start_ms = median(start_to_id);
  std::printf("bare_register_ms_p50=%.2f\n", bare);
  std::printf("rendezvous_start_to_id_ms_p50=%.2f\n", start_ms);
  std::printf("rendezvous_reconnect_ms_p50=%.2f\n", median(reconnect));
  std::printf("rendezvous_start_overhead_ratio=%.2f\n", bare > 0 ? start_ms / bare : 0.0);
  return 0;
}
