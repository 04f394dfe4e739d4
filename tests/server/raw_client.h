// A client of the rendezvous server that speaks raw frames, as a hostile one would.
#pragma once

#include "rendezvous/rendezvous_fixture.h"

namespace quenlaris::test {

// Dialled, the server's stream taken and its challenge read.
struct RawClient {
  transport::Connection connection;
  transport::BiStream stream;
  rv::Key32 nonce{};
};

inline asio::awaitable<std::optional<RawClient>> raw_client(transport::Endpoint endpoint, udp::endpoint server) {
  auto config = sig::rendezvous_client_config();
  auto connecting = endpoint.connect(server, sig::kServerName, *config);
  if (!connecting) co_return std::nullopt;
  auto connection = co_await connecting->established();
  if (!connection) co_return std::nullopt;
  auto stream = co_await connection->accept_bi();
  if (!stream) co_return std::nullopt;
  auto challenge = co_await sig::read_server(stream->recv);
  if (!challenge) co_return std::nullopt;
  auto* c = std::get_if<rv::ServerMsg::Challenge>(&*challenge);
  if (!c) co_return std::nullopt;
  RawClient out{*connection, std::move(*stream), c->nonce};
  co_return out;
}

// A Register signed for the client's challenge, carrying `addresses`.
inline rv::ClientMsg::Register signed_register(const crypto::identity::Identity& identity, const rv::Key32& nonce,
                                               std::vector<rv::SocketAddrBytes> addresses = {}) {
  rv::ClientMsg::Register reg;
  reg.public_key = identity.public_key().bytes();
  reg.verifying_key = identity.verifying_key();
  reg.signature = identity.sign(rv::challenge_message(nonce, reg.public_key, std::nullopt));
  reg.addresses = std::move(addresses);
  return reg;
}

// `count` IPv4 addresses, all different, each 7 bytes on the wire (8 as a candidate).
inline std::vector<rv::SocketAddrBytes> many_addresses(std::size_t count) {
  std::vector<rv::SocketAddrBytes> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto n = static_cast<std::uint32_t>(i);
    out.push_back(rv::SocketAddrBytes::V4{{10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                                           static_cast<std::uint8_t>(n)},
                                          static_cast<std::uint16_t>(1024 + (n % 15000))});
  }
  return out;
}

}  // namespace quenlaris::test
