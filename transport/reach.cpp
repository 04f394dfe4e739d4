#include "transport/reach.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "logging/area.h"

#ifndef QL_OUTBOUND_PROBE
#error "QL_OUTBOUND_PROBE must be set by the build"
#endif

namespace quenlaris::transport::reach {

using asio::ip::udp;

namespace {

std::shared_ptr<spdlog::logger> logger() { return logging::logger(kLogArea); }

}  // namespace

std::optional<udp::endpoint> parse_probe(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::error_code ec;
  auto ip = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  std::string_view digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return udp::endpoint(ip, static_cast<unsigned short>(port));
}

udp::endpoint default_probe() {
  // The build checks the setting, so this always parses.
  static const udp::endpoint probe = *parse_probe(QL_OUTBOUND_PROBE);
  return probe;
}

udp::endpoint probe_address() {
  const char* value = std::getenv(kProbeEnv);
  if (!value) return default_probe();
  if (auto probe = parse_probe(value)) return *probe;
  // Once per distinct value: the check runs on every network probe.
  static std::mutex mutex;
  static std::set<std::string> warned;
  bool first = false;
  {
    std::lock_guard lock(mutex);
    first = warned.size() < 16 && warned.insert(value).second;
  }
  if (first) {
    const auto fallback = default_probe();
    logger()->warn("red: {}=«{}» no es una dirección ip:puerto válida; se usa {}:{}", kProbeEnv,
                   std::string_view(value).substr(0, 64), fallback.address().to_string(), fallback.port());
  }
  return default_probe();
}

std::optional<asio::ip::address_v4> outbound_ip(const udp::endpoint& probe) {
  asio::io_context io;
  udp::socket socket(io);
  std::error_code ec;
  socket.open(udp::v4(), ec);
  if (ec) return std::nullopt;
  socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return std::nullopt;
  socket.connect(probe, ec);
  if (ec) return std::nullopt;
  auto local = socket.local_endpoint(ec);
  std::error_code ignored;
  socket.close(ignored);
  if (ec || !local.address().is_v4()) return std::nullopt;
  auto ip = local.address().to_v4();
  if (ip.is_unspecified()) return std::nullopt;
  return ip;
}

std::optional<asio::ip::address_v4> outbound_ip() { return outbound_ip(probe_address()); }

}  // namespace quenlaris::transport::reach
