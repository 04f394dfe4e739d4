// The little Unicode the wire needs: strict UTF-8 validation and full lowercasing (for listing order).
#pragma once

#include <string>
#include <string_view>

namespace quenlaris::proto::unicode {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Unicode lowercase of the whole text, with the final-sigma rule and U+0130's two-code-point
// mapping. Bytes that are not valid UTF-8 are copied unchanged.
std::string to_lowercase(std::string_view text);

}  // namespace quenlaris::proto::unicode
