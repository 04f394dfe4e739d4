#include "crypto/primitives.h"

#include <blake3.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace quenlaris::crypto::primitives {

namespace {

// OpenSSL algorithm objects are fetched once and shared; they are thread-safe to use.
EVP_MD* blake2s_md() noexcept {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S256", nullptr);
  return md;
}

EVP_KDF* hkdf_kdf() noexcept {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

}  // namespace

void ensure_init() noexcept {
  static const int result = sodium_init();
  (void)result;  // 1 (already initialised) is as good as 0
}

std::array<std::uint8_t, 32> blake3(std::span<const std::uint8_t> data) noexcept {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  std::array<std::uint8_t, 32> out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

secret::Key blake3_derive_key(std::string_view context,
                              std::span<const std::uint8_t> material) noexcept {
  // The context is a fixed string of ours; blake3 wants it NUL-terminated.
  std::array<char, 128> ctx{};
  const std::size_t n = std::min(context.size(), ctx.size() - 1);
  std::memcpy(ctx.data(), context.data(), n);
  blake3_hasher hasher;
  blake3_hasher_init_derive_key(&hasher, ctx.data());
  blake3_hasher_update(&hasher, material.data(), material.size());
  secret::Key out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  secret::wipe(&hasher, sizeof hasher);
  return out;
}

bool blake2s(std::span<const std::span<const std::uint8_t>> parts,
             std::span<std::uint8_t, 32> out) noexcept {
  EVP_MD* md = blake2s_md();
  if (md == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
  for (const auto& part : parts) {
    if (!ok) break;
    ok = EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  }
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == 32;
  EVP_MD_CTX_free(ctx);
  return ok;
}

bool hkdf2(std::span<const std::uint8_t, 32> chaining_key, std::span<const std::uint8_t> input,
           std::span<std::uint8_t, 32> out1, std::span<std::uint8_t, 32> out2) noexcept {
  EVP_KDF* kdf = hkdf_kdf();
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) return false;
  // A zero-length key still needs a valid pointer.
  std::uint8_t empty = 0;
  void* key = input.empty() ? &empty : const_cast<std::uint8_t*>(input.data());
  char digest[] = "BLAKE2S256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key, input.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<std::uint8_t*>(chaining_key.data()), 32),
      OSSL_PARAM_construct_end(),
  };
  secret::Bytes<64> out;
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) return false;
  std::memcpy(out1.data(), out.data(), 32);
  std::memcpy(out2.data(), out.data() + 32, 32);
  return true;
}

std::array<std::uint8_t, 32> x25519_base(std::span<const std::uint8_t, 32> secret) noexcept {
  ensure_init();
  std::array<std::uint8_t, 32> out{};
  crypto_scalarmult_curve25519_base(out.data(), secret.data());
  return out;
}

bool x25519(std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t, 32> point,
            std::span<std::uint8_t, 32> out) noexcept {
  ensure_init();
  // libsodium refuses an all-zero result, which only a low-order point produces.
  return crypto_scalarmult_curve25519(out.data(), secret.data(), point.data()) == 0;
}

std::array<std::uint8_t, kNonceLen> counter_nonce(std::uint64_t counter) noexcept {
  std::array<std::uint8_t, kNonceLen> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

bool aead_seal(std::span<const std::uint8_t, 32> key, std::uint64_t counter,
               std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
               std::uint8_t* out) noexcept {
  ensure_init();
  if (plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) return false;
  const auto nonce = counter_nonce(counter);
  unsigned long long tag_len = 0;
  return crypto_aead_chacha20poly1305_ietf_encrypt_detached(
             out, out + plaintext.size(), &tag_len, plaintext.data(), plaintext.size(),
             ad.data(), ad.size(), nullptr, nonce.data(), key.data()) == 0;
}

bool aead_open(std::span<const std::uint8_t, 32> key, std::uint64_t counter,
               std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
               std::uint8_t* out) noexcept {
  ensure_init();
  if (ciphertext.size() < kAeadTagLen) return false;
  const std::size_t len = ciphertext.size() - kAeadTagLen;
  const auto nonce = counter_nonce(counter);
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(
             out, nullptr, ciphertext.data(), len, ciphertext.data() + len, ad.data(), ad.size(),
             nonce.data(), key.data()) == 0;
}

}  // namespace quenlaris::crypto::primitives
