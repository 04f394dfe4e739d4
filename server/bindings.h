// Which key pair each device ID belongs to, when it last registered, and when an ID goes back to
// the pool. The table lives in memory; a `BindingSink` (the database) is told of every change.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "proto/rendezvous.h"

namespace quenlaris::server {

struct KeyPair {
  proto::rendezvous::Key32 public_key{};     // X25519
  proto::rendezvous::Key32 verifying_key{};  // Ed25519
  auto operator<=>(const KeyPair&) const = default;
};

// One stored binding; `last_seen` is Unix time in milliseconds of its last registration (or the
// end of its last connection, so a machine online for months keeps its ID).
struct Binding {
  std::uint32_t id = 0;
  KeyPair keys;
  std::int64_t last_seen = 0;
};

// Where changes go, in the order they were made; called under the table's lock, so it must only
// queue.
class BindingSink {
 public:
  virtual ~BindingSink() = default;
  virtual void put(const Binding& binding) = 0;
  virtual void erase(std::uint32_t id) = 0;
};

// Replaces `file` atomically (file.tmp, fsync, rename, fsync of the folder) with mode 0600.
std::expected<void, std::string> write_private_file(const std::filesystem::path& file, std::string_view data);

// The JSON state of earlier servers: {"bindings":[{"id":..,"public_key":"hex","verifying_key":"hex"}]}.
// Every binding gets `last_seen` = `now_ms`. A malformed file is an error with its reason.
std::expected<std::vector<Binding>, std::string> read_json_state(const std::filesystem::path& file,
                                                                 std::int64_t now_ms);

// Thread-safe; its lock is taken briefly and never while anything else is waited for.
class Bindings {
 public:
  enum class Outcome { Taken, Limited };

  // `expiry`: an ID not seen for this long goes back to the pool (zero: never). `sink` may be null.
  explicit Bindings(std::chrono::milliseconds expiry = std::chrono::milliseconds::zero(),
                    BindingSink* sink = nullptr);

  // The stored table at start. Rows out of range are dropped; of two rows with the same pair the
  // newer stays. What was dropped is erased through the sink too.
  void load(std::vector<Binding> rows);

  // The ID for a registration, which then counts as online until `release`: a saved ID in range
  // that is free, expired or already this pair's is reused (a pair holds one ID: binding it moves
  // the pair's old one); one bound to another live pair is Taken; without one, the pair's ID, else
  // a new random free ID. Only a pair with no ID at all asks `may_create`, and is Limited when it
  // says no.
  std::expected<proto::id::DeviceId, Outcome> assign(const KeyPair& keys, std::optional<proto::id::DeviceId> saved,
                                                     std::int64_t now_ms, const std::function<bool()>& may_create);
  // The connection that `assign` answered has ended; its expiry counts from now.
  void release(proto::id::DeviceId id, const KeyPair& keys, std::int64_t now_ms);

  // Gives back expired IDs of pairs that are not online, looking at about `budget` entries from
  // where the previous call stopped; returns how many went.
  std::size_t sweep(std::int64_t now_ms, std::size_t budget);

  std::size_t size() const;
  std::optional<Binding> find(proto::id::DeviceId id) const;

 private:
  struct Record {
    KeyPair keys;
    std::int64_t last_seen = 0;
    std::uint32_t online = 0;  // connections holding it (never expires while above zero)
  };
  bool expired(const Record& record, std::int64_t now_ms) const;
  std::uint64_t key_hash(const KeyPair& keys) const;
  std::optional<std::uint32_t> id_of(const KeyPair& keys) const;
  void bind(std::uint32_t id, const KeyPair& keys, std::int64_t now_ms);
  void unbind(std::uint32_t id);
  void touch(std::uint32_t id, Record& record, std::int64_t now_ms);

  std::int64_t expiry_ms_;
  BindingSink* sink_;
  std::uint8_t hash_key_[16]{};
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, Record> by_id_;
  std::unordered_multimap<std::uint64_t, std::uint32_t> by_keys_;  // keyed hash of the pair
  std::size_t sweep_cursor_ = 0;
};

}  // namespace quenlaris::server
