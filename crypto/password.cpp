#include "crypto/password.h"

#include <sodium.h>

#include <cstring>

#include "crypto/primitives.h"
#include "crypto/secret.h"

namespace quenlaris::crypto::password {

namespace {

// Fixed for every verifier: stored verifiers carry no parameters.
constexpr unsigned long long kOpsLimit = 2;
constexpr std::size_t kMemLimit = 19456 * 1024;
constexpr std::size_t kBatch = 10;

bool length_ok(std::string_view password) noexcept {
  return password.size() >= kMinLen && password.size() <= kMaxLen;
}

bool derive(std::string_view password, const std::array<std::uint8_t, kSaltLen>& salt,
            std::span<std::uint8_t, kHashLen> out) noexcept {
  primitives::ensure_init();
  static_assert(kSaltLen == crypto_pwhash_SALTBYTES);
  return crypto_pwhash(out.data(), out.size(), password.data(), password.size(), salt.data(),
                       kOpsLimit, kMemLimit, crypto_pwhash_ALG_ARGON2ID13) == 0;
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_string(PasswordError error) {
  switch (error) {
    case PasswordError::TooShort:
      return "la contraseña debe tener al menos " + std::to_string(kMinLen) + " caracteres";
    case PasswordError::TooLong:
      return "la contraseña no puede pasar de " + std::to_string(kMaxLen) + " caracteres";
    case PasswordError::Derivation: return "no se pudo derivar el verificador";
    case PasswordError::NoEntropy: return "no hay entropía disponible en el sistema";
    case PasswordError::CorruptVerifier: return "el verificador guardado está corrupto";
  }
  return "error de contraseña";
}

PasswordVerifier::~PasswordVerifier() {
  secret::wipe(hash_.data(), hash_.size());
  secret::wipe(salt_.data(), salt_.size());
}

std::expected<PasswordVerifier, PasswordError> PasswordVerifier::create(
    std::string_view password, entropy::EntropySource& entropy) {
  if (password.size() < kMinLen) return std::unexpected(PasswordError::TooShort);
  if (password.size() > kMaxLen) return std::unexpected(PasswordError::TooLong);
  PasswordVerifier verifier;
  if (!entropy.fill(verifier.salt_)) return std::unexpected(PasswordError::NoEntropy);
  if (!derive(password, verifier.salt_, verifier.hash_)) {
    return std::unexpected(PasswordError::Derivation);
  }
  return verifier;
}

bool PasswordVerifier::verify(std::string_view password) const {
  if (!length_ok(password)) return false;
  secret::Bytes<kHashLen> computed;
  if (!derive(password, salt_, computed.span())) return false;
  return computed.equals(hash_);  // constant time; `computed` wipes itself
}

PasswordVerifier::Stored PasswordVerifier::to_bytes() const {
  Stored out{};
  std::memcpy(out.data(), salt_.data(), kSaltLen);
  std::memcpy(out.data() + kSaltLen, hash_.data(), kHashLen);
  return out;
}

std::expected<PasswordVerifier, PasswordError> PasswordVerifier::from_bytes(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kStoredLen) return std::unexpected(PasswordError::CorruptVerifier);
  PasswordVerifier verifier;
  std::memcpy(verifier.salt_.data(), bytes.data(), kSaltLen);
  std::memcpy(verifier.hash_.data(), bytes.data() + kSaltLen, kHashLen);
  return verifier;
}

std::string PasswordVerifier::to_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  const Stored bytes = to_bytes();
  std::string out;
  out.reserve(2 * kStoredLen);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::expected<PasswordVerifier, PasswordError> PasswordVerifier::from_hex(std::string_view hex) {
  if (hex.size() != 2 * kStoredLen) return std::unexpected(PasswordError::CorruptVerifier);
  Stored bytes{};
  for (std::size_t i = 0; i < kStoredLen; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(PasswordError::CorruptVerifier);
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return from_bytes(bytes);
}

std::expected<std::string, PasswordError> generate_temporary(entropy::EntropySource& entropy) {
  static_assert(kTemporaryAlphabet.size() == 31);
  std::string out;
  out.reserve(kTemporaryLen);
  secret::Bytes<kBatch> batch;
  while (out.size() < kTemporaryLen) {
    if (!entropy.fill(batch.span())) {
      secret::wipe(out.data(), out.size());
      return std::unexpected(PasswordError::NoEntropy);
    }
    for (std::size_t i = 0; i < kBatch && out.size() < kTemporaryLen; ++i) {
      // 248 = 8 x 31: rejecting the top bytes keeps every character equally likely.
      if (batch[i] < 248) out.push_back(kTemporaryAlphabet[batch[i] % 31]);
    }
  }
  return out;
}

}  // namespace quenlaris::crypto::password
