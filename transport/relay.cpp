#include "transport/relay.h"

#include <array>
#include <optional>
#include <utility>

#include "transport/address.h"
#include "transport/link.h"
#include "transport/punch.h"

namespace quenlaris::transport::relay {

using Clock = std::chrono::steady_clock;

namespace {

asio::awaitable<std::expected<void, TransportError>> bind_relay(udp::socket& socket, const udp::endpoint& relay,
                                                          const proto::relay::RelayToken& token,
                                                          const Timings& timings) {
  const auto bind = proto::relay::bind_packet(token);
  std::optional<proto::relay::Cookie> cookie;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timings.bind_window);
  const auto resend = std::chrono::duration_cast<Clock::duration>(timings.bind_resend);
  std::array<std::uint8_t, 64> buffer{};
  bool echoed_early = false;  // a cookie brings the next send forward once per pause, no more
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) co_return std::unexpected(TransportError::invalid_config(std::string(kNoAck)));
    std::error_code sent_error;
    if (cookie) {
      socket.send_to(asio::buffer(proto::relay::echo_packet(token, *cookie)), relay, 0, sent_error);
    } else {
      socket.send_to(asio::buffer(bind), relay, 0, sent_error);
    }
    if (sent_error) co_return std::unexpected(TransportError::from_io(sent_error));
    // Until the next send is due, every datagram is read; only the relay's cookie and
    // acknowledgement count. Junk does not bring the next send forward.
    const auto next_send = std::min(now + resend, deadline);
    bool early = false;
    while (!early) {
      const auto left = next_send - Clock::now();
      if (left <= Clock::duration::zero()) break;
      udp::endpoint from;
      auto receiving = socket.async_receive_from(asio::buffer(buffer), from,
                                                 asio::experimental::as_tuple(asio::use_awaitable));
      auto got = co_await runtime::with_timeout(left, std::move(receiving));
      if (!got) break;
      auto [ec, n] = *got;
      if (ec) co_return std::unexpected(TransportError::from_io(ec));
      if (from != relay) continue;
      const std::span<const std::uint8_t> datagram(buffer.data(), n);
      if (proto::relay::is_ack(datagram)) co_return std::expected<void, TransportError>{};
      if (auto fresh = proto::relay::parse_cookie(datagram)) {
        cookie = *fresh;
        early = !echoed_early;
        echoed_early = true;
      }
    }
    if (!early) echoed_early = false;
  }
}

// The proof renewed from the connection's socket while a connection lives on it; the endpoint
// is checked every second so its socket is not kept open long after its last connection.
asio::awaitable<void> keep_proving(Endpoint endpoint, udp::endpoint relay, proto::relay::RelayToken token,
                                   Clock::duration every) {
  const auto check = std::min<Clock::duration>(every, std::chrono::seconds(1));
  auto due = Clock::now() + every;
  for (;;) {
    co_await runtime::sleep_for(check);
    if (endpoint.connection_count() == 0) co_return;
    if (Clock::now() < due) continue;
    due = Clock::now() + every;
    (void)endpoint.send_raw(relay, proto::relay::bind_packet(token));
    // A lost cookie or echo is made up for by the next round: the relay's proof lasts four.
    const auto answer_by = Clock::now() + std::min<Clock::duration>(every, std::chrono::seconds(2));
    for (;;) {
      const auto left = answer_by - Clock::now();
      if (left <= Clock::duration::zero()) break;
      auto receiving = endpoint.receive_raw();
      auto got = co_await runtime::with_timeout(left, std::move(receiving));
      if (!got) break;
      if (!*got) co_return;  // the endpoint closed
      if ((*got)->from != relay) continue;
      if (auto cookie = proto::relay::parse_cookie((*got)->data)) {
        (void)endpoint.send_raw(relay, proto::relay::echo_packet(token, *cookie));
      } else if (proto::relay::is_ack((*got)->data)) {
        break;
      }
    }
  }
}

// A dual-stack socket (IPv4 peers as mapped addresses) where IPv6 exists, else an IPv4 one; the
// relay's address in the socket's family, for the bind on the bare socket only.
std::expected<std::pair<udp::socket, udp::endpoint>, std::error_code> relay_socket(asio::any_io_executor executor,
                                                                                  const udp::endpoint& relay) {
  std::error_code ec;
  udp::socket socket(executor);
  socket.open(udp::v6(), ec);
  if (!ec) socket.set_option(asio::ip::v6_only(false), ec);
  if (!ec) {
    std::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(endpoint::kSocketBuffer)), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(endpoint::kSocketBuffer)), ignored);
    socket.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  }
  if (!ec) {
    socket.non_blocking(true, ec);
    auto to = relay;
    if (relay.address().is_v4())
      to = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, relay.address().to_v4()), relay.port());
    return std::pair{std::move(socket), to};
  }
  if (relay.address().is_v6()) return std::unexpected(ec);
  auto v4 = endpoint::buffered_socket(executor, udp::endpoint(asio::ip::address_v4::any(), 0));
  if (!v4) return std::unexpected(v4.error());
  return std::pair{std::move(*v4), relay};
}

}  // namespace

asio::awaitable<std::expected<Opened, TransportError>> relay_connect(asio::any_io_executor executor,
                                                                     udp::endpoint relay,
                                                                     proto::relay::RelayToken token, bool initiator,
                                                                     Timings timings) {
  if (!punch::usable_peer_address(relay.address()) || relay.port() == 0)
    co_return std::unexpected(TransportError::invalid_config(std::string(kBadRelayAddress)));
  // The endpoint takes and hands out plain addresses (the renewal compares the relay's cookie's
  // source with it); only the bare socket of the bind speaks in the socket's family.
  relay = plain(relay);
  auto made = relay_socket(executor, relay);
  if (!made) co_return std::unexpected(TransportError::from_io(made.error()));
  udp::socket socket = std::move(made->first);
  auto binding = bind_relay(socket, made->second, token, timings);
  auto bound = co_await std::move(binding);
  if (!bound) co_return std::unexpected(bound.error());
  const auto every = std::chrono::duration_cast<Clock::duration>(timings.renew);
  // Started once a connection runs on the endpoint: the task ends when the endpoint has none.
  auto renew = [executor, relay, token, every](Endpoint on) {
    runtime::spawn(executor, [on, relay, token, every]() { return keep_proving(on, relay, token, every); });
  };

  if (initiator) {
    auto client = endpoint::client_endpoint_on(std::move(socket));
    if (!client) co_return std::unexpected(client.error());
    client->add_raw_prefix(proto::relay::kMagic);
    auto dialling = client->dial(relay, link::kServerName);
    auto connection = co_await std::move(dialling);
    if (!connection) co_return std::unexpected(connection.error());
    renew(*client);
    co_return Opened{std::move(*connection), *client};
  }
  auto server = endpoint::server_endpoint_on(std::move(socket));
  if (!server) co_return std::unexpected(server.error());
  server->add_raw_prefix(proto::relay::kMagic);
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
  renew(*server);
  co_return Opened{std::move(*connection), *server};
}

}  // namespace quenlaris::transport::relay
