// The datagrams that bind a client to a relay offered by a rendezvous server.
//
// A bind names the side's token; the relay answers it with a cookie (a MAC over the source
// address, the token and a coarse time, under a secret of the relay) and binds the side only
// when the same address echoes the token with that cookie; the acknowledgement follows. An
// address that never sent anything can therefore receive at most cookies, never session data.
// Every datagram has a fixed length and decodes only at exactly that length.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace quenlaris::proto::relay {

using RelayToken = std::array<std::uint8_t, 16>;
using Cookie = std::array<std::uint8_t, 16>;

inline constexpr std::array<std::uint8_t, 4> kMagic{'Q', 'L', 'r', 'l'};
inline constexpr std::uint8_t kBind = 0x01;
inline constexpr std::uint8_t kAck = 0x02;
inline constexpr std::uint8_t kCookie = 0x03;
inline constexpr std::uint8_t kEcho = 0x04;
inline constexpr std::size_t kBindLen = 21;
inline constexpr std::size_t kAckLen = 5;
inline constexpr std::size_t kCookieLen = 21;
inline constexpr std::size_t kEchoLen = 37;

// Magic, 0x01, the relay token of the offer.
std::array<std::uint8_t, kBindLen> bind_packet(const RelayToken& token);
// Magic, 0x02.
std::array<std::uint8_t, kAckLen> ack_packet();
// Magic, 0x03, the cookie (relay to client, in answer to a bind).
std::array<std::uint8_t, kCookieLen> cookie_packet(const Cookie& cookie);
// Magic, 0x04, the token, the cookie the relay sent to this address.
std::array<std::uint8_t, kEchoLen> echo_packet(const RelayToken& token, const Cookie& cookie);
// Exactly 5 bytes: the magic, then 0x02.
bool is_ack(std::span<const std::uint8_t> datagram);
// The token of a well-formed bind datagram (what a relay reads).
std::optional<RelayToken> parse_bind(std::span<const std::uint8_t> datagram);
// The cookie of a well-formed cookie datagram (what a client reads).
std::optional<Cookie> parse_cookie(std::span<const std::uint8_t> datagram);
// The token and cookie of a well-formed echo (what a relay reads).
std::optional<std::pair<RelayToken, Cookie>> parse_echo(std::span<const std::uint8_t> datagram);

}  // namespace quenlaris::proto::relay
