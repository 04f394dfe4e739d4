#pragma once
// The signing tool's library: throw-away publisher key pairs, inner profiles, signed documents and
// their two carriers (a "quenlaris:" link and a program-file trailer). Tests build tampered
// variants from these pieces; the program ql_profile_sign offers the same from the command line.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlaris::testsupport::signing {

struct KeyPair {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};

  static KeyPair generate();
  // From the 128 hexadecimal characters of the secret key (which holds the public half).
  static std::optional<KeyPair> from_secret_hex(std::string_view text);
  std::string public_hex() const;
  std::string secret_hex() const;
};

// {"v":1,"tipo":"perfil","nombre":…,"servidor":…,"bloquear":…}; absent options are left out.
std::string inner_profile(std::string_view servidor, std::optional<std::string_view> nombre = std::nullopt,
                          std::optional<bool> bloquear = std::nullopt);
// The Ed25519 signature of `datos`, as 128 lowercase hexadecimal characters.
std::string sign_hex(const KeyPair& key, std::string_view datos);
// {"datos":…,"firma":…} with the texts as given.
std::string document(std::string_view datos, std::string_view firma);
// `datos` signed with `key`, as a document.
std::string signed_document(const KeyPair& key, std::string_view datos);
// "quenlaris:perfil?d=" and the document in lowercase hexadecimal.
std::string link(std::string_view document);
// "QLPERFIL" "1" document n (u32 little-endian) "QLPERFIL" "1".
std::string trailer(std::string_view document);
// Lowercase hexadecimal of any bytes.
std::string hex(std::string_view bytes);

}  // namespace quenlaris::testsupport::signing
