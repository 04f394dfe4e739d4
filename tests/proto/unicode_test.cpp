#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/unicode.h"

namespace unicode = quenlaris::proto::unicode;

TEST(UnicodeWhiteSpace, IsExactlyTheWhiteSpaceProperty) {
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp : white) EXPECT_TRUE(unicode::is_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  // Neighbours and look-alikes that are not White_Space (zero-width space, word joiner, BOM,
  // the information separators, Mongolian vowel separator).
  const char32_t other[] = {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1,
                            0x180E, 0x1FFF, 0x200B, 0x2027, 0x202A, 0x2060, 0x3001, 0xFEFF, 0x10FFFF};
  for (char32_t cp : other) EXPECT_FALSE(unicode::is_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
}

TEST(UnicodeWhiteSpace, TrimsBothEndsOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xC2\xA0\xE3\x80\x80", ""},                         // NBSP, ideographic space
      {"  host  ", "host"},
      {"\xE2\x80\x83" "a b" "\xE2\x80\xA8", "a b"},         // em space ... line separator
      {"\xC2\x85x\xC2\x85", "x"},                           // NEL
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space stays
      {" \xFF ", "\xFF"},                                   // invalid bytes are not blank
      {"\xC2 x", "\xC2 x"},                                 // a cut sequence stops trimming
      {" ñ😀 ", "ñ😀"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode::trim_white_space(c.in), c.out) << c.in;
  }
  EXPECT_TRUE(unicode::contains_white_space("a\xE2\x80\x82" "b"));
  EXPECT_TRUE(unicode::contains_white_space("a b"));
  EXPECT_FALSE(unicode::contains_white_space("a\xE2\x80\x8B" "b"));
  EXPECT_FALSE(unicode::contains_white_space("\xFF"));
}
