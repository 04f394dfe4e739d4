// The rendezvous program holding a million ID bindings: presence-query latency while newcomers
// keep arriving (each one a new row in the database), against the same run with an empty store;
// the time to load the million at start and the memory each binding costs.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "crypto/identity.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "server/store.h"
#include "transport/endpoint.h"
#include "transport/signaling.h"

#include "bench/common/leftovers.h"
#include "rendezvous/client.h"
#include "rendezvous/program.h"

namespace {

using namespace std::chrono_literals;
using namespace quenlaris;
namespace sig = transport::signaling;
namespace ep = transport::endpoint;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kStored = 1'000'000;
constexpr auto kNewcomerEvery = 300ms;
constexpr int kQueries = 2'000;
constexpr auto kQueryEvery = 5ms;

runtime::Runtime* g_rt = nullptr;

udp::endpoint loopback() { return {asio::ip::address_v4::loopback(), 0}; }
double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

using bench_rendezvous::Client;

std::optional<Client> register_client(transport::Endpoint endpoint, udp::endpoint server,
                                      const crypto::identity::Identity& identity) {
  return bench_rendezvous::register_client(*g_rt, std::move(endpoint), server, identity);
}

struct Round {
  double p99 = -1, p50 = -1;
  std::size_t newcomers = 0;
  double load_s = 0;
  long rss_kib = 0;
};

// Starts the program on `state`, then times presence queries of 100 IDs while a newcomer registers
// every few hundred milliseconds.
Round measure(const std::filesystem::path& state) {
  Round out;
  const auto started = Clock::now();
  // The store's cost, not the limits: without lifting the presence rate, 2,000 queries of 100 IDs
  // would wait for one client's tokens (128 IDs a second) for most of an hour.
  bench_rendezvous::Program program({"--listen", "127.0.0.1:0", "--no-relay", "--state", state.string(),
                                     "--registrations-per-source", "0", "--new-ids-per-source", "0",
                                     "--presence-ids-per-second", "0"});
  out.load_s = ms_since(started) / 1000.0;
  auto endpoint = *ep::client_endpoint(g_rt->executor(), loopback());
  auto identity = *crypto::identity::Identity::generate();
  auto asker = register_client(endpoint, program.address, identity);
  if (!asker) {
    std::fprintf(stderr, "registration failed\n");
    std::exit(1);
  }
  std::vector<proto::id::DeviceId> ids;
  for (std::uint32_t i = 0; i < 99; ++i) ids.push_back({100'000'000 + i * 9'973});
  ids.push_back(asker->id);

  std::atomic<bool> done{false};
  std::atomic<std::size_t> newcomers{0};
  std::thread arrivals([&] {
    auto own = *ep::client_endpoint(g_rt->executor(), loopback());
    std::vector<Client> kept;
    while (!done.load()) {
      auto who = *crypto::identity::Identity::generate();
      if (auto c = register_client(own, program.address, who)) {
        kept.push_back(std::move(*c));
        ++newcomers;
      }
      std::this_thread::sleep_for(kNewcomerEvery);
    }
  });

  std::vector<double> times;
  int other = 0;
  for (int i = 0; i < kQueries; ++i) {
    const auto start = Clock::now();
    asker->signaling.request_presence(ids);
    auto event = bench_rendezvous::next_event(*g_rt, *asker);
    if (!event) {
      std::fprintf(stderr, "the server closed the asker's connection\n");
      std::exit(1);
    }
    if (std::holds_alternative<sig::SignalEvent::Presence>(*event)) {
      times.push_back(ms_since(start));
    } else {
      ++other;  // a refusal: not a presence answer, so not timed
    }
    std::this_thread::sleep_for(kQueryEvery);
  }
  if (other > 0) std::fprintf(stderr, "%d of %d presence queries were answered with something else\n", other, kQueries);
  done = true;
  arrivals.join();
  out.p99 = percentile(times, 0.99);
  out.p50 = percentile(times, 0.50);
  out.newcomers = newcomers.load();
  out.rss_kib = program.rss_kib();
  return out;
}

}  // namespace

int main() {
  bench_common::guard_leftovers();
  runtime::Runtime rt(2);
  g_rt = &rt;
  char folder_template[] = "/tmp/ql-store-bench-XXXXXX";
  if (!::mkdtemp(folder_template)) return 1;
  const std::filesystem::path folder(folder_template);
  bench_common::remove_at_end(folder);

  std::vector<server::Binding> rows(kStored);
  const auto seen = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  for (std::uint32_t i = 0; i < kStored; ++i) {
    rows[i].id = 100'000'000 + static_cast<std::uint32_t>(std::uint64_t{i} * 9'973 % 899'999'999);
    std::memcpy(rows[i].keys.public_key.data(), &i, sizeof i);
    std::memcpy(rows[i].keys.verifying_key.data(), &i, sizeof i);
    rows[i].keys.verifying_key[31] = 1;
    rows[i].last_seen = seen;
  }
  const auto filling = Clock::now();
  if (auto filled = server::Store::fill(folder / "million.db", rows); !filled) {
    std::fprintf(stderr, "fill: %s\n", filled.error().c_str());
    return 1;
  }
  std::printf("server_store_fill_1m_s=%.2f\n", ms_since(filling) / 1000.0);
  rows = {};

  const Round empty = measure(folder / "empty.db");
  const Round million = measure(folder / "million.db");
  std::printf("server_presence_p99_ms_empty=%.3f\n", empty.p99);
  std::printf("server_presence_p99_ms_1m=%.3f\n", million.p99);
  std::printf("server_presence_p99_ratio_1m=%.2f\n", empty.p99 > 0 ? million.p99 / empty.p99 : 0.0);
  std::printf("server_presence_p50_ms_1m=%.3f\n", million.p50);
  std::printf("server_newcomers_during_1m=%zu\n", million.newcomers);
  std::printf("server_start_s_1m=%.2f\n", million.load_s);
  std::printf("server_start_s_empty=%.2f\n", empty.load_s);
  std::printf("server_bytes_per_binding=%.0f\n",
              static_cast<double>(million.rss_kib - empty.rss_kib) * 1024.0 / static_cast<double>(kStored));
  std::filesystem::remove_all(folder);
  return 0;
}
