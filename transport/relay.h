// Meeting a peer through the relay a rendezvous server offers: a fresh dual-stack UDP socket binds
// itself to the relay with the offer's token (bind, the relay's cookie echoed from the same
// socket, acknowledgement), then QUIC runs over it (the initiator dials the relay's address, the
// responder accepts the one connection that comes through). While the connection lives, the
// proof is renewed on the same socket: the relay forwards only to addresses that proved lately.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <expected>
#include <string_view>

#include "proto/relay.h"
#include "transport/endpoint.h"
#include "transport/error.h"

namespace quenlaris::transport::relay {

using asio::ip::udp;

inline constexpr std::string_view kNoAck = "el relay no respondió al enlace";
inline constexpr std::string_view kPeerAbsent = "el par no llegó por el relay";
inline constexpr std::string_view kEndpointClosed = "el endpoint del relay se cerró";
inline constexpr std::string_view kBadRelayAddress = "la dirección del relay no es válida";

struct Timings {
  // The whole binding, and the pause after each bind datagram without an acknowledgement.
  std::chrono::nanoseconds bind_window = std::chrono::seconds(5);
  std::chrono::nanoseconds bind_resend = std::chrono::milliseconds(200);
  // The responder's wait for the peer's connection through the relay.
  std::chrono::nanoseconds accept = std::chrono::seconds(8);
  // How often the proof is renewed while the connection lives (a quarter of the relay's proof
  // lifetime).
  std::chrono::nanoseconds renew = std::chrono::seconds(15);
};

struct Opened {
  Connection connection;
  // The endpoint on the relay socket; it must outlive the connection.
  Endpoint endpoint;
};

// Binds the relay (the bind datagram, or the echo once a cookie came, at most every `bind_resend`;
// only an acknowledgement from exactly `relay` ends it; a cookie from it is echoed at once, once
// per pause; anything else is ignored without changing the pace), then connects or accepts. The socket and its endpoint run on `executor` (the runtime's, not a task's strand: they
// outlive the task). Errors: InvalidConfig kBadRelayAddress (nothing sent), Io, InvalidConfig kNoAck,
// kPeerAbsent, kEndpointClosed, ConnectionLost.
asio::awaitable<std::expected<Opened, TransportError>> relay_connect(asio::any_io_executor executor,
                                                                     udp::endpoint relay,
                                                                     proto::relay::RelayToken token, bool initiator,
                                                                     Timings timings = {});

}  // namespace quenlaris::transport::relay
