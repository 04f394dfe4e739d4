#pragma once
// Provisioning profiles: a document signed by the publisher that presets this machine's main
// rendezvous server and may lock it. It arrives in a "quenlaris:" link ("d=" in hexadecimal) or as
// a trailer appended to a program file, is verified with the publisher's Ed25519 key built into
// the program, and is kept in the settings as the profile in force.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quenlaris::core::config {
struct SharedConfig;
struct Settings;
}  // namespace quenlaris::core::config

namespace quenlaris::core::profile {

// Written in this field order; in the settings file an object with exactly these four keys, or
// null when no profile is applied.
struct Applied {
  std::string name;
  std::string server;  // the rendezvous server the profile sets
  bool locked = false; // whether the profile fixes that server
  std::string signature;

  friend bool operator==(const Applied&, const Applied&) = default;
};

inline constexpr std::string_view kNotSigned = "el perfil no está firmado por el servidor de Quenlaris";
inline constexpr std::string_view kLocked =
    "El servidor de conexión de este equipo lo fija su configuración y no se puede cambiar.";
inline constexpr std::size_t kMaxDocument = 65536;            // bytes of a signed document
inline constexpr std::size_t kMaxLinkHex = 2 * kMaxDocument;  // hexadecimal characters of "d="
inline constexpr std::string_view kMagic = "QLPERFIL";
inline constexpr char kTrailerVersion = '1';

// The signed document: the inner profile's JSON text and its signature text as received.
struct Signed {
  std::string datos;
  std::string firma;
  friend bool operator==(const Signed&, const Signed&) = default;
};

// The verified content.
struct Profile {
  std::string name;
  std::string server;
  bool locked = false;
};

// {"datos","firma"} (other members ignored) or ["datos","firma"]; nothing when repeated, missing
// or non-string members or trailing text make it unreadable.
std::optional<Signed> parse(std::string_view bytes);
// The document in the last "d=" of a link (cut at "&" or "#"; even, at most 131,072 hexadecimal
// characters of either case; no percent-decoding).
std::optional<Signed> from_link(std::string_view link);
// The document in the trailer at the end of a file; the file is closed on every path.
std::optional<Signed> from_exe(const std::filesystem::path& path);

// The publisher's key text, a build setting (64 hexadecimal characters; anything else refuses
// every profile). Defined in a library of its own, so that tests link a throw-away key instead.
std::string_view publisher_key_text();

// Checks the signature with `publisher_key` (hexadecimal text, trimmed) and reads the inner
// profile; every failure is kNotSigned.
std::expected<Profile, std::string> verify(const Signed& document, std::string_view publisher_key);

// Whether two signature texts decode to the same 64 bytes (hex case and surrounding white space
// do not matter).
bool same_signature(std::string_view a, std::string_view b);

struct Outcome {
  bool applied = false;  // false: the same document was already in force
  Profile profile;
};
// Verifies with the built-in key, then under the configuration mutex stores the server and the
// record and saves; a failed save puts both back and answers the configuration error's text.
std::expected<Outcome, std::string> apply(config::SharedConfig& config, const Signed& document);
// The same with a given key text (tests of the key handling).
std::expected<Outcome, std::string> apply_with_key(config::SharedConfig& config, const Signed& document,
                                                   std::string_view publisher_key);

std::optional<Applied> status(config::SharedConfig& config);

// Whether the settings allow the main server to become `value` (nothing: no server): always,
// unless the profile in force locks and `value` differs from the stored one.
bool server_change_allowed(const config::Settings& settings, const std::optional<std::string>& value);

}  // namespace quenlaris::core::profile
