#include "core/direct.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/diag.h"
#include "proto/unicode.h"

namespace quenlaris::core::direct {

namespace unicode = proto::unicode;
using asio::ip::udp;

std::string DirectError::message() const {
  switch (kind) {
    case Kind::Empty: return "escribe la dirección del otro equipo";
    case Kind::BadPort: return fmt::format("el puerto de «{}» no es válido", subject);
    case Kind::BadHost: return fmt::format("«{}» no es una dirección válida", subject);
    case Kind::NoAnswer: return fmt::format("«{}» no responde: prueba con su IP", subject);
    case Kind::ResolveFailed: return fmt::format("no se encontró el equipo «{}» en la red", subject);
    case Kind::NotFound: return fmt::format("no se encontró el equipo «{}»", subject);
  }
  return "escribe la dirección del otro equipo";
}

namespace {

std::optional<asio::ip::address_v4> ipv4_literal(std::string_view text) {
  std::string s(text);
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return asio::ip::address_v4(ntohl(a.s_addr));
}

std::optional<asio::ip::address_v6> ipv6_literal(std::string_view text) {
  std::string s(text);
  in6_addr a{};
  if (::inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
  asio::ip::address_v6::bytes_type bytes;
  std::copy(std::begin(a.s6_addr), std::end(a.s6_addr), bytes.begin());
  return asio::ip::address_v6(bytes);
}

std::optional<asio::ip::address> ip_literal(std::string_view text) {
  if (auto v4 = ipv4_literal(text)) return asio::ip::address(*v4);
  if (auto v6 = ipv6_literal(text)) return asio::ip::address(*v6);
  return std::nullopt;
}

// A port after a host name: one leading '+' allowed, any number of digits, 1..65535.
std::optional<std::uint16_t> typed_port(std::string_view text);

// Decimal digits only, no sign.
std::optional<std::uint16_t> plain_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') return std::nullopt;
  return typed_port(text);
}

std::optional<std::uint16_t> typed_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6]:port", exactly.
std::optional<udp::endpoint> socket_address(std::string_view t) {
  if (!t.empty() && t.front() == '[') {
    auto close = t.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto ip = ipv6_literal(t.substr(1, close - 1));
    auto port = plain_port(t.substr(close + 2));
    if (!ip || !port) return std::nullopt;
    return udp::endpoint(*ip, *port);
  }
  auto colon = t.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = ipv4_literal(t.substr(0, colon));
  auto port = plain_port(t.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  return udp::endpoint(*ip, *port);
}

}  // namespace

Resolver system_resolver() {
  return [](const std::string& host, std::uint16_t port) -> Resolved {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
    std::vector<udp::endpoint> out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      if (!ai->ai_addr) continue;
      if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
        udp::endpoint ep;
        std::memcpy(ep.data(), ai->ai_addr, sizeof(sockaddr_in));
        out.push_back(ep);
      } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
        udp::endpoint ep;
        std::memcpy(ep.data(), ai->ai_addr, sizeof(sockaddr_in6));
        out.push_back(ep);
      }
    }
    ::freeaddrinfo(list);
    return out;
  };
}

std::expected<udp::endpoint, DirectError> parse_address(std::string_view text, const Resolver& resolver,
                                                         std::chrono::milliseconds wait) {
  using Kind = DirectError::Kind;
  const std::string_view t = unicode::trim_white_space(text);
  if (t.empty()) return std::unexpected(DirectError{Kind::Empty, {}});

  if (auto ep = socket_address(t)) return *ep;

  const auto first = t.find_first_not_of("[]");
  const std::string_view stripped =
      first == std::string_view::npos ? std::string_view{} : t.substr(first, t.find_last_not_of("[]") - first + 1);
  if (auto ip = ip_literal(stripped)) return udp::endpoint(*ip, kDefaultPort);

  std::string_view host = t;
  std::uint16_t port = kDefaultPort;
  if (auto colon = t.rfind(':'); colon != std::string_view::npos) {
    auto p = typed_port(t.substr(colon + 1));
    if (!p) return std::unexpected(DirectError{Kind::BadPort, std::string(t)});
    port = *p;
    host = t.substr(0, colon);
  }
  if (host.empty() || unicode::contains_white_space(host)) {
    return std::unexpected(DirectError{Kind::BadHost, std::string(t)});
  }
  // The system resolver still takes the old shortened and numeric IPv4 forms ("12345" is
  // 0.0.48.57, "127.1" is 127.0.0.1): a mistyped ID or address would dial a machine nobody named.
  // Only dotted IPv4, IPv6 and names are addresses.
  if (in_addr legacy{}; !ipv4_literal(host) && ::inet_aton(std::string(host).c_str(), &legacy) != 0) {
    return std::unexpected(DirectError{Kind::BadHost, std::string(t)});
  }

  // One answer through a shared promise: the thread owns its copy of everything, so a resolver
  // that outlives the wait finishes on its own and its answer is dropped with the promise. Only
  // the thread holds the promise: when it ends without answering, the future is ready at once.
  const std::string host_text(host);
  auto answer = std::make_shared<std::promise<Resolved>>();
  std::future<Resolved> future = answer->get_future();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  try {
    std::thread([answer = std::move(answer), resolver, host_text, port] {
      try {
        answer->set_value(resolver ? resolver(host_text, port) : Resolved{});
      } catch (...) {
        // Ended without an answer: the waiting side reports no answer.
      }
    }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(DirectError{Kind::NoAnswer, host_text});
  }

  if (future.wait_until(deadline) != std::future_status::ready) {
    return std::unexpected(DirectError{Kind::NoAnswer, host_text});
  }
  Resolved got;
  try {
    got = future.get();
  } catch (...) {
    return std::unexpected(DirectError{Kind::NoAnswer, host_text});
  }
  if (!got) return std::unexpected(DirectError{Kind::ResolveFailed, host_text});
  if (got->empty()) return std::unexpected(DirectError{Kind::NotFound, host_text});
  auto v4 = std::find_if(got->begin(), got->end(), [](const udp::endpoint& e) { return e.address().is_v4(); });
  return v4 != got->end() ? *v4 : got->front();
}

std::expected<Bound, transport::TransportError> server_endpoint(const asio::any_io_executor& ex, std::uint16_t port,
                                                                transport::endpoint::Config config,
                                                                std::optional<asio::ip::address> address) {
  auto at = [&](std::uint16_t p) { return address ? udp::endpoint(*address, p) : transport::any_address(p); };
  auto made = transport::endpoint::server_endpoint(ex, at(port), config);
  if (!made) {
    if (port == 0) return std::unexpected(std::move(made.error()));
    diag::logger(kLogArea)->warn("conexión directa: el puerto {} está ocupado ({}); se usa otro libre", port,
                                 transport::to_string(made.error()));
    made = transport::endpoint::server_endpoint(ex, at(0), std::move(config));
    if (!made) return std::unexpected(std::move(made.error()));
  }
  const std::uint16_t bound = made->local_address().port();
  if (bound == 0) {
    made->close(0, {});
    return std::unexpected(transport::TransportError::from_io(std::make_error_code(std::errc::address_not_available)));
  }
  return Bound{std::move(*made), bound};
}

// ---- LAN addresses ----

Ranking linux_ranking(std::optional<std::string> default_route) {
  return [route = std::move(default_route)](std::string_view name) {
    if (route && !route->empty() && name == *route) return 0;
    for (std::string_view prefix : {"docker", "br-", "virbr", "veth", "vmnet"}) {
      if (name.starts_with(prefix)) return 3;
    }
    for (std::string_view prefix : {"en", "eth", "wl"}) {
      if (name.starts_with(prefix)) return 1;
    }
    return 2;
  };
}

std::optional<std::string> default_route_interface(std::string_view table) {
  constexpr unsigned kRouteUp = 0x1;  // RTF_UP
  std::optional<std::string> best;
  unsigned long best_metric = 0;
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    unsigned long d = 0, f = 0, m = 0, met = 0;
    try {
      d = std::stoul(dest, nullptr, 16);
      f = std::stoul(flags, nullptr, 16);
      m = std::stoul(mask, nullptr, 16);
      met = std::stoul(metric, nullptr, 10);
    } catch (...) {
      continue;
    }
    if (d != 0 || m != 0 || !(f & kRouteUp)) continue;
    if (!best || met < best_metric) {
      best = iface;
      best_metric = met;
    }
  }
  return best;
}

Ranking system_ranking() {
  std::ifstream in("/proc/net/route");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  return linux_ranking(default_route_interface(text));
}

std::vector<LocalAddress> order_addresses(std::vector<LocalAddress> addresses, const Ranking& ranking) {
  std::vector<std::pair<int, LocalAddress>> keyed;
  keyed.reserve(addresses.size());
  for (auto& a : addresses) {
    int rank = ranking ? ranking(a.interface_name) : 0;
    keyed.emplace_back(rank, std::move(a));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first < y.first;
    return x.second.interface_name < y.second.interface_name;
  });
  std::vector<LocalAddress> out;
  out.reserve(keyed.size());
  for (auto& [rank, a] : keyed) out.push_back(std::move(a));
  return out;
}

std::vector<LocalAddress> local_addresses(const Ranking& ranking) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<LocalAddress> kept;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(i->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    std::string address(host);
    if (address.empty()) continue;
    std::string name = i->ifa_name ? i->ifa_name : "";
    if (!unicode::is_valid_utf8(name)) name.clear();
    kept.push_back({std::move(name), std::move(address)});
  }
  ::freeifaddrs(list);
  return order_addresses(std::move(kept), ranking);
}

std::vector<LocalAddress> local_addresses() { return local_addresses(system_ranking()); }

std::string to_json(const std::vector<LocalAddress>& addresses) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& a : addresses) {
    nlohmann::ordered_json entry;
    entry["interface"] = a.interface_name;
    entry["address"] = a.address;
    array.push_back(std::move(entry));
  }
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string local_addresses_json() { return to_json(local_addresses()); }

}  // namespace quenlaris::core::direct
