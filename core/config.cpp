#include "core/config.h"

#include <pwd.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/auth.h"
#include "core/diag.h"
#include "core/fileio.h"
#include "core/settings_json.h"
#include "proto/unicode.h"
#include "platform/system.h"

#ifndef QL_SETTINGS_LOCK_DEFAULT
#error "QL_SETTINGS_LOCK_DEFAULT (the factory settings-lock code) must be defined by the build"
#endif

namespace quenlaris::core::config {

namespace {

constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kPrivateFile = 0600;
// Far above any real settings file; a larger one is refused before it is read.
constexpr std::size_t kMaxSettingsBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxTagBytes = 4096;
// Enough to tell a 32-byte key from a longer file without reading all of it.
constexpr std::size_t kMaxKeyFileBytes = 4096;

constexpr std::string_view kFactoryLockCode = QL_SETTINGS_LOCK_DEFAULT;
static_assert(kFactoryLockCode.size() == 4 &&
                  std::all_of(kFactoryLockCode.begin(), kFactoryLockCode.end(),
                              [](char c) { return c >= '0' && c <= '9'; }),
              "the factory settings-lock code is four ASCII digits");

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = diag::logger("quenlaris_core::config");
  return logger;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<crypto::password::PasswordVerifier> usable_verifier(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto bytes = decode_hex(*text);
  if (!bytes) return std::nullopt;
  auto verifier = crypto::password::PasswordVerifier::from_bytes(*bytes);
  if (!verifier) return std::nullopt;
  return *verifier;
}

std::optional<std::string> hex_of(const std::optional<crypto::password::PasswordVerifier>& verifier) {
  if (!verifier) return std::nullopt;
  auto bytes = verifier->to_bytes();
  return encode_hex(bytes);
}

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> passwd_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
  }
}

// The identity to use: generated and written over any existing key file (a copied configuration
// must never keep the other machine's key), or read from the key file.
std::expected<crypto::identity::Identity, ConfigError> fresh_identity(const std::filesystem::path& key_path,
                                                                    const LoadOptions& options) {
  auto identity = options.entropy ? crypto::identity::Identity::generate(*options.entropy)
                                  : crypto::identity::Identity::generate();
  if (!identity) return std::unexpected(ConfigError::identity(identity.error()));
  if (auto written = write_secret(key_path, identity->secret()); !written) {
    identity->wipe();
    return std::unexpected(ConfigError::io(written.error()));
  }
  return std::move(*identity);
}

}  // namespace

std::string_view factory_lock_code() { return kFactoryLockCode; }

std::string ConfigError::message() const {
  switch (kind_) {
    case Kind::Io: return code_.message();
    case Kind::Corrupt: return "la configuración está corrupta: " + description_;
    case Kind::KeyLength: return "la clave privada guardada no mide 32 bytes";
    case Kind::Identity: return "no se pudo generar una identidad: " + crypto::identity::to_string(identity_);
  }
  return {};
}

std::filesystem::path home_dir() {
  if (auto override_dir = platform::system::home_dir_override()) return *override_dir;
  if (auto home = env_path("HOME")) return *home;
  if (auto profile = env_path("USERPROFILE")) return *profile;
  if (auto home = passwd_home()) return *home;
  return ".";
}

std::filesystem::path Config::default_dir() { return home_dir() / kDirName; }

std::string encode_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0f]);
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]);
    int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return bytes;
}

std::expected<void, std::error_code> write_secret(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes) {
  std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto ec = fileio::replace_file(path, view, kPrivateFile)) return std::unexpected(ec);
  return {};
}

std::expected<Config, ConfigError> Config::load_or_create(const std::filesystem::path& dir,
                                                          const LoadOptions& options) {
  // 1. The directory, private to the user.
  if (auto ec = fileio::make_dirs(dir, kPrivateDir)) return std::unexpected(ConfigError::io(ec));

  // 2-4. Whose configuration is this?
  std::optional<std::string> machine = options.machine_id ? options.machine_id() : platform::system::machine_id();
  if (machine && machine->empty()) machine.reset();
  std::string stored_tag;
  if (auto tag = fileio::read_file(dir / kMachineTagFile, kMaxTagBytes)) stored_tag = std::string(trim(*tag));
  const bool copied = machine && !stored_tag.empty() && stored_tag != *machine;

  // 5. The identity.
  const auto key_path = dir / kIdentityFile;
  std::optional<crypto::identity::Identity> identity;
  if (copied) {
    std::error_code ec;
    if (std::filesystem::exists(key_path, ec)) {
      log()->warn("la config viene de otra máquina; se regenera la identidad para no duplicar el ID");
    }
    auto fresh = fresh_identity(key_path, options);
    if (!fresh) return std::unexpected(fresh.error());
    identity.emplace(std::move(*fresh));
  } else {
    auto bytes = fileio::read_file(key_path, kMaxKeyFileBytes);
    if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) {
      auto fresh = fresh_identity(key_path, options);
      if (!fresh) return std::unexpected(fresh.error());
      identity.emplace(std::move(*fresh));
    } else if (!bytes) {
      // A file too large to be read at all is certainly not 32 bytes long.
      if (bytes.error() == std::errc::file_too_large) return std::unexpected(ConfigError::key_length());
      return std::unexpected(ConfigError::io(bytes.error()));
    } else {
      bool right_length = bytes->size() == crypto::identity::kKeyLen;
      if (right_length) {
        std::span<const std::uint8_t, crypto::identity::kKeyLen> secret(
            reinterpret_cast<const std::uint8_t*>(bytes->data()), crypto::identity::kKeyLen);
        identity.emplace(crypto::identity::Identity::from_secret(secret));
      }
      sodium_memzero(bytes->data(), bytes->size());
      if (!right_length) return std::unexpected(ConfigError::key_length());
      // A key file left readable by others (by an older version or by hand) is made private.
      if (auto ec = fileio::make_private(key_path)) {
        log()->warn("no se pudieron restringir los permisos de {}: {}", key_path.string(), ec.message());
      }
    }
  }

  // 6. The tag names this machine from now on.
  if (machine) (void)fileio::replace_file(dir / kMachineTagFile, *machine, kPrivateFile);

  // 7. The settings.
  Settings settings;
  const auto settings_path = dir / kSettingsFile;
  auto text = fileio::read_file(settings_path, kMaxSettingsBytes);
  if (text) {
    if (!proto::unicode::is_valid_utf8(*text)) {
      return std::unexpected(ConfigError::io(std::make_error_code(std::errc::illegal_byte_sequence)));
    }
    auto parsed = settings_json::parse(*text);
    if (!parsed) return std::unexpected(ConfigError::corrupt(parsed.error()));
    settings = std::move(*parsed);
    // Verifiers and keys inside: never readable by others, whatever wrote the file.
    (void)fileio::make_private(settings_path);
  } else if (text.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(ConfigError::io(text.error()));
  }

  Config config{dir, std::move(settings), std::move(*identity)};

  // 8. A copied configuration keeps everything but the other machine's device ID.
  if (copied) {
    config.settings.device_id.reset();
    (void)config.save();
  }
  return config;
}

std::expected<void, ConfigError> Config::save() const {
  std::string text = settings_json::write(settings);
  if (auto ec = fileio::replace_file(dir / kSettingsFile, text, kPrivateFile)) {
    return std::unexpected(ConfigError::io(ec));
  }
  return {};
}

auth::AccessPolicy Config::access_policy() const { return auth::AccessPolicy::from_settings(settings); }

void Settings::set_verifier(const std::optional<crypto::password::PasswordVerifier>& verifier) {
  unattended_verifier = hex_of(verifier);
}

void Settings::set_settings_verifier(const std::optional<crypto::password::PasswordVerifier>& verifier) {
  settings_verifier = hex_of(verifier);
}

bool Settings::verify_settings_password(std::string_view password) const {
  if (auto verifier = usable_verifier(settings_verifier)) return verifier->verify(password);
  if (password.size() != kFactoryLockCode.size()) return false;
  return sodium_memcmp(password.data(), kFactoryLockCode.data(), kFactoryLockCode.size()) == 0;
}

bool Settings::settings_password_is_default() const { return !usable_verifier(settings_verifier).has_value(); }

std::optional<crypto::identity::PublicKey> ConfigKnownHosts::known_key(proto::id::DeviceId id) {
  std::lock_guard lock(config_->mutex);
  const auto& hosts = config_->config.settings.known_hosts;
  auto it = hosts.find(id.value);
  if (it == hosts.end()) return std::nullopt;
  auto key = crypto::identity::PublicKey::from_text(it->second);
  if (!key) {
    log()->warn("la clave conocida de {} no se puede leer; se trata como equipo nuevo",
                proto::id::to_string(id));
    return std::nullopt;
  }
  return *key;
}

void ConfigKnownHosts::remember(proto::id::DeviceId id, const crypto::identity::PublicKey& key) {
  std::lock_guard lock(config_->mutex);
  config_->config.settings.known_hosts[id.value] = key.to_text();
  if (auto saved = config_->config.save(); !saved) {
    log()->warn("no se pudo guardar la clave conocida: {}", saved.error().message());
  }
}

}  // namespace quenlaris::core::config
