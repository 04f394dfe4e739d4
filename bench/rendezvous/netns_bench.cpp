// Connecting by ID through real NATs (the suite's namespace topology): from "conectando por ID"
// to the viewer's first decoded picture, with ordinary NATs (a punched direct path) and with
// symmetric ones (the relay). Needs root; prints why and no figures where namespaces cannot be
// made.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "support/netns/topology.h"

namespace {

using namespace std::chrono_literals;
namespace nn = quenlaris::test::netns;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// Median first-frame time of `rounds` connections, the path each took checked; -1 on failure.
double first_frame_ms(const nn::Options& options, const char* want_path, int rounds) {
  auto net = nn::Topology::make({QL_RENDEZVOUS_PROGRAM, QL_CLI, QL_DELAY_LINE}, options);
  if (!net) {
    std::fprintf(stderr, "bench_rendezvous_netns: %s\n", net.error().c_str());
    return -1;
  }
  nn::Cli cli(**net);
  auto id = cli.start_host();
  if (!id) {
    std::fprintf(stderr, "bench_rendezvous_netns: %s\n", id.error().c_str());
    return -1;
  }
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto o = cli.connect_once(0, *id, 30s);
    if (!o.got_frame || o.path != want_path) {
      std::fprintf(stderr, "bench_rendezvous_netns: want %s, got path «%s»: %s\n", want_path, o.path.c_str(),
                   o.failure.c_str());
      return -1;
    }
    times.push_back(o.first_frame_ms);
  }
  return median(times);
}

}  // namespace

int main() {
  if (auto why = nn::unavailable()) {
    std::fprintf(stderr, "bench_rendezvous_netns: omitida: %s\n", why->c_str());
    return 0;
  }
  const double direct = first_frame_ms({}, "direct", 5);
  const double relay = first_frame_ms({.host_nat = nn::Nat::Random, .viewer_nat = nn::Nat::Random}, "relay", 3);
  if (direct < 0 || relay < 0) return 1;
  std::printf("byid_direct_first_frame_ms=%.0f\n", direct);
  std::printf("byid_relay_first_frame_ms=%.0f\n", relay);
  std::printf("byid_relay_vs_direct_ratio=%.2f\n", relay / direct);
  return 0;
}
