#pragma once
// A strict JSON reader for the texts the program must not misread: a key given twice, a value of
// the wrong type, malformed JSON or anything after the value is a fault, described the same way
// everywhere and ending with " at line L column C" (the last character read, counted from 1;
// column 0 when nothing of that line was read). nlohmann's parser keeps the last of repeated keys
// and cannot say where a fault lies, so every reader of outside JSON that must refuse those goes
// through here.
//
// Two ways to use it: `Reader` reads typed records in one pass (the settings file), and `parse`
// builds a `Value` tree that remembers where each value began, for texts whose meaning depends on
// which members are present (the address book, its records, signed profiles).

#include <array>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlaris::core::strict_json {

// Nesting beyond this is a fault ("recursion limit exceeded").
inline constexpr int kMaxDepth = 128;

// Thrown inside a reader only; `parse` and the callers' entry points turn it into an error text.
struct Fault {
  std::string description;
};

// A short printable rendering of a text for an error description (cut at 40 bytes).
std::string quote(std::string_view text);

// A parsed value and the position of its first character.
struct Value {
  // A named member (`first`, `second` as in a pair; a pair of an incomplete type does not compile
  // with clang over libstdc++ 12, which the fuzz build uses).
  struct Member;
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  bool integer = false;  // a number without fraction or exponent
  std::string text;      // a string's unescaped bytes, or a number's token
  std::vector<Value> items;
  std::vector<Member> members;  // in the order written, names unique
  std::size_t line = 1;
  std::size_t column = 0;

  bool is_null() const { return kind == Kind::Null; }
  bool is_bool() const { return kind == Kind::Bool; }
  bool is_string() const { return kind == Kind::String; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_object() const { return kind == Kind::Object; }
  // The member's value, or nullptr (also for a value that is not an object).
  const Value* find(std::string_view name) const;
  // The number as a signed 64-bit integer: nothing for a fraction, an exponent, a value out of
  // range or anything that is not a number.
  std::optional<std::int64_t> as_i64() const;
  // "string \"x\"", "integer `3`", "floating point `2.5`", "map", "sequence", ... as fault texts
  // name a value.
  std::string describe() const;
};

struct Value::Member {
  std::string first;
  Value second;
};

// The fault of a tree with more values than its reader allows.
inline constexpr std::string_view kTooManyValues = "too many values";

// Reads exactly one value from the whole text (white space around it allowed). A text from a peer
// that may be large passes `max_values` (every value counts, members and items included, the tree
// costs about a hundred bytes each) and a `max_depth` below kMaxDepth.
std::expected<Value, std::string> parse(std::string_view text,
                                        std::size_t max_values = std::numeric_limits<std::size_t>::max(),
                                        int max_depth = kMaxDepth);

// A fault at a value's position: "<message> at line L column C".
[[noreturn]] void fault_at(const Value& value, std::string_view message);
// "invalid type: <what the value is>, expected <expected>" at the value's position.
[[noreturn]] void invalid_type(const Value& value, std::string_view expected);
// The value of `name` in an object that must hold it: "missing field `name`" at the object.
const Value& required(const Value& object, std::string_view name);
// A string member: nothing when absent; a fault for another type (null only when `nullable`,
// which also gives nothing).
std::optional<std::string> optional_string(const Value& object, std::string_view name, bool nullable);

// Runs `read` over a tree, turning its fault into the error text.
template <class Read>
auto run(Read&& read) -> std::expected<decltype(read()), std::string> {
  try {
    return read();
  } catch (const Fault& fault) {
    return std::unexpected(fault.description);
  }
}

// The one-pass reader: the tokenizer and typed readers that both ways share.
class Reader {
public:
  explicit Reader(std::string_view text) : text_(text) {}
  // Bounds the trees `value` builds: more values is a fault (kTooManyValues), deeper nesting
  // too ("recursion limit exceeded").
  void limit(std::size_t max_values, int max_depth) {
    max_values_ = max_values;
    max_depth_ = std::min(max_depth, kMaxDepth);
  }

  [[noreturn]] void fault(std::string_view message);
  [[noreturn]] void fault_at_next(std::string_view message);

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  char bump();
  void skip_ws();
  // The first character of the next value, not consumed.
  char peek_value_start();
  void literal(std::string_view word);
  // The text of a number token and whether it has neither fraction nor exponent.
  std::pair<std::string_view, bool> number();
  // A JSON string starting at its opening quote.
  std::string string_token();
  // Reads the value at hand to say what it is in an "invalid type" description; a map or a
  // sequence is not read beyond its opening bracket.
  [[noreturn]] void invalid_type(std::string_view expected);
  void skip_value(int depth);
  // Only white space may follow ("trailing characters").
  void finish();
  // A whole value as a tree; repeated member names are a fault.
  Value value(int depth);

  // An object: `key` sees each member name before its colon and answers whether the member's
  // value is wanted; `value` then reads it. Unwanted values are skipped.
  template <class Key, class Read>
  void object(Key&& key, Read&& read, int depth) {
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
        read();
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

  bool read_bool();
  std::string read_string();
  std::uint32_t read_u32();

private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
  std::size_t values_ = 0;
  std::size_t max_values_ = std::numeric_limits<std::size_t>::max();
  int max_depth_ = kMaxDepth;
};

}  // namespace quenlaris::core::strict_json
