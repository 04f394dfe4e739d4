#include "proto/unicode.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "proto/unicode_tables.h"

namespace quenlaris::proto::unicode {
namespace {

bool in_ranges(std::span<const tables::Range> ranges, char32_t cp) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                             [](char32_t c, const tables::Range& r) { return c < r.first; });
  return it != ranges.begin() && cp <= std::prev(it)->last;
}

bool is_cased(char32_t cp) { return in_ranges({tables::kCased, tables::kCasedCount}, cp); }
bool is_case_ignorable(char32_t cp) {
  return in_ranges({tables::kCaseIgnorable, tables::kCaseIgnorableCount}, cp);
}

char32_t simple_lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  std::span<const tables::LowerRun> runs{tables::kLowerRuns, tables::kLowerRunCount};
  auto it = std::upper_bound(runs.begin(), runs.end(), cp,
                             [](char32_t c, const tables::LowerRun& r) { return c < r.start; });
  if (it == runs.begin()) return cp;
  const auto& run = *std::prev(it);
  const char32_t offset = cp - run.start;
  if (offset % run.stride != 0 || offset / run.stride >= run.count) return cp;
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + run.delta);
}

std::vector<char32_t> code_points(std::string_view text, std::vector<std::size_t>& lengths) {
  std::vector<char32_t> cps;
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = decode_at(text, pos);
    // An invalid byte stands for itself; it is marked so it is copied, not re-encoded.
    cps.push_back(d ? d->cp : 0xFFFFFFFFu);
    lengths.push_back(d ? d->len : 1);
    pos += d ? d->len : 1;
  }
  return cps;
}

// Final sigma: preceded by a cased letter (skipping case-ignorables), not followed by one.
bool is_final_sigma(const std::vector<char32_t>& cps, std::size_t i) {
  bool before = false;
  for (std::size_t j = i; j-- > 0;) {
    if (is_case_ignorable(cps[j])) continue;
    before = is_cased(cps[j]);
    break;
  }
  if (!before) return false;
  for (std::size_t j = i + 1; j < cps.size(); ++j) {
    if (is_case_ignorable(cps[j])) continue;
    return !is_cased(cps[j]);
  }
  return true;
}

}  // namespace

std::optional<Decoded> decode_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - pos < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, len};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (static_cast<std::uint8_t>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    auto d = decode_at(text, pos);
    if (!d) return false;
    pos += d->len;
  }
  return true;
}

std::string to_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::vector<std::size_t> lengths;
  const auto cps = code_points(text, lengths);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < cps.size(); pos += lengths[i], ++i) {
    const char32_t cp = cps[i];
    if (cp == 0xFFFFFFFFu) {
      out.push_back(text[pos]);
    } else if (cp == 0x130) {  // İ lowercases to i followed by a combining dot above
      append_utf8(out, U'i');
      append_utf8(out, 0x307);
    } else if (cp == 0x3A3) {
      append_utf8(out, is_final_sigma(cps, i) ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, simple_lower(cp));
    }
  }
  return out;
}

bool is_white_space(char32_t cp) {
  // The property is small and stable since Unicode 6.3; a table would cost more than the list.
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = decode_at(text, pos);
    const std::size_t len = d ? d->len : 1;
    if (!d || !is_white_space(d->cp)) {
      if (begin == text.size()) begin = pos;
      end = pos + len;
    }
    pos += len;
  }
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

bool contains_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = decode_at(text, pos);
    if (d && is_white_space(d->cp)) return true;
    pos += d ? d->len : 1;
  }
  return false;
}

}  // namespace quenlaris::proto::unicode
