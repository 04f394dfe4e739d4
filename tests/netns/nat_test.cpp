// Connecting by ID through real NATs: the real server, host and viewer programs in network
// namespaces behind nftables masquerade routers (see support/netns/topology.h). The path is read
// from the viewer's log; times are printed, and held only to the product's bounds as a check
// that something works at all (the benchmark measures them).
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <regex>
#include <thread>

#include "support/netns/topology.h"

namespace {

using namespace std::chrono_literals;
namespace nn = quenlaris::test::netns;

// The product's bounds are for a quiet machine; these suites share theirs with everything else,
// so a time is checked against the bound times this, only to see that nothing stalls.
constexpr double kLoadAllowance = 4;

nn::Programs programs() { return {QL_RENDEZVOUS_PROGRAM, QL_CLI, QL_DELAY_LINE}; }

std::unique_ptr<nn::Topology> make(const nn::Options& options) {
  auto net = nn::Topology::make(programs(), options);
  if (!net) {
    ADD_FAILURE() << "no se pudo montar la red: " << net.error();
    return nullptr;
  }
  return std::move(*net);
}

// Host started; its ID, or a failure recorded.
std::string start_host(nn::Cli& cli) {
  auto id = cli.start_host();
  if (!id) {
    ADD_FAILURE() << id.error();
    return {};
  }
  return *id;
}

std::string describe(const nn::Cli::Outcome& o) {
  return "camino «" + o.path + "», primera imagen " + std::to_string(o.first_frame_ms) + " ms, " + o.failure +
         "\n--- visor ---\n" + o.output;
}

// The frame rate of every statistics line, after `from`.
std::vector<double> rates_after(nn::Process& viewer, nn::Clock::time_point from) {
  std::vector<double> rates;
  const std::regex stats(R"(^([0-9.]+) fps)");
  for (const auto& line : viewer.lines()) {
    std::smatch m;
    if (line.at >= from && std::regex_search(line.text, m, stats)) rates.push_back(std::stod(m.str(1)));
  }
  return rates;
}

// One connection by ID on a network of `options`: it must take `path`, and its first picture
// come within `bound_ms` (the product's bound; 0: none) with the machine's load allowed for.
void connects_by(const char* what, const nn::Options& options, const std::string& path, double bound_ms) {
  auto net = make(options);
  ASSERT_TRUE(net);
  nn::Cli cli(*net);
  const auto id = start_host(cli);
  ASSERT_FALSE(id.empty());
  const auto o = cli.connect_once(0, id, 30s);
  std::printf("%s: first frame after %.0f ms (product bound %.0f ms)\n", what, o.first_frame_ms, bound_ms);
  ASSERT_TRUE(o.got_frame) << describe(o);
  EXPECT_EQ(o.path, path) << describe(o);
  if (bound_ms > 0) {
    EXPECT_LT(o.first_frame_ms, bound_ms * kLoadAllowance) << describe(o);
  }
}

TEST(NatTraversal, OrdinaryNatsPunchADirectPath) { connects_by("direct", {}, "direct", 1000); }

TEST(NatTraversal, SymmetricNatsGoThroughTheRelay) {
  connects_by("relay", {.host_nat = nn::Nat::Random, .viewer_nat = nn::Nat::Random}, "relay", 5000);
}

TEST(NatTraversal, SlowLossyUplinksStillConnectDirectly) {
  connects_by("40 ms and 1 % loss per uplink", {.uplink_delay = 40ms, .uplink_loss = 0.01}, "direct", 0);
}

TEST(NatTraversal, NoPathAtAllFailsClearlyAndSoon) {
  auto net = make({.host_nat = nn::Nat::Random, .viewer_nat = nn::Nat::Random});
  ASSERT_TRUE(net);
  ASSERT_TRUE(net->block_relay());
  nn::Cli cli(*net);
  const auto id = start_host(cli);
  ASSERT_FALSE(id.empty());
  auto viewer = cli.connect(0, id, true);
  ASSERT_TRUE(viewer);
  auto connecting = viewer->wait_for(std::regex("^conectando por ID"), 20s);
  ASSERT_TRUE(connecting) << viewer->output();
  const auto status = viewer->wait_exit(30s);
  const double took = std::chrono::duration<double>(nn::Clock::now() - connecting->at).count();
  std::printf("no path: the viewer gave up after %.1f s\n", took);
  ASSERT_TRUE(status) << "el visor sigue esperando 30 s después\n" << viewer->output();
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(viewer->wait_for(std::regex("^quenlaris-cli: fin: .*ni directo .* ni por el relay"), 0s))
      << viewer->output();
}

// A session in progress from viewer 0 when `event` happens to the host's router; then a second
// viewer connects by ID from `reconnect_after` on.
struct MidSession {
  std::unique_ptr<nn::Topology> net;
  std::unique_ptr<nn::Cli> cli;
  std::string id;
  std::unique_ptr<nn::Process> viewer;
  nn::Clock::time_point event_at;

  void start() {
    net = make({.viewers = 2});
    ASSERT_TRUE(net);
    cli = std::make_unique<nn::Cli>(*net);
    id = start_host(*cli);
    ASSERT_FALSE(id.empty());
    viewer = cli->connect(0, id, false, 40);
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(viewer->wait_for(std::regex(R"(^[0-9.]+ fps)"), 20s)) << viewer->output();
    event_at = nn::Clock::now();
  }
  // Frames still arriving from 3 s to 8 s after the event?
  bool session_flows() {
    std::this_thread::sleep_for(8s - (nn::Clock::now() - event_at));
    for (double rate : rates_after(*viewer, event_at + 3s))
      if (rate > 0) return true;
    return false;
  }
};

TEST(NatTraversal, HostMappingLostMidSessionKeepsSessionAndRegistration) {
  MidSession s;
  s.start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(s.net->flush_host_mappings());
  EXPECT_TRUE(s.session_flows()) << "la sesión dejó de recibir imágenes\n" << s.viewer->output();
  const auto o = s.cli->connect_once(1, s.id, 20s);
  EXPECT_TRUE(o.got_frame) << "el anfitrión ya no es localizable por su ID: " << describe(o);
}

TEST(NatTraversal, HostRouterRenumberedMidSession) {
  MidSession s;
  s.start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(s.net->renumber_host_router("203.0.113.12"));
  // Reachable by ID again 5 s after the new address at the latest.
  auto again = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(5s - (nn::Clock::now() - s.event_at));
    return s.cli->connect_once(1, s.id, 30s);
  });
  if (s.session_flows()) {
    std::printf("renumbered: the session kept going\n");
  } else {
    // The host cannot be reached at its old address: the session ends, saying why.
    const auto status = s.viewer->wait_exit(25s);
    ASSERT_TRUE(status) << "la sesión quedó colgada sin imágenes\n" << s.viewer->output();
    EXPECT_TRUE(s.viewer->wait_for(std::regex("^quenlaris-cli: fin: .{8,}"), 0s)) << s.viewer->output();
    std::printf("renumbered: the session ended: %s\n", s.viewer->lines().back().text.c_str());
  }
  const auto o = again.get();
  EXPECT_TRUE(o.got_frame) << "el anfitrión no es localizable por su ID 5 s después de cambiar de dirección: "
                           << describe(o) << "\n--- anfitrión ---\n" << s.cli->host()->output();
}

TEST(NatTraversal, TwoViewersBehindOneNatBothGetIn) {
  auto net = make({.viewers = 2});
  ASSERT_TRUE(net);
  nn::Cli cli(*net);
  const auto id = start_host(cli);
  ASSERT_FALSE(id.empty());
  int both = 0;
  std::string failures;
  for (int round = 0; round < 10; ++round) {
    auto second = std::async(std::launch::async, [&] { return cli.connect_once(1, id, 30s); });
    const auto first = cli.connect_once(0, id, 30s);
    const auto other = second.get();
    if (first.got_frame && other.got_frame) ++both;
    else failures += "ronda " + std::to_string(round) + ": " + describe(first.got_frame ? other : first) + "\n";
  }
  std::printf("two viewers behind one NAT: both got in %d of 10 times\n", both);
  EXPECT_EQ(both, 10) << failures;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (auto why = nn::unavailable()) {
    std::printf("omitida: %s\n", why->c_str());
    return 77;  // the suite's SKIP_RETURN_CODE
  }
  return RUN_ALL_TESTS();
}
