#include "server/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace quenlaris::server {

namespace {

// How long the writer gathers changes before it writes them in one transaction.
constexpr auto kBatchWindow = std::chrono::milliseconds(100);

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS bindings("
    "id INTEGER PRIMARY KEY, public_key BLOB NOT NULL, verifying_key BLOB NOT NULL, last_seen INTEGER NOT NULL)";

std::string sql_error(sqlite3* db, const std::filesystem::path& file) {
  return file.string() + ": " + (db ? sqlite3_errmsg(db) : "sin memoria");
}

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement(sqlite3* db, const char* sql) { (void)sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr); }
  ~Statement() { sqlite3_finalize(stmt); }
  explicit operator bool() const { return stmt != nullptr; }
};

bool bind_row(sqlite3_stmt* stmt, const Binding& b) {
  sqlite3_reset(stmt);
  return sqlite3_bind_int64(stmt, 1, b.id) == SQLITE_OK &&
         sqlite3_bind_blob(stmt, 2, b.keys.public_key.data(), 32, SQLITE_STATIC) == SQLITE_OK &&
         sqlite3_bind_blob(stmt, 3, b.keys.verifying_key.data(), 32, SQLITE_STATIC) == SQLITE_OK &&
         sqlite3_bind_int64(stmt, 4, b.last_seen) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_DONE;
}

constexpr char kUpsert[] = "INSERT OR REPLACE INTO bindings(id, public_key, verifying_key, last_seen) VALUES(?,?,?,?)";

// Writes `rows` in one transaction; the caller owns `db`.
bool insert_all(sqlite3* db, const std::vector<Binding>& rows) {
  if (!exec(db, "BEGIN")) return false;
  {
    Statement insert(db, kUpsert);
    if (!insert) return exec(db, "ROLLBACK") && false;
    for (const auto& row : rows) {
      if (!bind_row(insert.stmt, row)) {
        exec(db, "ROLLBACK");
        return false;
      }
    }
  }
  return exec(db, "COMMIT");
}

enum class Kind { Missing, Database, Json, Other };

std::expected<Kind, std::string> kind_of(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Kind::Missing;
    return std::unexpected(file.string() + ": " + std::strerror(errno));
  }
  char head[16]{};
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  if (n < 0) return std::unexpected(file.string() + ": no se puede leer");
  if (n == 0) return Kind::Database;  // an empty file is an empty database to SQLite
  if (n == 16 && std::memcmp(head, "SQLite format 3", 16) == 0) return Kind::Database;
  for (ssize_t i = 0; i < n; ++i) {
    if (head[i] == ' ' || head[i] == '\n' || head[i] == '\r' || head[i] == '\t') continue;
    return head[i] == '{' ? Kind::Json : Kind::Other;
  }
  return Kind::Other;
}

// Creates `file` empty with mode 0600 unless it exists: SQLite gives its -wal and -shm files the
// database's mode.
std::expected<void, std::string> create_private(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(file.string() + ": " + std::strerror(errno));
  ::close(fd);
  return {};
}

std::expected<sqlite3*, std::string> open_db(const std::filesystem::path& file, bool wal) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    auto why = sql_error(db, file);
    sqlite3_close(db);
    return std::unexpected(why);
  }
  sqlite3_busy_timeout(db, 5000);
  const bool ok = exec(db, wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE") &&
                  exec(db, wal ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL") && exec(db, kSchema);
  if (!ok) {
    auto why = sql_error(db, file);
    sqlite3_close(db);
    return std::unexpected(why == file.string() + ": file is not a database" ? file.string() + ": no es un estado válido"
                                                                            : why);
  }
  return db;
}

std::expected<std::vector<Binding>, std::string> read_all(sqlite3* db, const std::filesystem::path& file) {
  std::vector<Binding> out;
  Statement count(db, "SELECT count(*) FROM bindings");
  if (count && sqlite3_step(count.stmt) == SQLITE_ROW) out.reserve(static_cast<std::size_t>(sqlite3_column_int64(count.stmt, 0)));
  Statement select(db, "SELECT id, public_key, verifying_key, last_seen FROM bindings");
  if (!select) return std::unexpected(sql_error(db, file));
  std::size_t bad = 0;
  int rc;
  while ((rc = sqlite3_step(select.stmt)) == SQLITE_ROW) {
    const auto id = sqlite3_column_int64(select.stmt, 0);
    const void* pk = sqlite3_column_blob(select.stmt, 1);
    const int pk_size = sqlite3_column_bytes(select.stmt, 1);
    const void* vk = sqlite3_column_blob(select.stmt, 2);
    const int vk_size = sqlite3_column_bytes(select.stmt, 2);
    if (id < 0 || id > 0xffffffffll || pk_size != 32 || vk_size != 32 || !pk || !vk) {
      ++bad;
      continue;
    }
    Binding b;
    b.id = static_cast<std::uint32_t>(id);
    std::memcpy(b.keys.public_key.data(), pk, 32);
    std::memcpy(b.keys.verifying_key.data(), vk, 32);
    b.last_seen = sqlite3_column_int64(select.stmt, 3);
    out.push_back(b);
  }
  if (rc != SQLITE_DONE) return std::unexpected(sql_error(db, file));
  if (bad > 0) spdlog::warn("{}: {} filas ilegibles no se cargan", file.string(), bad);
  return out;
}

void sync_folder(const std::filesystem::path& file) {
  auto folder = file.parent_path();
  if (folder.empty()) folder = ".";
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
}

// The JSON state becomes a database in its place; the JSON stays beside it under a new name.
// Every step before the final rename leaves the JSON where it was, so a crash just repeats it.
std::expected<std::filesystem::path, std::string> import_json(const std::filesystem::path& file, std::int64_t now_ms) {
  auto rows = read_json_state(file, now_ms);
  if (!rows) return std::unexpected(rows.error());
  auto building = file;
  building += ".importando";
  auto kept = file;
  kept += ".importado";
  ::unlink(building.c_str());
  auto created = create_private(building);
  if (!created) return std::unexpected(created.error());
  auto db = open_db(building, false);
  if (!db) return std::unexpected(db.error());
  const bool ok = insert_all(*db, *rows);
  std::string why = ok ? "" : sql_error(*db, building);
  sqlite3_close(*db);
  if (!ok) {
    ::unlink(building.c_str());
    return std::unexpected(why);
  }
  ::unlink(kept.c_str());
  if (::link(file.c_str(), kept.c_str()) != 0 || ::rename(building.c_str(), file.c_str()) != 0) {
    why = file.string() + ": " + std::strerror(errno);
    ::unlink(building.c_str());
    return std::unexpected(why);
  }
  sync_folder(file);
  return kept;
}

}  // namespace

std::expected<Store::Opened, std::string> Store::open(const std::filesystem::path& file, std::int64_t now_ms) {
  Opened out;
  auto kind = kind_of(file);
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case Kind::Missing: {
      auto created = create_private(file);
      if (!created) return std::unexpected(created.error());
      break;
    }
    case Kind::Json: {
      auto kept = import_json(file, now_ms);
      if (!kept) return std::unexpected(kept.error());
      out.imported_json = *kept;
      break;
    }
    case Kind::Other:
      return std::unexpected(file.string() + ": no es un estado válido");
    case Kind::Database:
      break;
  }
  auto db = open_db(file, true);
  if (!db) return std::unexpected(db.error());
  auto rows = read_all(*db, file);
  if (!rows) {
    sqlite3_close(*db);
    return std::unexpected(rows.error());
  }
  out.bindings = std::move(*rows);
  out.store = std::unique_ptr<Store>(new Store(*db));
  return out;
}

std::expected<void, std::string> Store::fill(const std::filesystem::path& file, const std::vector<Binding>& rows) {
  auto created = create_private(file);
  if (!created) return created;
  auto db = open_db(file, true);
  if (!db) return std::unexpected(db.error());
  const bool ok = insert_all(*db, rows);
  std::string why = ok ? "" : sql_error(*db, file);
  sqlite3_close(*db);
  if (!ok) return std::unexpected(why);
  return {};
}

Store::Store(sqlite3* db) : db_(db), writer_([this] { run(); }) {}

Store::~Store() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
  sqlite3_close(db_);
}

void Store::put(const Binding& binding) {
  {
    std::lock_guard lock(mutex_);
    pending_[binding.id] = binding;
    ++changes_;
  }
  wake_.notify_one();
}

void Store::erase(std::uint32_t id) {
  {
    std::lock_guard lock(mutex_);
    pending_[id] = std::nullopt;
    ++changes_;
  }
  wake_.notify_one();
}

void Store::flush() {
  std::unique_lock lock(mutex_);
  const auto target = changes_;
  wake_.notify_one();
  settled_changed_.wait(lock, [&] { return settled_ >= target; });
}

void Store::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    if (pending_.empty() && stopping_) break;
    // A short gathering pause, so a burst of registrations costs one transaction.
    if (!stopping_) wake_.wait_for(lock, kBatchWindow, [&] { return stopping_; });
    std::unordered_map<std::uint32_t, std::optional<Binding>> batch;
    batch.swap(pending_);
    const auto upto = changes_;
    lock.unlock();
    if (!write(batch)) {
      spdlog::error("no se pudo guardar el estado: {}", sqlite3_errmsg(db_));
      // Kept for the next round unless something newer came for the same ID.
      lock.lock();
      for (auto& [id, change] : batch) pending_.try_emplace(id, std::move(change));
      settled_ = upto;
      settled_changed_.notify_all();
      if (stopping_) break;
      wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
      continue;
    }
    lock.lock();
    settled_ = upto;
    settled_changed_.notify_all();
  }
  settled_ = changes_;
  settled_changed_.notify_all();
}

bool Store::write(std::unordered_map<std::uint32_t, std::optional<Binding>>& batch) {
  if (!exec(db_, "BEGIN")) return false;
  Statement upsert(db_, kUpsert);
  Statement remove(db_, "DELETE FROM bindings WHERE id = ?");
  bool ok = upsert && remove;
  for (auto it = batch.begin(); ok && it != batch.end(); ++it) {
    if (it->second) {
      ok = bind_row(upsert.stmt, *it->second);
    } else {
      sqlite3_reset(remove.stmt);
      ok = sqlite3_bind_int64(remove.stmt, 1, it->first) == SQLITE_OK && sqlite3_step(remove.stmt) == SQLITE_DONE;
    }
  }
  if (ok && exec(db_, "COMMIT")) return true;
  exec(db_, "ROLLBACK");
  return false;
}

std::expected<std::filesystem::path, std::string> default_data_folder() {
  auto set = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
  };
  if (const char* dir = set("STATE_DIRECTORY")) {
    // systemd may list several folders separated by colons: the first is ours.
    std::string first(dir);
    return std::filesystem::path(first.substr(0, first.find(':')));
  }
  if (const char* dir = set("XDG_STATE_HOME"); dir && dir[0] == '/')
    return std::filesystem::path(dir) / "quenlaris-rendezvous";
  if (const char* home = set("HOME")) return std::filesystem::path(home) / ".local/state/quenlaris-rendezvous";
  return std::unexpected(std::string("no hay carpeta de datos (ni HOME ni XDG_STATE_HOME): indique --state FICHERO"));
}

std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return std::unexpected(folder.parent_path().string() + ": " + ec.message());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(folder.string() + ": " + std::strerror(errno));
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(folder.string() + ": no es una carpeta");
  return {};
}

}  // namespace quenlaris::server
