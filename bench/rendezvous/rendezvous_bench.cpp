// Rendezvous: registration and presence latency against the program on loopback (with a bare
// QUIC dial as the baseline), relay goodput against the same transfer direct, and the server's
// memory per registered client.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/identity.h"
#include "proto/relay.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "server/server.h"
#include "transport/endpoint.h"
#include "transport/relay.h"
#include "transport/signaling.h"

#include "bench/common/leftovers.h"
#include "bench/common/stream_goodput.h"
#include "rendezvous/client.h"
#include "rendezvous/program.h"

namespace {

using bench_rendezvous::Program;

using namespace std::chrono_literals;
using namespace quenlaris;
namespace sig = transport::signaling;
namespace ep = transport::endpoint;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

runtime::Runtime* g_rt = nullptr;

template <class T>
T run(asio::awaitable<T> op) {
  return bench_rendezvous::run_on(*g_rt, std::move(op));
}

udp::endpoint loopback(unsigned short port = 0) { return {asio::ip::address_v4::loopback(), port}; }

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

using bench_rendezvous::Client;

std::optional<Client> register_client(transport::Endpoint endpoint, udp::endpoint server,
                                      const crypto::identity::Identity& identity) {
  return bench_rendezvous::register_client(*g_rt, std::move(endpoint), server, identity);
}

std::optional<sig::SignalEvent> next_event(Client& c) { return bench_rendezvous::next_event(*g_rt, c); }

void registration_and_presence() {
  // Latency, not limits: a thousand queries in a row are far above one client's presence rate.
  Program program({"--listen", "127.0.0.1:0", "--no-relay", "--registrations-per-source", "0", "--state", "none",
                   "--new-ids-per-source", "0", "--presence-ids-per-second", "0"});
  auto endpoint = *ep::client_endpoint(g_rt->executor(), loopback());
  auto config = *sig::rendezvous_client_config();

  std::vector<double> dial, reg;
  for (int i = 0; i < 200; ++i) {
    auto start = Clock::now();
    auto ok = run([&]() -> asio::awaitable<bool> {
      auto connecting = endpoint.connect(program.address, sig::kServerName, config);
      if (!connecting) co_return false;
      auto established = co_await connecting->established();
      co_return established.has_value();
    }());
    if (ok) dial.push_back(ms_since(start));
  }
  for (int i = 0; i < 200; ++i) {
    auto identity = *crypto::identity::Identity::generate();
    auto start = Clock::now();
    auto client = register_client(endpoint, program.address, identity);
    if (client) reg.push_back(ms_since(start));
  }
  const double dial_p50 = median(dial), reg_p50 = median(reg);
  std::printf("rendezvous_register_ms_p50=%.3f\n", reg_p50);
  std::printf("quic_connect_ms_p50=%.3f\n", dial_p50);
  std::printf("rendezvous_register_ratio=%.2f\n", dial_p50 > 0 ? reg_p50 / dial_p50 : 0.0);

  auto identity = *crypto::identity::Identity::generate();
  auto client = register_client(endpoint, program.address, identity);
  if (!client) return;
  std::vector<proto::id::DeviceId> ids;
  for (std::uint32_t i = 0; i < 99; ++i) ids.push_back({200000000 + i});
  ids.push_back(client->id);
  std::vector<double> presence;
  for (int i = 0; i < 1000; ++i) {
    auto start = Clock::now();
    client->signaling.request_presence(ids);
    auto event = next_event(*client);
    if (event && std::holds_alternative<sig::SignalEvent::Presence>(*event)) presence.push_back(ms_since(start));
  }
  std::printf("presence_query_ms_p50=%.3f\n", median(presence));
}

double stream_mbps(transport::Endpoint& cli, transport::Endpoint& srv, udp::endpoint to, std::size_t total) {
  return run([&]() -> asio::awaitable<double> {
    auto attempt = cli.connect(to, "quenlaris.local");
    auto incoming = co_await srv.accept();
    auto s = co_await incoming->accept();
    auto c = co_await attempt->established();
    if (!s || !c) co_return 0.0;
    co_return co_await quenlaris::bench::stream_goodput_mbps(*c, *s, total);
  }());
}

void relay_goodput() {
  server::Options options;
  options.listen = loopback();
  options.relay_bind = loopback();
  options.limits.registrations_per_source = 0;
  auto srv = server::Server::start(g_rt->executor(), options);
  if (!srv) {
    std::fprintf(stderr, "relay: the server did not start\n");
    std::exit(1);
  }
  auto endpoint = *ep::client_endpoint(g_rt->executor(), loopback());
  auto ia = *crypto::identity::Identity::generate();
  auto ib = *crypto::identity::Identity::generate();
  auto a = register_client(endpoint, (*srv)->address(), ia);
  auto b = register_client(endpoint, (*srv)->address(), ib);
  if (!a || !b) {
    std::fprintf(stderr, "relay: registration failed\n");
    std::exit(1);
  }
  a->signaling.request_connect(b->id);
  auto pa = next_event(*a), pb = next_event(*b);
  auto* punch_a = pa ? std::get_if<sig::SignalEvent::Punch>(&*pa) : nullptr;
  auto* punch_b = pb ? std::get_if<sig::SignalEvent::Punch>(&*pb) : nullptr;
  if (!punch_a || !punch_b || !punch_a->peer.relay || !punch_b->peer.relay) {
    std::fprintf(stderr, "relay: the server offered no relay to both sides\n");
    std::exit(1);
  }
  const auto relay = sig::from_wire(punch_a->peer.relay->addr);

  constexpr std::size_t kTotal = 256u * 1024 * 1024;
  auto direct_srv = *ep::server_endpoint(g_rt->executor(), loopback());
  auto direct_cli = *ep::client_endpoint(g_rt->executor(), loopback());
  const double direct = stream_mbps(direct_cli, direct_srv, direct_srv.local_address(), kTotal);

  // Both sides bind and meet through the relay as the app does (bind, the relay's cookie echoed,
  // acknowledgement; the viewer dials, the host takes the one connection that comes through).
  auto viewer_side = asio::co_spawn(g_rt->executor(),
                                    transport::relay::relay_connect(g_rt->executor(), relay, punch_a->peer.relay->token, true),
                                    asio::use_future);
  auto host_side = run(transport::relay::relay_connect(g_rt->executor(), relay, punch_b->peer.relay->token, false));
  if (viewer_side.wait_for(30s) != std::future_status::ready) {
    std::fprintf(stderr, "relay: the viewer's side did not end within 30 s\n");
    std::exit(1);
  }
  auto viewer = viewer_side.get();
  if (!viewer || !host_side) {
    std::fprintf(stderr, "relay bind failed: %s\n",
                 (!viewer ? viewer.error() : host_side.error()).message().c_str());
    std::exit(1);
  }
  const double relayed =
      run(quenlaris::bench::stream_goodput_mbps(viewer->connection, host_side->connection, kTotal));
  std::printf("direct_goodput_mbps=%.1f\n", direct);
  std::printf("relay_goodput_mbps=%.1f\n", relayed);
  std::printf("relay_goodput_ratio=%.3f\n", direct > 0 ? relayed / direct : 0.0);
  (*srv)->stop();
}

void memory_per_client() {
  Program program({"--listen", "127.0.0.1:0", "--no-relay", "--registrations-per-source", "0", "--max-clients", "0",
                   "--state", "none", "--new-ids-per-source", "0"});
  constexpr int kClients = 10'000;
  std::this_thread::sleep_for(200ms);
  const long before = program.rss_kib();
  // Several client endpoints share the connections (one socket each, not one per client).
  std::vector<transport::Endpoint> endpoints;
  for (int i = 0; i < 8; ++i) endpoints.push_back(*ep::client_endpoint(g_rt->executor(), loopback()));
  std::vector<Client> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    auto identity = *crypto::identity::Identity::generate();
    auto c = register_client(endpoints[i % endpoints.size()], program.address, identity);
    if (c) clients.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(500ms);
  const long after = program.rss_kib();
  std::printf("server_clients_registered=%zu\n", clients.size());
  std::printf("server_kb_per_client=%.1f\n",
              clients.empty() ? 0.0 : static_cast<double>(after - before) / static_cast<double>(clients.size()));
}

}  // namespace

int main() {
  bench_common::guard_leftovers();
  runtime::Runtime rt(2);
  g_rt = &rt;
  registration_and_presence();
  relay_goodput();
  memory_per_client();
  return 0;
}
