#pragma once
// Helpers shared by the crypto suites: hex conversion and an entropy source that hands out
// scripted bytes and can be told to fail.

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/entropy.h"

namespace quenlaris::crypto::test {

inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  const auto nibble = [](char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
  };
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  }
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> array_of(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  const auto bytes = hex(text);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Hands out the scripted bytes in order, one request after another; a request that asks for
// more than is left fails (an empty source always fails).
class ScriptedEntropy final : public entropy::EntropySource {
public:
  explicit ScriptedEntropy(std::vector<std::uint8_t> bytes = {}) : bytes_(bytes.begin(), bytes.end()) {}
  void add(std::span<const std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  bool fill(std::span<std::uint8_t> out) noexcept override {
    ++requests_;
    if (out.size() > bytes_.size()) return false;
    for (auto& b : out) {
      b = bytes_.front();
      bytes_.pop_front();
    }
    return true;
  }
  int requests() const { return requests_; }

private:
  std::deque<std::uint8_t> bytes_;
  int requests_ = 0;
};

}  // namespace quenlaris::crypto::test
