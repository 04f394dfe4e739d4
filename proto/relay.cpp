#include "proto/relay.h"

#include <algorithm>

namespace quenlaris::proto::relay {

std::array<std::uint8_t, kBindLen> bind_packet(const RelayToken& token) {
  std::array<std::uint8_t, kBindLen> out{};
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  out[4] = kBind;
  std::copy(token.begin(), token.end(), out.begin() + 5);
  return out;
}

std::array<std::uint8_t, kAckLen> ack_packet() { return {kMagic[0], kMagic[1], kMagic[2], kMagic[3], kAck}; }

bool is_ack(std::span<const std::uint8_t> d) {
  return d.size() == kAckLen && std::equal(kMagic.begin(), kMagic.end(), d.begin()) && d[4] == kAck;
}

std::optional<RelayToken> parse_bind(std::span<const std::uint8_t> d) {
  if (d.size() != kBindLen || !std::equal(kMagic.begin(), kMagic.end(), d.begin()) || d[4] != kBind) {
    return std::nullopt;
  }
  RelayToken token{};
  std::copy(d.begin() + 5, d.end(), token.begin());
  return token;
}

}  // namespace quenlaris::proto::relay
