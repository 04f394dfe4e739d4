// QUIC endpoints and connections over ngtcp2 + GnuTLS.
//
// One UDP socket serves many connections, incoming and outgoing; packets are routed by
// connection ID. The socket may also carry our own non-QUIC datagrams (relay binding,
// punching): those start with a registered prefix and are handed to receive_raw().
//
// Handles are cheap to copy and safe to use from any thread. Awaitable operations resume on
// the caller's executor and honour per-operation cancellation (abort, timeouts).
//
// A Connection closes (application code 0, empty reason) when its last holder is gone:
// Connection copies, and the streams opened or accepted on it, are holders.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/error.h"

namespace quenlaris::transport {

namespace tls {
struct Certificate;
}

namespace detail {
class EndpointCore;
class ConnCore;
struct ConnHolder;
struct IncomingState;
}  // namespace detail

// Why a connection ended, as sessions report it.
enum class CloseKind { TimedOut, PeerClosed, Local, Lost };
const char* to_string(CloseKind k);
CloseKind close_kind_of(const ConnectionError& e);

namespace endpoint {

inline constexpr std::size_t kSocketBuffer = 4 * 1024 * 1024;

enum class CongestionControl { Bbr, Cubic, Reno };

// QUIC transport settings; transport_config() gives the product's values. Tests may shorten
// the time-outs.
struct TransportConfig {
  std::chrono::nanoseconds max_idle_timeout = std::chrono::seconds(15);
  std::chrono::nanoseconds keep_alive_interval = std::chrono::seconds(3);
  // The handshake must finish within this time; by default the idle time-out.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(15);
  CongestionControl congestion = CongestionControl::Bbr;
  // Wanted initial congestion window. ngtcp2 0.12 has no setting for it and keeps its own
  // (10 packets, about 12-14 KB); kept here so the value is recorded with the others.
  std::uint64_t initial_window = 240'000;
  std::size_t datagram_receive_buffer = 8 * 1024 * 1024;
  std::size_t datagram_send_buffer = 4 * 1024 * 1024;
  std::uint16_t initial_mtu = 1200;
  std::uint16_t min_mtu = 1200;
  bool mtu_discovery = true;
  std::uint64_t max_concurrent_bidi_streams = 2;
  std::uint64_t max_concurrent_uni_streams = 16;
  // Flow-control windows (per stream and per connection); ngtcp2 grows them up to the max.
  std::uint64_t stream_receive_window = 1024 * 1024;
  std::uint64_t connection_receive_window = 4 * 1024 * 1024;
  std::uint64_t max_stream_window = 8 * 1024 * 1024;
  std::uint64_t max_connection_window = 24 * 1024 * 1024;
  // Bytes a stream may hold written but not yet acknowledged before write() waits.
  std::size_t stream_send_buffer = 1024 * 1024;
  // Largest DATAGRAM frame we accept.
  std::uint64_t max_datagram_frame_size = 65535;
  // The one application protocol offered (client) and required (server).
  std::string alpn = "quenlaris/1";
  // Incoming attempts an accepting endpoint keeps before their handshakes complete (waiting for
  // accept() or handshaking), in all and per source address; further attempts are refused. Above
  // `retry_unproven_above` of them, an attempt must first prove its address with a QUIC Retry.
  std::size_t max_half_open = 256;
  std::size_t max_half_open_per_address = 16;
  std::size_t retry_unproven_above = 32;
  // Server endpoints: the certificate to present (a persistent key); a new ephemeral one when unset.
  std::shared_ptr<const tls::Certificate> certificate;
};

// A new settings object with the product's values, or InvalidConfig ("idle timeout").
std::expected<std::shared_ptr<const TransportConfig>, TransportError> transport_config();

// A UDP socket of the address's family bound to it, with 4 MiB buffers requested (a refusal is
// ignored), in non-blocking mode.
std::expected<asio::ip::udp::socket, std::error_code> buffered_socket(
    const asio::any_io_executor& ex, const asio::ip::udp::endpoint& address);

}  // namespace endpoint

class Connection;

namespace detail {
// What both halves of a stream hold: a holder of their connection and the stream's id. A move
// releases what the target held first (as its destructor would) and leaves the source empty.
template <class Half>
class StreamHandle {
 public:
  std::int64_t id() const { return id_; }

 protected:
  StreamHandle() = default;
  StreamHandle(std::shared_ptr<ConnHolder> h, std::int64_t id) : conn_(std::move(h)), id_(id) {}
  StreamHandle(StreamHandle&& o) noexcept : conn_(std::move(o.conn_)), id_(std::exchange(o.id_, -1)) {}
  StreamHandle& operator=(StreamHandle&& o) noexcept {
    if (this != &o) {
      static_cast<Half*>(this)->release();
      conn_ = std::move(o.conn_);
      id_ = std::exchange(o.id_, -1);
    }
    return *this;
  }
  ~StreamHandle() = default;

  std::shared_ptr<ConnHolder> conn_;
  std::int64_t id_ = -1;
};
}  // namespace detail

// The sending half of a stream. Owned by one task. Dropped without finish(): finished.
class SendStream : public detail::StreamHandle<SendStream> {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept = default;
  ~SendStream();

  // Queues all of `data`, waiting while the stream's send buffer is full (flow control).
  asio::awaitable<std::expected<void, WriteError>> write_all(std::span<const std::uint8_t> data);
  // Queues all of `data` and ends the stream after it: the end leaves with the last piece, so a
  // short stream goes out as one packet. Errors as write_all.
  asio::awaitable<std::expected<void, WriteError>> write_last(std::span<const std::uint8_t> data);
  // Ends the stream after the data written so far. Fails with ClosedStream when the stream was
  // already finished or reset; a stream the peer stopped finishes without error.
  std::expected<void, WriteError> finish();
  // Abandons the stream with an application error code.
  void reset(std::uint64_t code);
  // Waits until everything written (and the end) has been acknowledged, or the peer stopped it.
  asio::awaitable<std::expected<void, WriteError>> stopped_or_acked();

  SendStream(std::shared_ptr<detail::ConnHolder> h, std::int64_t id) : StreamHandle(std::move(h), id) {}

 private:
  friend class detail::StreamHandle<SendStream>;
  void release();
  asio::awaitable<std::expected<void, WriteError>> write(std::span<const std::uint8_t> data, bool last);
};

// The receiving half of a stream. Owned by one task. Dropped before its end: STOP_SENDING 0.
class RecvStream : public detail::StreamHandle<RecvStream> {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept = default;
  ~RecvStream();

  // Reads what is available (waiting for at least one byte); nullopt at the clean end.
  asio::awaitable<std::expected<std::optional<std::size_t>, ReadError>> read(
      std::span<std::uint8_t> out);
  // Fills `out` completely; FinishedEarly with the byte count when the stream ends first.
  asio::awaitable<std::expected<void, ReadExactError>> read_exact(std::span<std::uint8_t> out);
  // Reads exactly `length` bytes into a new vector that grows only as bytes arrive (what has
  // arrived plus one bounded step), so a length a peer announced costs nothing until its bytes
  // come. Errors as read_exact.
  asio::awaitable<std::expected<std::vector<std::uint8_t>, ReadExactError>> read_exact_bytes(std::size_t length);
  // Reads the rest of the stream; more than `limit` bytes stops the stream and fails with
  // ClosedStream. For small exchanges and tests.
  asio::awaitable<std::expected<std::vector<std::uint8_t>, ReadError>> read_to_end(std::size_t limit);
  // Tells the peer to stop sending.
  void stop(std::uint64_t code);

  RecvStream(std::shared_ptr<detail::ConnHolder> h, std::int64_t id) : StreamHandle(std::move(h), id) {}

 private:
  friend class detail::StreamHandle<RecvStream>;
  void release();
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

struct ConnectionStats {
  std::chrono::nanoseconds smoothed_rtt{0};
  std::chrono::nanoseconds min_rtt{0};
  std::uint64_t cwnd = 0;
  std::uint64_t bytes_in_flight = 0;
  std::uint64_t datagrams_sent = 0;  // handed to packets
  std::uint64_t datagrams_lost = 0;  // declared lost by the peer's missing acknowledgement
  std::uint64_t datagrams_received = 0;
  std::uint64_t datagrams_dropped_on_receive = 0;  // pushed out of the full receive buffer
  std::size_t max_udp_payload = 0;  // current path MTU (UDP payload)
};

// A QUIC connection handle. Copies refer to the same connection; the last holder gone closes
// it with application code 0 and an empty reason.
class Connection {
 public:
  Connection() = default;

  // Opens a stream; waits while the peer's stream limit is reached.
  asio::awaitable<std::expected<BiStream, ConnectionError>> open_bi();
  asio::awaitable<std::expected<SendStream, ConnectionError>> open_uni();
  // Waits for the next stream the peer opens.
  asio::awaitable<std::expected<BiStream, ConnectionError>> accept_bi();
  asio::awaitable<std::expected<RecvStream, ConnectionError>> accept_uni();
  // Waits until the peer has opened a stream not yet taken, leaving it for accept_bi/accept_uni:
  // the sign that the peer chose this connection for its traffic.
  asio::awaitable<std::expected<void, ConnectionError>> peer_opened_stream();

  // Never waits. A full send buffer drops this (the new) datagram: BufferFull. An empty datagram
  // is not delivered (the endpoint sends empty ones as loss probes).
  std::expected<void, SendDatagramError> send_datagram(std::span<const std::uint8_t> data);
  // The same, keeping `data` itself in the send queue: no copy.
  std::expected<void, SendDatagramError> send_datagram(std::vector<std::uint8_t>&& data);
  // Datagrams sent between hold_datagrams() and release_datagrams() leave together when the
  // last hold is released: one flush, one sendmmsg() per batch of packets, instead of one per
  // datagram. Holds nest.
  void hold_datagrams();
  void release_datagrams();
  // Sends the held datagrams now, keeping the hold: a burst leaves in parts, and the pacing
  // clock counts the whole burst when the last hold is released.
  void send_held_datagrams();
  // The next received datagram (the receive buffer drops the oldest when full).
  asio::awaitable<std::expected<std::vector<std::uint8_t>, ConnectionError>> read_datagram();
  // Every received datagram waiting, at least one (waits for it), oldest first. With `until`,
  // none once that time comes first: a reader that also keeps timers needs no second task.
  asio::awaitable<std::expected<std::vector<std::vector<std::uint8_t>>, ConnectionError>> read_datagrams(
      std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  // Largest datagram payload that fits the current path; nullopt when the peer takes none.
  std::optional<std::size_t> max_datagram_size() const;
  // Free bytes in the datagram send buffer (datagram_send_buffer minus queued payload bytes).
  std::size_t datagram_send_buffer_space() const;

  ConnectionStats stats() const;
  std::chrono::nanoseconds rtt() const;

  void close(std::uint64_t code, std::string_view reason);
  // Why the connection ended; nullopt while it is open.
  std::optional<ConnectionError> close_reason() const;
  // Waits until the connection ends.
  asio::awaitable<ConnectionError> closed() const;
  // Waits at most `wait` for the end and says why; PeerClosed when it is still open then.
  asio::awaitable<CloseKind> close_kind(std::chrono::steady_clock::duration wait) const;

  // The peer's address on the current path: it follows a peer whose address changed (a NAT
  // that rebound it) once ngtcp2 has validated the new path.
  asio::ip::udp::endpoint remote_address() const;
  asio::ip::udp::endpoint local_address() const;
  bool is_handshake_complete() const;
  // The application protocol agreed in the handshake.
  std::string alpn() const;
  // The peer's certificate (DER), for tests and diagnostics.
  std::vector<std::uint8_t> peer_certificate() const;

  explicit operator bool() const { return static_cast<bool>(holder_); }
  bool same_as(const Connection& o) const { return holder_ == o.holder_; }

  explicit Connection(std::shared_ptr<detail::ConnHolder> h) : holder_(std::move(h)) {}

 private:
  std::shared_ptr<detail::ConnHolder> holder_;
};

// An outgoing connection attempt. Dropped before completion: the attempt is abandoned.
class Connecting {
 public:
  Connecting() = default;
  // Waits for the handshake; ConnectionLost-style error when it fails.
  asio::awaitable<std::expected<Connection, ConnectionError>> established();
  asio::ip::udp::endpoint remote_address() const;

  explicit Connecting(std::shared_ptr<detail::ConnHolder> h) : holder_(std::move(h)) {}

 private:
  std::shared_ptr<detail::ConnHolder> holder_;
};

// A connection attempt that reached a server endpoint. Either accept() or refuse(); dropped
// undecided it is refused.
class Incoming {
 public:
  Incoming() = default;
  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();

  asio::ip::udp::endpoint remote_address() const;
  // Accepts and waits for the handshake.
  asio::awaitable<std::expected<Connection, ConnectionError>> accept();
  // Refuses with the QUIC transport error CONNECTION_REFUSED.
  void refuse();

  explicit Incoming(std::shared_ptr<detail::IncomingState> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<detail::IncomingState> state_;
};

struct RawDatagram {
  std::vector<std::uint8_t> data;
  asio::ip::udp::endpoint from;
};

// A QUIC endpoint on one UDP socket. Copies refer to the same endpoint; the last copy gone
// closes every connection on it (application code 0) and the socket.
class Endpoint {
 public:
  Endpoint() = default;

  // Starts a connection attempt; Connect when it cannot be started (closed endpoint, address
  // family the socket cannot reach, invalid server name).
  std::expected<Connecting, TransportError> connect(const asio::ip::udp::endpoint& to,
                                                   std::string_view server_name);
  // The same with other transport settings for this one connection (e.g. another ALPN).
  std::expected<Connecting, TransportError> connect(const asio::ip::udp::endpoint& to,
                                                   std::string_view server_name,
                                                   std::shared_ptr<const endpoint::TransportConfig> config);
  // connect() and established() in one; Connect or ConnectionLost.
  asio::awaitable<std::expected<Connection, TransportError>> dial(
      const asio::ip::udp::endpoint& to, std::string_view server_name);
  // The next incoming attempt; nullopt when the endpoint is closed or accepts no connections.
  asio::awaitable<std::optional<Incoming>> accept();

  // Non-QUIC datagrams on the same socket. Datagrams whose first bytes match a registered
  // prefix (and no known connection) are queued for receive_raw(), at most 64 of them.
  void add_raw_prefix(std::span<const std::uint8_t> prefix);
  std::expected<void, std::error_code> send_raw(const asio::ip::udp::endpoint& to,
                                               std::span<const std::uint8_t> data);
  asio::awaitable<std::optional<RawDatagram>> receive_raw();

  asio::ip::udp::endpoint local_address() const;
  bool accepts_incoming() const;
  std::size_t connection_count() const;
  // Incoming attempts whose handshakes have not completed (waiting for accept() or handshaking).
  std::size_t half_open_count() const;
  // Closes every connection (code, reason) and stops the endpoint; accept() then gives nullopt.
  void close(std::uint64_t code = 0, std::string_view reason = {});
  bool is_closed() const;

  explicit operator bool() const { return static_cast<bool>(core_); }
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> c) : core_(std::move(c)) {}

 private:
  std::shared_ptr<detail::EndpointCore> core_;
};

namespace endpoint {

using Config = std::shared_ptr<const TransportConfig>;

// Client-only endpoint on a new socket bound to `address` (Io when binding fails).
std::expected<Endpoint, TransportError> client_endpoint(const asio::any_io_executor& ex,
                                                        const asio::ip::udp::endpoint& address,
                                                        Config config = nullptr);
// Accepting and dialing endpoint on a new socket bound to `address`.
std::expected<Endpoint, TransportError> server_endpoint(const asio::any_io_executor& ex,
                                                        const asio::ip::udp::endpoint& address,
                                                        Config config = nullptr);
// The same on an already bound socket (which may have carried non-QUIC datagrams before).
std::expected<Endpoint, TransportError> client_endpoint_on(asio::ip::udp::socket socket,
                                                           Config config = nullptr);
std::expected<Endpoint, TransportError> server_endpoint_on(asio::ip::udp::socket socket,
                                                           Config config = nullptr);

}  // namespace endpoint

}  // namespace quenlaris::transport
