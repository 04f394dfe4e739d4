#include "core/account_book.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/account.h"
#include "core/diag.h"
#include "core/fileio.h"

namespace quenlaris::core::account {

namespace {

using strict_json::Value;

// Far above the largest book a person keeps; the reply cap of the client is of the same order.
constexpr std::size_t kMaxCopyFile = 64u << 20;

// Syncs run one after another in the process, so two never interleave on the copy.
std::mutex en_fila;

const auto& log() {
  static const auto logger = diag::logger("quenlaris_core::account");
  return logger;
}

nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The four fields of an entry or a record; `alias_required` for the app's list.
BookEntry read_fields(const Value& value, bool alias_required) {
  if (!value.is_object()) strict_json::invalid_type(value, "struct BookEntry");
  BookEntry entry;
  const Value& destino = strict_json::required(value, "destino");
  if (!destino.is_string()) strict_json::invalid_type(destino, "a string");
  entry.destino = destino.text;
  if (alias_required) {
    const Value& alias = strict_json::required(value, "alias");
    if (!alias.is_string()) strict_json::invalid_type(alias, "a string");
    entry.alias = alias.text;
  } else {
    entry.alias = strict_json::optional_string(value, "alias", false).value_or("");
  }
  entry.grupo = strict_json::optional_string(value, "grupo", true);
  entry.clave_publica = strict_json::optional_string(value, "clave_publica", true);
  return entry;
}

std::int64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::int64_t>(ms) : 0;
}

}  // namespace

std::size_t BookEntryHash::operator()(const BookEntry& entry) const noexcept {
  std::hash<std::string_view> h;
  auto optional = [&](const std::optional<std::string>& value) {
    return value ? h(*value) * 31 + 1 : 0;
  };
  std::size_t seed = h(entry.destino);
  seed ^= h(entry.alias) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= optional(entry.grupo) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= optional(entry.clave_publica) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

nlohmann::ordered_json BookEntry::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["destino"] = destino;
  out["alias"] = alias;
  out["grupo"] = optional_json(grupo);
  out["clave_publica"] = optional_json(clave_publica);
  return out;
}

nlohmann::ordered_json Registro::to_json() const {
  nlohmann::ordered_json out = entry.to_json();
  out["actualizado"] = actualizado;
  out["borrado"] = borrado;
  return out;
}

BookEntry read_app_entry(const Value& value) { return read_fields(value, true); }

Registro read_registro(const Value& value) {
  Registro record;
  record.entry = read_fields(value, false);
  const Value& stamp = strict_json::required(value, "actualizado");
  if (stamp.kind != Value::Kind::Number) strict_json::invalid_type(stamp, "i64");
  if (!stamp.integer) strict_json::invalid_type(stamp, "i64");
  auto ms = stamp.as_i64();
  if (!ms) strict_json::fault_at(stamp, "invalid value: integer `" + stamp.text + "`, expected i64");
  record.actualizado = *ms;
  if (const Value* deleted = value.find("borrado")) {
    if (!deleted->is_bool()) strict_json::invalid_type(*deleted, "a boolean");
    record.borrado = deleted->boolean;
  }
  return record;
}

std::vector<Registro> read_registros(const Value& value) {
  if (!value.is_array()) strict_json::invalid_type(value, "a sequence");
  std::vector<Registro> records;
  records.reserve(value.items.size());
  for (const Value& item : value.items) records.push_back(read_registro(item));
  return records;
}

std::expected<std::vector<BookEntry>, std::string> parse_app_book(std::string_view text) {
  auto parsed = strict_json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  return strict_json::run([&] {
    if (!parsed->is_array()) strict_json::invalid_type(*parsed, "a sequence");
    std::vector<BookEntry> entries;
    entries.reserve(parsed->items.size());
    for (const Value& item : parsed->items) entries.push_back(read_app_entry(item));
    return entries;
  });
}

std::expected<Copia, std::string> parse_copia(std::string_view text) {
  auto parsed = strict_json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  return strict_json::run([&] {
    if (!parsed->is_object()) strict_json::invalid_type(*parsed, "struct Copia");
    Copia copia;
    const Value& owner = strict_json::required(*parsed, "propietario");
    if (!owner.is_string()) strict_json::invalid_type(owner, "a string");
    copia.propietario = owner.text;
    copia.registros = read_registros(strict_json::required(*parsed, "registros"));
    return copia;
  });
}

std::string write_copia(const Copia& copia) {
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (const auto& record : copia.registros) records.push_back(record.to_json());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["propietario"] = copia.propietario;
  out["registros"] = std::move(records);
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<Registro> stamp_records(const std::vector<BookEntry>& app, const std::optional<Copia>& copia,
                                    std::int64_t now) {
  std::vector<Registro> out;
  out.reserve(app.size() + (copia ? copia->registros.size() : 0));
  if (!copia) {
    for (const auto& entry : app) out.push_back(Registro{entry, 1, false});
    return out;
  }
  // The first live record of each "destino" in the copy.
  std::unordered_map<std::string_view, const Registro*> first_live;
  first_live.reserve(copia->registros.size());
  for (const auto& record : copia->registros) {
    if (!record.borrado) first_live.try_emplace(record.entry.destino, &record);
  }
  std::unordered_set<std::string_view> in_app;
  in_app.reserve(app.size());
  for (const auto& entry : app) {
    in_app.insert(entry.destino);
    auto found = first_live.find(entry.destino);
    bool same = found != first_live.end() && found->second->entry == entry;
    out.push_back(Registro{entry, same ? found->second->actualizado : now, false});
  }
  for (const auto& record : copia->registros) {
    if (in_app.contains(record.entry.destino)) continue;
    if (record.borrado) {
      out.push_back(record);
    } else {
      out.push_back(Registro{record.entry, now, true});
    }
  }
  return out;
}

bool book_changed(const std::vector<BookEntry>& live, const std::vector<BookEntry>& app) {
  if (live.size() != app.size()) return true;
  std::unordered_set<BookEntry, BookEntryHash> sent(app.begin(), app.end());
  for (const auto& entry : live) {
    if (!sent.contains(entry)) return true;
  }
  return false;
}

std::expected<SyncResult, AccountError> sync_book(config::SharedConfig& config, const std::vector<BookEntry>& entries,
                                                  const ClientOptions& options) {
  std::lock_guard queue(en_fila);
  auto found = current_session(config);
  if (!found) return std::unexpected(found.error());
  if (found->session.must_change_password) return std::unexpected(AccountError(AccountError::Code::CambiarClave));
  std::string owner = found->session.email + "@" + found->server;
  std::filesystem::path copy_path = found->dir / kBookFile;

  std::optional<Copia> copia;
  if (auto text = fileio::read_file(copy_path, kMaxCopyFile)) {
    if (auto parsed = parse_copia(*text); parsed && parsed->propietario == owner) copia = std::move(*parsed);
  }

  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (const auto& record : stamp_records(entries, copia, now_ms())) records.push_back(record.to_json());
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["entradas"] = std::move(records);
  auto reply = call("POST", base_url(found->server) + "/libreta", found->session.token, &body, options, kBookReply);
  if (!reply) {
    if (reply.error().code() == AccountError::Code::SesionCaducada) forget_session(found->dir);
    return std::unexpected(reply.error());
  }

  auto received = strict_json::run([&] { return read_registros(strict_json::required(*reply, "entradas")); });
  if (!received) return std::unexpected(AccountError(AccountError::Code::Servidor, "libreta ilegible: " + received.error()));
  SyncResult result;
  if (const Value* version = reply->find("version")) result.version = version->as_i64().value_or(0);
  for (const auto& record : *received) {
    if (!record.borrado) result.entries.push_back(record.entry);
  }
  result.changed = book_changed(result.entries, entries);

  Copia fresh{owner, std::move(*received)};
  // The copy lists the person's machines, their addresses and host keys: private like the session.
  if (auto failed = fileio::replace_file(copy_path, write_copia(fresh), 0600)) {
    return std::unexpected(AccountError(AccountError::Code::Servidor, "no se pudo guardar la libreta: " + failed.message()));
  }
  if (result.changed) log()->info("cuenta: libreta actualizada desde el servidor (versión {})", result.version);
  return result;
}

}  // namespace quenlaris::core::account
