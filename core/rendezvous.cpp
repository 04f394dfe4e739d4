#include "core/rendezvous.h"

#include <fmt/format.h>

#include <cmath>

#include "core/diag.h"
#include "core/direct.h"
#include "transport/reach.h"

namespace quenlaris::core::rendezvous {

Net Net::system() {
  Net net;
  net.outbound_ip = []() -> std::optional<asio::ip::address> {
    auto ip = transport::reach::outbound_ip();
    if (!ip) return std::nullopt;
    return asio::ip::address(*ip);
  };
  net.now = [] { return std::chrono::system_clock::now(); };
  return net;
}

std::string debug_string(const RendezvousStatus& status) {
  if (status.is_connecting()) return "Connecting";
  if (auto id = status.registered_id()) return "Registered(" + proto::id::debug_string(*id) + ")";
  const auto* d = status.disconnected();
  std::string escaped;
  for (char c : d->error) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return fmt::format("Disconnected {{ error: \"{}\", attempts: {} }}", escaped, d->attempts);
}

PunchHandler drop_punches() {
  return [](std::shared_ptr<RendezvousManager>, signaling::PeerRendezvous peer,
            runtime::Sender<IncomingSession>) -> asio::awaitable<void> {
    diag::logger(kLogArea)->debug("sesión entrante: emparejamiento {} sin atender",
                                  proto::rendezvous::debug_string(peer.session));
    co_return;
  };
}

namespace {

// "host:port" → (host, port); brackets around an IPv6 host removed.
std::optional<std::pair<std::string, std::uint16_t>> split_server(const std::string& server) {
  const auto colon = server.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string host = server.substr(0, colon);
  std::string port = server.substr(colon + 1);
  if (!port.empty() && port.front() == '+') port.erase(0, 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long value = std::stoul(port);
  if (value == 0 || value > 65535) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  return std::pair{std::move(host), static_cast<std::uint16_t>(value)};
}

}  // namespace

asio::awaitable<std::expected<std::vector<udp::endpoint>, std::string>> resolve(asio::thread_pool& pool,
                                                                               std::string server) {
  using Result = std::expected<std::vector<udp::endpoint>, std::string>;
  auto failed = [&](const std::string& why) -> Result {
    return std::unexpected(fmt::format("no se pudo resolver «{}»: {}", server, why));
  };
  auto parts = split_server(server);
  if (!parts) co_return failed("la dirección no tiene la forma servidor:puerto");
  // The answer travels through a one-shot: a resolution left running when the attempt's time
  // limit passed completes on the pool and its answer is dropped there.
  auto executor = co_await asio::this_coro::executor;
  auto [tx, rx] = runtime::oneshot<direct::Resolved>(executor);
  auto sender = std::make_shared<runtime::OneShotSender<direct::Resolved>>(std::move(tx));
  asio::post(pool, [sender, host = parts->first, port = parts->second]() mutable {
    direct::Resolved answer;
    try {
      answer = direct::system_resolver()(host, port);
    } catch (const std::exception& e) {
      answer = std::unexpected(std::string(e.what()));
    }
    sender->send(std::move(answer));
  });
  auto got = co_await rx.recv();
  if (!got) co_return failed("la resolución no terminó");
  if (!*got) co_return failed(got->error());
  co_return std::move(**got);
}

std::chrono::nanoseconds backoff_for(std::uint32_t n, const Timings& timings, std::chrono::system_clock::time_point now) {
  const std::uint32_t exponent = std::min<std::uint32_t>(std::max<std::uint32_t>(n, 1) - 1, 5);
  const std::chrono::nanoseconds scaled = timings.backoff_unit * (std::int64_t{1} << exponent);
  const auto base = std::min(scaled, timings.backoff_cap);
  const auto since_epoch = now.time_since_epoch();
  std::int64_t w = 0;
  if (since_epoch.count() >= 0) {
    w = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
  }
  const double fraction = static_cast<double>(w % 1000) / 4000.0;
  const auto jitter = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(base.count()) * fraction));
  return base + jitter;
}

std::vector<udp::endpoint> local_candidates_for(std::uint16_t port, const Net& net) {
  auto ip = net.outbound_ip ? net.outbound_ip() : std::nullopt;
  if (!ip) return {};
  return {udp::endpoint(*ip, port)};
}

}  // namespace quenlaris::core::rendezvous
