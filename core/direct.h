#pragma once
// Direct connections on a shared network: the address a person typed turned into one socket
// address (host names resolved under a hard time limit), the direct listener's endpoint with its
// fallback to any free port, and this machine's LAN addresses, best first.

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/endpoint.h"
#include "transport/error.h"

namespace quenlaris::core::direct {

inline constexpr std::uint16_t kDefaultPort = 7777;
inline constexpr std::chrono::milliseconds kResolveWait{4000};
inline constexpr std::string_view kLogArea = "quenlaris_core::direct";

// Why an address text gave no socket address.
struct DirectError {
  enum class Kind {
    Empty,          // "escribe la dirección del otro equipo"
    BadPort,        // "el puerto de «{text}» no es válido"
    BadHost,        // "«{text}» no es una dirección válida"
    NoAnswer,       // "«{host}» no responde: prueba con su IP"
    ResolveFailed,  // "no se encontró el equipo «{host}» en la red"
    NotFound,       // "no se encontró el equipo «{host}»"
  };
  Kind kind = Kind::Empty;
  // The trimmed text (BadPort, BadHost) or the host (the resolver's three cases).
  std::string subject;

  std::string message() const;
};
inline std::string to_string(const DirectError& e) { return e.message(); }

// What a resolver answers: every address in its order, or its own error text.
using Resolved = std::expected<std::vector<asio::ip::udp::endpoint>, std::string>;
// Resolves (host, port). It runs on a thread of its own and may block or throw; it must not
// refer to anything its caller may destroy, since nobody waits for it past the time limit.
using Resolver = std::function<Resolved(const std::string& host, std::uint16_t port)>;

// getaddrinfo (UDP, any family, numeric port).
Resolver system_resolver();

// The text as one socket address: trimmed of Unicode white space; an IPv4 "a.b.c.d:port" or
// "[IPv6]:port" as is; an IP literal (brackets stripped) with port 7777; else "host[:port]"
// (port 1..65535, one leading '+' allowed, 7777 when absent) resolved on a detached thread and
// waited for at most `wait`: the first IPv4 answer, else the first. Literals start no thread.
std::expected<asio::ip::udp::endpoint, DirectError> parse_address(
    std::string_view text, const Resolver& resolver = system_resolver(),
    std::chrono::milliseconds wait = kResolveWait);

// The direct listener's endpoint and the UDP port it really holds.
struct Bound {
  transport::Endpoint endpoint;
  std::uint16_t port = 0;
};

// A QUIC server endpoint on `address`:port, by default on every address of both families
// ([::] taking IPv4 too; 0.0.0.0 on a machine without IPv6). When port is not 0 and cannot be
// bound, for any reason, logs the warning "conexión directa: el puerto {} está ocupado ({}); se
// usa otro libre" and binds any free port instead; with port 0 a failure is returned as it is.
// Call it from a thread that may block briefly; the endpoint runs on `ex`.
std::expected<Bound, transport::TransportError> server_endpoint(
    const asio::any_io_executor& ex, std::uint16_t port,
    transport::endpoint::Config config = nullptr,
    std::optional<asio::ip::address> address = std::nullopt);

// ---- LAN addresses ----

// One IPv4 address of an interface, as a viewer on this network would type it.
struct LocalAddress {
  std::string interface_name;  // empty when the system's name is not UTF-8
  std::string address;         // dotted decimal
  bool operator==(const LocalAddress&) const = default;
};

// The rank of an interface name; lower ranks come first.
using Ranking = std::function<int(std::string_view interface_name)>;

// Linux order: 0 the interface of the IPv4 default route, 1 names beginning "en", "eth" or "wl",
// 2 the rest, 3 virtual bridges and links (docker*, br-*, virbr*, veth*, vmnet*).
Ranking linux_ranking(std::optional<std::string> default_route_interface);
// linux_ranking with the default route read from /proc/net/route now.
Ranking system_ranking();
// The interface of the IPv4 default route (up, destination and mask 0) with the lowest metric,
// the first such line on a tie, from the text of /proc/net/route.
std::optional<std::string> default_route_interface(std::string_view proc_net_route);

// Stable sort by rank, then by ascending name: one interface's addresses keep their order.
std::vector<LocalAddress> order_addresses(std::vector<LocalAddress> addresses, const Ranking& ranking);

// IPv4 addresses of the interfaces that are up and not loopback, in numeric text, ordered.
std::vector<LocalAddress> local_addresses(const Ranking& ranking);
std::vector<LocalAddress> local_addresses();

// [{"interface":"…","address":"…"},…] compactly, keys in that order; "[]" when none.
std::string to_json(const std::vector<LocalAddress>& addresses);
std::string local_addresses_json();

}  // namespace quenlaris::core::direct
