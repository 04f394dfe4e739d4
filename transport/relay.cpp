#include "transport/relay.h"

#include <array>

#include "transport/link.h"
#include "transport/punch.h"

namespace quenlaris::transport::relay {

using Clock = std::chrono::steady_clock;

namespace {

asio::awaitable<std::expected<void, TransportError>> bind_relay(udp::socket& socket, const udp::endpoint& relay,
                                                          const proto::relay::RelayToken& token,
                                                          const Timings& timings) {
  const auto packet = proto::relay::bind_packet(token);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timings.bind_window);
  const auto resend = std::chrono::duration_cast<Clock::duration>(timings.bind_resend);
  std::array<std::uint8_t, 64> buffer{};
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) co_return std::unexpected(TransportError::invalid_config(std::string(kNoAck)));
    std::error_code sent_error;
    socket.send_to(asio::buffer(packet), relay, 0, sent_error);
    if (sent_error) co_return std::unexpected(TransportError::from_io(sent_error));
    // Until the next send is due, every datagram is read; only the relay's acknowledgement
    // counts. Junk does not bring the next bind forward.
    const auto next_send = std::min(now + resend, deadline);
    for (;;) {
      const auto left = next_send - Clock::now();
      if (left <= Clock::duration::zero()) break;
      udp::endpoint from;
      auto receiving = socket.async_receive_from(asio::buffer(buffer), from,
                                                 asio::experimental::as_tuple(asio::use_awaitable));
      auto got = co_await runtime::with_timeout(left, std::move(receiving));
      if (!got) break;
      auto [ec, n] = *got;
      if (ec) co_return std::unexpected(TransportError::from_io(ec));
      if (from == relay && proto::relay::is_ack(std::span<const std::uint8_t>(buffer.data(), n)))
        co_return std::expected<void, TransportError>{};
    }
  }
}

}  // namespace

asio::awaitable<std::expected<Opened, TransportError>> relay_connect(asio::any_io_executor executor,
                                                                     udp::endpoint relay,
                                                                     proto::relay::RelayToken token, bool initiator,
                                                                     Timings timings) {
  if (!punch::usable_peer_address(relay.address()) || relay.port() == 0)
    co_return std::unexpected(TransportError::invalid_config(std::string(kBadRelayAddress)));
  auto made = endpoint::buffered_socket(executor, udp::endpoint(asio::ip::address_v4::any(), 0));
  if (!made) co_return std::unexpected(TransportError::from_io(made.error()));
  udp::socket socket = std::move(*made);
  auto binding = bind_relay(socket, relay, token, timings);
  auto bound = co_await std::move(binding);
  if (!bound) co_return std::unexpected(bound.error());

  if (initiator) {
    auto client = endpoint::client_endpoint_on(std::move(socket));
    if (!client) co_return std::unexpected(client.error());
    auto dialling = client->dial(relay, link::kServerName);
    auto connection = co_await std::move(dialling);
    if (!connection) co_return std::unexpected(connection.error());
    co_return Opened{std::move(*connection), *client};
  }
  auto server = endpoint::server_endpoint_on(std::move(socket));
  if (!server) co_return std::unexpected(server.error());
  auto accepting = server->accept();
  auto incoming = co_await runtime::with_timeout(std::chrono::duration_cast<Clock::duration>(timings.accept),
                                                 std::move(accepting));
  if (!incoming) co_return std::unexpected(TransportError::invalid_config(std::string(kPeerAbsent)));
  if (!*incoming) co_return std::unexpected(TransportError::invalid_config(std::string(kEndpointClosed)));
  // Whoever arrives through the relay socket is the peer: the relay forwards only between the
  // two bound sides.
  auto handshaking = (*incoming)->accept();
  auto connection = co_await std::move(handshaking);
  if (!connection) co_return std::unexpected(TransportError::connection_lost(connection.error()));
  co_return Opened{std::move(*connection), *server};
}

}  // namespace quenlaris::transport::relay
