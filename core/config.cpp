#include "core/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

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

// Opens "identity.key" or "settings.json": nothing when it does not exist, Link when it is a
// symbolic link (never followed out of the folder).
std::expected<std::optional<fileio::UniqueFd>, ConfigError> open_config_file(const std::filesystem::path& path) {
  auto fd = fileio::open_own_file(path);
  if (fd) return std::optional<fileio::UniqueFd>(std::move(*fd));
  if (fd.error() == std::errc::no_such_file_or_directory) return std::optional<fileio::UniqueFd>();
  if (fd.error() == std::errc::too_many_symbolic_link_levels && fileio::is_symlink(path)) {
    return std::unexpected(ConfigError::link(path));
  }
  return std::unexpected(ConfigError::io(fd.error()));
}

std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return std::string(text, n);
}

// Keeps the key file `fd` (open at `key_path`) under "identity.key.old-<UTC time>", 0600, before a
// new identity takes its place. A hard link: "identity.key" still holds the old key until the new
// one is renamed over it, and an earlier kept key is never replaced (a taken name gets "-2", ...).
std::expected<std::filesystem::path, std::error_code> keep_old_key(const std::filesystem::path& key_path, int fd) {
  if (::fchmod(fd, kPrivateFile) != 0) return std::unexpected(fileio::last_error());
  const std::string base = key_path.string() + ".old-" + utc_stamp();
  for (int n = 1; n <= 100; ++n) {
    std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
    if (::link(key_path.c_str(), candidate.c_str()) == 0) return std::filesystem::path(candidate);
    if (errno == EEXIST) continue;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return std::unexpected(fileio::last_error());
    // A file system without hard links: move it aside, still never over another file.
    if (::renameat2(AT_FDCWD, key_path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      return std::filesystem::path(candidate);
    }
    if (errno != EEXIST) return std::unexpected(fileio::last_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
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
    case Kind::Link: return description_ + " es un enlace simbólico y la configuración no sigue enlaces";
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
  // 1. The directory, private to the user; one left open to others (by an older version or by
  // hand) is closed too, as its files are.
  if (auto ec = fileio::make_dirs(dir, kPrivateDir)) return std::unexpected(ConfigError::io(ec));
  if (auto ec = fileio::make_private_dir(dir)) {
    log()->warn("no se pudieron restringir los permisos de {}: {}", dir.string(), ec.message());
  }

  // 2-4. Whose configuration is this?
  std::optional<std::string> machine = options.machine_id ? options.machine_id() : platform::system::machine_id();
  if (machine && machine->empty()) machine.reset();
  std::string stored_tag;
  if (auto tag = fileio::read_file(dir / kMachineTagFile, kMaxTagBytes)) stored_tag = std::string(trim(*tag));
  const bool copied = machine && !stored_tag.empty() && stored_tag != *machine;

  // 5. The identity.
  const auto key_path = dir / kIdentityFile;
  auto key_file = open_config_file(key_path);
  if (!key_file) return std::unexpected(key_file.error());
  std::optional<crypto::identity::Identity> identity;
  if (copied) {
    // A tag garbled on this very machine looks the same as a copy: the old key is kept aside,
    // never lost, so that the hosts that know it can know it again.
    if (*key_file) {
      log()->warn("la config viene de otra máquina; se regenera la identidad para no duplicar el ID");
      auto kept = keep_old_key(key_path, (*key_file)->get());
      if (!kept) return std::unexpected(ConfigError::io(kept.error()));
      log()->warn("la clave anterior queda guardada en {}", kept->string());
    }
    auto fresh = fresh_identity(key_path, options);
    if (!fresh) return std::unexpected(fresh.error());
    identity.emplace(std::move(*fresh));
  } else if (!*key_file) {
    auto fresh = fresh_identity(key_path, options);
    if (!fresh) return std::unexpected(fresh.error());
    identity.emplace(std::move(*fresh));
  } else {
    const int fd = (*key_file)->get();
    auto bytes = fileio::read_fd(fd, kMaxKeyFileBytes);
    if (!bytes) {
      // A file too large to be read at all is certainly not 32 bytes long.
      if (bytes.error() == std::errc::file_too_large) return std::unexpected(ConfigError::key_length());
      return std::unexpected(ConfigError::io(bytes.error()));
    }
    bool right_length = bytes->size() == crypto::identity::kKeyLen;
    if (right_length) {
      std::span<const std::uint8_t, crypto::identity::kKeyLen> secret(
          reinterpret_cast<const std::uint8_t*>(bytes->data()), crypto::identity::kKeyLen);
      identity.emplace(crypto::identity::Identity::from_secret(secret));
    }
    sodium_memzero(bytes->data(), bytes->size());
    if (!right_length) return std::unexpected(ConfigError::key_length());
    // A key file left readable by others (by an older version or by hand) is made private.
    if (auto ec = fileio::make_private(fd)) {
      log()->warn("no se pudieron restringir los permisos de {}: {}", key_path.string(), ec.message());
    }
  }
  key_file->reset();

  // 6. The tag names this machine from now on.
  if (machine) (void)fileio::replace_file(dir / kMachineTagFile, *machine, kPrivateFile);

  // 7. The settings.
  Settings settings;
  const auto settings_path = dir / kSettingsFile;
  auto settings_file = open_config_file(settings_path);
  if (!settings_file) return std::unexpected(settings_file.error());
  if (*settings_file) {
    auto text = fileio::read_fd((*settings_file)->get(), kMaxSettingsBytes);
    if (!text) return std::unexpected(ConfigError::io(text.error()));
    if (!proto::unicode::is_valid_utf8(*text)) {
      return std::unexpected(ConfigError::io(std::make_error_code(std::errc::illegal_byte_sequence)));
    }
    auto parsed = settings_json::parse(*text);
    if (!parsed) return std::unexpected(ConfigError::corrupt(parsed.error()));
    settings = std::move(*parsed);
    // Verifiers and keys inside: never readable by others, whatever wrote the file.
    (void)fileio::make_private((*settings_file)->get());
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

rendezvous::KnownKey ConfigKnownHosts::known_key(proto::id::DeviceId id) {
  std::lock_guard lock(config_->mutex);
  const auto& hosts = config_->config.settings.known_hosts;
  auto it = hosts.find(id.value);
  if (it == hosts.end()) return rendezvous::KnownKey::none();
  auto key = crypto::identity::PublicKey::from_text(it->second);
  if (!key) return rendezvous::KnownKey::unreadable();
  return rendezvous::KnownKey::known(*key);
}

void ConfigKnownHosts::remember(proto::id::DeviceId id, const crypto::identity::PublicKey& key) {
  std::lock_guard lock(config_->mutex);
  config_->config.settings.known_hosts[id.value] = key.to_text();
  if (auto saved = config_->config.save(); !saved) {
    log()->warn("no se pudo guardar la clave conocida: {}", saved.error().message());
  }
}

}  // namespace quenlaris::core::config
