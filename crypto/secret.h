#pragma once
// Fixed-size secret bytes that are overwritten with zeros when they go away.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quenlaris::crypto::secret {

// Overwrites memory in a way the optimiser cannot drop.
void wipe(void* data, std::size_t size) noexcept;

template <std::size_t N>
class Bytes {
public:
  Bytes() noexcept = default;
  explicit Bytes(std::span<const std::uint8_t, N> bytes) noexcept {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  Bytes(const Bytes&) noexcept = default;
  Bytes& operator=(const Bytes&) noexcept = default;
  // A moved-from secret is wiped so that only one live copy remains.
  Bytes(Bytes&& other) noexcept : bytes_(other.bytes_) { other.clear(); }
  Bytes& operator=(Bytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.clear();
    }
    return *this;
  }
  ~Bytes() { clear(); }

  void clear() noexcept { wipe(bytes_.data(), N); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  std::span<std::uint8_t, N> span() noexcept { return bytes_; }
  std::span<const std::uint8_t, N> span() const noexcept { return bytes_; }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }

  // Constant-time comparison.
  bool equals(std::span<const std::uint8_t, N> other) const noexcept {
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < N; ++i) diff |= static_cast<std::uint8_t>(bytes_[i] ^ other[i]);
    return diff == 0;
  }

private:
  std::array<std::uint8_t, N> bytes_{};
};

// A 32-byte symmetric key or X25519 secret.
using Key = Bytes<32>;

}  // namespace quenlaris::crypto::secret
