// The little Unicode the wire needs: strict UTF-8 decoding, encoding and validation, and full
// lowercasing (for listing order).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quenlaris::proto::unicode {

struct Decoded {
  char32_t cp;
  std::size_t len;
};

// One code point at text[pos] (pos < text.size()), or nothing when the bytes there are not
// strict UTF-8.
std::optional<Decoded> decode_at(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Unicode lowercase of the whole text, with the final-sigma rule and U+0130's two-code-point
// mapping. Bytes that are not valid UTF-8 are copied unchanged.
std::string to_lowercase(std::string_view text);

}  // namespace quenlaris::proto::unicode
