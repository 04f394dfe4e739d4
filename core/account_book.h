#pragma once
// The address book kept on the account server: the app's list merged with the local copy of the
// last server answer ("account-book.json") into records stamped with their last change, deletions
// kept as marked records, sent whole, and the server's answer kept as the new copy.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/account_client.h"
#include "core/config.h"
#include "core/strict_json.h"

namespace quenlaris::core::account {

// One saved machine as the app sees it; an absent group or key differs from an empty one.
struct BookEntry {
  std::string destino;
  std::string alias;
  std::optional<std::string> grupo;
  std::optional<std::string> clave_publica;

  friend bool operator==(const BookEntry&, const BookEntry&) = default;
  // The four keys, null for an absent group or key.
  nlohmann::ordered_json to_json() const;
};

struct BookEntryHash {
  std::size_t operator()(const BookEntry& entry) const noexcept;
};

// One record of the synced book.
struct Registro {
  BookEntry entry;
  std::int64_t actualizado = 0;  // milliseconds since the Unix epoch
  bool borrado = false;

  const BookEntry& entrada() const { return entry; }
  friend bool operator==(const Registro&, const Registro&) = default;
  // The six keys.
  nlohmann::ordered_json to_json() const;
};

// The local copy: whose book it is ("email@server") and every record of the last answer.
struct Copia {
  std::string propietario;
  std::vector<Registro> registros;
};

struct SyncResult {
  std::vector<BookEntry> entries;  // the live records of the answer, in its order
  bool changed = false;
  std::int64_t version = 0;
};

// Reading; each throws strict_json::Fault (use strict_json::run) with the reader's description.
// An entry of the app's list: "destino" and "alias" required.
BookEntry read_app_entry(const strict_json::Value& value);
// A record from the server or the copy: "destino" and "actualizado" required, "alias" optional.
Registro read_registro(const strict_json::Value& value);
std::vector<Registro> read_registros(const strict_json::Value& value);

// The app's list from its JSON text (an array of entries; unknown keys ignored).
std::expected<std::vector<BookEntry>, std::string> parse_app_book(std::string_view text);
// The copy file's text; any fault makes it absent.
std::expected<Copia, std::string> parse_copia(std::string_view text);
// Compact JSON of the copy.
std::string write_copia(const Copia& copia);

// The records to send: with a copy, unchanged entries keep their stamp, the others get `now`,
// live copy records missing from the app become deletions at `now` and deleted ones go along
// unchanged; without a copy every entry is stamped 1 and nothing is deleted.
std::vector<Registro> stamp_records(const std::vector<BookEntry>& app, const std::optional<Copia>& copia,
                                    std::int64_t now);
// False only when `live` and `app` have the same length and every live entry equals one of the
// app's (order and repeats ignored).
bool book_changed(const std::vector<BookEntry>& live, const std::vector<BookEntry>& app);

// One whole sync, one at a time in the process.
std::expected<SyncResult, AccountError> sync_book(config::SharedConfig& config, const std::vector<BookEntry>& entries,
                                                  const ClientOptions& options = ClientOptions::from_environment());

}  // namespace quenlaris::core::account
