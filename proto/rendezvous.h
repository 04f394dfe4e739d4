// Messages exchanged with a rendezvous server, its stream framing and the registration challenge.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "proto/framing.h"
#include "proto/id.h"

namespace quenlaris::proto::rendezvous {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using id::DeviceId;

inline constexpr std::uint16_t kRendezvousVersion = 1;
// Local addresses a client registers; a server keeps no more than these.
inline constexpr std::size_t kMaxAddresses = 8;
// IDs in one presence query: a longer list goes out as several queries.
inline constexpr std::size_t kMaxPresenceIds = 512;

struct SessionToken {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const SessionToken&) const = default;
};
// "SessionToken([1, 2, ...])"
std::string debug_string(const SessionToken& token);

namespace socket_addrs {
struct V4 {
  std::array<std::uint8_t, 4> ip{};  // network order
  std::uint16_t port = 0;
  bool operator==(const V4&) const = default;
};
struct V6 {
  std::array<std::uint8_t, 16> ip{};  // network order
  std::uint16_t port = 0;
  bool operator==(const V6&) const = default;
};
}  // namespace socket_addrs

struct SocketAddrBytes : std::variant<socket_addrs::V4, socket_addrs::V6> {
  using V4 = socket_addrs::V4;
  using V6 = socket_addrs::V6;
  using variant::variant;
  bool operator==(const SocketAddrBytes&) const = default;
};
// "V4 { ip: [192, 0, 2, 1], port: 9000 }"
std::string debug_string(const SocketAddrBytes& addr);

enum class CandidateKind : std::uint8_t { Local = 0, ServerReflexive = 1 };
std::string debug_string(CandidateKind kind);

struct Candidate {
  SocketAddrBytes addr;
  CandidateKind kind = CandidateKind::Local;
  bool operator==(const Candidate&) const = default;
};
std::string debug_string(const Candidate& candidate);

enum class RendezvousError : std::uint8_t {
  VersionMismatch = 0,
  BadSignature = 1,
  IdTaken = 2,
  TargetOffline = 3,
  RateLimited = 4,
  Internal = 5,
};
std::string debug_string(RendezvousError error);

namespace client_msgs {
struct Register {
  std::uint16_t version = kRendezvousVersion;
  Key32 public_key{};     // X25519
  Key32 verifying_key{};  // Ed25519, derived from the identity
  std::optional<DeviceId> device_id;
  std::array<std::uint8_t, 64> signature{};  // over challenge_message(...)
  std::vector<SocketAddrBytes> addresses;
  bool operator==(const Register&) const = default;
};
struct KeepAlive { bool operator==(const KeepAlive&) const = default; };
struct Connect {
  DeviceId target;
  bool operator==(const Connect&) const = default;
};
struct ReservedA {
  SessionToken session;
  bool operator==(const ReservedA&) const = default;
};
struct ReservedB { bool operator==(const ReservedB&) const = default; };
struct QueryPresence {
  std::vector<DeviceId> ids;
  bool operator==(const QueryPresence&) const = default;
};
}  // namespace client_msgs

struct ClientMsg : std::variant<client_msgs::Register, client_msgs::KeepAlive, client_msgs::Connect,
                                client_msgs::ReservedA, client_msgs::ReservedB, client_msgs::QueryPresence> {
  using Register = client_msgs::Register;
  using KeepAlive = client_msgs::KeepAlive;
  using Connect = client_msgs::Connect;
  using ReservedA = client_msgs::ReservedA;
  using ReservedB = client_msgs::ReservedB;
  using QueryPresence = client_msgs::QueryPresence;
  using variant::variant;
  bool operator==(const ClientMsg&) const = default;
};

namespace server_msgs {
struct Challenge {
  Key32 nonce{};
  bool operator==(const Challenge&) const = default;
};
struct Registered {
  DeviceId device_id;
  SocketAddrBytes address;  // this machine as the server sees it
  bool operator==(const Registered&) const = default;
};
struct PunchAsResponder {
  SessionToken session;
  Key32 peer_key{};
  std::vector<Candidate> candidates;
  bool operator==(const PunchAsResponder&) const = default;
};
struct PunchAsInitiator {
  SessionToken session;
  Key32 peer_key{};
  std::vector<Candidate> candidates;
  bool operator==(const PunchAsInitiator&) const = default;
};
struct ReservedA {
  SessionToken session;
  std::vector<Candidate> candidates;
  bool operator==(const ReservedA&) const = default;
};
struct Relay {
  SessionToken session;
  SocketAddrBytes relay;
  std::array<std::uint8_t, 16> relay_token{};
  bool operator==(const Relay&) const = default;
};
struct Error {
  RendezvousError error = RendezvousError::Internal;
  bool operator==(const Error&) const = default;
};
struct Presence {
  std::vector<DeviceId> online;
  bool operator==(const Presence&) const = default;
};
}  // namespace server_msgs

struct ServerMsg
    : std::variant<server_msgs::Challenge, server_msgs::Registered, server_msgs::PunchAsResponder,
                   server_msgs::PunchAsInitiator, server_msgs::ReservedA, server_msgs::Relay, server_msgs::Error,
                   server_msgs::Presence> {
  using Challenge = server_msgs::Challenge;
  using Registered = server_msgs::Registered;
  using PunchAsResponder = server_msgs::PunchAsResponder;
  using PunchAsInitiator = server_msgs::PunchAsInitiator;
  using ReservedA = server_msgs::ReservedA;
  using Relay = server_msgs::Relay;
  using Error = server_msgs::Error;
  using Presence = server_msgs::Presence;
  using variant::variant;
  bool operator==(const ServerMsg&) const = default;
};

inline constexpr std::size_t kChallengeLen = 91;
inline constexpr char kChallengeLabel[] = "quenlaris-rendezvous-v1";

// The 91 bytes Register's signature covers: label, nonce, public key, device id (LE; 0 when none).
std::array<std::uint8_t, kChallengeLen> challenge_message(const Key32& nonce, const Key32& public_key,
                                                          std::optional<std::uint32_t> device_id);

// Stream framing: a 4-byte little-endian body length (at most framing::kMaxBody), then the body.
inline constexpr std::size_t kFrameHeaderLen = 4;
std::uint32_t frame_length(std::span<const std::uint8_t, kFrameHeaderLen> header);
inline bool frame_length_allowed(std::uint64_t length) { return length <= framing::kMaxBody; }
std::expected<Bytes, framing::FramingError> encode_frame(const ClientMsg& message);
std::expected<Bytes, framing::FramingError> encode_frame(const ServerMsg& message);

}  // namespace quenlaris::proto::rendezvous
