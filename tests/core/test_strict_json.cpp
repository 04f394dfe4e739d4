// The strict JSON reader's value tree: repeated names in small and large objects, positions,
// integers against fractions, nesting bounds.
#include <gmock/gmock.h>

#include "core/strict_json.h"

namespace {

namespace sj = quenlaris::core::strict_json;
using ::testing::StartsWith;

TEST(StrictJsonTree, RepeatedNamesAreFaultsAtAnySize) {
  for (int members : {2, 8, 9, 40}) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    std::string unique = text.substr(0, text.size() - 1) + "}";
    EXPECT_TRUE(sj::parse(unique)) << members;
    auto repeated = sj::parse(text + "\"k1\":0}");
    ASSERT_FALSE(repeated) << members;
    EXPECT_THAT(repeated.error(), StartsWith("duplicate field `k1` at line 1 column "));
  }
}

TEST(StrictJsonTree, FaultsAndPositions) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"\n  [tru]", "expected ident at line 2 column 7"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto parsed = sj::parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error);
  }
  std::string deep(200, '[');
  EXPECT_THAT(sj::parse(deep + std::string(200, ']')).error(), StartsWith("recursion limit exceeded"));
}

TEST(StrictJsonTree, ValuesRememberWhereTheyBegan) {
  auto parsed = sj::parse("{\n  \"a\": [1, 2.5, \"x\\u00e9\"],\n  \"b\": null\n}");
  ASSERT_TRUE(parsed);
  const sj::Value* a = parsed->find("a");
  ASSERT_TRUE(a && a->is_array());
  EXPECT_EQ(a->line, 2u);
  EXPECT_EQ(a->column, 8u);
  EXPECT_EQ(a->items[0].as_i64(), 1);
  EXPECT_FALSE(a->items[1].as_i64());
  EXPECT_EQ(a->items[2].text, "x\xc3\xa9");
  auto fault = sj::run([&] { return sj::required(*parsed, "c").is_null(); });
  ASSERT_FALSE(fault);
  EXPECT_EQ(fault.error(), "missing field `c` at line 1 column 1");
  auto typed = sj::run([&] { return sj::optional_string(*parsed, "a", true); });
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(), "invalid type: sequence, expected a string at line 2 column 8");
}

}  // namespace
