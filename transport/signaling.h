// The live connection to a rendezvous server: its frames, the QUIC client settings, the
// registration exchange and the message loop that turns what the server pushes into events.
//
// One bidirectional stream, opened by the server, carries one message per frame (a u32
// little-endian length, then the body) in both directions. The server's side uses the mirror
// pair read_client/write_server on the same framing code.
#pragma once

#include <asio.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crypto/identity.h"
#include "proto/rendezvous.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "transport/endpoint.h"
#include "transport/error.h"

namespace quenlaris::transport::signaling {

namespace rv = proto::rendezvous;
using proto::id::DeviceId;

inline constexpr const char* kAlpn = "quenlaris-rendezvous/1";
inline constexpr const char* kServerName = "quenlaris-rendezvous";
// Largest frame body in both directions.
inline constexpr std::uint64_t kMaxFrame = proto::framing::kMaxBody;
inline constexpr std::size_t kCommandQueue = 16;
inline constexpr std::size_t kEventQueue = 32;
// Relay offers waiting for their pairing's punch; beyond this the oldest is dropped, so a server
// cannot grow the loop's memory with offers that never get a punch.
inline constexpr std::size_t kMaxRelayOffers = 64;
inline constexpr std::chrono::seconds kIdleTimeout{15};
inline constexpr std::chrono::seconds kQuicKeepAlive{5};
inline constexpr std::chrono::seconds kKeepAlivePeriod{10};

// ---- frames ----

// One whole frame. An oversized message fails with Framing before any byte is written.
asio::awaitable<std::expected<void, TransportError>> write_client(SendStream& send, const rv::ClientMsg& message);
asio::awaitable<std::expected<void, TransportError>> write_server(SendStream& send, const rv::ServerMsg& message);
// One whole frame: an announced length over kMaxFrame fails with ControlTooLarge (body unread);
// a body that does not decode fails with Framing; bytes after the message are ignored.
asio::awaitable<std::expected<rv::ServerMsg, TransportError>> read_server(RecvStream& recv);
// The server reads with a lower `max` than the protocol's where it expects only small frames.
asio::awaitable<std::expected<rv::ClientMsg, TransportError>> read_client(RecvStream& recv,
                                                                         std::uint64_t max = kMaxFrame);

// ---- settings ----

// TLS 1.3 only, any server certificate (its handshake signature still checked), no client
// certificate, ALPN "quenlaris-rendezvous/1", the given idle time-out and keep-alive.
// Tls, or InvalidConfig "idle timeout del rendezvous inválido".
std::expected<endpoint::Config, TransportError> rendezvous_client_config(
    std::chrono::nanoseconds idle_timeout = kIdleTimeout, std::chrono::nanoseconds keep_alive = kQuicKeepAlive);

// ---- commands and events ----

namespace commands {
struct Connect {
  DeviceId target;
};
struct Presence {
  std::vector<DeviceId> ids;
};
}  // namespace commands

struct SignalCommand : std::variant<commands::Connect, commands::Presence> {
  using Connect = commands::Connect;
  using Presence = commands::Presence;
  using variant::variant;
};

struct RelayInfo {
  rv::SocketAddrBytes addr;
  std::array<std::uint8_t, 16> token{};
  bool operator==(const RelayInfo&) const = default;
};

struct PeerRendezvous {
  rv::SessionToken session;
  rv::Key32 peer_key{};
  std::vector<rv::Candidate> peer_candidates;
  bool initiator = false;
  std::optional<RelayInfo> relay;
  bool operator==(const PeerRendezvous&) const = default;
};

namespace events {
struct Registered {
  DeviceId device_id;
  rv::SocketAddrBytes public_address;
  bool operator==(const Registered&) const = default;
};
struct Punch {
  PeerRendezvous peer;
  bool operator==(const Punch&) const = default;
};
struct Error {
  rv::RendezvousError code = rv::RendezvousError::Internal;
  bool operator==(const Error&) const = default;
};
struct Presence {
  std::vector<DeviceId> online;
  bool operator==(const Presence&) const = default;
};
struct Disconnected {
  bool operator==(const Disconnected&) const = default;
};
}  // namespace events

struct SignalEvent
    : std::variant<events::Registered, events::Punch, events::Error, events::Presence, events::Disconnected> {
  using Registered = events::Registered;
  using Punch = events::Punch;
  using Error = events::Error;
  using Presence = events::Presence;
  using Disconnected = events::Disconnected;
  using variant::variant;
  bool operator==(const SignalEvent&) const = default;
};

// "RelayInfo { addr: V4 { ... }, token: [...] }", "Registered { device_id: DeviceId(..), public_address: .. }",
// "Punch(PeerRendezvous { ... })", "Error(IdTaken)", "Presence { online: [..] }", "Disconnected".
std::string debug_string(const RelayInfo& relay);
std::string debug_string(const PeerRendezvous& peer);
std::string debug_string(const SignalEvent& event);

// ---- the loop ----

// Relay offers by session, oldest first, at most kMaxRelayOffers.
class RelayOffers {
 public:
  // Replaces an earlier offer for the same session; drops the oldest when full.
  void insert(const rv::SessionToken& session, RelayInfo info);
  std::optional<RelayInfo> take(const rv::SessionToken& session);
  bool contains(const rv::SessionToken& session) const;
  std::size_t size() const { return offers_.size(); }

 private:
  std::vector<std::pair<rv::SessionToken, RelayInfo>> offers_;
};

// A presence request longer than one query may carry (rv::kMaxPresenceIds) goes out as several
// queries; the server answers queries in order, and their answers are joined into one.
class PresenceParts {
 public:
  // At least one part (an empty request is one empty query).
  static std::vector<std::vector<DeviceId>> split(std::vector<DeviceId> ids);
  // Notes one request's parts as they went out.
  void sent(const std::vector<std::vector<DeviceId>>& parts);
  // A presence answer: the request's joined answer once its last part is in, nullopt before.
  // An answer nobody waits for is passed on as it is; a part the server answered with a
  // refusal instead is passed over by the first answer that cannot be its own.
  std::optional<std::vector<DeviceId>> answered(std::vector<DeviceId> online);
  std::size_t pending() const { return parts_.size(); }
  // Parts waiting for an answer; beyond this the oldest are forgotten.
  static constexpr std::size_t kMaxPending = 64;

 private:
  struct Part {
    std::vector<DeviceId> ids;  // sorted
    bool last = false;
  };
  std::deque<Part> parts_;
  std::vector<DeviceId> joined_;
};

// A server message's event, if it has one; relay offers wait in `offers` for their punch.
std::optional<SignalEvent> translate(RelayOffers& offers, rv::ServerMsg message);

// Serves a registered connection until a read or write fails (one Disconnected, waiting for
// room), the event channel closes (silently) or the task is aborted (nothing sent). Keep-alives
// go out at once and then every `keep_alive_period`.
asio::awaitable<void> run_loop(Connection connection, SendStream send, RecvStream recv,
                               runtime::Receiver<SignalCommand> commands, runtime::Sender<SignalEvent> events,
                               std::chrono::nanoseconds keep_alive_period = kKeepAlivePeriod);

// The refusal of a server presenting another key than the pinned one, naming both fingerprints
// (64 hexadecimal digits each, as quenlaris-rendezvous prints its own).
inline constexpr std::string_view kPinMismatchPrefix = "el servidor de encuentro presentó otra clave que la fijada";
std::string pin_mismatch_text(const std::array<std::uint8_t, 32>& expected, const std::array<std::uint8_t, 32>& presented);

// What one registration attempt may change from the product's values.
struct ConnectOptions {
  std::chrono::nanoseconds idle_timeout = kIdleTimeout;
  std::chrono::nanoseconds quic_keep_alive = kQuicKeepAlive;
  std::chrono::nanoseconds keep_alive_period = kKeepAlivePeriod;
  // SHA-256 of the server certificate's public key (SubjectPublicKeyInfo); when set, a server
  // presenting another key fails the attempt with Tls right after the QUIC handshake.
  std::optional<std::array<std::uint8_t, 32>> server_key_pin;
};

// The handle of one live, registered connection. Dropping it aborts the loop, which then sends
// nothing.
class Signaling {
 public:
  Signaling() = default;

  // Dials `server` from `endpoint`, answers the challenge, registers and starts the loop; the
  // Registered event is delivered on `events` before this returns. Rejected carries the server's
  // code when it refused.
  static asio::awaitable<std::expected<Signaling, TransportError>> connect(
      Endpoint endpoint, asio::ip::udp::endpoint server, const crypto::identity::Identity& identity,
      std::optional<DeviceId> saved_id, std::vector<asio::ip::udp::endpoint> local_addresses,
      runtime::Sender<SignalEvent> events, ConnectOptions options = {});

  // Offer a command without waiting; a full or closed queue drops it silently.
  void request_connect(DeviceId target) const;
  void request_presence(std::vector<DeviceId> ids) const;

  // The loop's task (finished once the connection ended).
  const runtime::TaskHandle& task() const { return task_.handle(); }

  Signaling(runtime::Sender<SignalCommand> commands, runtime::TaskHandle task)
      : commands_(std::move(commands)), task_(std::move(task)) {}

 private:
  runtime::Sender<SignalCommand> commands_;
  runtime::AbortOnDrop task_;
};

// Socket address <-> wire form (IPv6 flow information and scope are not carried).
rv::SocketAddrBytes to_wire(const asio::ip::udp::endpoint& address);
asio::ip::udp::endpoint from_wire(const rv::SocketAddrBytes& address);

}  // namespace quenlaris::transport::signaling
