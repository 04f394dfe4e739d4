// The rendezvous server: registers machines under their device IDs after a signed challenge,
// answers presence questions, pairs a requester with a target and offers its relay.
//
// One QUIC endpoint; per connection the server opens the single bidirectional stream, writes the
// challenge at once, reads the registration and then serves the client's messages. Everything a
// client receives after registration goes through that client's outgoing queue, written by one
// task, so the order of a pairing's messages holds on every stream.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/rendezvous.h"
#include "runtime/runtime.h"
#include "server/new_ids.h"
#include "server/relay.h"
#include "transport/tls.h"

namespace quenlaris::server {

namespace rv = proto::rendezvous;
using proto::id::DeviceId;
using asio::ip::udp;

// Abuse limits; 0 turns one off. A client's own requests are limited before anything it asks
// of another machine is counted against that machine.
struct Limits {
  std::size_t max_clients = 20'000;
  // Registrations per source IP address: a burst, refilled at one per `registration_refill`.
  std::size_t registrations_per_source = 30;
  std::chrono::milliseconds registration_refill{2'000};
  // Connect requests of one registered client, and of one source (IPv4 address or IPv6 /64).
  std::size_t connects_per_requester = 10;
  std::chrono::milliseconds connect_requester_refill{2'000};
  std::size_t connects_per_source = 60;
  std::chrono::milliseconds connect_source_refill{500};
  // Connect requests naming the same target, from anyone: far above one requester's rate, so
  // a stranger cannot use up what the target's real viewers need.
  std::size_t connects_per_target = 100;
  std::chrono::milliseconds connect_refill{200};
  // IDs asked about in presence queries. One client's queries wait for its tokens (a book's
  // poll never does); a source's are refused once its larger bucket is empty.
  std::size_t presence_ids_per_client = 2'048;
  double presence_client_ids_per_second = 128;
  std::size_t presence_ids_per_source = 16'384;
  double presence_source_ids_per_second = 2'048;
};

struct Timings {
  // From accepting a connection to its Register.
  std::chrono::nanoseconds register_wait = std::chrono::seconds(10);
  // QUIC idle time-out of client connections (clients ping every 5 s and time out after 15 s).
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
  RelayTimings relay;
};

// Written to a client's stream in order, after its registration.
namespace outgoing {
struct Raw {  // bytes as they are (a frame of a test's making, half a frame)
  std::vector<std::uint8_t> bytes;
};
struct Pause {  // nothing more is written for this long
  std::chrono::nanoseconds duration{0};
};
struct Close {  // the connection closed (code 0) once everything before was written
};
}  // namespace outgoing
using Outgoing = std::variant<rv::ServerMsg, outgoing::Raw, outgoing::Pause, outgoing::Close>;

// How the server treats one connection, for tests of the client's edge cases. The default is
// the normal behaviour.
struct Script {
  enum class Opening {
    Challenge,     // the challenge
    Silent,        // nothing at all (the client never sees the stream)
    NotChallenge,  // another message first
    Garbage,       // a frame that does not decode
    Oversized,     // a frame header announcing one byte over the limit
    Close,         // the connection closed at once
  };
  enum class Answer {
    Registered,  // the normal answer
    Error,       // Error(error_code)
    Other,       // another message (Presence)
    CloseStream, // the stream finished instead of an answer
    Silent,      // no answer, the connection kept
    IdOutOfRange,// Registered with `assigned_id` (not checked, not bound)
  };
  enum class RelayOrder {
    BeforePunch,  // the normal order
    AfterPunch,   // the offer after the punch
    Twice,        // a decoy offer, then the real one, then the punch
  };
  Opening opening = Opening::Challenge;
  Answer answer = Answer::Registered;
  rv::RendezvousError error_code = rv::RendezvousError::Internal;
  DeviceId assigned_id{5};
  // Presence answers leave out this client's own ID (a registration the server lost).
  bool omit_self_from_presence = false;
  // Punch messages to this client: held back this long first (the writer pauses), or never sent.
  std::chrono::nanoseconds punch_delay{0};
  bool omit_punch = false;
  RelayOrder relay_order = RelayOrder::BeforePunch;
  // Rewrites the candidates this client receives for its peer (none, unreachable ones, a shim's).
  std::function<std::vector<rv::Candidate>(std::vector<rv::Candidate>)> rewrite_candidates;
  // This client's server-reflexive address as reported to it and to its peers (a NAT's).
  std::optional<rv::SocketAddrBytes> reflexive;
  // The connection is closed right after the registration answer.
  bool drop_after_register = false;
};

// Chooses a connection's script: called when the connection arrives (key null) by its order
// (0, 1, ...), and again with the registering Ed25519 key; a value replaces the current script.
using ScriptHook = std::function<std::optional<Script>(std::uint64_t connection_index, const rv::Key32* verifying_key)>;

struct Options {
  udp::endpoint listen{asio::ip::address_v4::loopback(), 0};
  // The relay's socket and the address announced in offers (default: the bound one). No relay
  // when unset.
  std::optional<udp::endpoint> relay_bind;
  std::optional<udp::endpoint> relay_public;
  RelayBehaviour relay_behaviour = RelayBehaviour::Normal;
  // ID bindings kept across restarts in this SQLite database (mode 0600; a JSON state of earlier
  // servers is imported once); memory only when unset.
  std::optional<std::filesystem::path> state_file;
  // An ID whose pair has not registered for this long goes back to the pool (zero: never).
  std::chrono::milliseconds id_expiry = std::chrono::days(180);
  // New IDs per source; registrations of known pairs are never limited by it.
  NewIdRules new_ids;
  // The TLS certificate to present; an ephemeral one when unset.
  std::shared_ptr<const transport::tls::Certificate> certificate;
  Limits limits;
  Timings timings;
  ScriptHook script;
  // The wall clock for rate limits and state (replaceable in tests).
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Calendar time for when a binding was last seen (replaceable in tests).
  std::function<std::chrono::system_clock::time_point()> wall_now = [] { return std::chrono::system_clock::now(); };
};

struct ServerError {
  std::string text;
  bool bad_input = false;  // a file given to it was unreadable or malformed
};

class Server {
 public:
  // Binds both sockets, loads the state file and starts serving on `executor`.
  static std::expected<std::unique_ptr<Server>, ServerError> start(runtime::Executor executor, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  udp::endpoint address() const;
  // The address announced in relay offers; nullopt without a relay.
  std::optional<udp::endpoint> relay_address() const;
  // The bound relay socket's address (differs from relay_address() behind a port forward).
  std::optional<udp::endpoint> relay_bound_address() const;

  // Closes every connection (code 0) and stops the relay; idempotent.
  void stop();

  // Inspection and injection, for tests and diagnostics.
  std::vector<DeviceId> online() const;
  std::size_t connection_count() const;
  std::uint64_t keep_alives(DeviceId id) const;
  std::size_t relay_sessions() const;
  // What clients asked, oldest first (the last kSeenEntries): each Register whose signature held,
  // with the ID it claimed (0 for none), each presence query with its asker. A summary: at most
  // kSeenIds of the IDs asked about, with their count.
  static constexpr std::size_t kSeenEntries = 1024;
  static constexpr std::size_t kSeenIds = 16;
  struct Seen {
    enum class Kind { Register, Presence };
    Kind kind;
    DeviceId who;  // Register: the claimed ID; Presence: the asker
    std::vector<DeviceId> ids;                   // Presence: the first IDs asked about
    std::size_t id_count = 0;                    // Presence: how many IDs were asked about
    std::vector<rv::SocketAddrBytes> addresses;  // Register: the local addresses kept
  };
  std::vector<Seen> seen() const;
  // Queues something for a registered client's stream; false when it is not registered.
  bool inject(DeviceId id, Outgoing item);
  // Closes a registered client's connection (code 0); false when it is not registered.
  bool drop(DeviceId id);

  struct Shared;

 private:
  explicit Server(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace quenlaris::server
