// The little Unicode the wire needs: strict UTF-8 decoding, encoding and validation, full
// lowercasing (for listing order), and white space (for text people type).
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

// The Unicode White_Space property (tabs and line ends, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t cp);

// The text without its leading and trailing White_Space code points. Bytes that are not valid
// UTF-8 are not white space, so trimming stops at them.
std::string_view trim_white_space(std::string_view text);

// Whether any code point of the text is White_Space.
bool contains_white_space(std::string_view text);

}  // namespace quenlaris::proto::unicode
