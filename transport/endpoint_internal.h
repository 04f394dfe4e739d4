// Internals of the QUIC endpoint, shared by its source files: the connection and endpoint cores,
// stream state, the pending incoming attempts, and the helpers they have in common.
//
// Concurrency: every ngtcp2 object of an endpoint, and all connection state, is guarded by the
// endpoint's mutex. Nothing waits while holding it; waiting operations read the connection's
// Notify epoch under the mutex, test their condition, unlock and wait for the next change.
// Packets go out on the socket descriptor from whichever thread flushes, a flush's packets
// together (UDP segmentation offload for runs of equal size, else sendmmsg()); the Asio socket
// object itself is only touched on the endpoint's strand (receive wait, close).
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "runtime/sync.h"
#include "transport/address.h"
#include "transport/endpoint.h"
#include "transport/endpoint_limits.h"
#include "transport/tls.h"

namespace quenlaris::transport::detail {

using asio::ip::udp;

inline constexpr std::size_t kCidLen = 16;
inline constexpr std::size_t kMaxPendingIncoming = 64;
inline constexpr std::size_t kMaxPacketsPerIncoming = 8;
inline constexpr std::size_t kMaxRawQueue = 64;
// A Retry token is good for this long after it was issued.
inline constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;
inline constexpr std::size_t kMaxUdpPayload = 1452;  // PMTUD probes up to this
inline constexpr std::size_t kBatch = 64;             // packets per flush and sendmmsg()
inline constexpr std::size_t kBurstBytes = 64 * 1024; // what one flush may send, whatever the send quantum
// Ids of the empty datagrams that probe a stalled datagram flow; they are not the application's.
inline constexpr std::uint64_t kProbeDatagramId = 1ull << 63;

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
inline std::string cid_key(const ngtcp2_cid& c) { return cid_key(c.data, c.datalen); }

inline void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

inline ConnectionError conn_error(ConnectionError::Kind k, std::uint64_t code = 0, std::string reason = {}) {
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
  static SockAddr from(const ngtcp2_addr& a) {
    SockAddr s;
    s.len = static_cast<socklen_t>(std::min<std::size_t>(a.addrlen, sizeof s.storage));
    std::memcpy(&s.storage, a.addr, s.len);
    return s;
  }
  bool operator==(const SockAddr& o) const { return len == o.len && std::memcmp(&storage, &o.storage, len) == 0; }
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
  SockAddr remote;  // the peer's address on the current path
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
  // That fails when a loss shrinks the window below what is already in flight: then nothing may
  // leave but ngtcp2's probes, which need its probe timeout. So the datagrams of a flush are
  // followed by an empty STREAM frame, which arms the timeout (see flush), and the probes it
  // allows carry an empty datagram: left to itself, ngtcp2 would look for data to resend, find
  // only those empty frames, and send nothing at all.
  std::size_t pto_seen = 0;  // ngtcp2's probe timeouts already answered
  ngtcp2_tstamp stall_check_at = UINT64_MAX;
  std::uint64_t dgrams_sent = 0, dgrams_lost = 0, dgrams_received = 0, dgrams_rx_dropped = 0;

  runtime::Notify events;  // any change a waiting operation may care about
  // Datagrams arrived: only their readers wait on it, so video does not wake every stream task.
  // wake() notifies it too.
  runtime::Notify dgram_events;

  // All below: endpoint mutex held.
  void wake();
  // From ngtcp2 callbacks: one wake-up per batch of packets instead of one per packet; flush()
  // delivers it.
  void wake_later() { wake_pending = true; }
  void wake_datagram_readers_later() { dgram_wake_pending = true; }
  void deliver_wakes() {
    if (wake_pending) wake();
    else if (dgram_wake_pending) wake_datagram_readers();
  }
  void wake_datagram_readers();
  bool wake_pending = false;
  bool dgram_wake_pending = false;
  void on_read_error(int rv);
  void fail_with(int liberr);
  void finish(ConnectionError e, bool remove_now);
  void flush(bool pace = true);  // pace: start the pacing interval of what was sent
  void arm_timer();
  void on_timer();
  void close_locally(std::uint64_t code, std::string_view reason);
  void send_packet(const std::uint8_t* data, std::size_t len);  // to the current remote
  void send_packet(const std::uint8_t* data, std::size_t len, const ngtcp2_path& path);
  // Takes the peer's address from ngtcp2's current path (it moves when the peer migrates).
  void follow_path();
  StreamState* stream(std::int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }
  // A stream we have sent on whose sending side stays open: an empty frame on it changes nothing.
  // (ngtcp2 resends a lost empty frame at offset 0, and two such lost at once break it.)
  StreamState* anchor_stream() {
    for (auto& [id, st] : streams)
      if ((st->bidi || st->local) && st->sent > 0 && !st->fin_requested && !st->send_reset &&
          !st->stopped && !st->send_released && !st->ngtcp2_closed)
        return st.get();
    return nullptr;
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

// ngtcp2 callbacks and settings (endpoint_callbacks.cpp).
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
ngtcp2_callbacks make_callbacks(bool server);
void fill_settings(ngtcp2_settings& s, const endpoint::TransportConfig& cfg);
void fill_params(ngtcp2_transport_params& p, const endpoint::TransportConfig& cfg);

// TLS credentials (endpoint_core.cpp).
std::expected<gnutls_certificate_credentials_t, TransportError> make_client_cred();
// The given certificate (a persistent key), or a new ephemeral one.
std::expected<gnutls_certificate_credentials_t, TransportError> make_server_cred(
    const std::shared_ptr<const tls::Certificate>& given);

// Runs `check` under the endpoint mutex until it yields a value, waiting for connection events
// (or for those of `on`, a Notify of the connection).
template <class F>
auto wait_until(std::shared_ptr<ConnCore> c, F check, runtime::Notify ConnCore::*on = &ConnCore::events)
    -> asio::awaitable<typename std::invoke_result_t<F&>::value_type> {
  runtime::Notify& notify = (*c).*on;
  for (;;) {
    std::uint64_t e;
    {
      std::lock_guard lock(c->ep->mu);
      e = notify.epoch();
      auto r = check();
      if (r) co_return std::move(*r);
    }
    co_await notify.wait_since(e);
  }
}

}  // namespace quenlaris::transport::detail
