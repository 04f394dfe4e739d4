#include "proto/rendezvous.h"

#include <algorithm>
#include <cstring>

#include "proto/codec.h"

QL_CODEC_RECORD(quenlaris::proto::id::DeviceId, value);
QL_CODEC_RECORD(quenlaris::proto::rendezvous::SessionToken, bytes);
QL_CODEC_RECORD(quenlaris::proto::rendezvous::socket_addrs::V4, ip, port);
QL_CODEC_RECORD(quenlaris::proto::rendezvous::socket_addrs::V6, ip, port);
QL_CODEC_ENUM(quenlaris::proto::rendezvous::CandidateKind, 2);
QL_CODEC_RECORD(quenlaris::proto::rendezvous::Candidate, addr, kind);
QL_CODEC_ENUM(quenlaris::proto::rendezvous::RendezvousError, 6);

QL_CODEC_RECORD(quenlaris::proto::rendezvous::client_msgs::Register, version, public_key, verifying_key, device_id,
                signature, addresses);
QL_CODEC_RECORD(quenlaris::proto::rendezvous::client_msgs::Connect, target);
QL_CODEC_RECORD(quenlaris::proto::rendezvous::client_msgs::ReservedA, session);
QL_CODEC_RECORD(quenlaris::proto::rendezvous::client_msgs::QueryPresence, ids);

QL_CODEC_RECORD(quenlaris::proto::rendezvous::server_msgs::Challenge, nonce);
QL_CODEC_RECORD(quenlaris::proto::rendezvous::server_msgs::Registered, device_id, address);
QL_CODEC_RECORD(quenlaris::proto::rendezvous::server_msgs::PunchAsResponder, session, peer_key, candidates);
QL_CODEC_RECORD(quenlaris::proto::rendezvous::server_msgs::PunchAsInitiator, session, peer_key, candidates);
QL_CODEC_RECORD(quenlaris::proto::rendezvous::server_msgs::ReservedA, session, candidates);
QL_CODEC_RECORD(quenlaris::proto::rendezvous::server_msgs::Relay, session, relay, relay_token);
QL_CODEC_RECORD(quenlaris::proto::rendezvous::server_msgs::Error, error);
QL_CODEC_RECORD(quenlaris::proto::rendezvous::server_msgs::Presence, online);

namespace quenlaris::proto::rendezvous {
namespace {

template <std::size_t N>
std::string byte_list(const std::array<std::uint8_t, N>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

template <class Message>
std::expected<Bytes, framing::FramingError> frame(const Message& message) {
  auto body = framing::encode(message);
  if (!body) return std::unexpected(body.error());
  Bytes out(kFrameHeaderLen + body->size());
  const auto n = static_cast<std::uint32_t>(body->size());
  for (std::size_t i = 0; i < kFrameHeaderLen; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(body->begin(), body->end(), out.begin() + kFrameHeaderLen);
  return out;
}

}  // namespace

std::string debug_string(const SessionToken& token) { return "SessionToken(" + byte_list(token.bytes) + ")"; }

std::string debug_string(const SocketAddrBytes& addr) {
  return std::visit(
      [](const auto& a) {
        const char* name = std::is_same_v<std::decay_t<decltype(a)>, SocketAddrBytes::V4> ? "V4" : "V6";
        return std::string(name) + " { ip: " + byte_list(a.ip) + ", port: " + std::to_string(a.port) + " }";
      },
      static_cast<const SocketAddrBytes::variant&>(addr));
}

std::string debug_string(CandidateKind kind) {
  return codec::variant_name({"Local", "ServerReflexive"}, static_cast<std::size_t>(kind));
}

std::string debug_string(const Candidate& candidate) {
  return "Candidate { addr: " + debug_string(candidate.addr) + ", kind: " + debug_string(candidate.kind) + " }";
}

std::string debug_string(RendezvousError error) {
  return codec::variant_name(
      {"VersionMismatch", "BadSignature", "IdTaken", "TargetOffline", "RateLimited", "Internal"},
      static_cast<std::size_t>(error));
}

std::array<std::uint8_t, kChallengeLen> challenge_message(const Key32& nonce, const Key32& public_key,
                                                          std::optional<std::uint32_t> device_id) {
  std::array<std::uint8_t, kChallengeLen> out{};
  constexpr std::size_t label_len = sizeof(kChallengeLabel) - 1;
  static_assert(label_len == 23);
  std::memcpy(out.data(), kChallengeLabel, label_len);
  std::copy(nonce.begin(), nonce.end(), out.begin() + 23);
  std::copy(public_key.begin(), public_key.end(), out.begin() + 55);
  const std::uint32_t id = device_id.value_or(0);
  for (std::size_t i = 0; i < 4; ++i) out[87 + i] = static_cast<std::uint8_t>(id >> (8 * i));
  return out;
}

std::uint32_t frame_length(std::span<const std::uint8_t, kFrameHeaderLen> header) {
  return static_cast<std::uint32_t>(header[0]) | (static_cast<std::uint32_t>(header[1]) << 8) |
         (static_cast<std::uint32_t>(header[2]) << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
}

std::expected<Bytes, framing::FramingError> encode_frame(const ClientMsg& message) { return frame(message); }
std::expected<Bytes, framing::FramingError> encode_frame(const ServerMsg& message) { return frame(message); }

}  // namespace quenlaris::proto::rendezvous

namespace quenlaris::proto::framing {

std::expected<Bytes, FramingError> encode(const rendezvous::ClientMsg& message) {
  return codec::encode_message(message);
}
std::expected<Bytes, FramingError> encode(const rendezvous::ServerMsg& message) {
  return codec::encode_message(message);
}
std::expected<void, FramingError> decode_into(std::span<const std::uint8_t> body, rendezvous::ClientMsg& out) {
  return codec::decode_message(body, out);
}
std::expected<void, FramingError> decode_into(std::span<const std::uint8_t> body, rendezvous::ServerMsg& out) {
  return codec::decode_message(body, out);
}

}  // namespace quenlaris::proto::framing
