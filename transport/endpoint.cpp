// QUIC endpoint: the public handles (Endpoint, Connecting, Incoming, Connection) over the
// endpoint and connection cores, and the making of endpoints.
#include "transport/endpoint_internal.h"

#include <algorithm>

namespace quenlaris::transport {

using asio::ip::udp;

const char* to_string(CloseKind k) {
  switch (k) {
    case CloseKind::TimedOut: return "TimedOut";
    case CloseKind::PeerClosed: return "PeerClosed";
    case CloseKind::Local: return "Local";
    case CloseKind::Lost: return "Lost";
  }
  return "Lost";
}

CloseKind close_kind_of(const ConnectionError& e) {
  switch (e.kind) {
    case ConnectionError::Kind::ApplicationClosed: return CloseKind::PeerClosed;
    case ConnectionError::Kind::TimedOut: return CloseKind::TimedOut;
    case ConnectionError::Kind::LocallyClosed: return CloseKind::Local;
    default: return CloseKind::Lost;
  }
}

namespace endpoint {

std::expected<std::shared_ptr<const TransportConfig>, TransportError> transport_config() {
  auto c = std::make_shared<TransportConfig>();
  // ngtcp2 carries the idle time-out in nanoseconds and the transport parameter in
  // milliseconds below 2^62.
  if (c->max_idle_timeout.count() <= 0 ||
      static_cast<std::uint64_t>(c->max_idle_timeout.count() / 1'000'000) >= (1ull << 62))
    return std::unexpected(TransportError::invalid_config("idle timeout"));
  return c;
}

std::expected<udp::socket, std::error_code> buffered_socket(const asio::any_io_executor& ex,
                                                           const udp::endpoint& address) {
  std::error_code ec;
  udp::socket s(ex);
  s.open(address.address().is_v6() ? udp::v6() : udp::v4(), ec);
  if (ec) return std::unexpected(ec);
  std::error_code ignored;
  s.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(kSocketBuffer)), ignored);
  s.set_option(asio::socket_base::send_buffer_size(static_cast<int>(kSocketBuffer)), ignored);
  // An IPv6 socket takes IPv4 peers too (as v4-mapped addresses), whatever the system default.
  if (address.address().is_v6()) s.set_option(asio::ip::v6_only(false), ignored);
  s.bind(address, ec);
  if (ec) {
    s.close(ignored);
    return std::unexpected(ec);
  }
  s.non_blocking(true, ignored);
  return s;
}

}  // namespace endpoint

// ---------------------------------------------------------------------------------------------
// Public handles

using detail::ConnCore;
using detail::ConnHolder;
using detail::EndpointCore;
using detail::wait_until;

// Connection -------------------------------------------------------------------------------

namespace {
std::unexpected<ConnectionError> no_conn() {
  return std::unexpected(ConnectionError{ConnectionError::Kind::LocallyClosed, 0, {}});
}

// Opens a stream of our own; waits while the peer's stream limit is reached.
asio::awaitable<std::expected<std::int64_t, ConnectionError>> open_stream(std::shared_ptr<ConnCore> c, bool bidi) {
  co_return co_await wait_until(c, [&]() -> std::optional<std::expected<std::int64_t, ConnectionError>> {
    if (c->done() || !c->conn) return std::unexpected(c->lost());
    std::int64_t id;
    int rv = bidi ? ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr)
                  : ngtcp2_conn_open_uni_stream(c->conn, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
    if (rv != 0) return std::unexpected(ConnectionError{ConnectionError::Kind::TransportError, 0, ngtcp2_strerror(rv)});
    c->add_stream(id, true);
    return id;
  });
}

// Waits for the next stream the peer opens of the given kind.
asio::awaitable<std::expected<std::int64_t, ConnectionError>> accept_stream(std::shared_ptr<ConnCore> c, bool bidi) {
  co_return co_await wait_until(c, [&]() -> std::optional<std::expected<std::int64_t, ConnectionError>> {
    auto& incoming = bidi ? c->incoming_bidi : c->incoming_uni;
    if (!incoming.empty()) {
      auto id = incoming.front();
      incoming.pop_front();
      if (auto* st = c->stream(id)) st->accepted = true;
      c->settle(id);
      c->flush();
      return id;
    }
    if (c->done() || !c->conn) return std::unexpected(c->lost());
    return std::nullopt;
  });
}
}  // namespace

asio::awaitable<std::expected<BiStream, ConnectionError>> Connection::open_bi() {
  if (!holder_) co_return no_conn();
  auto r = co_await open_stream(holder_->core, true);
  if (!r) co_return std::unexpected(r.error());
  co_return BiStream{SendStream(holder_, *r), RecvStream(holder_, *r)};
}

asio::awaitable<std::expected<SendStream, ConnectionError>> Connection::open_uni() {
  if (!holder_) co_return no_conn();
  auto r = co_await open_stream(holder_->core, false);
  if (!r) co_return std::unexpected(r.error());
  co_return SendStream(holder_, *r);
}

asio::awaitable<std::expected<BiStream, ConnectionError>> Connection::accept_bi() {
  if (!holder_) co_return no_conn();
  auto r = co_await accept_stream(holder_->core, true);
  if (!r) co_return std::unexpected(r.error());
  co_return BiStream{SendStream(holder_, *r), RecvStream(holder_, *r)};
}

asio::awaitable<std::expected<RecvStream, ConnectionError>> Connection::accept_uni() {
  if (!holder_) co_return no_conn();
  auto r = co_await accept_stream(holder_->core, false);
  if (!r) co_return std::unexpected(r.error());
  co_return RecvStream(holder_, *r);
}

asio::awaitable<std::expected<void, ConnectionError>> Connection::peer_opened_stream() {
  if (!holder_) co_return no_conn();
  auto c = holder_->core;
  co_return co_await wait_until(c, [&]() -> std::optional<std::expected<void, ConnectionError>> {
    if (!c->incoming_bidi.empty() || !c->incoming_uni.empty()) return std::expected<void, ConnectionError>{};
    if (c->done() || !c->conn) return std::unexpected(c->lost());
    return std::nullopt;
  });
}

std::expected<void, SendDatagramError> Connection::send_datagram(std::span<const std::uint8_t> data) {
  return send_datagram(std::vector<std::uint8_t>(data.begin(), data.end()));
}

std::expected<void, SendDatagramError> Connection::send_datagram(std::vector<std::uint8_t>&& data) {
  using K = SendDatagramError::Kind;
  if (!holder_) return std::unexpected(SendDatagramError{K::ConnectionLost, {}});
  auto c = holder_->core;
  std::lock_guard lock(c->ep->mu);
  if (c->done() || !c->conn) return std::unexpected(SendDatagramError{K::ConnectionLost, c->lost()});
  auto max = c->max_datagram_size_locked();
  if (!max) return std::unexpected(SendDatagramError{K::UnsupportedByPeer, {}});
  if (data.size() > *max) return std::unexpected(SendDatagramError{K::TooLarge, {}});
  if (c->dgram_tx_bytes + data.size() > c->cfg->datagram_send_buffer)
    return std::unexpected(SendDatagramError{K::BufferFull, {}});  // the new datagram is the one dropped
  // Datagrams already waiting were left by a flush that had to stop (a full congestion window,
  // pacing, its burst): it arranged the next one (an acknowledgement, the connection's timer),
  // which takes this datagram too. Flushing again now would only find the same limit.
  const bool waiting = !c->dgram_tx.empty();
  c->dgram_tx_bytes += data.size();
  c->dgram_tx.push_back(std::move(data));
  if (c->dgram_holds == 0 && !waiting) c->flush();
  return {};
}

void Connection::hold_datagrams() {
  if (!holder_) return;
  auto& c = holder_->core;
  std::lock_guard lock(c->ep->mu);
  ++c->dgram_holds;
}

void Connection::send_held_datagrams() {
  if (!holder_) return;
  auto& c = holder_->core;
  std::lock_guard lock(c->ep->mu);
  if (c->dgram_holds > 0) c->flush(false);
}

void Connection::release_datagrams() {
  if (!holder_) return;
  auto& c = holder_->core;
  std::lock_guard lock(c->ep->mu);
  if (c->dgram_holds > 0 && --c->dgram_holds == 0) c->flush();
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, ConnectionError>> Connection::read_datagram() {
  if (!holder_) co_return no_conn();
  auto c = holder_->core;
  co_return co_await wait_until(c, [&]() -> std::optional<std::expected<std::vector<std::uint8_t>, ConnectionError>> {
    if (!c->dgram_rx.empty()) {
      auto d = std::move(c->dgram_rx.front());
      c->dgram_rx.pop_front();
      c->dgram_rx_bytes -= d.size();
      return d;
    }
    if (c->done() || !c->conn) return std::unexpected(c->lost());
    return std::nullopt;
  }, &ConnCore::dgram_events);
}

asio::awaitable<std::expected<std::vector<std::vector<std::uint8_t>>, ConnectionError>> Connection::read_datagrams(
    std::optional<std::chrono::steady_clock::time_point> until) {
  using R = std::expected<std::vector<std::vector<std::uint8_t>>, ConnectionError>;
  if (!holder_) co_return no_conn();
  auto c = holder_->core;
  // The time limit only wakes the connection's waiters, who test their conditions again: nothing
  // is cancelled, so no datagram can be lost to it. The timer goes with this frame.
  std::optional<asio::steady_timer> timer;
  if (until) {
    timer.emplace(co_await asio::this_coro::executor, *until);
    timer->async_wait([weak = std::weak_ptr<ConnCore>(c)](std::error_code ec) {
      if (ec) return;
      if (auto core = weak.lock()) core->dgram_events.notify_waiters();
    });
  }
  co_return co_await wait_until(c, [&]() -> std::optional<R> {
    if (!c->dgram_rx.empty()) {
      std::vector<std::vector<std::uint8_t>> all(std::make_move_iterator(c->dgram_rx.begin()),
                                                 std::make_move_iterator(c->dgram_rx.end()));
      c->dgram_rx.clear();
      c->dgram_rx_bytes = 0;
      return R(std::move(all));
    }
    if (c->done() || !c->conn) return R(std::unexpected(c->lost()));
    if (until && std::chrono::steady_clock::now() >= *until) return R();
    return std::nullopt;
  }, &ConnCore::dgram_events);
}

std::optional<std::size_t> Connection::max_datagram_size() const {
  if (!holder_) return std::nullopt;
  auto& c = holder_->core;
  std::lock_guard lock(c->ep->mu);
  return c->max_datagram_size_locked();
}

std::size_t Connection::datagram_send_buffer_space() const {
  if (!holder_) return 0;
  auto& c = holder_->core;
  std::lock_guard lock(c->ep->mu);
  auto cap = c->cfg->datagram_send_buffer;
  return c->dgram_tx_bytes >= cap ? 0 : cap - c->dgram_tx_bytes;
}

ConnectionStats Connection::stats() const {
  ConnectionStats st;
  if (!holder_) return st;
  auto& c = holder_->core;
  std::lock_guard lock(c->ep->mu);
  st.datagrams_sent = c->dgrams_sent;
  st.datagrams_lost = c->dgrams_lost;
  st.datagrams_received = c->dgrams_received;
  st.datagrams_dropped_on_receive = c->dgrams_rx_dropped;
  if (c->conn) {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(c->conn, &cs);
    st.smoothed_rtt = std::chrono::nanoseconds(cs.smoothed_rtt);
    st.min_rtt = std::chrono::nanoseconds(cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt);
    st.cwnd = cs.cwnd;
    st.bytes_in_flight = cs.bytes_in_flight;
    st.max_udp_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(c->conn);
  }
  return st;
}

std::chrono::nanoseconds Connection::rtt() const { return stats().smoothed_rtt; }

void Connection::close(std::uint64_t code, std::string_view reason) {
  if (!holder_) return;
  auto& c = holder_->core;
  std::lock_guard lock(c->ep->mu);
  c->close_locally(code, reason);
}

std::optional<ConnectionError> Connection::close_reason() const {
  if (!holder_) return no_conn().error();
  auto& c = holder_->core;
  std::lock_guard lock(c->ep->mu);
  if (!c->done()) return std::nullopt;
  return c->lost();
}

asio::awaitable<ConnectionError> Connection::closed() const {
  if (!holder_) co_return no_conn().error();
  auto c = holder_->core;
  co_return co_await wait_until(c, [&]() -> std::optional<ConnectionError> {
    if (c->done() || !c->conn) return c->lost();
    return std::nullopt;
  });
}

asio::awaitable<CloseKind> Connection::close_kind(std::chrono::steady_clock::duration wait) const {
  if (auto r = close_reason()) co_return close_kind_of(*r);
  if (wait <= std::chrono::steady_clock::duration::zero()) co_return CloseKind::PeerClosed;
  // A wait too large to add to the current time means no limit.
  auto now = std::chrono::steady_clock::now();
  if (wait > std::chrono::steady_clock::time_point::max() - now) co_return close_kind_of(co_await closed());
  auto r = co_await runtime::with_timeout(wait, closed());
  if (!r) co_return CloseKind::PeerClosed;
  co_return close_kind_of(*r);
}

udp::endpoint Connection::remote_address() const {
  if (!holder_) return {};
  auto& c = holder_->core;
  std::lock_guard lock(c->ep->mu);
  c->follow_path();
  return plain(c->remote.to_endpoint());
}

udp::endpoint Connection::local_address() const {
  if (!holder_) return {};
  return holder_->core->ep->local_ep;
}

bool Connection::is_handshake_complete() const {
  if (!holder_) return false;
  auto& c = holder_->core;
  std::lock_guard lock(c->ep->mu);
  return c->phase != ConnCore::Phase::Handshaking && c->conn && ngtcp2_conn_get_handshake_completed(c->conn);
}

std::string Connection::alpn() const {
  if (!holder_) return {};
  auto& c = holder_->core;
  std::lock_guard lock(c->ep->mu);
  gnutls_datum_t proto{};
  if (!c->session || gnutls_alpn_get_selected_protocol(c->session, &proto) != 0) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

std::vector<std::uint8_t> Connection::peer_certificate() const {
  if (!holder_) return {};
  auto& c = holder_->core;
  std::lock_guard lock(c->ep->mu);
  if (!c->session) return {};
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(c->session, &n);
  if (!certs || n == 0) return {};
  return std::vector<std::uint8_t>(certs[0].data, certs[0].data + certs[0].size);
}

// Handshake waits ---------------------------------------------------------------------------

namespace {
asio::awaitable<std::expected<Connection, ConnectionError>> wait_established(std::shared_ptr<ConnHolder> h) {
  auto c = h->core;
  auto r = co_await wait_until(c, [&]() -> std::optional<std::expected<void, ConnectionError>> {
    if (c->done() || !c->conn) return std::unexpected(c->lost());
    if (c->phase == ConnCore::Phase::Open) return std::expected<void, ConnectionError>{};
    return std::nullopt;
  });
  if (!r) co_return std::unexpected(r.error());
  co_return Connection(std::move(h));
}
}  // namespace

asio::awaitable<std::expected<Connection, ConnectionError>> Connecting::established() {
  if (!holder_) co_return no_conn();
  co_return co_await wait_established(holder_);
}

udp::endpoint Connecting::remote_address() const {
  if (!holder_) return {};
  std::lock_guard lock(holder_->core->ep->mu);
  return plain(holder_->core->remote.to_endpoint());
}

Incoming::Incoming(Incoming&& o) noexcept : state_(std::move(o.state_)) {}
Incoming& Incoming::operator=(Incoming&& o) noexcept {
  if (this != &o) {
    refuse();
    state_ = std::move(o.state_);
  }
  return *this;
}
Incoming::~Incoming() { refuse(); }

udp::endpoint Incoming::remote_address() const {
  return state_ ? plain(state_->remote.to_endpoint()) : udp::endpoint{};
}

void Incoming::refuse() {
  if (!state_) return;
  auto st = std::move(state_);
  auto ep = st->ep.lock();
  if (!ep) return;
  std::lock_guard lock(ep->mu);
  ep->refuse(*st);
}

asio::awaitable<std::expected<Connection, ConnectionError>> Incoming::accept() {
  if (!state_) co_return no_conn();
  auto st = std::move(state_);
  auto ep = st->ep.lock();
  if (!ep) co_return no_conn();
  std::shared_ptr<ConnHolder> holder;
  {
    std::lock_guard lock(ep->mu);
    if (st->decided) co_return no_conn();
    st->decided = true;
    ep->pending.erase(st->key);
    auto c = ep->make_server(*st);
    if (!c) {
      ep->release_half_open(*st);
      co_return std::unexpected(c.error());
    }
    holder = std::make_shared<ConnHolder>(*c);
  }
  co_return co_await wait_established(std::move(holder));
}

// Endpoint ---------------------------------------------------------------------------------

std::expected<Connecting, TransportError> Endpoint::connect(const udp::endpoint& to, std::string_view server_name) {
  return connect(to, server_name, nullptr);
}

std::expected<Connecting, TransportError> Endpoint::connect(const udp::endpoint& to, std::string_view server_name,
                                                            endpoint::Config config) {
  if (!core_) return std::unexpected(TransportError::connect("el endpoint está cerrado"));
  std::lock_guard lock(core_->mu);
  auto c = core_->make_client(to, server_name, std::move(config));
  if (!c) return std::unexpected(c.error());
  return Connecting(std::make_shared<ConnHolder>(*c));
}

asio::awaitable<std::expected<Connection, TransportError>> Endpoint::dial(const udp::endpoint& to,
                                                                         std::string_view server_name) {
  auto attempt = connect(to, server_name);
  if (!attempt) co_return std::unexpected(attempt.error());
  auto c = co_await attempt->established();
  if (!c) co_return std::unexpected(TransportError::connection_lost(c.error()));
  co_return std::move(*c);
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
  if (!core_ || !core_->server) co_return std::nullopt;
  auto ep = core_;
  for (;;) {
    std::uint64_t e;
    {
      std::lock_guard lock(ep->mu);
      e = ep->events.epoch();
      if (ep->closed) co_return std::nullopt;
      while (!ep->accept_queue.empty()) {
        auto in = ep->accept_queue.front();
        ep->accept_queue.pop_front();
        if (in->decided) continue;
        // An attempt left waiting longer than a handshake may last is stale; its client gave up.
        if (std::chrono::steady_clock::now() - in->arrived > ep->cfg->handshake_timeout) {
          ep->refuse(*in);
          continue;
        }
        co_return Incoming(std::move(in));
      }
    }
    co_await ep->events.wait_since(e);
  }
}

void Endpoint::add_raw_prefix(std::span<const std::uint8_t> prefix) {
  if (!core_ || prefix.empty()) return;
  std::lock_guard lock(core_->mu);
  core_->raw_prefixes.emplace_back(prefix.begin(), prefix.end());
}

std::expected<void, std::error_code> Endpoint::send_raw(const udp::endpoint& to, std::span<const std::uint8_t> data) {
  if (!core_) return std::unexpected(std::make_error_code(std::errc::not_connected));
  auto mapped = for_socket(to, core_->local_ep);
  if (!mapped) return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  auto a = detail::SockAddr::from(*mapped);
  for (;;) {
    auto n = ::sendto(core_->fd, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&a.storage),
                      a.len);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
}

asio::awaitable<std::optional<RawDatagram>> Endpoint::receive_raw() {
  if (!core_) co_return std::nullopt;
  auto ep = core_;
  for (;;) {
    std::uint64_t e;
    {
      std::lock_guard lock(ep->mu);
      e = ep->events.epoch();
      if (!ep->raw_queue.empty()) {
        auto d = std::move(ep->raw_queue.front());
        ep->raw_queue.pop_front();
        co_return d;
      }
      if (ep->closed) co_return std::nullopt;
    }
    co_await ep->events.wait_since(e);
  }
}

udp::endpoint Endpoint::local_address() const { return core_ ? core_->local_ep : udp::endpoint{}; }
bool Endpoint::accepts_incoming() const { return core_ && core_->server; }

std::size_t Endpoint::connection_count() const {
  if (!core_) return 0;
  std::lock_guard lock(core_->mu);
  return core_->conns.size();
}

std::size_t Endpoint::half_open_count() const {
  if (!core_) return 0;
  std::lock_guard lock(core_->mu);
  return core_->limits.count();
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
  if (!core_) return;
  std::lock_guard lock(core_->mu);
  core_->closed = true;
  core_->close_all(code, reason);
  core_->maybe_shutdown();
}

bool Endpoint::is_closed() const {
  if (!core_) return true;
  std::lock_guard lock(core_->mu);
  return core_->closed;
}

namespace endpoint {

namespace {

// The user-level handle: when the last Endpoint copy goes, the endpoint stops once its
// connections have ended.
struct EndpointToken {
  explicit EndpointToken(std::shared_ptr<EndpointCore> c) : core(std::move(c)) {}
  EndpointToken(const EndpointToken&) = delete;
  std::shared_ptr<EndpointCore> core;
  ~EndpointToken() {
    std::lock_guard lock(core->mu);
    core->handles_gone = true;
    core->maybe_shutdown();
  }
};

std::expected<Endpoint, TransportError> make_endpoint(udp::socket socket, Config config, bool server) {
  if (!config) {
    auto c = transport_config();
    if (!c) return std::unexpected(c.error());
    config = *c;
  }
  if (!socket.is_open()) return std::unexpected(TransportError::from_io(std::make_error_code(std::errc::bad_file_descriptor)));
  std::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return std::unexpected(TransportError::from_io(ec));
  socket.local_endpoint(ec);
  if (ec) return std::unexpected(TransportError::from_io(ec));

  auto core = std::make_shared<EndpointCore>(std::move(socket), config, server);
  if (server) {
    auto cred = detail::make_server_cred(config->certificate);
    if (!cred) return std::unexpected(cred.error());
    core->server_cred = *cred;
  }
  auto cred = detail::make_client_cred();
  if (!cred) return std::unexpected(cred.error());
  core->client_cred = *cred;
  core->start();
  auto token = std::make_shared<EndpointToken>(core);
  return Endpoint(std::shared_ptr<EndpointCore>(token, core.get()));
}

}  // namespace

std::expected<Endpoint, TransportError> client_endpoint(const asio::any_io_executor& ex, const udp::endpoint& address,
                                                        Config config) {
  auto s = buffered_socket(ex, address);
  if (!s) return std::unexpected(TransportError::from_io(s.error()));
  return client_endpoint_on(std::move(*s), std::move(config));
}

std::expected<Endpoint, TransportError> server_endpoint(const asio::any_io_executor& ex, const udp::endpoint& address,
                                                        Config config) {
  auto s = buffered_socket(ex, address);
  if (!s) return std::unexpected(TransportError::from_io(s.error()));
  return server_endpoint_on(std::move(*s), std::move(config));
}

std::expected<Endpoint, TransportError> client_endpoint_on(udp::socket socket, Config config) {
  return make_endpoint(std::move(socket), std::move(config), false);
}

std::expected<Endpoint, TransportError> server_endpoint_on(udp::socket socket, Config config) {
  return make_endpoint(std::move(socket), std::move(config), true);
}

}  // namespace endpoint

}  // namespace quenlaris::transport
