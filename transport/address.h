// Address families on this machine's sockets. QUIC endpoints listen on [::] with IPv4 taken too
// (dual stack), so IPv4 peers appear as v4-mapped IPv6 addresses inside the transport; every
// address the transport hands out is plain again. A machine without IPv6 gets IPv4 sockets, and
// an IPv6 peer is refused at once.
#pragma once

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace quenlaris::transport {

// Refusal of an IPv6 address on a machine without IPv6.
inline constexpr std::string_view kNoIpv6 = "este equipo no tiene IPv6: no se puede conectar a una dirección IPv6";

// Whether an IPv6 UDP socket can be opened and bound to [::] here (found out once).
bool ipv6_available();
// The wildcard to listen on at `port`: [::] (IPv4 too) with IPv6, else 0.0.0.0.
asio::ip::udp::endpoint any_address(std::uint16_t port = 0);

// A v4-mapped IPv6 address as plain IPv4; anything else unchanged.
asio::ip::address plain(const asio::ip::address& address);
asio::ip::udp::endpoint plain(const asio::ip::udp::endpoint& address);

// `to` in the family of a socket bound to `local`: IPv4 mapped for an IPv6 socket, a mapped
// address unmapped for an IPv4 one; nullopt for an IPv6 address an IPv4 socket cannot reach.
std::optional<asio::ip::udp::endpoint> for_socket(const asio::ip::udp::endpoint& to,
                                                  const asio::ip::udp::endpoint& local);

namespace detail {
// Tests: behave as a machine without IPv6 (true), or find out again (false).
void pretend_no_ipv6(bool on);
}  // namespace detail

}  // namespace quenlaris::transport
