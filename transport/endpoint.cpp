// QUIC endpoint: UDP socket, demultiplexing by connection ID, ngtcp2 connections with their
// timers, write loop, stream buffers and flow control, datagram queues and close reasons.
//
// Concurrency: every ngtcp2 object of an endpoint, and all connection state, is guarded by the
// endpoint's mutex. Nothing waits while holding it; waiting operations read the connection's
// Notify epoch under the mutex, test their condition, unlock and wait for the next change.
// Packets go out on the socket descriptor from whichever thread flushes, a flush's packets
// together (UDP segmentation offload for runs of equal size, else sendmmsg()); the Asio socket
// object itself is only touched on the endpoint's strand (receive wait, close).
#include "transport/endpoint.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <unordered_map>

#include "runtime/sync.h"
#include "transport/endpoint_limits.h"
#include "transport/tls.h"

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
  s.bind(address, ec);
  if (ec) {
    s.close(ignored);
    return std::unexpected(ec);
  }
  s.non_blocking(true, ignored);
  return s;
}

}  // namespace endpoint

namespace detail {

namespace {

constexpr std::size_t kCidLen = 16;
constexpr std::size_t kMaxPendingIncoming = 64;
constexpr std::size_t kMaxPacketsPerIncoming = 8;
constexpr std::size_t kMaxRawQueue = 64;
// A Retry token is good for this long after it was issued.
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;
constexpr std::size_t kMaxUdpPayload = 1452;  // PMTUD probes up to this
constexpr std::size_t kBatch = 64;             // packets per flush and sendmmsg()
constexpr std::size_t kBurstBytes = 64 * 1024; // what one flush may send, whatever the send quantum
// Ids of the empty datagrams that probe a stalled datagram flow; they are not the application's.
constexpr std::uint64_t kProbeDatagramId = 1ull << 63;

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
std::string cid_key(const ngtcp2_cid& c) { return cid_key(c.data, c.datalen); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

ConnectionError conn_error(ConnectionError::Kind k, std::uint64_t code = 0, std::string reason = {}) {
  return ConnectionError{k, code, std::move(reason)};
}

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  static SockAddr from(const udp::endpoint& ep) {
    SockAddr a;
    std::memcpy(&a.storage, ep.data(), ep.size());
    a.len = static_cast<socklen_t>(ep.size());
    return a;
  }
  udp::endpoint to_endpoint() const {
    udp::endpoint ep;
    std::memcpy(ep.data(), &storage, len);
    ep.resize(len);
    return ep;
  }
  ngtcp2_addr addr() const {
    return ngtcp2_addr{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&storage)), len};
  }
  // The host part alone (family and address, no port): what the per-address limits count.
  std::string host_key() const {
    if (storage.ss_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(storage).sin_addr;
      return std::string("4") + std::string(reinterpret_cast<const char*>(&a), sizeof a);
    }
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr;
    return std::string("6") + std::string(reinterpret_cast<const char*>(&a), sizeof a);
  }
};

}  // namespace

struct StreamState {
  std::int64_t id = -1;
  bool local = false;
  bool bidi = false;

  // Sending: chunks kept until acknowledged (ngtcp2 does not copy stream data).
  struct Chunk {
    std::uint64_t offset;
    std::vector<std::uint8_t> data;
  };
  std::deque<Chunk> chunks;
  std::uint64_t written = 0;  // bytes handed to us
  std::uint64_t sent = 0;     // bytes handed to ngtcp2
  std::uint64_t acked = 0;    // contiguous bytes acknowledged
  bool fin_requested = false;
  bool fin_sent = false;
  bool fin_acked = false;
  bool send_reset = false;
  bool send_blocked = false;  // stream flow control
  std::optional<std::uint64_t> stopped;  // STOP_SENDING code from the peer
  bool send_released = false;            // SendStream handle gone (or none for a remote uni)

  // Receiving.
  std::deque<std::vector<std::uint8_t>> rx;
  std::size_t rx_front_pos = 0;
  std::size_t rx_bytes = 0;
  bool rx_fin = false;
  std::optional<std::uint64_t> rx_reset;
  bool rx_stopped = false;   // we sent STOP_SENDING
  bool recv_released = false;

  bool ngtcp2_closed = false;
  bool accepted = false;         // a remote stream handed to the application
  bool credit_returned = false;  // the peer may open another stream in its place

  bool has_pending_send() const {
    return !send_reset && !stopped && (sent < written || (fin_requested && !fin_sent));
  }
};

class EndpointCore;

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  enum class Phase { Handshaking, Open, Closing, Closed };

  ConnCore(const std::shared_ptr<EndpointCore>& ep, endpoint::Config cfg, bool is_server, SockAddr remote)
      : ep(ep.get()), ep_weak(ep), cfg(std::move(cfg)), server(is_server), remote(remote) {}
  ~ConnCore();

  // Not owning: the endpoint owns its connections, and user handles (ConnHolder) keep the
  // endpoint alive, so there is no cycle to leak.
  EndpointCore* ep;
  std::weak_ptr<EndpointCore> ep_weak;
  endpoint::Config cfg;
  bool server;
  SockAddr remote;
  SockAddr local;

  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  std::vector<std::string> cids;  // keys registered in the endpoint's table
  std::optional<asio::steady_timer> timer;
  ngtcp2_tstamp timer_at = UINT64_MAX;

  Phase phase = Phase::Handshaking;
  std::optional<ConnectionError> error;
  bool stateless_reset = false;
  std::vector<std::uint8_t> close_packet;  // resent while closing
  ngtcp2_tstamp closing_until = 0;
  bool holders_gone = false;
  // An accepted attempt counts against the endpoint's half-open limits until its handshake
  // completes or it ends.
  bool half_open = false;
  std::string half_open_host;

  std::map<std::int64_t, std::unique_ptr<StreamState>> streams;
  std::int64_t rr_next = -1;  // round robin position
  std::deque<std::int64_t> incoming_bidi, incoming_uni;

  std::deque<std::vector<std::uint8_t>> dgram_tx;
  std::size_t dgram_tx_bytes = 0;
  std::deque<std::vector<std::uint8_t>> dgram_rx;
  std::size_t dgram_rx_bytes = 0;
  std::uint64_t dgram_next_id = 0;
  unsigned dgram_holds = 0;  // hold_datagrams() calls not yet released
  // ngtcp2 0.12 arms no loss timer for packets that carry only DATAGRAM frames: if the last of
  // them are lost while they fill the congestion window, nothing would ever be sent again.
  // Datagrams therefore leave a few packets of the window free, and when no acknowledgement has
  // freed any of the window for a while those are used to draw acknowledgements, which let
  // ngtcp2 declare the lost tail. Whether the peer still sends does not matter: its packets
  // (requests, acknowledgements of its own) carry no news about ours.
  ngtcp2_tstamp last_progress = 0;         // bytes in flight last went down (acked or lost)
  // A probe is an empty datagram: a packet of a few dozen bytes, so the packets kept free hold
  // many of them, which the receiving endpoint does not hand to the application. Probes go out
  // one at a time, each unanswered one doubling the wait for the next, so that a long burst of
  // loss (a peer's overflowing socket buffer) cannot use them all up.
  unsigned probes_unanswered = 0;
  ngtcp2_tstamp next_probe_at = 0;
  std::uint64_t in_flight_after_flush = 0;  // bytes in flight when the last flush ended
  ngtcp2_tstamp stall_check_at = UINT64_MAX;
  std::uint64_t dgrams_sent = 0, dgrams_lost = 0, dgrams_received = 0, dgrams_rx_dropped = 0;

  runtime::Notify events;  // any change a waiting operation may care about

  // All below: endpoint mutex held.
  void wake();
  // From ngtcp2 callbacks: one wake-up per batch of packets instead of one per packet; flush()
  // delivers it.
  void wake_later() { wake_pending = true; }
  bool wake_pending = false;
  void on_read_error(int rv);
  void fail_with(int liberr);
  void finish(ConnectionError e, bool remove_now);
  void flush(bool pace = true);  // pace: start the pacing interval of what was sent
  void arm_timer();
  void on_timer();
  void close_locally(std::uint64_t code, std::string_view reason);
  void send_packet(const std::uint8_t* data, std::size_t len);
  StreamState* stream(std::int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }
  StreamState& add_stream(std::int64_t id, bool local_open) {
    auto s = std::make_unique<StreamState>();
    s->id = id;
    s->local = local_open;
    s->bidi = ngtcp2_is_bidi_stream(id);
    if (!s->bidi) {
      if (local_open) s->recv_released = true;
      else s->send_released = true;
    }
    auto& ref = *s;
    streams[id] = std::move(s);
    return ref;
  }
  void maybe_erase(std::int64_t id);
  void settle(std::int64_t id);
  void credit(std::int64_t id, std::size_t n);
  std::optional<std::size_t> max_datagram_size_locked() const;
  ConnectionError lost() const { return error.value_or(conn_error(ConnectionError::Kind::LocallyClosed)); }
  bool done() const { return phase == Phase::Closing || phase == Phase::Closed; }
};

struct ConnHolder {
  explicit ConnHolder(std::shared_ptr<ConnCore> c) : ep(c->ep_weak.lock()), core(std::move(c)) {}
  ~ConnHolder();
  std::shared_ptr<EndpointCore> ep;
  std::shared_ptr<ConnCore> core;
};

struct IncomingState {
  std::weak_ptr<EndpointCore> ep;  // the endpoint's queue holds us
  ngtcp2_pkt_hd hd{};
  ngtcp2_cid dcid{}, scid{};  // copied out of the first packet
  SockAddr remote;
  std::vector<std::vector<std::uint8_t>> packets;
  std::string key;  // the client's DCID in this attempt's first packet
  bool decided = false;
  std::string host;      // SockAddr::host_key of the remote
  bool counted = false;  // holds a place in the endpoint's half-open limits
  bool retried = false;  // came with a valid Retry token: the address is proven
  ngtcp2_cid odcid{};    // retried: the DCID of the client's very first packet
  std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(udp::socket s, endpoint::Config cfg, bool server)
      : strand(asio::make_strand(s.get_executor())), socket(std::move(s)), cfg(std::move(cfg)), server(server) {
    fd = socket.native_handle();
    auto exec = socket.get_executor();
    // Asio 1.22's target<T>() does not check the type: only an io_context executor gives one.
    if (exec.target_type() == typeid(asio::io_context::executor_type))
      io = &exec.target<asio::io_context::executor_type>()->context();
    std::error_code ec;
    local_ep = socket.local_endpoint(ec);
    local = SockAddr::from(local_ep);
    randombytes_buf(retry_secret.data(), retry_secret.size());
  }
  ~EndpointCore();

  asio::strand<asio::any_io_executor> strand;
  udp::socket socket;
  asio::io_context* io = nullptr;
  // Once the runtime has stopped, its pending operations are being destroyed: wake nobody and
  // start no timer (handles dropped during that teardown only release memory).
  bool runtime_stopped() const { return io && io->stopped(); }
  int fd;
  // UDP generic segmentation offload: runs of equal-sized packets leave as one sendmsg() that the
  // kernel cuts up. Off for good after the first refusal (a kernel or device without it).
  std::atomic<bool> gso{true};
  endpoint::Config cfg;
  bool server;
  udp::endpoint local_ep;
  SockAddr local;

  gnutls_certificate_credentials_t server_cred = nullptr;
  gnutls_certificate_credentials_t client_cred = nullptr;

  mutable std::mutex mu;
  bool closed = false;
  bool handles_gone = false;
  std::unordered_map<std::string, std::shared_ptr<ConnCore>> by_cid;
  std::vector<std::shared_ptr<ConnCore>> conns;
  std::unordered_map<std::string, std::shared_ptr<IncomingState>> pending;  // by original DCID
  std::deque<std::shared_ptr<IncomingState>> accept_queue;
  HalfOpenLimits limits{cfg->max_half_open, cfg->max_half_open_per_address, cfg->retry_unproven_above};
  std::array<std::uint8_t, 32> retry_secret{};  // keys this endpoint's Retry tokens
  std::vector<std::vector<std::uint8_t>> raw_prefixes;
  std::deque<RawDatagram> raw_queue;
  runtime::Notify events;
  std::vector<std::shared_ptr<ConnCore>> dirty;

  void start();
  asio::awaitable<void> receive_loop();
  void on_datagram(const std::uint8_t* data, std::size_t len, const SockAddr& from);
  void register_cid(const std::string& key, const std::shared_ptr<ConnCore>& c) { by_cid[key] = c; }
  void remove_conn(ConnCore* c);
  void close_all(std::uint64_t code, std::string_view reason);
  void maybe_shutdown();
  void send_to(const std::uint8_t* data, std::size_t len, const SockAddr& to);
  void send_batch(const std::uint8_t* base, std::size_t stride, const std::size_t* lens, std::size_t count,
                  const SockAddr& to);
  void send_mmsg(const std::uint8_t* base, std::size_t stride, const std::size_t* lens, std::size_t count,
                 const SockAddr& to);
  bool send_segmented(const std::uint8_t* base, std::size_t stride, const std::size_t* lens, std::size_t count,
                      const SockAddr& to);
  std::expected<std::shared_ptr<ConnCore>, TransportError> make_client(const udp::endpoint& to,
                                                                      std::string_view name,
                                                                      endpoint::Config cfg);
  std::expected<std::shared_ptr<ConnCore>, ConnectionError> make_server(IncomingState& in);
  void refuse(IncomingState& in);
  void refuse_initial(const ngtcp2_pkt_hd& hd, const SockAddr& to, std::uint64_t code);
  void send_retry(const ngtcp2_pkt_hd& hd, const SockAddr& to);
  void drop_stale_incoming();
  void release_half_open(IncomingState& in) {
    if (!in.counted) return;
    in.counted = false;
    limits.release(in.host);
  }
  void release_half_open(ConnCore& c) {
    if (!c.half_open) return;
    c.half_open = false;
    limits.release(c.half_open_host);
  }
};

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks (endpoint mutex held: they only run inside ngtcp2 calls we make)

namespace {

ConnCore* self(void* user_data) { return static_cast<ConnCore*>(user_data); }

int cb_handshake_completed(ngtcp2_conn*, void* ud) {
  auto* c = self(ud);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->session, &proto) != 0 ||
      std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != c->cfg->alpn)
    return NGTCP2_ERR_CALLBACK_FAILURE;  // a peer that did not agree on our protocol
  c->phase = ConnCore::Phase::Open;
  c->ep->release_half_open(*c);
  c->wake_later();
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
  auto* c = self(ud);
  auto* s = c->stream(id);
  if (!s) return 0;
  if (s->recv_released || s->rx_stopped || s->rx_reset) {
    c->credit(id, len);  // nobody will read it: give the window back at once
  } else if (len > 0) {
    s->rx.emplace_back(data, data + len);
    s->rx_bytes += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  c->wake_later();
  return 0;
}

int cb_acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud,
                                void*) {
  auto* c = self(ud);
  auto* s = c->stream(id);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + len);
  while (!s->chunks.empty() && s->chunks.front().offset + s->chunks.front().data.size() <= s->acked)
    s->chunks.pop_front();
  c->wake_later();
  return 0;
}

int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
  auto* c = self(ud);
  if (c->stream(id)) return 0;
  c->add_stream(id, false);
  (ngtcp2_is_bidi_stream(id) ? c->incoming_bidi : c->incoming_uni).push_back(id);
  c->wake_later();
  return 0;
}

int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*) {
  auto* c = self(ud);
  if (auto* s = c->stream(id)) {
    s->ngtcp2_closed = true;
    if (s->fin_sent) s->fin_acked = true;
    // Our sending side ended without our finish or reset: the peer asked us to stop, and the
    // close carries its code.
    bool sends = s->bidi || s->local;
    if (sends && !s->fin_sent && !s->send_reset && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET))
      s->stopped = code;
    c->settle(id);
  }
  c->wake_later();
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto* c = self(ud);
  if (auto* s = c->stream(id)) {
    // A reset after the whole stream arrived changes nothing; otherwise unread data is void.
    if (!s->rx_fin) {
      s->rx_reset = code;
      std::size_t unread = s->rx_bytes;
      s->rx.clear();
      s->rx_bytes = 0;
      s->rx_front_pos = 0;
      if (unread) ngtcp2_conn_extend_max_offset(c->conn, unread);
    }
  }
  c->wake_later();
  return 0;
}

int cb_extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
  self(ud)->wake_later();
  return 0;
}

int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto* c = self(ud);
  if (auto* s = c->stream(id)) s->send_blocked = false;
  c->wake_later();
  return 0;
}

int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  auto* c = self(ud);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  auto key = cid_key(*cid);
  c->cids.push_back(key);
  c->ep->register_cid(key, c->shared_from_this());
  return 0;
}

int cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = self(ud);
  auto key = cid_key(*cid);
  auto it = c->ep->by_cid.find(key);
  if (it != c->ep->by_cid.end() && it->second.get() == c) c->ep->by_cid.erase(it);
  std::erase(c->cids, key);
  return 0;
}

int cb_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) {
  auto* c = self(ud);
  if (len == 0) return 0;  // a loss probe of a stalled datagram flow (see ConnCore::flush)
  std::size_t cap = c->cfg->datagram_receive_buffer;
  if (len > cap) {
    ++c->dgrams_rx_dropped;
    return 0;
  }
  // A full buffer makes room by dropping the oldest datagrams: fresh video matters more.
  while (!c->dgram_rx.empty() && c->dgram_rx_bytes + len > cap) {
    c->dgram_rx_bytes -= c->dgram_rx.front().size();
    c->dgram_rx.pop_front();
    ++c->dgrams_rx_dropped;
  }
  c->dgram_rx.emplace_back(data, data + len);
  c->dgram_rx_bytes += len;
  ++c->dgrams_received;
  c->wake_later();
  return 0;
}

int cb_lost_datagram(ngtcp2_conn*, std::uint64_t id, void* ud) {
  if (id & kProbeDatagramId) return 0;
  ++self(ud)->dgrams_lost;
  return 0;
}

int cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  self(ud)->stateless_reset = true;
  return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->conn; }

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = cb_handshake_completed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked_stream_data_offset;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_streams;
  cb.extend_max_local_streams_uni = cb_extend_max_local_streams;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.rand = rand_cb;
  cb.get_new_connection_id = cb_get_new_connection_id;
  cb.remove_connection_id = cb_remove_connection_id;
  cb.recv_datagram = cb_recv_datagram;
  cb.lost_datagram = cb_lost_datagram;
  cb.recv_stateless_reset = cb_recv_stateless_reset;
  return cb;
}

void fill_settings(ngtcp2_settings& s, const endpoint::TransportConfig& cfg) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  switch (cfg.congestion) {
    case endpoint::CongestionControl::Bbr: s.cc_algo = NGTCP2_CC_ALGO_BBR; break;
    case endpoint::CongestionControl::Cubic: s.cc_algo = NGTCP2_CC_ALGO_CUBIC; break;
    case endpoint::CongestionControl::Reno: s.cc_algo = NGTCP2_CC_ALGO_RENO; break;
  }
  // The initial MTU and the minimum are ngtcp2's own 1,200 bytes; PMTUD may go higher.
  s.max_tx_udp_payload_size = kMaxUdpPayload;
  s.no_pmtud = cfg.mtu_discovery ? 0 : 1;
  s.max_window = cfg.max_connection_window;
  s.max_stream_window = cfg.max_stream_window;
  s.handshake_timeout = static_cast<ngtcp2_duration>(cfg.handshake_timeout.count());
}

void fill_params(ngtcp2_transport_params& p, const endpoint::TransportConfig& cfg) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = cfg.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = cfg.stream_receive_window;
  p.initial_max_stream_data_uni = cfg.stream_receive_window;
  p.initial_max_data = cfg.connection_receive_window;
  p.initial_max_streams_bidi = cfg.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = cfg.max_concurrent_uni_streams;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.max_idle_timeout.count());
  p.max_datagram_frame_size = cfg.max_datagram_frame_size;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection core

void ConnCore::wake() {
  wake_pending = false;
  if (!ep->runtime_stopped()) events.notify_waiters();
}

ConnCore::~ConnCore() {
  if (conn) ngtcp2_conn_del(conn);
  if (session) gnutls_deinit(session);
}

ConnHolder::~ConnHolder() {
  std::lock_guard lock(ep->mu);
  core->holders_gone = true;
  if (!core->done() && core->conn) {
    core->close_locally(0, {});
  }
}

void ConnCore::send_packet(const std::uint8_t* data, std::size_t len) { ep->send_to(data, len, remote); }

void ConnCore::credit(std::int64_t id, std::size_t n) {
  if (!conn || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn, id, n);  // fails harmlessly once the stream is closed
  ngtcp2_conn_extend_max_offset(conn, n);
}

void ConnCore::maybe_erase(std::int64_t id) { settle(id); }

// A stream the peer opened counts against its limit until the protocol is done with it and the
// application has taken it and read it to its end (or given it up), so that a peer cannot pile
// up streams nobody reads.
void ConnCore::settle(std::int64_t id) {
  auto* s = stream(id);
  if (!s) return;
  // ngtcp2 0.12 does not report the close of a peer's unidirectional stream whose end arrived;
  // for those the end (or a reset) is the protocol's last word.
  bool protocol_done = s->ngtcp2_closed || (!s->bidi && !s->local && (s->rx_fin || s->rx_reset));
  if (!s->local && !s->credit_returned && protocol_done && s->accepted &&
      (s->recv_released || s->rx_reset || s->rx_stopped || (s->rx_fin && s->rx_bytes == 0))) {
    s->credit_returned = true;
    if (conn) {
      if (s->bidi) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      else ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
  }
  if (protocol_done && s->send_released && s->recv_released) streams.erase(id);
}

std::optional<std::size_t> ConnCore::max_datagram_size_locked() const {
  if (!conn || phase == Phase::Handshaking) return std::nullopt;
  auto* rp = ngtcp2_conn_get_remote_transport_params(conn);
  if (!rp || rp->max_datagram_frame_size == 0) return std::nullopt;
  std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  std::size_t dcid = ngtcp2_conn_get_dcid(conn)->datalen;
  // Short header (1 + DCID + packet number of up to 4), AEAD tag 16, DATAGRAM frame type 1 and a
  // length of up to 2 bytes.
  std::size_t overhead = 1 + dcid + 4 + 16 + 3;
  std::size_t by_path = path > overhead ? path - overhead : 0;
  std::size_t by_peer = rp->max_datagram_frame_size > 3 ? rp->max_datagram_frame_size - 3 : 0;
  return std::min(by_path, by_peer);
}

void ConnCore::finish(ConnectionError e, bool remove_now) {
  if (!error) error = std::move(e);
  if (remove_now || !conn) {
    phase = Phase::Closed;
    if (timer) timer->cancel();
    ep->remove_conn(this);
  } else {
    phase = Phase::Closing;
  }
  wake();
}

void ConnCore::close_locally(std::uint64_t code, std::string_view reason) {
  if (done() || !conn) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  std::vector<std::uint8_t> buf(kMaxUdpPayload);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
  error = conn_error(ConnectionError::Kind::LocallyClosed);
  if (n > 0) {
    buf.resize(static_cast<std::size_t>(n));
    send_packet(buf.data(), buf.size());
    close_packet = std::move(buf);
    // Stay for three probe time-outs to repeat the close to a peer that missed it.
    closing_until = now_ts() + 3 * ngtcp2_conn_get_pto(conn);
    phase = Phase::Closing;
    wake();
    arm_timer();
  } else {
    finish(conn_error(ConnectionError::Kind::LocallyClosed), true);
  }
}

void ConnCore::fail_with(int liberr) {
  if (done() || !conn) return;
  ngtcp2_connection_close_error ccerr;
  if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  std::vector<std::uint8_t> buf(kMaxUdpPayload);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
  if (n > 0) send_packet(buf.data(), static_cast<std::size_t>(n));
  finish(conn_error(ConnectionError::Kind::TransportError, ccerr.error_code, ngtcp2_strerror(liberr)), true);
}

void ConnCore::on_read_error(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      if (stateless_reset) {
        finish(conn_error(ConnectionError::Kind::Reset), true);
        return;
      }
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn, &ccerr);
      std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reason ? ccerr.reasonlen : 0);
      if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
        finish(conn_error(ConnectionError::Kind::ApplicationClosed, ccerr.error_code, std::move(reason)), true);
      else
        finish(conn_error(ConnectionError::Kind::ConnectionClosed, ccerr.error_code, std::move(reason)), true);
      return;
    }
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
    case NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE:
      finish(conn_error(ConnectionError::Kind::VersionMismatch), true);
      return;
    case NGTCP2_ERR_DROP_CONN:
      finish(conn_error(ConnectionError::Kind::TransportError, 0, ngtcp2_strerror(rv)), true);
      return;
    case NGTCP2_ERR_DISCARD_PKT:
      return;
    default:
      fail_with(rv);
  }
}

void ConnCore::arm_timer() {
  if (!conn || phase == Phase::Closed || ep->runtime_stopped()) return;
  ngtcp2_tstamp at = phase == Phase::Closing ? closing_until : std::min(ngtcp2_conn_get_expiry(conn), stall_check_at);
  if (at == timer_at) return;
  timer_at = at;
  if (!timer) timer.emplace(ep->strand);
  if (at == UINT64_MAX) {
    timer->cancel();
    return;
  }
  timer->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
  timer->async_wait([w = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto c = w.lock()) c->on_timer();
  });
}

void ConnCore::on_timer() {
  auto keep_ep = ep_weak.lock();
  if (!keep_ep) return;
  std::lock_guard lock(ep->mu);
  timer_at = UINT64_MAX;
  if (!conn || phase == Phase::Closed) return;
  if (phase == Phase::Closing) {
    if (now_ts() >= closing_until) finish(lost(), true);
    else arm_timer();
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
      finish(conn_error(ConnectionError::Kind::TimedOut), true);
    else
      fail_with(rv);
    return;
  }
  flush();
}

void ConnCore::flush(bool pace) {
  if (!conn || done()) {
    if (wake_pending) wake();
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = now_ts();
  std::size_t max_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  // ngtcp2 paces out its send quantum (about a dozen packets on loopback) per flush; a video
  // frame queued as one burst may leave whole up to kBurstBytes, so that it does not wait for
  // several pacing timers. The congestion window still bounds what is in flight.
  std::size_t budget = std::max<std::size_t>(std::max(ngtcp2_conn_get_send_quantum(conn), kBurstBytes) / max_payload, 1);
  budget = std::min<std::size_t>(budget, kBatch);
  bool dgram_fresh_packet = true;  // the pending datagram was offered to an empty packet
  bool dgram_held = false;         // datagrams wait for room this flush
  stall_check_at = UINT64_MAX;
  ngtcp2_duration stall_after;
  std::size_t reserve;
  {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn, &cs);
    stall_after = std::max<ngtcp2_duration>(2 * cs.smoothed_rtt, 5 * NGTCP2_MILLISECONDS);
    if (cs.bytes_in_flight < in_flight_after_flush || cs.bytes_in_flight == 0) {
      last_progress = ts;
      probes_unanswered = 0;
      next_probe_at = 0;
    }
    // At most three packets, and never the whole window: a window shrunk by loss to a couple of
    // packets must still carry datagrams.
    constexpr std::size_t kReservedPackets = 3;
    std::size_t window_packets = static_cast<std::size_t>(cs.cwnd) / max_payload;
    reserve = std::min(kReservedPackets, window_packets > 1 ? window_packets - 1 : 0) * max_payload;
  }
  const bool stalled = last_progress + stall_after <= ts;
  // Packets of one flush leave together in one sendmmsg().
  thread_local std::vector<std::uint8_t> batch(kBatch * kMaxUdpPayload);
  std::size_t lens[kBatch];
  std::size_t pkts = 0;
  auto send_batch = [&] {
    ep->send_batch(batch.data(), kMaxUdpPayload, lens, pkts, remote);
    pkts = 0;
  };
  struct SendOnExit {
    decltype(send_batch)& f;
    ~SendOnExit() { f(); }
  } send_on_exit{send_batch};

  while (pkts < budget) {
    std::uint8_t* buf = batch.data() + pkts * kMaxUdpPayload;
    if (!dgram_tx.empty() && !dgram_held) {
      std::size_t left = ngtcp2_conn_get_cwnd_left(conn);
      if (left < max_payload + reserve) {
        if (stalled && left > 0 && next_probe_at <= ts) {
          dgram_held = true;
          int accepted = 0;
          ngtcp2_vec v{nullptr, 0};
          auto n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf, max_payload, &accepted,
                                               NGTCP2_WRITE_DATAGRAM_FLAG_NONE, kProbeDatagramId | dgram_next_id,
                                               &v, 0, ts);
          if (n > 0) lens[pkts++] = static_cast<std::size_t>(n);
          next_probe_at = ts + (stall_after << std::min(probes_unanswered, 6u));
          ++probes_unanswered;
          stall_check_at = next_probe_at;
          continue;
        } else {
          dgram_held = true;
          if (!stalled) stall_check_at = last_progress + stall_after;
          else if (left > 0) stall_check_at = next_probe_at;
          continue;
        }
      }
      auto& d = dgram_tx.front();
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      auto n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf, max_payload, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, dgram_next_id, &v, d.empty() ? 0 : 1, ts);
      if (n == NGTCP2_ERR_WRITE_MORE) {
        ++dgrams_sent;
        ++dgram_next_id;
        dgram_tx_bytes -= d.size();
        dgram_tx.pop_front();
        dgram_fresh_packet = false;
        continue;
      }
      if (n < 0) {
        if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
          // The peer takes no datagrams, or none this large.
          dgram_tx_bytes -= d.size();
          dgram_tx.pop_front();
          continue;
        }
        send_batch();
        fail_with(static_cast<int>(n));
        return;
      }
      if (accepted) {
        ++dgrams_sent;
        ++dgram_next_id;
        dgram_tx_bytes -= d.size();
        dgram_tx.pop_front();
      }
      if (n == 0) {
        if (!accepted) {
          if (dgram_fresh_packet && ngtcp2_conn_get_cwnd_left(conn) >= max_payload) {
            // Not limited by congestion: the datagram no longer fits the path. Drop it.
            dgram_tx_bytes -= d.size();
            dgram_tx.pop_front();
            continue;
          }
          break;
        }
        continue;
      }
      lens[pkts++] = static_cast<std::size_t>(n);
      dgram_fresh_packet = true;
      wake_later();  // datagram buffer space changed
      continue;
    }

    // Streams, round robin, skipping those blocked by flow control.
    StreamState* s = nullptr;
    if (!streams.empty()) {
      auto it = streams.upper_bound(rr_next);
      for (std::size_t i = 0; i < streams.size(); ++i, ++it) {
        if (it == streams.end()) it = streams.begin();
        if (it->second->has_pending_send() && !it->second->send_blocked) {
          s = it->second.get();
          break;
        }
      }
    }
    std::int64_t sid = -1;
    ngtcp2_vec vecs[16];
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->id;
      rr_next = sid;
      std::uint64_t pos = s->sent;
      for (auto& ch : s->chunks) {
        if (nvec == std::size(vecs)) break;
        std::uint64_t end = ch.offset + ch.data.size();
        if (end <= pos) continue;
        std::size_t skip = static_cast<std::size_t>(pos - ch.offset);
        vecs[nvec++] = ngtcp2_vec{ch.data.data() + skip, ch.data.size() - skip};
        pos = end;
      }
      if (s->fin_requested && pos == s->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize consumed = -1;
    auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, max_payload, &consumed, flags, sid, vecs, nvec, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
        s->send_blocked = true;
        continue;
      }
      if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
        // Not reset by us, so the peer sent STOP_SENDING (ngtcp2 answered it with a reset). Its
        // code is known once the stream closes.
        if (!s->stopped) s->stopped = 0;
        wake();
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (s && consumed >= 0) {
          s->sent += static_cast<std::uint64_t>(consumed);
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->written) s->fin_sent = true;
        }
        continue;
      }
      send_batch();
      fail_with(static_cast<int>(n));
      return;
    }
    if (s && consumed >= 0) {
      s->sent += static_cast<std::uint64_t>(consumed);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->written) s->fin_sent = true;
    }
    if (n == 0) break;
    lens[pkts++] = static_cast<std::size_t>(n);
  }
  send_batch();
  if (pace) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn, &cs);
    in_flight_after_flush = cs.bytes_in_flight;
  }
  arm_timer();
  if (wake_pending) wake();
}

// ---------------------------------------------------------------------------------------------
// Endpoint core

EndpointCore::~EndpointCore() {
  if (server_cred) gnutls_certificate_free_credentials(server_cred);
  if (client_cred) gnutls_certificate_free_credentials(client_cred);
}

void EndpointCore::send_to(const std::uint8_t* data, std::size_t len, const SockAddr& to) {
  for (;;) {
    auto n = ::sendto(fd, data, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to.storage), to.len);
    if (n < 0 && errno == EINTR) continue;
    // A full socket buffer drops the packet; QUIC's loss recovery sends it again.
    return;
  }
}

void EndpointCore::send_batch(const std::uint8_t* base, std::size_t stride, const std::size_t* lens,
                              std::size_t count, const SockAddr& to) {
  count = std::min(count, kBatch);
  std::size_t i = 0;
  while (i < count && gso.load(std::memory_order_relaxed)) {
    // A run of packets of one size; the last of a run may be shorter. The kernel takes at most
    // 64 segments and 64 KiB in one send.
    constexpr std::size_t kMaxSegments = 64, kMaxBytes = 65000;
    const std::size_t size = lens[i];
    std::size_t j = i + 1, bytes = size;
    while (j < count && j - i < kMaxSegments && lens[j] <= size && bytes + lens[j] <= kMaxBytes) {
      bytes += lens[j];
      if (lens[j++] < size) break;
    }
    if (j - i == 1) {
      send_to(base + i * stride, lens[i], to);
    } else if (!send_segmented(base + i * stride, stride, lens + i, j - i, to)) {
      break;  // no segmentation here: the rest goes one packet per message
    }
    i = j;
  }
  if (i < count) send_mmsg(base + i * stride, stride, lens + i, count - i, to);
}

bool EndpointCore::send_segmented(const std::uint8_t* base, std::size_t stride, const std::size_t* lens,
                                  std::size_t count, const SockAddr& to) {
  iovec iov[kBatch];
  for (std::size_t i = 0; i < count; ++i) iov[i] = iovec{const_cast<std::uint8_t*>(base + i * stride), lens[i]};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_storage*>(&to.storage);
  msg.msg_namelen = to.len;
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  auto* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto segment = static_cast<std::uint16_t>(lens[0]);
  std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
  for (;;) {
    if (::sendmsg(fd, &msg, MSG_DONTWAIT) >= 0) return true;
    if (errno == EINTR) continue;
    // A full socket buffer loses these packets (loss recovery resends them); anything else means
    // segmentation is not available: send them, and everything after, one per message.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return true;
    gso.store(false, std::memory_order_relaxed);
    return false;
  }
}

void EndpointCore::send_mmsg(const std::uint8_t* base, std::size_t stride, const std::size_t* lens,
                             std::size_t count, const SockAddr& to) {
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  count = std::min(count, kBatch);
  for (std::size_t i = 0; i < count; ++i) {
    iov[i] = iovec{const_cast<std::uint8_t*>(base + i * stride), lens[i]};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to.storage);
    msgs[i].msg_hdr.msg_namelen = to.len;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::size_t done = 0;
  while (done < count) {
    int n = ::sendmmsg(fd, msgs + done, static_cast<unsigned>(count - done), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      ++done;  // a full socket buffer or an error: this packet is lost, loss recovery resends
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
}

void EndpointCore::start() {
  asio::co_spawn(strand, receive_loop(), asio::detached);
}

// Receiving takes up to kRecvSlots messages per recvmmsg(); with UDP receive offload one message
// may carry several equal-sized datagrams of one sender (a peer's segmented burst on loopback
// stays whole), cut up here. A frame's datagrams then cost a few system calls and one wake-up.
asio::awaitable<void> EndpointCore::receive_loop() {
  auto self_ref = shared_from_this();
  constexpr std::size_t kRecvSlots = 8, kRecvSlot = 65536;  // a slot holds any UDP payload
  // Not zeroed: pages the kernel never writes stay unallocated.
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kRecvSlots * kRecvSlot]);
  int on = 1;
  (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);  // without it, one datagram a message
  std::array<SockAddr, kRecvSlots> from;
  std::array<iovec, kRecvSlots> iov;
  std::array<mmsghdr, kRecvSlots> msgs;
  struct alignas(cmsghdr) Control {
    char bytes[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kRecvSlots> control;
  for (;;) {
    auto [ec] = co_await socket.async_wait(udp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) break;
    {
      std::lock_guard lock(mu);
      if (closed && conns.empty()) break;
    }
    for (int round = 0; round < 32; ++round) {
      for (std::size_t i = 0; i < kRecvSlots; ++i) {
        iov[i] = iovec{buf.get() + i * kRecvSlot, kRecvSlot};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &from[i].storage;
        msgs[i].msg_hdr.msg_namelen = sizeof(from[i].storage);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = control[i].bytes;
        msgs[i].msg_hdr.msg_controllen = sizeof(control[i].bytes);
      }
      int n = ::recvmmsg(fd, msgs.data(), kRecvSlots, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // EAGAIN, or an ICMP error reported on the socket: nothing to read now
      }
      std::lock_guard lock(mu);
      for (int i = 0; i < n; ++i) {
        auto& h = msgs[i].msg_hdr;
        if (h.msg_flags & MSG_TRUNC) continue;
        from[i].len = h.msg_namelen;
        const std::size_t len = msgs[i].msg_len;
        std::size_t segment = len;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
          if (cm->cmsg_level != SOL_UDP || cm->cmsg_type != UDP_GRO) continue;
          int size = 0;
          std::memcpy(&size, CMSG_DATA(cm), sizeof size);
          if (size > 0) segment = static_cast<std::size_t>(size);
        }
        const std::uint8_t* base = buf.get() + static_cast<std::size_t>(i) * kRecvSlot;
        for (std::size_t off = 0; off < len; off += segment) on_datagram(base + off, std::min(segment, len - off), from[i]);
      }
      if (static_cast<std::size_t>(n) < kRecvSlots) break;
    }
    std::lock_guard lock(mu);
    auto touched = std::move(dirty);
    dirty.clear();
    for (auto& c : touched) c->flush();
  }
  std::error_code ignored;
  socket.close(ignored);
}

void EndpointCore::on_datagram(const std::uint8_t* data, std::size_t len, const SockAddr& from) {
  if (len == 0) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == 0 || rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
    if (it != by_cid.end() && rv == 0) {
      auto c = it->second;
      if (c->phase == ConnCore::Phase::Closing) {
        if (!c->close_packet.empty()) c->send_packet(c->close_packet.data(), c->close_packet.size());
        return;
      }
      if (!c->conn || c->phase == ConnCore::Phase::Closed) return;
      ngtcp2_path path{local.addr(), from.addr(), nullptr};
      ngtcp2_pkt_info pi{};
      int r = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, len, now_ts());
      if (r != 0) c->on_read_error(r);
      if (!c->done() && std::find(dirty.begin(), dirty.end(), c) == dirty.end()) dirty.push_back(c);
      return;
    }
  }
  // Our own non-QUIC datagrams (relay binding, punching).
  for (auto& p : raw_prefixes) {
    if (len >= p.size() && std::memcmp(data, p.data(), p.size()) == 0) {
      if (raw_queue.size() < kMaxRawQueue) {
        raw_queue.push_back(RawDatagram{std::vector<std::uint8_t>(data, data + len), from.to_endpoint()});
        if (!runtime_stopped()) events.notify_waiters();
      }
      return;
    }
  }
  if (!server || closed) return;
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    std::uint8_t out[256];
    std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    auto n = ngtcp2_pkt_write_version_negotiation(out, sizeof out, static_cast<std::uint8_t>(randombytes_random()),
                                                  vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) send_to(out, static_cast<std::size_t>(n), from);
    return;
  }
  if (rv != 0) return;
  auto key = cid_key(vc.dcid, vc.dcidlen);
  if (auto it = pending.find(key); it != pending.end()) {
    if (!it->second->decided && it->second->packets.size() < kMaxPacketsPerIncoming)
      it->second->packets.emplace_back(data, data + len);
    return;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  drop_stale_incoming();
  bool proven = false;
  ngtcp2_cid odcid{};
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retry_secret.data(),
                                         retry_secret.size(), hd.version, from.addr().addr, from.len, &hd.dcid,
                                         kRetryTokenLifetime, now_ts()) != 0) {
      refuse_initial(hd, from, NGTCP2_INVALID_TOKEN);
      return;
    }
    proven = true;
  }
  if (accept_queue.size() >= kMaxPendingIncoming) {
    refuse_initial(hd, from, NGTCP2_CONNECTION_REFUSED);
    return;
  }
  auto host = from.host_key();
  switch (limits.decide(host, proven)) {
    case Admission::Refuse: refuse_initial(hd, from, NGTCP2_CONNECTION_REFUSED); return;
    case Admission::Retry: send_retry(hd, from); return;
    case Admission::Admit: break;
  }
  auto in = std::make_shared<IncomingState>();
  in->ep = shared_from_this();
  in->hd = hd;
  in->hd.token = {nullptr, 0};  // points into the packet
  in->dcid = hd.dcid;
  in->scid = hd.scid;
  in->remote = from;
  in->key = key;
  in->host = std::move(host);
  in->counted = true;
  in->retried = proven;
  in->odcid = odcid;
  in->packets.emplace_back(data, data + len);
  pending[key] = in;
  accept_queue.push_back(in);
  if (!runtime_stopped()) events.notify_waiters();
}

void EndpointCore::refuse(IncomingState& in) {
  if (in.decided) return;
  in.decided = true;
  pending.erase(in.key);
  release_half_open(in);
  std::uint8_t out[kMaxUdpPayload];
  auto n = ngtcp2_crypto_write_connection_close(out, sizeof out, in.hd.version, &in.scid, &in.dcid,
                                                NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n > 0) send_to(out, static_cast<std::size_t>(n), in.remote);
}

// Refuses an attempt without keeping anything of it.
void EndpointCore::refuse_initial(const ngtcp2_pkt_hd& hd, const SockAddr& to, std::uint64_t code) {
  std::uint8_t out[kMaxUdpPayload];
  auto n = ngtcp2_crypto_write_connection_close(out, sizeof out, hd.version, &hd.scid, &hd.dcid, code, nullptr, 0);
  if (n > 0) send_to(out, static_cast<std::size_t>(n), to);
}

// Asks the client to come again with a token that proves it receives at its address. Nothing is
// kept: the token itself carries what the next attempt needs.
void EndpointCore::send_retry(const ngtcp2_pkt_hd& hd, const SockAddr& to) {
  ngtcp2_cid retry_scid;
  retry_scid.datalen = kCidLen;
  randombytes_buf(retry_scid.data, kCidLen);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tokenlen = ngtcp2_crypto_generate_retry_token(token, retry_secret.data(), retry_secret.size(), hd.version,
                                                     to.addr().addr, to.len, &retry_scid, &hd.dcid, now_ts());
  if (tokenlen < 0) return;
  std::uint8_t out[kMaxUdpPayload];
  auto n = ngtcp2_crypto_write_retry(out, sizeof out, hd.version, &hd.scid, &retry_scid, &hd.dcid, token,
                                     static_cast<std::size_t>(tokenlen));
  if (n > 0) send_to(out, static_cast<std::size_t>(n), to);
}

// Attempts nobody took from the accept queue within a handshake's time give their place back.
void EndpointCore::drop_stale_incoming() {
  const auto now = std::chrono::steady_clock::now();
  while (!accept_queue.empty() &&
         (accept_queue.front()->decided || now - accept_queue.front()->arrived > cfg->handshake_timeout)) {
    auto in = std::move(accept_queue.front());
    accept_queue.pop_front();
    refuse(*in);
  }
}

void EndpointCore::remove_conn(ConnCore* c) {
  for (auto& k : c->cids) {
    auto it = by_cid.find(k);
    if (it != by_cid.end() && it->second.get() == c) by_cid.erase(it);
  }
  c->cids.clear();
  auto keep = c->shared_from_this();
  release_half_open(*c);
  std::erase_if(conns, [c](auto& p) { return p.get() == c; });
  std::erase_if(dirty, [c](auto& p) { return p.get() == c; });
  if (c->timer) c->timer->cancel();
  // The ngtcp2 object stays until the core goes: callbacks may still be on the stack.
  maybe_shutdown();
}

void EndpointCore::close_all(std::uint64_t code, std::string_view reason) {
  auto list = conns;
  for (auto& c : list) {
    if (!c->done()) c->close_locally(code, reason);
    c->finish(conn_error(ConnectionError::Kind::LocallyClosed), true);
  }
}

void EndpointCore::maybe_shutdown() {
  if (!(handles_gone || closed) || !conns.empty()) return;
  closed = true;
  for (auto& in : accept_queue) {
    in->decided = true;
    release_half_open(*in);
  }
  accept_queue.clear();
  pending.clear();
  if (runtime_stopped()) return;
  events.notify_waiters();
  asio::post(strand, [self = shared_from_this()] {
    std::error_code ignored;
    self->socket.close(ignored);
  });
}

namespace {

std::expected<gnutls_certificate_credentials_t, TransportError> make_client_cred() {
  gnutls_certificate_credentials_t cred = nullptr;
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv < 0) return std::unexpected(TransportError::tls(gnutls_strerror(rv)));
  // No trust store and no verification call: any certificate is accepted, while GnuTLS still
  // checks the TLS 1.3 CertificateVerify signature against the presented key.
  return cred;
}

std::expected<gnutls_certificate_credentials_t, TransportError> server_cred_from(const tls::Certificate& cert) {
  if (cert.chain.empty()) return std::unexpected(TransportError::tls("certificado vacío"));
  gnutls_certificate_credentials_t cred = nullptr;
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv < 0) return std::unexpected(TransportError::tls(gnutls_strerror(rv)));
  gnutls_datum_t c{const_cast<unsigned char*>(cert.chain[0].data()), static_cast<unsigned>(cert.chain[0].size())};
  gnutls_datum_t k{const_cast<unsigned char*>(cert.private_key_pkcs8.data()),
                   static_cast<unsigned>(cert.private_key_pkcs8.size())};
  rv = gnutls_certificate_set_x509_key_mem2(cred, &c, &k, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  if (rv < 0) {
    gnutls_certificate_free_credentials(cred);
    return std::unexpected(TransportError::tls(gnutls_strerror(rv)));
  }
  return cred;
}

// The given certificate (a persistent key), or a new ephemeral one.
std::expected<gnutls_certificate_credentials_t, TransportError> make_server_cred(
    const std::shared_ptr<const tls::Certificate>& given) {
  if (given) return server_cred_from(*given);
  auto cert = tls::ephemeral_certificate();
  if (!cert) return std::unexpected(cert.error());
  return server_cred_from(*cert);
}

}  // namespace

std::expected<std::shared_ptr<ConnCore>, TransportError> EndpointCore::make_client(const udp::endpoint& to,
                                                                                  std::string_view name,
                                                                                  endpoint::Config ccfg) {
  if (closed) return std::unexpected(TransportError::connect("el endpoint está cerrado"));
  if (to.address().is_v6() != local_ep.address().is_v6())
    return std::unexpected(TransportError::connect("familia de direcciones incompatible con el socket"));
  if (to.port() == 0 || to.address().is_unspecified())
    return std::unexpected(TransportError::connect("dirección de destino inválida"));
  if (name.empty() || name.size() > 253)
    return std::unexpected(TransportError::connect("nombre de servidor inválido"));
  if (!ccfg) ccfg = cfg;
  auto c = std::make_shared<ConnCore>(shared_from_this(), ccfg, false, SockAddr::from(to));
  c->local = local;

  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  randombytes_buf(dcid.data, kCidLen);
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  ngtcp2_path path{local.addr(), c->remote.addr(), nullptr};
  ngtcp2_settings settings;
  fill_settings(settings, *ccfg);
  ngtcp2_transport_params params;
  fill_params(params, *ccfg);
  auto cbs = make_callbacks(false);
  int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cbs, &settings, &params,
                                  nullptr, c.get());
  if (rv != 0) return std::unexpected(TransportError::connect(ngtcp2_strerror(rv)));

  rv = gnutls_init(&c->session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return std::unexpected(TransportError::tls(gnutls_strerror(rv)));
  if ((rv = gnutls_priority_set_direct(c->session, tls::kPriority, nullptr)) < 0 ||
      (rv = gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, client_cred)) < 0)
    return std::unexpected(TransportError::tls(gnutls_strerror(rv)));
  if (ngtcp2_crypto_gnutls_configure_client_session(c->session) != 0)
    return std::unexpected(TransportError::tls("no se pudo preparar la sesión QUIC del cliente"));
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(ccfg->alpn.data())),
                      static_cast<unsigned>(ccfg->alpn.size())};
  gnutls_alpn_set_protocols(c->session, &alpn, 1, 0);
  std::string sni(name);
  gnutls_server_name_set(c->session, GNUTLS_NAME_DNS, sni.data(), sni.size());
  c->conn_ref.get_conn = get_conn;
  c->conn_ref.user_data = c.get();
  gnutls_session_set_ptr(c->session, &c->conn_ref);
  ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
  ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(ccfg->keep_alive_interval.count()));

  auto key = cid_key(scid);
  c->cids.push_back(key);
  register_cid(key, c);
  conns.push_back(c);
  c->flush();
  return c;
}

std::expected<std::shared_ptr<ConnCore>, ConnectionError> EndpointCore::make_server(IncomingState& in) {
  auto fail = [](std::string why) {
    return std::unexpected(conn_error(ConnectionError::Kind::TransportError, NGTCP2_INTERNAL_ERROR, std::move(why)));
  };
  if (closed) return std::unexpected(conn_error(ConnectionError::Kind::LocallyClosed));
  auto c = std::make_shared<ConnCore>(shared_from_this(), cfg, true, in.remote);
  c->local = local;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  ngtcp2_path path{local.addr(), in.remote.addr(), nullptr};
  ngtcp2_settings settings;
  fill_settings(settings, *cfg);
  // The handshake's time limit runs from the attempt's first packet, not from accept().
  settings.initial_ts = std::min<ngtcp2_tstamp>(
      settings.initial_ts,
      static_cast<ngtcp2_tstamp>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(in.arrived.time_since_epoch()).count()));
  ngtcp2_transport_params params;
  fill_params(params, *cfg);
  params.original_dcid = in.retried ? in.odcid : in.dcid;
  if (in.retried) {
    params.retry_scid = in.dcid;
    params.retry_scid_present = 1;
  }
  params.stateless_reset_token_present = 1;
  randombytes_buf(params.stateless_reset_token, sizeof params.stateless_reset_token);
  auto cbs = make_callbacks(true);
  int rv = ngtcp2_conn_server_new(&c->conn, &in.scid, &scid, &path, in.hd.version, &cbs, &settings, &params,
                                  nullptr, c.get());
  if (rv != 0) return fail(ngtcp2_strerror(rv));
  rv = gnutls_init(&c->session, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return fail(gnutls_strerror(rv));
  if ((rv = gnutls_priority_set_direct(c->session, tls::kPriority, nullptr)) < 0 ||
      (rv = gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, server_cred)) < 0)
    return fail(gnutls_strerror(rv));
  if (ngtcp2_crypto_gnutls_configure_server_session(c->session) != 0) return fail("sesión TLS del servidor");
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(cfg->alpn.data())),
                      static_cast<unsigned>(cfg->alpn.size())};
  // Mandatory: a client that offers another protocol fails the handshake.
  gnutls_alpn_set_protocols(c->session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  c->conn_ref.get_conn = get_conn;
  c->conn_ref.user_data = c.get();
  gnutls_session_set_ptr(c->session, &c->conn_ref);
  ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
  ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(cfg->keep_alive_interval.count()));

  auto key = cid_key(scid);
  c->cids.push_back(key);
  register_cid(key, c);
  c->cids.push_back(in.key);  // the client keeps using its first DCID until it hears ours
  register_cid(in.key, c);
  conns.push_back(c);
  if (in.counted) {  // the attempt's place in the half-open limits passes to its connection
    in.counted = false;
    c->half_open = true;
    c->half_open_host = in.host;
  }

  for (auto& p : in.packets) {
    if (!c->conn || c->done()) break;
    ngtcp2_path ppath{local.addr(), in.remote.addr(), nullptr};
    ngtcp2_pkt_info pi{};
    int r = ngtcp2_conn_read_pkt(c->conn, &ppath, &pi, p.data(), p.size(), now_ts());
    if (r != 0) {
      c->on_read_error(r);
      break;
    }
  }
  in.packets.clear();
  if (c->error) return std::unexpected(*c->error);
  c->flush();
  return c;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Public handles

using detail::ConnCore;
using detail::ConnHolder;
using detail::EndpointCore;

namespace {

// Runs `check` under the endpoint mutex until it yields a value, waiting for connection events.
template <class F>
auto wait_until(std::shared_ptr<ConnCore> c, F check) -> asio::awaitable<typename std::invoke_result_t<F&>::value_type> {
  for (;;) {
    std::uint64_t e;
    {
      std::lock_guard lock(c->ep->mu);
      e = c->events.epoch();
      auto r = check();
      if (r) co_return std::move(*r);
    }
    co_await c->events.wait_since(e);
  }
}

}  // namespace

// Streams ---------------------------------------------------------------------------------

SendStream::SendStream(SendStream&& o) noexcept : conn_(std::move(o.conn_)), id_(o.id_) { o.id_ = -1; }
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    id_ = o.id_;
    o.id_ = -1;
  }
  return *this;
}
SendStream::~SendStream() { release(); }

void SendStream::release() {
  if (!conn_) return;
  auto c = conn_->core;
  {
    std::lock_guard lock(c->ep->mu);
    if (auto* s = c->stream(id_)) {
      // Dropped without finish(): end the stream cleanly after what was written.
      if (!s->fin_requested && !s->send_reset && !s->stopped) s->fin_requested = true;
      s->send_released = true;
      c->flush();
      c->maybe_erase(id_);
    }
  }
  conn_.reset();
}

asio::awaitable<std::expected<void, WriteError>> SendStream::write_all(std::span<const std::uint8_t> data) {
  if (!conn_) co_return std::unexpected(WriteError{WriteError::Kind::ClosedStream});
  auto c = conn_->core;
  const auto id = id_;
  std::size_t off = 0;
  while (off < data.size() || data.empty()) {
    auto r = co_await wait_until(c, [&]() -> std::optional<std::expected<std::size_t, WriteError>> {
      auto* s = c->stream(id);
      if (c->done() || !c->conn)
        return std::unexpected(WriteError{WriteError::Kind::ConnectionLost, 0, c->lost()});
      if (s && s->stopped) return std::unexpected(WriteError{WriteError::Kind::Stopped, *s->stopped});
      if (!s || s->fin_requested || s->send_reset) return std::unexpected(WriteError{WriteError::Kind::ClosedStream});
      std::uint64_t unacked = s->written - s->acked;
      std::size_t cap = c->cfg->stream_send_buffer;
      if (unacked >= cap) return std::nullopt;
      std::size_t n = std::min<std::size_t>(data.size() - off, cap - static_cast<std::size_t>(unacked));
      if (n > 0) {
        s->chunks.push_back({s->written, std::vector<std::uint8_t>(data.begin() + off, data.begin() + off + n)});
        s->written += n;
        c->flush();
      }
      return n;
    });
    if (!r) co_return std::unexpected(r.error());
    off += *r;
    if (data.empty()) break;
  }
  co_return std::expected<void, WriteError>{};
}

std::expected<void, WriteError> SendStream::finish() {
  if (!conn_) return std::unexpected(WriteError{WriteError::Kind::ClosedStream});
  auto c = conn_->core;
  std::lock_guard lock(c->ep->mu);
  auto* s = c->stream(id_);
  if (!s) return std::unexpected(WriteError{WriteError::Kind::ClosedStream});
  if (s->stopped) return {};  // the peer no longer wants the data: nothing left to finish
  if (s->fin_requested || s->send_reset) return std::unexpected(WriteError{WriteError::Kind::ClosedStream});
  if (c->done() || !c->conn) return std::unexpected(WriteError{WriteError::Kind::ConnectionLost, 0, c->lost()});
  s->fin_requested = true;
  c->flush();
  return {};
}

void SendStream::reset(std::uint64_t code) {
  if (!conn_) return;
  auto c = conn_->core;
  std::lock_guard lock(c->ep->mu);
  auto* s = c->stream(id_);
  if (!s || s->send_reset || !c->conn || c->done()) return;
  s->send_reset = true;
  s->chunks.clear();
  ngtcp2_conn_shutdown_stream_write(c->conn, id_, code);
  c->flush();
  c->wake();
}

asio::awaitable<std::expected<void, WriteError>> SendStream::stopped_or_acked() {
  if (!conn_) co_return std::unexpected(WriteError{WriteError::Kind::ClosedStream});
  auto c = conn_->core;
  const auto id = id_;
  co_return co_await wait_until(c, [&]() -> std::optional<std::expected<void, WriteError>> {
    auto* s = c->stream(id);
    if (!s) return std::expected<void, WriteError>{};
    if (s->stopped) return std::unexpected(WriteError{WriteError::Kind::Stopped, *s->stopped});
    if (s->fin_acked || (s->fin_sent && s->ngtcp2_closed)) return std::expected<void, WriteError>{};
    if (s->send_reset) return std::unexpected(WriteError{WriteError::Kind::ClosedStream});
    if (c->done() || !c->conn)
      return std::unexpected(WriteError{WriteError::Kind::ConnectionLost, 0, c->lost()});
    if (s->fin_sent && s->acked == s->written && s->ngtcp2_closed) return std::expected<void, WriteError>{};
    return std::nullopt;
  });
}

RecvStream::RecvStream(RecvStream&& o) noexcept : conn_(std::move(o.conn_)), id_(o.id_) { o.id_ = -1; }
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    id_ = o.id_;
    o.id_ = -1;
  }
  return *this;
}
RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  if (!conn_) return;
  auto c = conn_->core;
  {
    std::lock_guard lock(c->ep->mu);
    if (auto* s = c->stream(id_)) {
      if (c->conn && !c->done()) {
        if (s->rx_bytes) ngtcp2_conn_extend_max_offset(c->conn, s->rx_bytes);
        if (!s->rx_fin && !s->rx_reset && !s->rx_stopped) {
          ngtcp2_conn_shutdown_stream_read(c->conn, id_, 0);
          s->rx_stopped = true;
        }
      }
      s->rx.clear();
      s->rx_bytes = 0;
      s->recv_released = true;
      c->flush();
      c->maybe_erase(id_);
    }
  }
  conn_.reset();
}

asio::awaitable<std::expected<std::optional<std::size_t>, ReadError>> RecvStream::read(std::span<std::uint8_t> out) {
  using R = std::expected<std::optional<std::size_t>, ReadError>;
  if (!conn_) co_return std::unexpected(ReadError{ReadError::Kind::ClosedStream});
  auto c = conn_->core;
  const auto id = id_;
  co_return co_await wait_until(c, [&]() -> std::optional<R> {
    auto* s = c->stream(id);
    if (!s || s->rx_stopped) return R(std::unexpected(ReadError{ReadError::Kind::ClosedStream}));
    if (s->rx_reset) return R(std::unexpected(ReadError{ReadError::Kind::Reset, *s->rx_reset}));
    if (s->rx_bytes > 0 && !out.empty()) {
      std::size_t n = 0;
      while (n < out.size() && !s->rx.empty()) {
        auto& front = s->rx.front();
        std::size_t take = std::min(out.size() - n, front.size() - s->rx_front_pos);
        std::memcpy(out.data() + n, front.data() + s->rx_front_pos, take);
        n += take;
        s->rx_front_pos += take;
        if (s->rx_front_pos == front.size()) {
          s->rx.pop_front();
          s->rx_front_pos = 0;
        }
      }
      s->rx_bytes -= n;
      c->credit(id, n);
      if (s->rx_fin && s->rx_bytes == 0) c->settle(id);
      c->flush();
      return R(std::optional<std::size_t>(n));
    }
    if (s->rx_fin && s->rx_bytes == 0) return R(std::optional<std::size_t>());
    if (out.empty() && s->rx_bytes > 0) return R(std::optional<std::size_t>(0));
    if (c->done() || !c->conn)
      return R(std::unexpected(ReadError{ReadError::Kind::ConnectionLost, 0, c->lost()}));
    return std::nullopt;
  });
}

asio::awaitable<std::expected<void, ReadExactError>> RecvStream::read_exact(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto r = co_await read(out.subspan(got));
    if (!r) co_return std::unexpected(ReadExactError{ReadExactError::Kind::Read, got, r.error()});
    if (!*r) co_return std::unexpected(ReadExactError{ReadExactError::Kind::FinishedEarly, got, {}});
    got += **r;
  }
  co_return std::expected<void, ReadExactError>{};
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, ReadExactError>> RecvStream::read_exact_bytes(
    std::size_t length) {
  // The buffer grows by what has arrived, at least 16 KiB and at most 1 MiB at a time: small
  // messages take one allocation, large ones a few copies, and a stalled peer holds no more than
  // it sent plus one step.
  constexpr std::size_t kMinStep = 16 * 1024, kMaxStep = 1024 * 1024;
  std::vector<std::uint8_t> out;
  while (out.size() < length) {
    const std::size_t got = out.size();
    if (got == out.capacity()) out.reserve(got + std::min(length - got, std::clamp(got, kMinStep, kMaxStep)));
    out.resize(out.capacity());
    auto r = co_await read(std::span(out).subspan(got));
    if (!r) co_return std::unexpected(ReadExactError{ReadExactError::Kind::Read, got, r.error()});
    if (!*r) co_return std::unexpected(ReadExactError{ReadExactError::Kind::FinishedEarly, got, {}});
    out.resize(got + **r);
  }
  co_return out;
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, ReadError>> RecvStream::read_to_end(std::size_t limit) {
  std::vector<std::uint8_t> all;
  std::uint8_t buf[16384];
  for (;;) {
    auto r = co_await read(buf);
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return all;
    if (all.size() + **r > limit) {
      stop(0);
      co_return std::unexpected(ReadError{ReadError::Kind::ClosedStream});
    }
    all.insert(all.end(), buf, buf + **r);
  }
}

void RecvStream::stop(std::uint64_t code) {
  if (!conn_) return;
  auto c = conn_->core;
  std::lock_guard lock(c->ep->mu);
  auto* s = c->stream(id_);
  if (!s || s->rx_stopped || !c->conn || c->done()) return;
  if (s->rx_bytes) ngtcp2_conn_extend_max_offset(c->conn, s->rx_bytes);
  s->rx.clear();
  s->rx_bytes = 0;
  s->rx_stopped = true;
  ngtcp2_conn_shutdown_stream_read(c->conn, id_, code);
  c->flush();
  c->wake();
}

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

std::expected<void, SendDatagramError> Connection::send_datagram(std::span<const std::uint8_t> data) {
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
  c->dgram_tx.emplace_back(data.begin(), data.end());
  c->dgram_tx_bytes += data.size();
  if (c->dgram_holds == 0) c->flush();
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
  });
}

asio::awaitable<std::expected<std::vector<std::vector<std::uint8_t>>, ConnectionError>> Connection::read_datagrams() {
  using R = std::expected<std::vector<std::vector<std::uint8_t>>, ConnectionError>;
  if (!holder_) co_return no_conn();
  auto c = holder_->core;
  co_return co_await wait_until(c, [&]() -> std::optional<R> {
    if (!c->dgram_rx.empty()) {
      std::vector<std::vector<std::uint8_t>> all(std::make_move_iterator(c->dgram_rx.begin()),
                                                 std::make_move_iterator(c->dgram_rx.end()));
      c->dgram_rx.clear();
      c->dgram_rx_bytes = 0;
      return R(std::move(all));
    }
    if (c->done() || !c->conn) return R(std::unexpected(c->lost()));
    return std::nullopt;
  });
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
  return holder_->core->remote.to_endpoint();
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
  return holder_ ? holder_->core->remote.to_endpoint() : udp::endpoint{};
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

udp::endpoint Incoming::remote_address() const { return state_ ? state_->remote.to_endpoint() : udp::endpoint{}; }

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
  auto a = detail::SockAddr::from(to);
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
