#include "core/strict_json.h"

#include <limits>
#include <unordered_set>

#include "proto/unicode.h"

namespace quenlaris::core::strict_json {

namespace {

// Values quoted in error descriptions are cut to this many bytes.
constexpr std::size_t kQuoteBytes = 40;
// Objects with more members than this check repeated names through a set, not a scan.
constexpr std::size_t kScanMembers = 8;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string position(std::size_t line, std::size_t column) {
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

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

// ---- Value ----

const Value* Value::find(std::string_view name) const {
  if (kind != Kind::Object) return nullptr;
  for (const auto& [key, value] : members) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (kind != Kind::Number || !integer) return std::nullopt;
  std::string_view digits = text;
  bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  // Accumulated as a negative number, which has room for the minimum.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char d : digits) {
    int digit = d - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

std::string Value::describe() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Number: return std::string(integer ? "integer `" : "floating point `") + text + "`";
    case Kind::String: return "string " + quote(text);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

void fault_at(const Value& value, std::string_view message) {
  throw Fault{std::string(message) + position(value.line, value.column)};
}

void invalid_type(const Value& value, std::string_view expected) {
  fault_at(value, "invalid type: " + value.describe() + ", expected " + std::string(expected));
}

const Value& required(const Value& object, std::string_view name) {
  const Value* found = object.find(name);
  if (found == nullptr) fault_at(object, "missing field `" + std::string(name) + "`");
  return *found;
}

std::optional<std::string> optional_string(const Value& object, std::string_view name, bool nullable) {
  const Value* found = object.find(name);
  if (found == nullptr || (nullable && found->is_null())) return std::nullopt;
  if (!found->is_string()) invalid_type(*found, "a string");
  return found->text;
}

std::expected<Value, std::string> parse(std::string_view text, std::size_t max_values, int max_depth) {
  try {
    Reader reader(text);
    reader.limit(max_values, max_depth);
    Value value = reader.value(0);
    reader.finish();
    return value;
  } catch (const Fault& fault) {
    return std::unexpected(fault.description);
  }
}

// ---- Reader ----

void Reader::fault(std::string_view message) {
  throw Fault{std::string(message) + position(line_, column_)};
}

void Reader::fault_at_next(std::string_view message) {
  bump();
  fault(message);
}

char Reader::bump() {
  char c = text_[pos_++];
  if (c == '\n') {
    ++line_;
    column_ = 0;
  } else {
    ++column_;
  }
  return c;
}

void Reader::skip_ws() {
  while (!at_end() && is_ws(peek())) bump();
}

char Reader::peek_value_start() {
  skip_ws();
  if (at_end()) fault("EOF while parsing a value");
  return peek();
}

void Reader::literal(std::string_view word) {
  for (char expected : word) {
    if (at_end()) fault("EOF while parsing a value");
    if (bump() != expected) fault("expected ident");
  }
}

std::pair<std::string_view, bool> Reader::number() {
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

std::string Reader::string_token() {
  auto hex4 = [&] {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) fault("EOF while parsing a string");
      int d = hex_digit(bump());
      if (d < 0) fault("invalid escape");
      value = value << 4 | static_cast<std::uint32_t>(d);
    }
    return value;
  };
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

void Reader::invalid_type(std::string_view expected) {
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

void Reader::skip_value(int depth) {
  if (depth > max_depth_) fault("recursion limit exceeded");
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

void Reader::finish() {
  skip_ws();
  if (!at_end()) {
    bump();
    fault("trailing characters");
  }
}

Value Reader::value(int depth) {
  if (depth > max_depth_) fault("recursion limit exceeded");
  if (++values_ > max_values_) fault(kTooManyValues);
  Value out;
  char c = peek_value_start();
  // The position of the value's first character.
  out.line = line_;
  out.column = c == '\n' ? 0 : column_ + 1;
  switch (c) {
    case '{': {
      out.kind = Value::Kind::Object;
      std::unordered_set<std::string> names;
      std::string name;
      object(
          [&](std::string key) {
            bool repeated = false;
            if (out.members.size() < kScanMembers) {
              for (const auto& member : out.members) repeated = repeated || member.first == key;
            } else {
              if (names.empty()) {
                for (const auto& member : out.members) names.insert(member.first);
              }
              repeated = !names.insert(key).second;
            }
            if (repeated) fault("duplicate field `" + key + "`");
            name = std::move(key);
            return true;
          },
          [&] { out.members.push_back(Value::Member{std::move(name), value(depth + 1)}); }, depth);
      break;
    }
    case '[':
      out.kind = Value::Kind::Array;
      array([&] { out.items.push_back(value(depth + 1)); });
      break;
    case '"':
      out.kind = Value::Kind::String;
      out.text = string_token();
      break;
    case 't':
      literal("true");
      out.kind = Value::Kind::Bool;
      out.boolean = true;
      break;
    case 'f':
      literal("false");
      out.kind = Value::Kind::Bool;
      break;
    case 'n':
      literal("null");
      break;
    default: {
      if (c != '-' && !is_digit(c)) fault_at_next("expected value");
      auto [text, integer] = number();
      out.kind = Value::Kind::Number;
      out.text = std::string(text);
      out.integer = integer;
    }
  }
  return out;
}

bool Reader::read_bool() {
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

std::string Reader::read_string() {
  if (peek_value_start() != '"') invalid_type("a string");
  return string_token();
}

std::uint32_t Reader::read_u32() {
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

}  // namespace quenlaris::core::strict_json
