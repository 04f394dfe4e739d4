#include "crypto/identity.h"

#include <sodium.h>

#include <cstring>
#include <ostream>

#include "crypto/primitives.h"
#include "proto/unicode.h"

namespace quenlaris::crypto::identity {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kSigningContext = "quenlaris v1 ed25519 signing";

std::string base32(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

int base32_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// Unicode White_Space.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Full Unicode upper-casing, as far as it matters here: ASCII letters, plus the few
// non-ASCII characters whose upper case consists only of base32 characters. Any other
// character is returned unchanged (and then fails the alphabet check).
std::string_view upper_ascii_form(char32_t c, char& single) noexcept {
  switch (c) {
    case 0xDF: return "SS";     // sharp s
    case 0x131: return "I";     // dotless i
    case 0x17F: return "S";     // long s
    case 0xFB00: return "FF";
    case 0xFB01: return "FI";
    case 0xFB02: return "FL";
    case 0xFB03: return "FFI";
    case 0xFB04: return "FFL";
    case 0xFB05: return "ST";
    case 0xFB06: return "ST";
    default: break;
  }
  if (c < 0x80) {
    single = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  } else {
    single = '?';  // outside the alphabet
  }
  return {&single, 1};
}

}  // namespace

std::string to_string(IdentityError) { return "el sistema no pudo aportar entropía"; }

std::ostream& operator<<(std::ostream& out, const Fingerprint& fingerprint) {
  return out << fingerprint.str();
}

PublicKey::PublicKey(std::span<const std::uint8_t, kKeyLen> bytes) noexcept {
  std::memcpy(bytes_.data(), bytes.data(), kKeyLen);
}

std::string PublicKey::to_text() const { return base32(bytes_); }

std::expected<PublicKey, KeyTextError> PublicKey::from_text(std::string_view text) {
  // Clean: drop blanks and "-", upper-case the rest.
  std::string clean;
  clean.reserve(std::min<std::size_t>(text.size(), 256));
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = proto::unicode::decode_at(text, pos);
    if (!decoded) return std::unexpected(KeyTextError::NotBase32);
    const char32_t c = decoded->cp;
    pos += decoded->len;
    if (c == U'-' || is_white_space(c)) continue;
    char single = 0;
    clean.append(upper_ascii_form(c, single));
  }
  // Strict unpadded base32.
  for (char c : clean) {
    if (base32_value(c) < 0) return std::unexpected(KeyTextError::NotBase32);
  }
  const std::size_t rem = clean.size() % 8;
  if (rem == 1 || rem == 3 || rem == 6) return std::unexpected(KeyTextError::NotBase32);
  const std::size_t total_bits = clean.size() * 5;
  const std::size_t unused = total_bits % 8;
  if (!clean.empty() && (base32_value(clean.back()) & ((1 << unused) - 1)) != 0) {
    return std::unexpected(KeyTextError::NotBase32);
  }
  if (total_bits / 8 != kKeyLen) return std::unexpected(KeyTextError::WrongLength);
  std::array<std::uint8_t, kKeyLen> bytes{};
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t n = 0;
  for (char c : clean) {
    buffer = (buffer << 5) | static_cast<std::uint32_t>(base32_value(c));
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes[n++] = static_cast<std::uint8_t>(buffer >> bits);
    }
  }
  return PublicKey(bytes);
}

Fingerprint PublicKey::fingerprint() const {
  const auto hash = primitives::blake3(bytes_);
  const std::string text = base32(std::span(hash).first(13));
  std::string grouped;
  grouped.reserve(kFingerprintLen);
  for (std::size_t i = 0; i < 20; ++i) {
    if (i > 0 && i % 4 == 0) grouped.push_back('-');
    grouped.push_back(text[i]);
  }
  return Fingerprint(std::move(grouped));
}

std::expected<Identity, IdentityError> Identity::generate(entropy::EntropySource& entropy) {
  secret::Key secret;
  if (!entropy.fill(secret.span())) return std::unexpected(IdentityError::NoEntropy);
  return from_secret(secret.span());
}

Identity Identity::from_secret(std::span<const std::uint8_t, kKeyLen> secret) {
  secret::Key key(secret);
  const PublicKey public_key(primitives::x25519_base(key.span()));
  return Identity(std::move(key), public_key);
}

namespace {

// The Ed25519 key pair of the derived seed; the caller wipes `expanded`.
void signing_keypair(std::span<const std::uint8_t, kKeyLen> secret, VerifyingKey& public_key,
                     secret::Bytes<crypto_sign_SECRETKEYBYTES>& expanded) {
  primitives::ensure_init();
  const secret::Key seed = primitives::blake3_derive_key(kSigningContext, secret);
  crypto_sign_seed_keypair(public_key.data(), expanded.data(), seed.data());
}

}  // namespace

VerifyingKey Identity::verifying_key() const {
  VerifyingKey public_key{};
  secret::Bytes<crypto_sign_SECRETKEYBYTES> expanded;
  signing_keypair(secret_.span(), public_key, expanded);
  return public_key;
}

Signature Identity::sign(std::span<const std::uint8_t> message) const {
  VerifyingKey public_key{};
  secret::Bytes<crypto_sign_SECRETKEYBYTES> expanded;
  signing_keypair(secret_.span(), public_key, expanded);
  Signature signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                       expanded.data());
  return signature;
}

bool verify_signature(std::span<const std::uint8_t> public_key,
                      std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) noexcept {
  if (public_key.size() != kKeyLen || signature.size() != kSignatureLen) return false;
  primitives::ensure_init();
  // libsodium decodes the key, insists on a reduced S and checks the equation without the
  // cofactor; it also refuses small-order keys and R values, which no honest signer makes.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace quenlaris::crypto::identity

std::size_t std::hash<quenlaris::crypto::identity::PublicKey>::operator()(
    const quenlaris::crypto::identity::PublicKey& key) const noexcept {
  const auto& bytes = key.bytes();
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
