#include "platform/system.h"

#include <sodium.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <mutex>

namespace quenlaris::platform::system {

namespace {

// Quenlaris's application ID for the derivation of the machine identifier. Changing it changes
// every machine's identifier, which makes every existing configuration look copied.
constexpr std::array<std::uint8_t, 16> kAppId = {0x70, 0x3a, 0x20, 0x22, 0xb9, 0x54, 0x4a, 0xb0,
                                                 0x94, 0xb9, 0xdb, 0xd3, 0xef, 0xfc, 0xfd, 0xac};

// System files read here are tiny; anything larger is not what we expect and is not read.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  auto got = static_cast<std::size_t>(in.gcount());
  if (got > kMaxFileBytes) return std::nullopt;
  text.resize(got);
  return text;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::mutex g_device_mutex;
std::optional<DeviceInfo> g_device_info;

constexpr std::array<const char*, 2> kMachineIdFiles = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
constexpr std::array<const char*, 2> kOsReleaseFiles = {"/etc/os-release", "/usr/lib/os-release"};

}  // namespace

bool set_device_info(DeviceInfo info) {
  std::lock_guard lock(g_device_mutex);
  if (g_device_info) return false;
  g_device_info = std::move(info);
  return true;
}

std::optional<std::string> home_dir_override() {
  std::lock_guard lock(g_device_mutex);
  if (g_device_info && g_device_info->home_dir && !g_device_info->home_dir->empty()) {
    return g_device_info->home_dir;
  }
  return std::nullopt;
}

namespace linux_impl {

std::optional<std::array<std::uint8_t, 16>> parse_machine_id(std::string_view text) {
  text = trim(text);
  std::string digits;
  if (text.size() == 36) {
    // UUID form: 8-4-4-4-12.
    for (std::size_t i = 0; i < text.size(); ++i) {
      bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_place != (text[i] == '-')) return std::nullopt;
      if (!dash_place) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> id{};
  bool all_zero = true;
  for (std::size_t i = 0; i < id.size(); ++i) {
    int hi = hex_value(digits[2 * i]);
    int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    all_zero = all_zero && id[i] == 0;
  }
  if (all_zero) return std::nullopt;
  return id;
}

std::string app_specific_id(const std::array<std::uint8_t, 16>& machine) {
  std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, machine.data(), machine.size());
  crypto_auth_hmacsha256_update(&state, kAppId.data(), kAppId.size());
  crypto_auth_hmacsha256_final(&state, mac.data());
  sodium_memzero(&state, sizeof state);
  mac[6] = static_cast<std::uint8_t>((mac[6] & 0x0f) | 0x40);
  mac[8] = static_cast<std::uint8_t>((mac[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[mac[i] >> 4]);
    text.push_back(kDigits[mac[i] & 0x0f]);
  }
  sodium_memzero(mac.data(), mac.size());
  return text;
}

std::optional<std::string> machine_id_from(std::span<const std::filesystem::path> files) {
  for (const auto& file : files) {
    auto text = read_small_file(file);
    if (!text) continue;
    auto id = parse_machine_id(*text);
    sodium_memzero(text->data(), text->size());
    if (!id) continue;
    auto derived = app_specific_id(*id);
    sodium_memzero(id->data(), id->size());
    return derived;
  }
  return std::nullopt;
}

std::optional<std::string> env_file_value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != key) continue;
    std::string_view raw = trim(line.substr(eq + 1));
    std::string value;
    bool ok = true;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      char quote = raw.front();
      std::size_t i = 1;
      bool closed = false;
      for (; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == quote) {
          closed = true;
          break;
        }
        if (c == '\\' && quote == '"' && i + 1 < raw.size()) c = raw[++i];
        value.push_back(c);
      }
      ok = closed && trim(raw.substr(i + 1)).empty();
    } else {
      for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\\' && i + 1 < raw.size()) c = raw[++i];
        value.push_back(c);
      }
    }
    // The last assignment wins, as when the file is sourced by a shell.
    if (ok) found = std::move(value);
  }
  return found;
}

std::string os_version_from(std::span<const std::filesystem::path> files) {
  for (const auto& file : files) {
    auto text = read_small_file(file);
    if (!text) continue;
    // The first readable file is the system's answer, even when it has no version (rolling
    // releases).
    auto version = env_file_value(*text, "VERSION_ID");
    return version ? std::string(trim(*version)) : std::string{};
  }
  return {};
}

}  // namespace linux_impl

std::optional<std::string> machine_id() {
  std::array<std::filesystem::path, kMachineIdFiles.size()> files;
  for (std::size_t i = 0; i < files.size(); ++i) files[i] = kMachineIdFiles[i];
  return linux_impl::machine_id_from(files);
}

std::string os_version() {
  std::array<std::filesystem::path, kOsReleaseFiles.size()> files;
  for (std::size_t i = 0; i < files.size(); ++i) files[i] = kOsReleaseFiles[i];
  return linux_impl::os_version_from(files);
}

std::optional<std::string> device_name() {
  if (auto info = read_small_file("/etc/machine-info")) {
    if (auto pretty = linux_impl::env_file_value(*info, "PRETTY_HOSTNAME")) {
      auto name = trim(*pretty);
      if (!name.empty()) return std::string(name);
    }
  }
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  auto name = trim(buffer);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace quenlaris::platform::system
