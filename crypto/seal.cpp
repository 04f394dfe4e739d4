#include "crypto/seal.h"

#include <algorithm>
#include <cstring>

#include "crypto/primitives.h"

namespace quenlaris::crypto::seal {

namespace {

constexpr std::string_view kFileStreamContext = "quenlaris v1 file stream";

void put_le64(std::uint8_t* out, std::uint64_t value) noexcept {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get_le64(const std::uint8_t* in) noexcept {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

constexpr std::size_t kWords = kReplayWindow / 64;

}  // namespace

bool ReplayWindow::is_replay(std::uint64_t counter) const noexcept {
  if (!started || counter > highest) return false;
  const std::uint64_t age = highest - counter;
  if (age >= kReplayWindow) return true;
  return (bits[age / 64] >> (age % 64)) & 1U;
}

void ReplayWindow::accept(std::uint64_t counter) noexcept {
  if (!started) {
    started = true;
    highest = counter;
    bits = {};
    bits[0] = 1;
    return;
  }
  if (counter > highest) {
    const std::uint64_t shift = counter - highest;
    if (shift >= kReplayWindow) {
      bits = {};
    } else {
      // Move bit i to bit i + shift, from the top word down.
      const std::size_t words = static_cast<std::size_t>(shift / 64);
      const unsigned offset = static_cast<unsigned>(shift % 64);
      for (std::size_t w = kWords; w-- > 0;) {
        std::uint64_t value = 0;
        if (w >= words) {
          value = bits[w - words] << offset;
          if (offset != 0 && w >= words + 1) value |= bits[w - words - 1] >> (64 - offset);
        }
        bits[w] = value;
      }
    }
    highest = counter;
    bits[0] |= 1;
    return;
  }
  const std::uint64_t age = highest - counter;
  if (age < kReplayWindow) bits[age / 64] |= std::uint64_t{1} << (age % 64);
}

std::expected<std::vector<std::uint8_t>, SealError> seal_with(
    const Cipher& cipher, std::uint64_t counter, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(kMediaOverhead + payload.size());
  put_le64(out.data(), counter);
  if (!primitives::aead_seal(cipher.key().span(), counter, std::span(out.data(), kCounterLen),
                             payload, out.data() + kCounterLen)) {
    return std::unexpected(SealError::crypto());
  }
  return out;
}

namespace {

// Opens `packet` into `out` (which may be where its ciphertext lies).
std::expected<void, SealError> open_into(const Cipher& cipher, ReplayWindow& window,
                                         std::span<const std::uint8_t> packet, std::uint8_t* out) {
  if (packet.size() < kMediaOverhead) return std::unexpected(SealError::too_short(packet.size()));
  const std::uint64_t counter = get_le64(packet.data());
  // Stale and replayed packets cost no cipher work.
  if (window.is_replay(counter)) return std::unexpected(SealError::replay(counter));
  if (!primitives::aead_open(cipher.key().span(), counter, packet.first(kCounterLen),
                             packet.subspan(kCounterLen), out)) {
    return std::unexpected(SealError::crypto());
  }
  window.accept(counter);
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, SealError> open_with(
    const Cipher& cipher, ReplayWindow& window, std::span<const std::uint8_t> packet) {
  std::vector<std::uint8_t> out(packet.size() >= kMediaOverhead ? packet.size() - kMediaOverhead : 0);
  if (auto opened = open_into(cipher, window, packet, out.data()); !opened) return std::unexpected(opened.error());
  return out;
}

std::expected<std::span<std::uint8_t>, SealError> open_in_place_with(
    const Cipher& cipher, ReplayWindow& window, std::span<std::uint8_t> packet) {
  if (auto opened = open_into(cipher, window, packet, packet.data() + std::min(packet.size(), kCounterLen)); !opened)
    return std::unexpected(opened.error());
  return packet.subspan(kCounterLen, packet.size() - kMediaOverhead);
}

std::expected<std::vector<std::uint8_t>, SealError> MediaSender::seal(
    std::span<const std::uint8_t> payload) {
  if (next_ == kCounterLimit) return std::unexpected(SealError::exhausted());
  const std::uint64_t counter = next_++;
  return seal_with(cipher_, counter, payload);
}

std::expected<std::vector<std::uint8_t>, SealError> MediaReceiver::open(
    std::span<const std::uint8_t> packet) {
  return open_with(cipher_, window_, packet);
}

std::expected<std::span<std::uint8_t>, SealError> MediaReceiver::open_in_place(std::span<std::uint8_t> packet) {
  return open_in_place_with(cipher_, window_, packet);
}

Cipher derive_stream_cipher(std::span<const std::uint8_t, 32> file_key, const Salt& salt) {
  secret::Bytes<32 + kSaltLen> material;
  std::memcpy(material.data(), file_key.data(), 32);
  std::memcpy(material.data() + 32, salt.data(), kSaltLen);
  return Cipher(primitives::blake3_derive_key(kFileStreamContext, material.span()));
}

std::expected<std::vector<std::uint8_t>, SealError> FileSender::seal(
    std::span<const std::uint8_t> chunk) {
  if (next_ == kCounterLimit) return std::unexpected(SealError::exhausted());
  const std::uint64_t index = next_++;
  std::vector<std::uint8_t> out(chunk.size() + kChunkOverhead);
  if (!primitives::aead_seal(cipher_.key().span(), index, {}, chunk, out.data())) {
    return std::unexpected(SealError::crypto());
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, SealError> FileReceiver::open(
    std::span<const std::uint8_t> sealed) {
  if (next_ == kCounterLimit) return std::unexpected(SealError::exhausted());
  const std::uint64_t index = next_++;  // used up even when the chunk fails
  if (failed_ || sealed.size() < kChunkOverhead) {
    failed_ = true;
    return std::unexpected(SealError::crypto());
  }
  std::vector<std::uint8_t> out(sealed.size() - kChunkOverhead);
  if (!primitives::aead_open(cipher_.key().span(), index, {}, sealed, out.data())) {
    failed_ = true;
    return std::unexpected(SealError::crypto());
  }
  return out;
}

FileSender FileKeys::sender(const Salt& salt) const {
  return FileSender(derive_stream_cipher(send.span(), salt));
}

FileReceiver FileKeys::receiver(const Salt& salt) const {
  return FileReceiver(derive_stream_cipher(receive.span(), salt));
}

}  // namespace quenlaris::crypto::seal
