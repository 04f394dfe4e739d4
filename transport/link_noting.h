#pragma once
// The initiator's handshake that, when the peer proves another key than the one insisted on,
// also says which key that was (the handshake stops after the peer's second message, so the peer
// receives nothing of this side).
#include <memory>
#include <optional>

#include "transport/link.h"

namespace quenlaris::transport::link {

// As connect_over; on a refusal for another key, `*offered` (when given) becomes that key.
asio::awaitable<std::expected<Link, TransportError>> connect_over_noting(
    Connection conn, const crypto::identity::Identity& identity, std::optional<crypto::identity::PublicKey> expected,
    std::shared_ptr<std::optional<crypto::identity::PublicKey>> offered);
// As connect, the same way.
asio::awaitable<std::expected<Link, TransportError>> connect_noting(
    Endpoint endpoint, asio::ip::udp::endpoint address, const crypto::identity::Identity& identity,
    std::optional<crypto::identity::PublicKey> expected, std::shared_ptr<std::optional<crypto::identity::PublicKey>> offered);

}  // namespace quenlaris::transport::link
