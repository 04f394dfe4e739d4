#pragma once
// Reachability of this machine: the address it goes out to the Internet from.

#include <asio.hpp>

#include <optional>
#include <string_view>

namespace quenlaris::transport::reach {

inline constexpr const char* kProbeEnv = "QUENLARIS_OUTBOUND_PROBE";
inline constexpr std::string_view kLogArea = "quenlaris_transport::reach";

// "a.b.c.d:port" with port 1..65535, or nothing.
std::optional<asio::ip::udp::endpoint> parse_probe(std::string_view text);

// The probe address chosen when the program was built.
asio::ip::udp::endpoint default_probe();

// QUENLARIS_OUTBOUND_PROBE when it holds a valid "ip:port" (an invalid value is logged once and
// ignored), else the build's probe.
asio::ip::udp::endpoint probe_address();

// The local address of a UDP socket bound to 0.0.0.0:0 and connected to the probe: the address
// of the interface the route to it leaves from. Connecting a UDP socket sends nothing. Nothing on
// any failure, or when the address read is 0.0.0.0.
std::optional<asio::ip::address_v4> outbound_ip();
std::optional<asio::ip::address_v4> outbound_ip(const asio::ip::udp::endpoint& probe);

}  // namespace quenlaris::transport::reach
