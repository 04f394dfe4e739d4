#pragma once
// The machine's long-term X25519 identity, its public-key text and fingerprint, and the
// Ed25519 signing key derived from the same secret.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "crypto/entropy.h"
#include "crypto/secret.h"

namespace quenlaris::crypto::identity {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kSignatureLen = 64;
inline constexpr std::size_t kKeyTextLen = 52;
inline constexpr std::size_t kFingerprintLen = 24;

using Signature = std::array<std::uint8_t, kSignatureLen>;
using VerifyingKey = std::array<std::uint8_t, kKeyLen>;

// The entropy source failed; no identity exists.
enum class IdentityError { NoEntropy };
// "el sistema no pudo aportar entropía"
std::string to_string(IdentityError error);

// Why a key text did not parse. No display text: callers report their own message.
enum class KeyTextError {
  NotBase32,    // not strict unpadded base32 once blanks and "-" are removed
  WrongLength,  // base32, but not 32 bytes
};

// Shown to people to compare machines: 20 base32 characters in five groups joined by "-".
class Fingerprint {
public:
  const std::string& str() const noexcept { return text_; }
  std::string to_string() const { return text_; }
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;

private:
  friend class PublicKey;
  explicit Fingerprint(std::string text) : text_(std::move(text)) {}
  std::string text_;
};
std::ostream& operator<<(std::ostream& out, const Fingerprint& fingerprint);

// An X25519 public key (RFC 7748 form).
class PublicKey {
public:
  PublicKey() noexcept = default;  // all zeros
  explicit PublicKey(const std::array<std::uint8_t, kKeyLen>& bytes) noexcept : bytes_(bytes) {}
  explicit PublicKey(std::span<const std::uint8_t, kKeyLen> bytes) noexcept;

  const std::array<std::uint8_t, kKeyLen>& bytes() const noexcept { return bytes_; }

  // RFC 4648 base32, upper case, no padding: 52 characters, the last "A" or "Q".
  std::string to_text() const;
  // Ignores every "-" and Unicode blank and the letter case; then strict unpadded base32.
  static std::expected<PublicKey, KeyTextError> from_text(std::string_view text);

  Fingerprint fingerprint() const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;
  friend auto operator<=>(const PublicKey&, const PublicKey&) = default;

private:
  std::array<std::uint8_t, kKeyLen> bytes_{};
};

// The machine's X25519 secret and its public key. The secret bytes are kept exactly as given
// (clamping happens on a working copy) and are wiped when the identity goes away. Move-only:
// another owner builds its own copy with from_secret.
class Identity {
public:
  static std::expected<Identity, IdentityError> generate(
      entropy::EntropySource& entropy = entropy::system());
  static Identity from_secret(std::span<const std::uint8_t, kKeyLen> secret);

  Identity(Identity&&) noexcept = default;
  Identity& operator=(Identity&&) noexcept = default;
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  ~Identity() = default;  // the secret wipes itself

  std::span<const std::uint8_t, kKeyLen> secret() const noexcept { return secret_.span(); }
  const PublicKey& public_key() const noexcept { return public_; }

  // The Ed25519 key derived from the secret; derived again on every call and wiped after.
  VerifyingKey verifying_key() const;
  // Deterministic pure Ed25519 (RFC 8032) signature, R then S.
  Signature sign(std::span<const std::uint8_t> message) const;
  Fingerprint fingerprint() const { return public_.fingerprint(); }

  // Overwrites the secret with zeros now.
  void wipe() noexcept { secret_.clear(); }

private:
  Identity(secret::Key secret, const PublicKey& public_key) noexcept
      : secret_(std::move(secret)), public_(public_key) {}
  secret::Key secret_;
  PublicKey public_;
};

// True when `signature` (64 bytes) is a valid Ed25519 signature of `message` under
// `public_key` (32 bytes); false for every malformed input.
bool verify_signature(std::span<const std::uint8_t> public_key,
                      std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) noexcept;

}  // namespace quenlaris::crypto::identity

template <>
struct std::hash<quenlaris::crypto::identity::PublicKey> {
  std::size_t operator()(const quenlaris::crypto::identity::PublicKey& key) const noexcept;
};
