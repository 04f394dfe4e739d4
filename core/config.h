#pragma once
// The configuration directory ("~/.quenlaris"): the machine's identity key, the tag of the machine
// that owns it, and the settings file with its 15 keys. Loaded once per core, then kept in memory
// behind one mutex and saved whole after every change.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/profile.h"
#include "core/quality.h"
#include "core/rendezvous.h"
#include "crypto/entropy.h"
#include "crypto/identity.h"
#include "crypto/password.h"

namespace quenlaris::core::auth {
class AccessPolicy;
}

namespace quenlaris::core::config {

inline constexpr std::string_view kDirName = ".quenlaris";
inline constexpr std::string_view kIdentityFile = "identity.key";
inline constexpr std::string_view kMachineTagFile = "machine.tag";
inline constexpr std::string_view kSettingsFile = "settings.json";

// One entry of the contact list; the core hands it out and writes it back unchanged.
struct Contact {
  std::string alias;
  std::optional<std::uint32_t> device_id;
  std::string public_key;
  std::optional<std::string> last_address;
  std::optional<std::string> notes;

  friend bool operator==(const Contact&, const Contact&) = default;
};

// The settings record; fields in the order of the keys in the file. A default-constructed value
// is what a missing settings file gives (the required lists empty, the required flag false).
struct Settings {
  std::optional<std::uint32_t> device_id;
  std::optional<std::string> unattended_verifier;  // 96 lowercase hex digits
  std::vector<std::string> trusted_keys;           // public-key texts
  std::vector<std::string> blocked_keys;           // public-key texts; win over trusted_keys
  std::vector<Contact> contacts;
  bool require_confirmation = false;
  bool allow_passwordless = true;
  std::optional<std::string> rendezvous_addr;
  std::vector<std::string> extra_servers;
  std::unordered_map<std::uint32_t, std::string> known_hosts;  // device ID -> public-key text
  std::optional<std::string> settings_verifier;                // 96 lowercase hex digits
  bool direct_listen = true;
  std::optional<profile::Applied> profile;
  quality::QualityPreset default_quality = quality::QualityPreset::Balanced;
  bool adapt_shortcuts = true;

  friend bool operator==(const Settings&, const Settings&) = default;

  // Stores the verifier of the unattended-access password, or removes it.
  void set_verifier(const std::optional<crypto::password::PasswordVerifier>& verifier);
  // Stores the verifier of the settings-lock password, or removes it (the factory code applies
  // again).
  void set_settings_verifier(const std::optional<crypto::password::PasswordVerifier>& verifier);
  // Whether `password` opens the settings lock: the stored lock password when a usable verifier
  // is stored, else exactly the factory lock code.
  bool verify_settings_password(std::string_view password) const;
  // True while no usable settings verifier is stored, that is while the factory code opens the
  // lock.
  bool settings_password_is_default() const;
};

// The four digits that open the settings lock while no lock password is set. A build setting
// (QL_SETTINGS_LOCK_DEFAULT), never stored in the configuration; the settings window shows it.
std::string_view factory_lock_code();

// Why the configuration could not be loaded or saved. The message is the text users see.
class ConfigError {
public:
  // Link: "identity.key" or "settings.json" is a symbolic link, which is never followed (loading
  // would otherwise read, and tighten the mode of, a file outside the folder).
  enum class Kind { Io, Corrupt, KeyLength, Identity, Link };

  static ConfigError io(std::error_code code) { return ConfigError(Kind::Io, code, {}, {}); }
  static ConfigError corrupt(std::string description) {
    return ConfigError(Kind::Corrupt, {}, std::move(description), {});
  }
  static ConfigError key_length() { return ConfigError(Kind::KeyLength, {}, {}, {}); }
  static ConfigError identity(crypto::identity::IdentityError error) {
    return ConfigError(Kind::Identity, {}, {}, error);
  }
  static ConfigError link(const std::filesystem::path& path) {
    return ConfigError(Kind::Link, std::make_error_code(std::errc::too_many_symbolic_link_levels), path.string(), {});
  }

  Kind kind() const noexcept { return kind_; }
  // The system error of Io.
  const std::error_code& code() const noexcept { return code_; }
  // The JSON reader's description of Corrupt, ending with its position; the path of Link.
  const std::string& description() const noexcept { return description_; }

  // Io: the system's text; Corrupt: "la configuración está corrupta: {}"; KeyLength: "la clave
  // privada guardada no mide 32 bytes"; Identity: "no se pudo generar una identidad: {}"; Link:
  // "{} es un enlace simbólico y la configuración no sigue enlaces".
  std::string message() const;

private:
  ConfigError(Kind kind, std::error_code code, std::string description,
              crypto::identity::IdentityError identity)
      : kind_(kind), code_(code), description_(std::move(description)), identity_(identity) {}
  Kind kind_;
  std::error_code code_;
  std::string description_;
  crypto::identity::IdentityError identity_{};
};
inline std::string to_string(const ConfigError& error) { return error.message(); }

// Where the machine identifier comes from; the platform's by default, replaceable in tests.
using MachineIdSource = std::function<std::optional<std::string>()>;

struct LoadOptions {
  MachineIdSource machine_id;                       // empty: the platform's
  crypto::entropy::EntropySource* entropy = nullptr;  // null: the system's
};

struct Config {
  std::filesystem::path dir;  // exactly as given to load_or_create
  Settings settings;
  crypto::identity::Identity identity;  // fixed for the life of the value

  // home_dir() / ".quenlaris"
  static std::filesystem::path default_dir();

  // Opens the configuration in `dir`, creating what is missing: the directory (0700; an existing
  // one is made private too), a new identity when there is none, the machine tag. A
  // configuration copied from another machine (its tag names another machine) gets a new
  // identity and loses its device ID; the old key is kept aside as
  // "identity.key.old-<UTC time>" (0600), never deleted, since a tag garbled on the same machine
  // looks the same. A missing settings file gives the defaults and is not created. A key or
  // settings file that is a symbolic link is refused (Link).
  static std::expected<Config, ConfigError> load_or_create(const std::filesystem::path& dir,
                                                           const LoadOptions& options = {});

  // Writes the whole settings record to "settings.json" (0600) through a flushed temporary file
  // and a rename, so that a crash leaves the old or the new file, never a torn one. A failure
  // leaves the file as it was.
  std::expected<void, ConfigError> save() const;

  // The host's access policy built from these settings (no session password yet).
  auth::AccessPolicy access_policy() const;
};

// The configuration as the core shares it: every reader and writer holds `mutex` for one step
// (read, or change and save) and never together with the access policy's mutex.
struct SharedConfig {
  explicit SharedConfig(Config value) : config(std::move(value)) {}
  std::mutex mutex;
  Config config;
};
using ConfigHandle = std::shared_ptr<SharedConfig>;

// The known-hosts store over the settings: first-contact keys by device ID, saved at once.
class ConfigKnownHosts final : public rendezvous::KnownHosts {
public:
  explicit ConfigKnownHosts(ConfigHandle config) : config_(std::move(config)) {}

  // The remembered key of `id`, nothing when none is stored, Unreadable when the stored text does
  // not parse (the entry is left as it is).
  rendezvous::KnownKey known_key(proto::id::DeviceId id) override;
  // Stores the key under the ID (replacing any other) and saves; a failed save is logged and the
  // entry stays in memory for the next save.
  void remember(proto::id::DeviceId id, const crypto::identity::PublicKey& key) override;

private:
  ConfigHandle config_;
};

// The user's home directory: the process-wide override when set, else $HOME, else $USERPROFILE,
// else the password database's entry for this user, else ".". Empty variables are skipped, so
// the configuration never lands in whatever directory the program was started from.
std::filesystem::path home_dir();

// Two lowercase hexadecimal digits per byte.
std::string encode_hex(std::span<const std::uint8_t> bytes);
// Pairs of hexadecimal digits (either case); nothing for an odd length or a non-hex pair.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// Writes a secret file: a fresh 0600 temporary file, flushed, renamed over `path`; a crash never
// leaves a short or empty secret, and the result is never readable by others.
std::expected<void, std::error_code> write_secret(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes);

}  // namespace quenlaris::core::config
