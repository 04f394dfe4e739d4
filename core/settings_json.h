#pragma once
// The text of "settings.json": a strict reader that reports the first fault with its position,
// and the writer of the fixed layout.

#include <expected>
#include <string>
#include <string_view>

#include "core/config.h"

namespace quenlaris::core::settings_json {

// Reads one settings object. Unknown keys are skipped; a key given twice, a missing required
// key, a value of the wrong type, malformed JSON or anything after the object is an error whose
// description ends with " at line L column C" (the last character read, counted from 1; column 0
// when nothing of that line was read). The text is expected to be UTF-8.
std::expected<config::Settings, std::string> parse(std::string_view text);

// All 15 keys in order, absent values as null, two-space indentation, "[]" and "{}" for empty
// lists and maps, known hosts by increasing ID, no final line end.
std::string write(const config::Settings& settings);

}  // namespace quenlaris::core::settings_json
