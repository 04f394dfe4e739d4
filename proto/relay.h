// The two datagrams that bind a client to a relay offered by a rendezvous server.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace quenlaris::proto::relay {

using RelayToken = std::array<std::uint8_t, 16>;

inline constexpr std::array<std::uint8_t, 4> kMagic{'Q', 'L', 'r', 'l'};
inline constexpr std::uint8_t kBind = 0x01;
inline constexpr std::uint8_t kAck = 0x02;
inline constexpr std::size_t kBindLen = 21;
inline constexpr std::size_t kAckLen = 5;

// Magic, 0x01, the relay token of the offer.
std::array<std::uint8_t, kBindLen> bind_packet(const RelayToken& token);
// Magic, 0x02.
std::array<std::uint8_t, kAckLen> ack_packet();
// Exactly 5 bytes: the magic, then 0x02.
bool is_ack(std::span<const std::uint8_t> datagram);
// The token of a well-formed bind datagram (what a relay reads).
std::optional<RelayToken> parse_bind(std::span<const std::uint8_t> datagram);

}  // namespace quenlaris::proto::relay
