#include "server/bindings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <fstream>

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "crypto/entropy.h"

namespace quenlaris::server {

namespace {

using proto::id::DeviceId;
using proto::id::kFirstId;
using proto::id::kLastId;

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

std::expected<std::vector<Binding>, std::string> read_json_state(const std::filesystem::path& file,
                                                                 std::int64_t now_ms) {
  std::error_code ec;
  // The file is ours; a runaway one is refused before it is read.
  constexpr std::uintmax_t kMaxState = 256ull * 1024 * 1024;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return std::unexpected(file.string() + ": " + ec.message());
  if (size > kMaxState) return std::unexpected(file.string() + ": demasiado grande");
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(file.string() + ": no se puede leer");
  nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("bindings") || !json["bindings"].is_array())
    return std::unexpected(file.string() + ": no es un estado válido");
  std::vector<Binding> out;
  out.reserve(json["bindings"].size());
  std::unordered_map<std::uint32_t, bool> ids;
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
    if (!ids.emplace(static_cast<std::uint32_t>(id), true).second)
      return std::unexpected(file.string() + ": entrada repetida");
    out.push_back(Binding{static_cast<std::uint32_t>(id), KeyPair{*pk, *vk}, now_ms});
  }
  std::vector<const Binding*> by_keys;
  by_keys.reserve(out.size());
  for (const auto& b : out) by_keys.push_back(&b);
  std::sort(by_keys.begin(), by_keys.end(), [](auto* a, auto* b) { return a->keys < b->keys; });
  for (std::size_t i = 1; i < by_keys.size(); ++i)
    if (by_keys[i]->keys == by_keys[i - 1]->keys) return std::unexpected(file.string() + ": entrada repetida");
  return out;
}

Bindings::Bindings(std::chrono::milliseconds expiry, BindingSink* sink) : expiry_ms_(expiry.count()), sink_(sink) {
  // A keyed hash: nobody can make many pairs that land in one bucket.
  randombytes_buf(hash_key_, sizeof hash_key_);
}

std::uint64_t Bindings::key_hash(const KeyPair& keys) const {
  static_assert(sizeof(KeyPair) == 64);
  std::uint8_t out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(&keys), sizeof keys, hash_key_);
  std::uint64_t h = 0;
  std::memcpy(&h, out, sizeof h);
  return h;
}

bool Bindings::expired(const Record& record, std::int64_t now_ms) const {
  return expiry_ms_ > 0 && record.online == 0 && now_ms - record.last_seen >= expiry_ms_;
}

std::optional<std::uint32_t> Bindings::id_of(const KeyPair& keys) const {
  auto [first, last] = by_keys_.equal_range(key_hash(keys));
  for (auto it = first; it != last; ++it) {
    auto record = by_id_.find(it->second);
    if (record != by_id_.end() && record->second.keys == keys) return it->second;
  }
  return std::nullopt;
}

void Bindings::unbind(std::uint32_t id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  auto [first, last] = by_keys_.equal_range(key_hash(it->second.keys));
  for (auto k = first; k != last; ++k) {
    if (k->second == id) {
      by_keys_.erase(k);
      break;
    }
  }
  by_id_.erase(it);
  if (sink_) sink_->erase(id);
}

void Bindings::bind(std::uint32_t id, const KeyPair& keys, std::int64_t now_ms) {
  if (auto old = id_of(keys)) unbind(*old);
  unbind(id);
  by_id_.emplace(id, Record{keys, now_ms, 1});
  by_keys_.emplace(key_hash(keys), id);
  if (sink_) sink_->put(Binding{id, keys, now_ms});
}

void Bindings::touch(std::uint32_t id, Record& record, std::int64_t now_ms) {
  // Written again only when the time moved by a fraction of the expiry (at most an hour), so a
  // client that reconnects often does not rewrite its row each time.
  constexpr std::int64_t kHour = 3'600'000;
  const std::int64_t step = expiry_ms_ > 0 ? std::min(kHour, expiry_ms_ / 8) : kHour;
  if (now_ms - record.last_seen < step) return;
  record.last_seen = now_ms;
  if (sink_) sink_->put(Binding{id, record.keys, now_ms});
}

void Bindings::load(std::vector<Binding> rows) {
  std::lock_guard lock(mutex_);
  by_id_.reserve(by_id_.size() + rows.size());
  by_keys_.reserve(by_keys_.size() + rows.size());
  for (auto& row : rows) {
    if (!in_range(row.id)) {
      if (sink_) sink_->erase(row.id);
      continue;
    }
    if (auto other = id_of(row.keys)) {
      auto& kept = by_id_.at(*other);
      if (kept.last_seen >= row.last_seen) {
        if (sink_) sink_->erase(row.id);
        continue;
      }
      unbind(*other);
    }
    by_id_.insert_or_assign(row.id, Record{row.keys, row.last_seen, 0});
    by_keys_.emplace(key_hash(row.keys), row.id);
  }
}

std::expected<DeviceId, Bindings::Outcome> Bindings::assign(const KeyPair& keys, std::optional<DeviceId> saved,
                                                            std::int64_t now_ms,
                                                            const std::function<bool()>& may_create) {
  std::lock_guard lock(mutex_);
  const auto own = id_of(keys);
  auto take = [&](std::uint32_t id) {
    auto& record = by_id_.at(id);
    ++record.online;
    touch(id, record, now_ms);
    return DeviceId{id};
  };
  if (saved && in_range(saved->value)) {
    auto it = by_id_.find(saved->value);
    if (it != by_id_.end() && it->second.keys == keys) return take(saved->value);
    if (it != by_id_.end() && !expired(it->second, now_ms)) return std::unexpected(Outcome::Taken);
    if (!own && may_create && !may_create()) return std::unexpected(Outcome::Limited);
    bind(saved->value, keys, now_ms);
    return DeviceId{saved->value};
  }
  if (own) return take(*own);
  if (may_create && !may_create()) return std::unexpected(Outcome::Limited);
  auto& entropy = crypto::entropy::system();
  for (;;) {
    std::uint32_t draw = 0;
    if (!entropy.fill(std::span(reinterpret_cast<std::uint8_t*>(&draw), sizeof draw))) continue;
    const std::uint32_t id = kFirstId + draw % (kLastId - kFirstId + 1);
    auto it = by_id_.find(id);
    if (it != by_id_.end() && !expired(it->second, now_ms)) continue;
    bind(id, keys, now_ms);
    return DeviceId{id};
  }
}

void Bindings::release(DeviceId id, const KeyPair& keys, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  auto it = by_id_.find(id.value);
  if (it == by_id_.end() || it->second.keys != keys) return;
  if (it->second.online > 0) --it->second.online;
  touch(id.value, it->second, now_ms);
}

std::size_t Bindings::sweep(std::int64_t now_ms, std::size_t budget) {
  if (expiry_ms_ <= 0) return 0;
  std::lock_guard lock(mutex_);
  const std::size_t buckets = by_id_.bucket_count();
  if (sweep_cursor_ >= buckets) sweep_cursor_ = 0;
  std::vector<std::uint32_t> gone;
  std::size_t looked = 0;
  while (looked < budget && sweep_cursor_ < buckets) {
    for (auto it = by_id_.begin(sweep_cursor_); it != by_id_.end(sweep_cursor_); ++it) {
      ++looked;
      if (expired(it->second, now_ms)) gone.push_back(it->first);
    }
    ++looked;  // an empty bucket costs a look too
    ++sweep_cursor_;
  }
  for (auto id : gone) unbind(id);
  return gone.size();
}

std::size_t Bindings::size() const {
  std::lock_guard lock(mutex_);
  return by_id_.size();
}

std::optional<Binding> Bindings::find(DeviceId id) const {
  std::lock_guard lock(mutex_);
  auto it = by_id_.find(id.value);
  if (it == by_id_.end()) return std::nullopt;
  return Binding{id.value, it->second.keys, it->second.last_seen};
}

}  // namespace quenlaris::server
