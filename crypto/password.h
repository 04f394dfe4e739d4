#pragma once
// Argon2id password verifiers (the password itself is never kept) and temporary session
// passwords.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "crypto/entropy.h"

namespace quenlaris::crypto::password {

inline constexpr std::size_t kMinLen = 8;     // bytes of UTF-8
inline constexpr std::size_t kMaxLen = 256;   // bytes of UTF-8
inline constexpr std::size_t kSaltLen = 16;
inline constexpr std::size_t kHashLen = 32;
inline constexpr std::size_t kStoredLen = kSaltLen + kHashLen;  // salt, then hash
inline constexpr std::size_t kTemporaryLen = 10;
inline constexpr std::string_view kTemporaryAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

enum class PasswordError { TooShort, TooLong, Derivation, NoEntropy, CorruptVerifier };
// The Spanish display text ("la contraseña debe tener al menos 8 caracteres", ...).
std::string to_string(PasswordError error);

class PasswordVerifier {
public:
  using Stored = std::array<std::uint8_t, kStoredLen>;

  // A verifier for `password` with a fresh salt: TooShort, TooLong, NoEntropy or Derivation.
  static std::expected<PasswordVerifier, PasswordError> create(
      std::string_view password, entropy::EntropySource& entropy = entropy::system());

  // True when `password` is the one this verifier was made from. Lengths outside the limits
  // are refused without hashing; never fails otherwise.
  bool verify(std::string_view password) const;

  Stored to_bytes() const;
  // Exactly 48 bytes, else CorruptVerifier.
  static std::expected<PasswordVerifier, PasswordError> from_bytes(
      std::span<const std::uint8_t> bytes);
  // The stored form as 96 lowercase hexadecimal digits, and back (anything else is
  // CorruptVerifier; upper-case digits are read too).
  std::string to_hex() const;
  static std::expected<PasswordVerifier, PasswordError> from_hex(std::string_view hex);

  const std::array<std::uint8_t, kSaltLen>& salt() const noexcept { return salt_; }
  const std::array<std::uint8_t, kHashLen>& hash() const noexcept { return hash_; }

  PasswordVerifier(const PasswordVerifier&) = default;
  PasswordVerifier& operator=(const PasswordVerifier&) = default;
  ~PasswordVerifier();

  friend bool operator==(const PasswordVerifier&, const PasswordVerifier&) = default;

private:
  PasswordVerifier() = default;
  std::array<std::uint8_t, kHashLen> hash_{};
  std::array<std::uint8_t, kSaltLen> salt_{};
};

// A new 10-character temporary password from kTemporaryAlphabet, or NoEntropy.
std::expected<std::string, PasswordError> generate_temporary(
    entropy::EntropySource& entropy = entropy::system());

}  // namespace quenlaris::crypto::password
