// The ID bindings on disk: an SQLite database in WAL mode, one row per binding, written by its own
// thread in batched transactions so that no registration or presence query waits for the disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/bindings.h"

struct sqlite3;

namespace quenlaris::server {

class Store final : public BindingSink {
 public:
  struct Opened {
    std::unique_ptr<Store> store;
    std::vector<Binding> bindings;  // everything stored, to load into the table
    // Set when the file held the JSON state of an earlier server: where that JSON now is.
    std::optional<std::filesystem::path> imported_json;
  };
  // Opens or creates (mode 0600) the database `file`. A file in the earlier JSON format is
  // imported once: the database takes its place and the JSON is kept as `file` + ".importado".
  // `now_ms` stamps imported bindings as just seen.
  static std::expected<Opened, std::string> open(const std::filesystem::path& file, std::int64_t now_ms);

  ~Store() override;  // writes what is queued, then closes
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void put(const Binding& binding) override;
  void erase(std::uint32_t id) override;
  // Waits until everything queued before the call is on disk (or failed to be written).
  void flush();

  // Writes rows straight in one transaction, outside the queue (filling a store quickly).
  static std::expected<void, std::string> fill(const std::filesystem::path& file, const std::vector<Binding>& rows);

 private:
  explicit Store(sqlite3* db);
  void run();
  bool write(std::unordered_map<std::uint32_t, std::optional<Binding>>& batch);

  sqlite3* db_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable settled_changed_;
  std::unordered_map<std::uint32_t, std::optional<Binding>> pending_;  // the last change per ID
  std::uint64_t changes_ = 0;  // puts and erases queued so far
  std::uint64_t settled_ = 0;  // of those, how many the writer has finished with
  bool stopping_ = false;
  std::thread writer_;
};

// The folder where the program keeps its state when not told: $STATE_DIRECTORY (a systemd
// service's), else $XDG_STATE_HOME/quenlaris-rendezvous, else ~/.local/state/quenlaris-rendezvous.
std::expected<std::filesystem::path, std::string> default_data_folder();
// Creates `folder` (and its parents) and makes the folder itself private (0700).
std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder);

}  // namespace quenlaris::server
