#include "proto/relay.h"

#include <algorithm>

namespace quenlaris::proto::relay {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> header(std::uint8_t type) {
  std::array<std::uint8_t, N> out{};
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  out[4] = type;
  return out;
}

bool is(std::span<const std::uint8_t> d, std::size_t length, std::uint8_t type) {
  return d.size() == length && std::equal(kMagic.begin(), kMagic.end(), d.begin()) && d[4] == type;
}

template <std::size_t N>
std::array<std::uint8_t, N> field(std::span<const std::uint8_t> d, std::size_t at) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(d.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
  return out;
}

}  // namespace

std::array<std::uint8_t, kBindLen> bind_packet(const RelayToken& token) {
  auto out = header<kBindLen>(kBind);
  std::copy(token.begin(), token.end(), out.begin() + 5);
  return out;
}

std::array<std::uint8_t, kAckLen> ack_packet() { return header<kAckLen>(kAck); }

std::array<std::uint8_t, kCookieLen> cookie_packet(const Cookie& cookie) {
  auto out = header<kCookieLen>(kCookie);
  std::copy(cookie.begin(), cookie.end(), out.begin() + 5);
  return out;
}

std::array<std::uint8_t, kEchoLen> echo_packet(const RelayToken& token, const Cookie& cookie) {
  auto out = header<kEchoLen>(kEcho);
  std::copy(token.begin(), token.end(), out.begin() + 5);
  std::copy(cookie.begin(), cookie.end(), out.begin() + 5 + token.size());
  return out;
}

bool is_ack(std::span<const std::uint8_t> d) { return is(d, kAckLen, kAck); }

std::optional<RelayToken> parse_bind(std::span<const std::uint8_t> d) {
  if (!is(d, kBindLen, kBind)) return std::nullopt;
  return field<16>(d, 5);
}

std::optional<Cookie> parse_cookie(std::span<const std::uint8_t> d) {
  if (!is(d, kCookieLen, kCookie)) return std::nullopt;
  return field<16>(d, 5);
}

std::optional<std::pair<RelayToken, Cookie>> parse_echo(std::span<const std::uint8_t> d) {
  if (!is(d, kEchoLen, kEcho)) return std::nullopt;
  return std::pair{field<16>(d, 5), field<16>(d, 21)};
}

}  // namespace quenlaris::proto::relay
