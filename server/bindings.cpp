#include "server/bindings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "crypto/entropy.h"

namespace quenlaris::server {

namespace {

using proto::id::DeviceId;
using proto::id::kFirstId;
using proto::id::kLastId;

std::string to_hex(const proto::rendezvous::Key32& key) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : key) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<proto::rendezvous::Key32> from_hex(const std::string& text) {
  if (text.size() != 64) return std::nullopt;
  proto::rendezvous::Key32 key{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

bool in_range(std::uint32_t id) { return id >= kFirstId && id <= kLastId; }

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_private_file(const std::filesystem::path& file, std::string_view data) {
  auto tmp = file;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(tmp.string() + ": " + std::strerror(errno));
  (void)::fchmod(fd, 0600);  // a leftover temporary file may have had another mode
  auto written = write_all(fd, data);
  if (written && ::fsync(fd) != 0) written = std::unexpected(std::string(std::strerror(errno)));
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return std::unexpected(tmp.string() + ": " + written.error());
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return std::unexpected(file.string() + ": " + why);
  }
  auto folder = file.parent_path();
  if (folder.empty()) folder = ".";
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

void Bindings::bind(DeviceId id, const KeyPair& keys) {
  if (auto old = by_keys_.find(keys); old != by_keys_.end()) by_id_.erase(old->second);
  by_id_[id.value] = keys;
  by_keys_[keys] = id.value;
  dirty_ = true;
}

std::expected<DeviceId, Bindings::Outcome> Bindings::assign(const KeyPair& keys, std::optional<DeviceId> saved) {
  if (saved && in_range(saved->value)) {
    auto it = by_id_.find(saved->value);
    if (it == by_id_.end()) {
      bind(*saved, keys);
      return *saved;
    }
    if (it->second == keys) return *saved;
    return std::unexpected(Outcome::Taken);
  }
  if (auto own = by_keys_.find(keys); own != by_keys_.end()) return DeviceId{own->second};
  auto& entropy = crypto::entropy::system();
  for (;;) {
    std::uint32_t draw = 0;
    if (!entropy.fill(std::span(reinterpret_cast<std::uint8_t*>(&draw), sizeof draw))) continue;
    const std::uint32_t id = kFirstId + draw % (kLastId - kFirstId + 1);
    if (by_id_.contains(id)) continue;
    bind(DeviceId{id}, keys);
    return DeviceId{id};
  }
}

std::expected<Bindings, std::string> Bindings::load(const std::filesystem::path& file) {
  Bindings out;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (ec) return std::unexpected(file.string() + ": " + ec.message());
    return out;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(file.string() + ": no se puede leer");
  // The file is ours and small; a runaway one is refused before it is read.
  constexpr std::uintmax_t kMaxState = 256ull * 1024 * 1024;
  if (std::filesystem::file_size(file, ec) > kMaxState || ec)
    return std::unexpected(file.string() + ": demasiado grande");
  nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("bindings") || !json["bindings"].is_array())
    return std::unexpected(file.string() + ": no es un estado válido");
  for (const auto& entry : json["bindings"]) {
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_number_unsigned() ||
        !entry.contains("public_key") || !entry["public_key"].is_string() || !entry.contains("verifying_key") ||
        !entry["verifying_key"].is_string())
      return std::unexpected(file.string() + ": entrada inválida");
    const auto id = entry["id"].get<std::uint64_t>();
    auto pk = from_hex(entry["public_key"].get<std::string>());
    auto vk = from_hex(entry["verifying_key"].get<std::string>());
    if (id > 0xffffffffull || !in_range(static_cast<std::uint32_t>(id)) || !pk || !vk)
      return std::unexpected(file.string() + ": entrada inválida");
    KeyPair keys{*pk, *vk};
    if (out.by_id_.contains(static_cast<std::uint32_t>(id)) || out.by_keys_.contains(keys))
      return std::unexpected(file.string() + ": entrada repetida");
    out.bind(DeviceId{static_cast<std::uint32_t>(id)}, keys);
  }
  out.dirty_ = false;
  return out;
}

std::expected<void, std::string> Bindings::save(const std::filesystem::path& file) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, keys] : by_id_)
    list.push_back({{"id", id}, {"public_key", to_hex(keys.public_key)}, {"verifying_key", to_hex(keys.verifying_key)}});
  const std::string text = nlohmann::json{{"bindings", std::move(list)}}.dump() + "\n";

  auto written = write_private_file(file, text);
  if (!written) return written;
  dirty_ = false;
  return {};
}

}  // namespace quenlaris::server
