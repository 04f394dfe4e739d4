#pragma once
// The primitives the crypto modules share: BLAKE3, BLAKE2s with HMAC/HKDF, X25519 and
// ChaCha20-Poly1305 (IETF). Thin wrappers that report failure as false/empty, never abort.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "crypto/secret.h"

namespace quenlaris::crypto::primitives {

inline constexpr std::size_t kAeadTagLen = 16;
inline constexpr std::size_t kNonceLen = 12;

// Makes sure libsodium is initialised; cheap after the first call.
void ensure_init() noexcept;

// BLAKE3 in plain hashing mode, 32 bytes.
std::array<std::uint8_t, 32> blake3(std::span<const std::uint8_t> data) noexcept;
// BLAKE3 in key-derivation mode: `material` under `context`, 32 bytes.
secret::Key blake3_derive_key(std::string_view context,
                              std::span<const std::uint8_t> material) noexcept;

// BLAKE2s-256 of the concatenation of `parts`. False when the digest is unavailable.
bool blake2s(std::span<const std::span<const std::uint8_t>> parts,
             std::span<std::uint8_t, 32> out) noexcept;
// HKDF (RFC 5869 over HMAC-BLAKE2s, empty info) with two 32-byte outputs, as Noise uses it.
bool hkdf2(std::span<const std::uint8_t, 32> chaining_key, std::span<const std::uint8_t> input,
           std::span<std::uint8_t, 32> out1, std::span<std::uint8_t, 32> out2) noexcept;

// X25519 of `secret` (clamped on a copy) and the base point.
std::array<std::uint8_t, 32> x25519_base(std::span<const std::uint8_t, 32> secret) noexcept;
// X25519 of `secret` and `point`; false when the result is all zeros (a low-order point).
bool x25519(std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t, 32> point,
            std::span<std::uint8_t, 32> out) noexcept;

// The 12-byte nonce of 4 zero bytes and `counter` little-endian.
std::array<std::uint8_t, kNonceLen> counter_nonce(std::uint64_t counter) noexcept;

// ChaCha20-Poly1305 (RFC 8439). `out` must hold plaintext + 16 bytes (seal) or
// ciphertext - 16 bytes (open). open is false when the tag does not authenticate.
bool aead_seal(std::span<const std::uint8_t, 32> key, std::uint64_t counter,
               std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
               std::uint8_t* out) noexcept;
bool aead_open(std::span<const std::uint8_t, 32> key, std::uint64_t counter,
               std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
               std::uint8_t* out) noexcept;

}  // namespace quenlaris::crypto::primitives
