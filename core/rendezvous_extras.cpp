// Extra rendezvous servers: the user's list, one extra manager per listed server under the main
// ID, and the status list and JSON the settings pane reads.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "core/diag.h"
#include "core/rendezvous.h"
#include "proto/unicode.h"
#include "transport/address.h"

namespace quenlaris::core::rendezvous {

namespace unicode = proto::unicode;

namespace {

std::shared_ptr<spdlog::logger> log() { return diag::logger(kLogArea); }

// Keeps the extra managers `keep` accepts; the others are stopped and handed to `left`, which
// keeps their unwinding tasks.
template <class Keep, class Left>
void leave_extras(std::vector<std::shared_ptr<RendezvousManager>>& extras, Keep keep, Left left) {
  std::vector<std::shared_ptr<RendezvousManager>> kept;
  for (auto& extra : extras) {
    if (keep(*extra)) {
      kept.push_back(std::move(extra));
      continue;
    }
    log()->info("rendezvous: se deja el servidor adicional {}", extra->server());
    extra->stop();
    left(*extra);
  }
  extras = std::move(kept);
}

constexpr std::string_view kExample = "rendezvous.ejemplo.org:9000";

std::string bad_server(std::string_view piece) {
  return fmt::format("«{}» no es un servidor válido: escríbelo como servidor:puerto (p. ej. {}).", piece, kExample);
}

bool valid_port(std::string_view port) {
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  if (port.empty() || port.size() > 5) return false;
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const unsigned value = static_cast<unsigned>(std::stoul(std::string(port)));
  return value >= 1 && value <= 65535;
}

// Shorter runs of hexadecimal digits are taken for a mistyped server.
constexpr std::size_t kPinLikeLength = 32;

std::string bad_pin(std::string_view piece) {
  return fmt::format("«{}» no es una huella válida: son los 64 dígitos hexadecimales que muestra quenlaris-rendezvous "
                     "al arrancar.",
                     piece);
}

std::optional<std::array<std::uint8_t, 32>> parse_pin(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> pin{};
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < pin.size(); ++i) {
    const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    pin[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return pin;
}

// A checked "host:port" address (already lowercase): its host without brackets and its port.
std::pair<std::string_view, unsigned> host_and_port(std::string_view address) {
  const auto colon = address.rfind(':');
  std::string_view host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  return {host, static_cast<unsigned>(std::stoul(std::string(port)))};
}

bool same_address(std::string_view a, std::string_view b) { return host_and_port(a) == host_and_port(b); }

// An address and port both lists hold, if any; an IPv4 address written as IPv6
// ("::ffff:127.0.0.1") is that IPv4 address.
std::optional<udp::endpoint> shared_endpoint(const std::vector<udp::endpoint>& a, const std::vector<udp::endpoint>& b) {
  for (const auto& x : a)
    for (const auto& y : b)
      if (transport::plain(x) == transport::plain(y)) return transport::plain(x);
  return std::nullopt;
}

// A server text's address, without its pin.
std::string address_part(const std::string& text) { return text.substr(0, text.find(' ')); }

}  // namespace

std::expected<std::vector<std::string>, std::string> parse_server_list(std::string_view text) {
  // Pieces cut at white space and commas.
  std::vector<std::string_view> pieces;
  std::size_t start = 0, pos = 0;
  while (pos < text.size()) {
    auto decoded = unicode::decode_at(text, pos);
    const std::size_t len = decoded ? decoded->len : 1;
    const bool cut = decoded && (decoded->cp == U',' || unicode::is_white_space(decoded->cp));
    if (cut) {
      pieces.push_back(text.substr(start, pos - start));
      start = pos + len;
    }
    pos += len;
  }
  pieces.push_back(text.substr(start));

  std::vector<ServerEntry> entries;
  // Whether the last server may still take the fingerprint that follows it.
  bool open_for_pin = false;
  for (auto raw : pieces) {
    const std::string piece = unicode::to_lowercase(unicode::trim_white_space(raw));
    if (piece.empty()) continue;
    const auto colon = piece.rfind(':');
    if (colon == std::string::npos && piece.size() >= kPinLikeLength &&
        piece.find_first_not_of("0123456789abcdef") == std::string::npos) {
      // A long run of hexadecimal digits alone: the fingerprint of the server just named.
      auto pin = parse_pin(piece);
      if (!pin) return std::unexpected(bad_pin(piece));
      if (!open_for_pin) return std::unexpected(fmt::format("la huella «{}» no sigue a ningún servidor", piece));
      entries.back().pin = *pin;
      open_for_pin = false;
      continue;
    }
    if (colon == std::string::npos || colon == 0) return std::unexpected(bad_server(piece));
    const std::string_view host = std::string_view(piece).substr(0, colon);
    if (host.find_first_of("/@?#") != std::string_view::npos) return std::unexpected(bad_server(piece));
    if (!valid_port(std::string_view(piece).substr(colon + 1))) return std::unexpected(bad_server(piece));
    entries.push_back(ServerEntry{piece, std::nullopt});
    open_for_pin = true;
  }
  // The same server twice is kept once, as first given.
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const auto& entry : entries) {
    if (std::any_of(seen.begin(), seen.end(), [&](const std::string& s) { return same_address(s, entry.address); }))
      continue;
    seen.push_back(entry.address);
    out.push_back(entry.text());
  }
  return out;
}

bool same_server(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto first = parse_server(a);
  auto second = parse_server(b);
  return first && second && same_address(first->address, second->address);
}

namespace {
// Whether `text` names the main server (null: none) or a server already in `kept`: either way it
// is no extra server of its own.
bool repeats_a_server(std::string_view text, const std::string* main, const std::vector<std::string>& kept) {
  if (main != nullptr && same_server(text, *main)) return true;
  return std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return same_server(k, text); });
}
}  // namespace

std::string ServerEntry::text() const { return pin ? address + " " + pin_text(*pin) : address; }

std::string pin_text(const std::array<std::uint8_t, 32>& pin) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : pin) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::expected<ServerEntry, std::string> parse_server(std::string_view text) {
  auto list = parse_server_list(text);
  if (!list) return std::unexpected(list.error());
  if (list->size() != 1)
    return std::unexpected(list->empty() ? std::string(kNoServerGiven)
                                         : fmt::format("«{}» nombra más de un servidor: escribe uno solo", text));
  const std::string& one = list->front();
  ServerEntry entry;
  const auto blank = one.find(' ');
  entry.address = one.substr(0, blank);
  if (blank != std::string::npos) entry.pin = parse_pin(std::string_view(one).substr(blank + 1));
  return entry;
}

void RendezvousManager::set_extra_servers(std::vector<std::string> servers) {
  // The main server listed again, in any case or with or without its pin, is dropped: a second
  // registration of this machine there would knock the main one off, and back.
  std::vector<std::string> kept;
  for (const auto& s : servers) {
    const std::string text(unicode::trim_white_space(s));
    if (text.empty() || repeats_a_server(text, &server_, kept)) continue;
    kept.push_back(text);
  }
  {
    std::lock_guard lock(extra_servers_mutex_);
    // A repeat found earlier stays one while both it and the server it repeats are listed, so
    // the same list again neither starts it nor says so again.
    std::erase_if(repeats_, [&](const auto& entry) {
      auto listed = [&](const std::string& t) { return std::find(kept.begin(), kept.end(), t) != kept.end(); };
      return !listed(entry.first) || (entry.second != server_ && !listed(entry.second));
    });
    extra_servers_ = std::move(kept);
  }
  // Without an ID yet the list waits: every registration of the main manager applies it (and
  // extra servers never register without the main ID), so no waiting task is needed.
  if (device_id()) apply_extras();
}

void RendezvousManager::apply_extras() {
  std::optional<runtime::Sender<IncomingSession>> incoming;
  {
    std::lock_guard lock(incoming_tx_mutex_);
    incoming = incoming_tx_;
  }
  if (!incoming || extra_) return;
  std::vector<std::string> wanted;
  {
    std::lock_guard lock(extra_servers_mutex_);
    for (const auto& text : extra_servers_)
      if (!repeats_.contains(text)) wanted.push_back(text);
  }
  const auto id = device_id();

  // A repeat found meanwhile goes without a word: it was said when found.
  drop_repeated_managers();
  std::lock_guard lock(extras_mutex_);
  leave_extras(
      extras_,
      [&](const RendezvousManager& extra) { return std::find(wanted.begin(), wanted.end(), extra.server()) != wanted.end(); },
      [this](const RendezvousManager& extra) { keep_ending(extra); });
  if (!id) return;  // started once the main manager has an ID

  for (const auto& text : wanted) {
    const bool served = std::any_of(extras_.begin(), extras_.end(), [&](const auto& e) { return e->server() == text; });
    if (served || is_repeat(text)) continue;
    auto made = transport::endpoint::server_endpoint(executor_, transport::any_address());
    if (!made) {
      log()->warn("rendezvous: no se pudo abrir el servidor adicional {}: {}", text, transport::to_string(made.error()));
      continue;
    }
    const auto port = made->local_address().port();
    std::vector<udp::endpoint> local;
    if (port != 0) local = local_candidates_for(port, seams_.net);
    log()->info("rendezvous: servidor adicional {}", text);
    Params params{*made, identity_, text, id, std::move(local), [](const RendezvousStatus&) {}};
    extras_.push_back(start_inner(executor_, pool_, std::move(params), seams_, *incoming, true, weak_from_this()));
  }
}

void RendezvousManager::keep_ending(const RendezvousManager& stopped) {
  auto theirs = stopped.ending_tasks();
  std::lock_guard lock(supervisor_mutex_);
  std::erase_if(ending_, [](const runtime::TaskHandle& t) { return t.is_finished(); });
  ending_.insert(ending_.end(), theirs.begin(), theirs.end());
}

void RendezvousManager::restart_extras() {
  const auto id = device_id();
  {
    std::lock_guard lock(extras_mutex_);
    // One registered under an ID this machine no longer has is started again with the new one.
    leave_extras(
        extras_, [&](const RendezvousManager& extra) { return extra.device_id() == id; },
        [this](const RendezvousManager& extra) { keep_ending(extra); });
  }
  apply_extras();
}

std::vector<ExtraServer> RendezvousManager::extra_servers() const {
  std::lock_guard extras_lock(extras_mutex_);
  std::lock_guard list_lock(extra_servers_mutex_);
  std::vector<ExtraServer> out;
  for (const auto& text : extra_servers_) {
    if (repeats_.contains(text)) continue;
    auto it = std::find_if(extras_.begin(), extras_.end(), [&](const auto& e) { return e->server() == text; });
    out.push_back(ExtraServer{text, it != extras_.end() ? (*it)->status() : RendezvousStatus::connecting()});
  }
  return out;
}

bool RendezvousManager::is_repeat(std::string_view text) const {
  std::lock_guard lock(extra_servers_mutex_);
  return repeats_.contains(std::string(text));
}

void RendezvousManager::note_resolved(std::vector<udp::endpoint> addresses) {
  std::lock_guard lock(resolved_mutex_);
  resolved_ = std::move(addresses);
}

asio::awaitable<std::optional<std::string>> RendezvousManager::repeated_by(std::string text,
                                                                          std::vector<udp::endpoint> addresses) {
  // The servers served ahead of it: the main one, then the extras listed before it.
  std::vector<std::string> ahead{server_};
  bool listed = false;
  std::optional<std::string> known;
  {
    std::lock_guard lock(extra_servers_mutex_);
    auto at = std::find(extra_servers_.begin(), extra_servers_.end(), text);
    listed = at != extra_servers_.end();
    if (auto found = repeats_.find(text); found != repeats_.end()) known = found->second;
    if (listed && !known) {
      for (auto it = extra_servers_.begin(); it != at; ++it)
        if (!repeats_.contains(*it)) ahead.push_back(*it);
    }
  }
  if (known) {
    // Found before (a manager started again in the meantime): dropped as well, quietly.
    asio::post(pool_, [main = shared_from_this()] { main->drop_repeated_managers(); });
    co_return known;
  }
  if (!listed) co_return std::nullopt;
  {
    std::lock_guard lock(resolved_mutex_);
    extra_resolved_[text] = addresses;
  }
  for (const auto& other : ahead) {
    std::vector<udp::endpoint> theirs;
    {
      std::lock_guard lock(resolved_mutex_);
      if (other == server_) {
        theirs = resolved_;
      } else if (auto it = extra_resolved_.find(other); it != extra_resolved_.end()) {
        theirs = it->second;
      }
    }
    if (theirs.empty()) {
      // Not resolved by its own manager yet (it may be starting at the same moment).
      auto entry = parse_server(other);
      if (!entry) continue;
      auto resolving = resolve(pool_, entry->address);
      auto got = co_await std::move(resolving);
      if (!got) continue;
      theirs = std::move(*got);
    }
    if (auto at = shared_endpoint(addresses, theirs)) {
      if (note_repeat(text, other, *at)) {
        asio::post(pool_, [main = shared_from_this()] { main->drop_repeated_managers(); });
      }
      co_return other;
    }
  }
  co_return std::nullopt;
}

bool RendezvousManager::note_repeat(const std::string& text, const std::string& same, const udp::endpoint& at) {
  {
    std::lock_guard lock(extra_servers_mutex_);
    if (std::find(extra_servers_.begin(), extra_servers_.end(), text) == extra_servers_.end()) return false;
    if (!repeats_.emplace(text, same).second) return false;
  }
  log()->info("rendezvous: el servidor adicional {} es el mismo que {} (los dos llevan a {}); no se registra dos veces",
              address_part(text), address_part(same), address_text(at));
  return true;
}

void RendezvousManager::drop_repeated_managers() {
  std::vector<std::shared_ptr<RendezvousManager>> gone;
  {
    std::lock_guard lock(extras_mutex_);
    std::set<std::string> repeated;
    {
      std::lock_guard list_lock(extra_servers_mutex_);
      for (const auto& entry : repeats_) repeated.insert(entry.first);
    }
    std::vector<std::shared_ptr<RendezvousManager>> kept;
    for (auto& extra : extras_) {
      if (repeated.contains(extra->server())) {
        extra->stop();
        gone.push_back(std::move(extra));
      } else {
        kept.push_back(std::move(extra));
      }
    }
    extras_ = std::move(kept);
  }
  for (const auto& extra : gone) keep_ending(*extra);
}

std::string extra_servers_json(const std::vector<std::string>& stored, const std::shared_ptr<RendezvousManager>& main) {
  const auto list = main ? main->extra_servers() : std::vector<ExtraServer>{};
  auto array = nlohmann::ordered_json::array();
  const std::string* main_server = main ? &main->server() : nullptr;
  std::vector<std::string> shown;
  for (const auto& text : stored) {
    // What set_extra_servers drops is not shown: the main server and a server listed twice.
    if (repeats_a_server(text, main_server, shown)) continue;
    // Nor what resolved to a server already served.
    if (main && main->is_repeat(text)) continue;
    shown.push_back(text);
    nlohmann::ordered_json item;
    item["error"] = nullptr;
    item["estado"] = main ? "conectando" : "sin_conexion";
    item["id"] = nullptr;
    item["servidor"] = text;
    auto it = std::find_if(list.begin(), list.end(), [&](const ExtraServer& e) { return e.server == text; });
    if (it != list.end()) {
      if (auto id = it->status.registered_id()) {
        item["estado"] = "registrado";
        item["id"] = id->value;
      } else if (const auto* d = it->status.disconnected()) {
        item["estado"] = "sin_conexion";
        item["error"] = d->error;
      }
    }
    array.push_back(std::move(item));
  }
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quenlaris::core::rendezvous
