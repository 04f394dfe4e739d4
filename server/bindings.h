// Which key pair each device ID belongs to, optionally kept in a file across restarts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "proto/rendezvous.h"

namespace quenlaris::server {

struct KeyPair {
  proto::rendezvous::Key32 public_key{};     // X25519
  proto::rendezvous::Key32 verifying_key{};  // Ed25519
  auto operator<=>(const KeyPair&) const = default;
};

// Replaces `file` atomically (file.tmp, fsync, rename, fsync of the folder) with mode 0600.
std::expected<void, std::string> write_private_file(const std::filesystem::path& file, std::string_view data);

// Not thread-safe: the server holds its registry mutex around every call.
class Bindings {
 public:
  enum class Outcome { Assigned, Taken };

  // The ID for a registration: a saved ID in range that is free or already this pair's is
  // reused (a pair holds one ID: binding it moves the pair's old one); one bound to another pair
  // is Taken; without one, the pair's ID, else a new random free ID in range.
  std::expected<proto::id::DeviceId, Outcome> assign(const KeyPair& keys, std::optional<proto::id::DeviceId> saved);

  std::size_t size() const { return by_id_.size(); }
  bool dirty() const { return dirty_; }

  // JSON {"bindings":[{"id":..,"public_key":"hex","verifying_key":"hex"}]}. A missing file is an
  // empty table; a malformed one is an error with its reason.
  static std::expected<Bindings, std::string> load(const std::filesystem::path& file);
  // Replaced atomically (file.tmp, fsync, rename, fsync of the folder), mode 0600.
  std::expected<void, std::string> save(const std::filesystem::path& file);

 private:
  void bind(proto::id::DeviceId id, const KeyPair& keys);
  std::map<std::uint32_t, KeyPair> by_id_;
  std::map<KeyPair, std::uint32_t> by_keys_;
  bool dirty_ = false;
};

}  // namespace quenlaris::server
