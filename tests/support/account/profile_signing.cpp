#include "support/account/profile_signing.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace quenlaris::testsupport::signing {

namespace {

void ready() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

KeyPair KeyPair::generate() {
  ready();
  KeyPair pair;
  crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
  return pair;
}

std::optional<KeyPair> KeyPair::from_secret_hex(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  if (text.size() != 128) return std::nullopt;
  KeyPair pair;
  for (std::size_t i = 0; i < 64; ++i) {
    int high = nibble(text[2 * i]);
    int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    pair.secret_key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  ready();
  crypto_sign_ed25519_sk_to_pk(pair.public_key.data(), pair.secret_key.data());
  return pair;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

std::string KeyPair::public_hex() const {
  return hex(std::string_view(reinterpret_cast<const char*>(public_key.data()), public_key.size()));
}

std::string KeyPair::secret_hex() const {
  return hex(std::string_view(reinterpret_cast<const char*>(secret_key.data()), secret_key.size()));
}

std::string inner_profile(std::string_view servidor, std::optional<std::string_view> nombre,
                          std::optional<bool> bloquear) {
  nlohmann::ordered_json out = {{"v", 1}, {"tipo", "perfil"}};
  if (nombre) out["nombre"] = std::string(*nombre);
  out["servidor"] = std::string(servidor);
  if (bloquear) out["bloquear"] = *bloquear;
  return out.dump();
}

std::string sign_hex(const KeyPair& key, std::string_view datos) {
  ready();
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const std::uint8_t*>(datos.data()), datos.size(),
                       key.secret_key.data());
  return hex(std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
}

std::string document(std::string_view datos, std::string_view firma) {
  nlohmann::ordered_json out = {{"datos", std::string(datos)}, {"firma", std::string(firma)}};
  return out.dump();
}

std::string signed_document(const KeyPair& key, std::string_view datos) { return document(datos, sign_hex(key, datos)); }

std::string link(std::string_view doc) { return "quenlaris:perfil?d=" + hex(doc); }

std::string trailer(std::string_view doc) {
  std::string out = "QLPERFIL1";
  out += doc;
  auto n = static_cast<std::uint32_t>(doc.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out += "QLPERFIL1";
  return out;
}

}  // namespace quenlaris::testsupport::signing
