// The compact binary encoding's entry points: one message to one body, and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace quenlaris::proto {
namespace control {
struct HostMsg;
struct ViewerMsg;
}  // namespace control
namespace rendezvous {
struct ClientMsg;
struct ServerMsg;
}  // namespace rendezvous
}  // namespace quenlaris::proto

namespace quenlaris::proto::framing {

using Bytes = std::vector<std::uint8_t>;

// Largest body one message may take, in bytes (inclusive).
inline constexpr std::uint64_t kMaxBody = 4'194'304;

// What went wrong while writing or reading a value; named in the log after "error de serialización: ".
enum class Fault : std::uint8_t {
  UnexpectedEnd,
  MalformedVarint,
  InvalidBool,
  InvalidOptionalTag,
  InvalidUtf8,
  UnknownVariant,
};

std::string describe(Fault fault);

struct FramingError {
  enum class Kind : std::uint8_t { TooLarge, Encoding };
  Kind kind = Kind::Encoding;
  std::uint64_t length = 0;     // TooLarge: the body length
  Fault fault = Fault::UnexpectedEnd;  // Encoding: what failed

  static FramingError too_large(std::uint64_t length) { return {Kind::TooLarge, length, {}}; }
  static FramingError encoding(Fault fault) { return {Kind::Encoding, 0, fault}; }

  bool operator==(const FramingError&) const = default;
};

// "mensaje de {} bytes, el máximo es {}" / "error de serialización: {}"
std::string to_string(const FramingError& error);

// Encodes a message into one body; a body over kMaxBody is refused with TooLarge.
std::expected<Bytes, FramingError> encode(const control::HostMsg& message);
std::expected<Bytes, FramingError> encode(const control::ViewerMsg& message);
std::expected<Bytes, FramingError> encode(const rendezvous::ClientMsg& message);
std::expected<Bytes, FramingError> encode(const rendezvous::ServerMsg& message);

// Reads one message from the start of a body; bytes after it are ignored.
std::expected<void, FramingError> decode_into(std::span<const std::uint8_t> body, control::HostMsg& out);
std::expected<void, FramingError> decode_into(std::span<const std::uint8_t> body, control::ViewerMsg& out);
std::expected<void, FramingError> decode_into(std::span<const std::uint8_t> body, rendezvous::ClientMsg& out);
std::expected<void, FramingError> decode_into(std::span<const std::uint8_t> body, rendezvous::ServerMsg& out);

// decode<control::ViewerMsg>(body): the message type the caller expects.
template <class Message>
std::expected<Message, FramingError> decode(std::span<const std::uint8_t> body) {
  Message message{};
  if (auto read = decode_into(body, message); !read) return std::unexpected(read.error());
  return message;
}

}  // namespace quenlaris::proto::framing
