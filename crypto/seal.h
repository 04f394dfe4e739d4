#pragma once
// Sealing of video datagrams (own counter, 512-packet replay window) and file chunks
// (counted by both ends, one key per file) with ChaCha20-Poly1305.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <vector>

#include "crypto/secret.h"

namespace quenlaris::crypto::seal {

inline constexpr std::size_t kCounterLen = 8;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kMediaOverhead = kCounterLen + kTagLen;  // 24
inline constexpr std::size_t kChunkOverhead = kTagLen;                // 16
inline constexpr std::size_t kSaltLen = 16;
inline constexpr std::size_t kReplayWindow = 512;
inline constexpr std::uint64_t kCounterLimit = std::numeric_limits<std::uint64_t>::max();

using Salt = std::array<std::uint8_t, kSaltLen>;

// No display text: callers count or log these in their own words.
struct SealError {
  enum class Kind {
    TooShort,          // media packet under 24 bytes; `value` is its length
    Crypto,            // does not authenticate, or the cipher refused to seal
    Replay,            // counter already accepted or 512 or more below the highest; `value`
    CounterExhausted,  // the counter reached 2^64 - 1
  };
  Kind kind;
  std::uint64_t value = 0;

  static SealError too_short(std::size_t length) { return {Kind::TooShort, length}; }
  static SealError crypto() { return {Kind::Crypto, 0}; }
  static SealError replay(std::uint64_t counter) { return {Kind::Replay, counter}; }
  static SealError exhausted() { return {Kind::CounterExhausted, 0}; }
  friend bool operator==(const SealError&, const SealError&) = default;
};

// ChaCha20-Poly1305 under one 32-byte key (wiped when dropped).
class Cipher {
public:
  explicit Cipher(const secret::Key& key) : key_(key) {}
  explicit Cipher(std::span<const std::uint8_t, 32> key) : key_(key) {}
  const secret::Key& key() const noexcept { return key_; }

private:
  secret::Key key_;
};

// Which media counters have been accepted: `highest` and the 511 below it.
struct ReplayWindow {
  std::uint64_t highest = 0;
  std::array<std::uint64_t, kReplayWindow / 64> bits{};  // bit i: counter highest - i
  bool started = false;

  // True when `counter` would be refused as a replay (checked before any decryption).
  bool is_replay(std::uint64_t counter) const noexcept;
  // Records an authenticated counter.
  void accept(std::uint64_t counter) noexcept;
};

// The sealing step of MediaSender::seal for a given counter:
// counter (8 bytes LE) | ciphertext | tag, the counter bytes as associated data.
std::expected<std::vector<std::uint8_t>, SealError> seal_with(
    const Cipher& cipher, std::uint64_t counter, std::span<const std::uint8_t> payload);
// The opening step of MediaReceiver::open over `window`: TooShort, Replay or Crypto; the
// window changes only for a packet that authenticates.
std::expected<std::vector<std::uint8_t>, SealError> open_with(
    const Cipher& cipher, ReplayWindow& window, std::span<const std::uint8_t> packet);
// The same, decrypting where the packet lies: the plaintext is the packet's bytes after the
// counter. A packet that fails may be overwritten.
std::expected<std::span<std::uint8_t>, SealError> open_in_place_with(
    const Cipher& cipher, ReplayWindow& window, std::span<std::uint8_t> packet);

class MediaSender {
public:
  MediaSender(MediaSender&&) noexcept = default;
  MediaSender& operator=(MediaSender&&) noexcept = default;
  MediaSender(const MediaSender&) = delete;  // a copy would reuse nonces
  MediaSender& operator=(const MediaSender&) = delete;
  explicit MediaSender(const secret::Key& key, std::uint64_t next = 0)
      : cipher_(key), next_(next) {}
  std::expected<std::vector<std::uint8_t>, SealError> seal(std::span<const std::uint8_t> payload);
  std::uint64_t next() const noexcept { return next_; }

private:
  Cipher cipher_;
  std::uint64_t next_;
};

class MediaReceiver {
public:
  MediaReceiver(MediaReceiver&&) noexcept = default;
  MediaReceiver& operator=(MediaReceiver&&) noexcept = default;
  MediaReceiver(const MediaReceiver&) = delete;  // a copy would accept replays
  MediaReceiver& operator=(const MediaReceiver&) = delete;
  explicit MediaReceiver(const secret::Key& key) : cipher_(key) {}
  std::expected<std::vector<std::uint8_t>, SealError> open(std::span<const std::uint8_t> packet);
  // Opens without copying: see open_in_place_with.
  std::expected<std::span<std::uint8_t>, SealError> open_in_place(std::span<std::uint8_t> packet);
  const ReplayWindow& window() const noexcept { return window_; }

private:
  Cipher cipher_;
  ReplayWindow window_;
};

// The cipher of one file stream: keyed with BLAKE3-derive("quenlaris v1 file stream",
// file key | salt).
Cipher derive_stream_cipher(std::span<const std::uint8_t, 32> file_key, const Salt& salt);

// Chunk i is sealed with nonce 0^4 | i (LE), no associated data: ciphertext | tag.
class FileSender {
public:
  FileSender(FileSender&&) noexcept = default;
  FileSender& operator=(FileSender&&) noexcept = default;
  FileSender(const FileSender&) = delete;  // a copy would reuse nonces
  FileSender& operator=(const FileSender&) = delete;
  explicit FileSender(Cipher cipher, std::uint64_t next = 0)
      : cipher_(std::move(cipher)), next_(next) {}
  std::expected<std::vector<std::uint8_t>, SealError> seal(std::span<const std::uint8_t> chunk);
  std::uint64_t next() const noexcept { return next_; }

private:
  Cipher cipher_;
  std::uint64_t next_;
};

// Opens chunks strictly in order. A chunk that fails still uses up its index, and the stream
// stays failed: no later chunk opens, so a file can never continue past a lost or forged chunk.
class FileReceiver {
public:
  FileReceiver(FileReceiver&&) noexcept = default;
  FileReceiver& operator=(FileReceiver&&) noexcept = default;
  FileReceiver(const FileReceiver&) = delete;  // a copy would accept replays
  FileReceiver& operator=(const FileReceiver&) = delete;
  explicit FileReceiver(Cipher cipher, std::uint64_t next = 0)
      : cipher_(std::move(cipher)), next_(next) {}
  std::expected<std::vector<std::uint8_t>, SealError> open(std::span<const std::uint8_t> sealed);
  std::uint64_t next() const noexcept { return next_; }
  bool failed() const noexcept { return failed_; }

private:
  Cipher cipher_;
  std::uint64_t next_;
  bool failed_ = false;
};

// This side's file keys; immutable, shared read-only by the link's file paths.
struct FileKeys {
  secret::Key send;     // files this side sends
  secret::Key receive;  // files this side receives
  FileSender sender(const Salt& salt) const;
  FileReceiver receiver(const Salt& salt) const;
};

}  // namespace quenlaris::crypto::seal
