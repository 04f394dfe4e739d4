// A plain UDP socket of a relay client, for the relay's tests: datagrams sent and waited for, and
// the exchange (bind, cookie, echo, acknowledgement) that proves the socket's address.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "proto/relay.h"

namespace quenlaris::test {

struct RelaySocket {
  using Bytes = std::vector<std::uint8_t>;
  using udp = asio::ip::udp;

  asio::io_context io;
  udp::socket s;
  // Bound to a free port of `ip` (one of loopback's addresses).
  explicit RelaySocket(const char* ip = "127.0.0.1") : s(io, udp::endpoint(asio::ip::make_address(ip), 0)) {
    s.non_blocking(true);
  }
  udp::endpoint address() const { return s.local_endpoint(); }
  void send(const udp::endpoint& to, std::span<const std::uint8_t> data) {
    std::error_code ec;
    s.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
  }
  // The next datagram within the wait, with its sender.
  std::optional<std::pair<Bytes, udp::endpoint>> receive(std::chrono::milliseconds wait = std::chrono::milliseconds(500)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    Bytes buf(2048);
    while (std::chrono::steady_clock::now() < end) {
      udp::endpoint from;
      std::error_code ec;
      auto n = s.receive_from(asio::buffer(buf), from, 0, ec);
      if (!ec) return std::pair{Bytes(buf.begin(), buf.begin() + static_cast<long>(n)), from};
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }
  // Everything that arrives within `wait` of the last: datagrams and bytes.
  std::pair<std::size_t, std::size_t> drain(std::chrono::milliseconds wait) {
    std::size_t datagrams = 0, bytes = 0;
    while (auto got = receive(wait)) {
      ++datagrams;
      bytes += got->first.size();
    }
    return {datagrams, bytes};
  }
  // The bind and the relay's cookie, from exactly the relay's address.
  std::optional<proto::relay::Cookie> cookie(const udp::endpoint& relay, const proto::relay::RelayToken& token) {
    send(relay, proto::relay::bind_packet(token));
    auto got = receive();
    if (!got || got->second != relay) return std::nullopt;
    return proto::relay::parse_cookie(got->first);
  }
  // The whole exchange: bind, the cookie, the echo (kept in `echo_sent` when given), the
  // acknowledgement.
  bool prove(const udp::endpoint& relay, const proto::relay::RelayToken& token, std::optional<Bytes>* echo_sent = nullptr) {
    auto c = cookie(relay, token);
    if (!c) return false;
    const auto echo = proto::relay::echo_packet(token, *c);
    if (echo_sent) *echo_sent = Bytes(echo.begin(), echo.end());
    send(relay, echo);
    auto got = receive();
    return got && got->second == relay && proto::relay::is_ack(got->first);
  }
};

}  // namespace quenlaris::test
