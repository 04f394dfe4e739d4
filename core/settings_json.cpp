#include "core/settings_json.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "proto/unicode.h"

namespace quenlaris::core::settings_json {

namespace {

using config::Contact;
using config::Settings;

// Only skipped values of unknown keys can nest freely; this bounds the recursion.
constexpr int kMaxDepth = 128;
// Values quoted in error descriptions are cut to this many bytes.
constexpr std::size_t kQuoteBytes = 40;

// Thrown inside the reader only, caught by parse().
struct Fault {
  std::string description;
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A short printable rendering of a text for an error description.
std::string quote(std::string_view text) {
  std::string out = "\"";
  std::size_t cut = text.size();
  if (cut > kQuoteBytes) {
    cut = kQuoteBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  for (char c : text.substr(0, cut)) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += "\\u00";
      out.push_back("0123456789abcdef"[(c >> 4) & 0xF]);
      out.push_back("0123456789abcdef"[c & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  if (cut < text.size()) out += "...";
  out += "\"";
  return out;
}

class Reader {
public:
  explicit Reader(std::string_view text) : text_(text) {}

  Settings settings() {
    Settings settings;
    if (peek_value_start() != '{') invalid_type("struct Settings");
    static constexpr std::array<std::string_view, 15> kFields = {
        "device_id",       "unattended_verifier", "trusted_keys",    "blocked_keys",
        "contacts",        "require_confirmation", "allow_passwordless", "rendezvous_addr",
        "extra_servers",   "known_hosts",         "settings_verifier", "direct_listen",
        "profile",         "default_quality",     "adapt_shortcuts"};
    static constexpr std::array<bool, 15> kRequired = {false, false, true,  true,  true,
                                                       true,  false, false, false, false,
                                                       false, false, false, false, false};
    read_struct(kFields, kRequired, [&](std::size_t field) {
      switch (field) {
        case 0: settings.device_id = read_optional([&] { return read_u32(); }); break;
        case 1: settings.unattended_verifier = read_optional([&] { return read_string(); }); break;
        case 2: settings.trusted_keys = read_string_list(); break;
        case 3: settings.blocked_keys = read_string_list(); break;
        case 4: settings.contacts = read_contacts(); break;
        case 5: settings.require_confirmation = read_bool(); break;
        case 6: settings.allow_passwordless = read_optional([&] { return read_bool(); }).value_or(true); break;
        case 7: settings.rendezvous_addr = read_optional([&] { return read_string(); }); break;
        case 8:
          settings.extra_servers =
              read_optional([&] { return read_string_list(); }).value_or(std::vector<std::string>{});
          break;
        case 9: settings.known_hosts = read_known_hosts(); break;
        case 10: settings.settings_verifier = read_optional([&] { return read_string(); }); break;
        case 11: settings.direct_listen = read_optional([&] { return read_bool(); }).value_or(true); break;
        case 12: settings.profile = read_optional([&] { return read_profile(); }); break;
        case 13:
          settings.default_quality = read_optional([&] { return read_quality(); })
                                         .value_or(quality::QualityPreset::Balanced);
          break;
        case 14: settings.adapt_shortcuts = read_optional([&] { return read_bool(); }).value_or(true); break;
      }
    });
    skip_ws();
    if (pos_ < text_.size()) {
      bump();
      fault("trailing characters");
    }
    return settings;
  }

private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;

  [[noreturn]] void fault(std::string_view message) {
    throw Fault{std::string(message) + " at line " + std::to_string(line_) + " column " +
                std::to_string(column_)};
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  char bump() {
    char c = text_[pos_++];
    if (c == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    return c;
  }
  void skip_ws() {
    while (!at_end() && is_ws(peek())) bump();
  }
  // The first character of the next value, not consumed.
  char peek_value_start() {
    skip_ws();
    if (at_end()) fault("EOF while parsing a value");
    return peek();
  }
  [[noreturn]] void fault_at_next(std::string_view message) {
    bump();
    fault(message);
  }

  void literal(std::string_view word) {
    for (char expected : word) {
      if (at_end()) fault("EOF while parsing a value");
      if (bump() != expected) fault("expected ident");
    }
  }

  // The text of a number token and whether it has neither fraction nor exponent.
  std::pair<std::string_view, bool> number() {
    std::size_t start = pos_;
    bool integer = true;
    auto digits = [&] {
      if (at_end()) fault("EOF while parsing a value");
      if (!is_digit(peek())) fault_at_next("invalid number");
      while (!at_end() && is_digit(peek())) bump();
    };
    if (peek() == '-') bump();
    if (at_end()) fault("EOF while parsing a value");
    if (peek() == '0') {
      bump();
    } else {
      digits();
    }
    if (!at_end() && peek() == '.') {
      integer = false;
      bump();
      digits();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      bump();
      if (!at_end() && (peek() == '+' || peek() == '-')) bump();
      digits();
    }
    return {text_.substr(start, pos_ - start), integer};
  }

  std::uint32_t hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) fault("EOF while parsing a string");
      int d = hex_digit(bump());
      if (d < 0) fault("invalid escape");
      value = value << 4 | static_cast<std::uint32_t>(d);
    }
    return value;
  }

  // A JSON string starting at its opening quote.
  std::string string_token() {
    bump();
    std::string out;
    for (;;) {
      if (at_end()) fault("EOF while parsing a string");
      char c = peek();
      if (c == '"') {
        bump();
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) fault_at_next("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out.push_back(bump());
        continue;
      }
      bump();
      if (at_end()) fault("EOF while parsing a string");
      switch (bump()) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fault("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end()) fault("EOF while parsing a string");
            if (bump() != '\\') fault("unexpected end of hex escape");
            if (at_end()) fault("EOF while parsing a string");
            if (bump() != 'u') fault("unexpected end of hex escape");
            std::uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fault("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          proto::unicode::append_utf8(out, cp);
          break;
        }
        default: fault("invalid escape");
      }
    }
  }

  // Reads the value at hand to say what it is in an "invalid type" description; a map or a
  // sequence is not read beyond its opening bracket.
  [[noreturn]] void invalid_type(std::string_view expected) {
    std::string found;
    switch (peek_value_start()) {
      case '{': bump(); found = "map"; break;
      case '[': bump(); found = "sequence"; break;
      case '"': found = "string " + quote(string_token()); break;
      case 't': literal("true"); found = "boolean `true`"; break;
      case 'f': literal("false"); found = "boolean `false`"; break;
      case 'n': literal("null"); found = "null"; break;
      default: {
        char c = peek();
        if (c != '-' && !is_digit(c)) fault_at_next("expected value");
        auto [text, integer] = number();
        found = std::string(integer ? "integer `" : "floating point `") + std::string(text) + "`";
      }
    }
    fault("invalid type: " + found + ", expected " + std::string(expected));
  }

  // An object: `key` sees each member name before its colon and answers whether the member's
  // value is wanted; `value` then reads it. Unwanted values are skipped.
  template <class Key, class Value>
  void object(Key&& key, Value&& value, int depth) {
    bump();  // '{'
    skip_ws();
    if (!at_end() && peek() == '}') {
      bump();
      return;
    }
    for (;;) {
      skip_ws();
      if (at_end()) fault("EOF while parsing an object");
      if (peek() == '}') fault_at_next("trailing comma");
      if (peek() != '"') fault_at_next("key must be a string");
      bool wanted = key(string_token());
      skip_ws();
      if (at_end()) fault("EOF while parsing an object");
      if (peek() != ':') fault_at_next("expected `:`");
      bump();
      if (wanted) {
        value();
      } else {
        skip_value(depth + 1);
      }
      skip_ws();
      if (at_end()) fault("EOF while parsing an object");
      char c = bump();
      if (c == '}') return;
      if (c != ',') fault("expected `,` or `}`");
    }
  }

  template <class Element>
  void array(Element&& element) {
    bump();  // '['
    skip_ws();
    if (!at_end() && peek() == ']') {
      bump();
      return;
    }
    for (;;) {
      skip_ws();
      if (at_end()) fault("EOF while parsing a list");
      if (peek() == ']') fault_at_next("trailing comma");
      element();
      skip_ws();
      if (at_end()) fault("EOF while parsing a list");
      char c = bump();
      if (c == ']') return;
      if (c != ',') fault("expected `,` or `]`");
    }
  }

  void skip_value(int depth) {
    if (depth > kMaxDepth) fault("recursion limit exceeded");
    switch (peek_value_start()) {
      case '{': object([](const std::string&) { return false; }, [] {}, depth); break;
      case '[': array([&] { skip_value(depth + 1); }); break;
      case '"': string_token(); break;
      case 't': literal("true"); break;
      case 'f': literal("false"); break;
      case 'n': literal("null"); break;
      default:
        if (peek() != '-' && !is_digit(peek())) fault_at_next("expected value");
        number();
    }
  }

  // An object with the given known keys; every key at most once, the required ones present.
  template <std::size_t N, class Field>
  void read_struct(const std::array<std::string_view, N>& names, const std::array<bool, N>& required,
                   Field&& field) {
    std::array<bool, N> seen{};
    std::size_t current = N;
    object(
        [&](const std::string& key) {
          auto it = std::find(names.begin(), names.end(), key);
          if (it == names.end()) return false;
          current = static_cast<std::size_t>(it - names.begin());
          if (seen[current]) fault("duplicate field `" + key + "`");
          seen[current] = true;
          return true;
        },
        [&] { field(current); }, 0);
    for (std::size_t i = 0; i < N; ++i) {
      if (required[i] && !seen[i]) fault("missing field `" + std::string(names[i]) + "`");
    }
  }

  template <class Read>
  auto read_optional(Read&& read) -> std::optional<decltype(read())> {
    if (peek_value_start() == 'n') {
      literal("null");
      return std::nullopt;
    }
    return read();
  }

  bool read_bool() {
    char c = peek_value_start();
    if (c == 't') {
      literal("true");
      return true;
    }
    if (c == 'f') {
      literal("false");
      return false;
    }
    invalid_type("a boolean");
  }

  std::string read_string() {
    if (peek_value_start() != '"') invalid_type("a string");
    return string_token();
  }

  std::uint32_t read_u32() {
    char c = peek_value_start();
    if (c != '-' && !is_digit(c)) invalid_type("u32");
    auto [text, integer] = number();
    if (!integer) fault("invalid type: floating point `" + std::string(text) + "`, expected u32");
    std::string_view digits = text;
    bool negative = digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    std::uint64_t value = 0;
    for (char d : digits) {
      value = value * 10 + static_cast<std::uint64_t>(d - '0');
      if (value > std::numeric_limits<std::uint32_t>::max()) break;
    }
    if ((negative && value != 0) || value > std::numeric_limits<std::uint32_t>::max()) {
      fault("invalid value: integer `" + std::string(text) + "`, expected u32");
    }
    return static_cast<std::uint32_t>(value);
  }

  std::vector<std::string> read_string_list() {
    if (peek_value_start() != '[') invalid_type("a sequence");
    std::vector<std::string> list;
    array([&] { list.push_back(read_string()); });
    return list;
  }

  std::vector<Contact> read_contacts() {
    if (peek_value_start() != '[') invalid_type("a sequence");
    std::vector<Contact> contacts;
    array([&] { contacts.push_back(read_contact()); });
    return contacts;
  }

  Contact read_contact() {
    if (peek_value_start() != '{') invalid_type("struct Contact");
    static constexpr std::array<std::string_view, 5> kFields = {"alias", "device_id", "public_key",
                                                                "last_address", "notes"};
    static constexpr std::array<bool, 5> kRequired = {true, false, true, false, false};
    Contact contact;
    read_struct(kFields, kRequired, [&](std::size_t field) {
      switch (field) {
        case 0: contact.alias = read_string(); break;
        case 1: contact.device_id = read_optional([&] { return read_u32(); }); break;
        case 2: contact.public_key = read_string(); break;
        case 3: contact.last_address = read_optional([&] { return read_string(); }); break;
        case 4: contact.notes = read_optional([&] { return read_string(); }); break;
      }
    });
    return contact;
  }

  profile::Applied read_profile() {
    if (peek_value_start() != '{') invalid_type("struct Applied");
    static constexpr std::array<std::string_view, 4> kFields = {"name", "server", "locked", "signature"};
    static constexpr std::array<bool, 4> kRequired = {true, true, true, true};
    profile::Applied applied;
    read_struct(kFields, kRequired, [&](std::size_t field) {
      switch (field) {
        case 0: applied.name = read_string(); break;
        case 1: applied.server = read_string(); break;
        case 2: applied.locked = read_bool(); break;
        case 3: applied.signature = read_string(); break;
      }
    });
    return applied;
  }

  std::unordered_map<std::uint32_t, std::string> read_known_hosts() {
    char c = peek_value_start();
    if (c == 'n') {
      literal("null");
      return {};
    }
    if (c != '{') invalid_type("a map");
    std::unordered_map<std::uint32_t, std::string> hosts;
    std::uint32_t id = 0;
    object(
        [&](const std::string& key) {
          std::uint64_t value = 0;
          bool ok = !key.empty() && key.size() <= 10;
          for (char d : key) {
            ok = ok && is_digit(d);
            if (ok) value = value * 10 + static_cast<std::uint64_t>(d - '0');
          }
          if (!ok || value > std::numeric_limits<std::uint32_t>::max()) {
            fault("invalid value: string " + quote(key) + ", expected a decimal device ID");
          }
          id = static_cast<std::uint32_t>(value);
          // Two spellings of one ID would leave it open which key is trusted.
          if (hosts.contains(id)) fault("duplicate field `" + key + "`");
          return true;
        },
        [&] { hosts[id] = read_string(); }, 0);
    return hosts;
  }

  quality::QualityPreset read_quality() {
    if (peek_value_start() != '"') invalid_type("a quality preset name");
    std::string name = string_token();
    auto preset = quality::preset_from_name(name);
    if (!preset) {
      fault("unknown variant " + quote(name) + ", expected one of `speed`, `balanced`, `quality`");
    }
    return *preset;
  }
};

}  // namespace

std::expected<config::Settings, std::string> parse(std::string_view text) {
  try {
    return Reader(text).settings();
  } catch (const Fault& fault) {
    return std::unexpected(fault.description);
  }
}

std::string write(const config::Settings& s) {
  using nlohmann::ordered_json;
  auto optional_text = [](const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
  };
  auto optional_id = [](const std::optional<std::uint32_t>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
  };
  auto list = [](const std::vector<std::string>& values) {
    ordered_json array = ordered_json::array();
    for (const auto& value : values) array.push_back(value);
    return array;
  };

  ordered_json contacts = ordered_json::array();
  for (const auto& contact : s.contacts) {
    ordered_json entry = ordered_json::object();
    entry["alias"] = contact.alias;
    entry["device_id"] = optional_id(contact.device_id);
    entry["public_key"] = contact.public_key;
    entry["last_address"] = optional_text(contact.last_address);
    entry["notes"] = optional_text(contact.notes);
    contacts.push_back(std::move(entry));
  }

  std::vector<std::uint32_t> ids;
  ids.reserve(s.known_hosts.size());
  for (const auto& [id, key] : s.known_hosts) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  ordered_json known_hosts = ordered_json::object();
  for (auto id : ids) known_hosts[std::to_string(id)] = s.known_hosts.at(id);

  ordered_json profile = nullptr;
  if (s.profile) {
    profile = ordered_json::object();
    profile["name"] = s.profile->name;
    profile["server"] = s.profile->server;
    profile["locked"] = s.profile->locked;
    profile["signature"] = s.profile->signature;
  }

  ordered_json root = ordered_json::object();
  root["device_id"] = optional_id(s.device_id);
  root["unattended_verifier"] = optional_text(s.unattended_verifier);
  root["trusted_keys"] = list(s.trusted_keys);
  root["blocked_keys"] = list(s.blocked_keys);
  root["contacts"] = std::move(contacts);
  root["require_confirmation"] = s.require_confirmation;
  root["allow_passwordless"] = s.allow_passwordless;
  root["rendezvous_addr"] = optional_text(s.rendezvous_addr);
  root["extra_servers"] = list(s.extra_servers);
  root["known_hosts"] = std::move(known_hosts);
  root["settings_verifier"] = optional_text(s.settings_verifier);
  root["direct_listen"] = s.direct_listen;
  root["profile"] = std::move(profile);
  root["default_quality"] = std::string(quality::preset_name(s.default_quality));
  root["adapt_shortcuts"] = s.adapt_shortcuts;
  // Texts that reach the settings from outside the file (the C interface) may not be UTF-8;
  // they are written with replacement characters rather than failing the save.
  return root.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace quenlaris::core::settings_json
