#include "core/settings_json.h"
#include "proto/unicode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace json = quenlaris::core::settings_json;
using quenlaris::core::config::Contact;
using quenlaris::core::config::Settings;
using quenlaris::core::quality::QualityPreset;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace {

// The four required keys and nothing else.
const std::string kRequired =
    R"("trusted_keys": [], "blocked_keys": [], "contacts": [], "require_confirmation": false)";

std::string with_required(const std::string& more) { return "{" + kRequired + more + "}"; }

Settings rich_settings() {
  Settings s;
  s.device_id = 123456789;
  s.unattended_verifier = std::string(96, 'a');
  s.trusted_keys = {"KEY-ONE", "KEY-TWO"};
  s.blocked_keys = {"KEY-THREE"};
  s.contacts = {Contact{"Oficina", 987654321, "PUBKEY", std::string("192.0.2.1:7777"), std::string("notas \"con\" comillas")},
                Contact{"Casa", std::nullopt, "PUBKEY2", std::nullopt, std::nullopt}};
  s.require_confirmation = true;
  s.allow_passwordless = false;
  s.rendezvous_addr = "rv.example:9000";
  s.extra_servers = {"a.example:9000", "b.example:9000"};
  s.known_hosts = {{999999999, "HOSTKEY9"}, {100000000, "HOSTKEY1"}};
  s.settings_verifier = std::string(96, 'b');
  s.direct_listen = false;
  s.profile = quenlaris::core::profile::Applied{"Empresa", "rv.empresa:9000", true, "c2lnbmF0dXJl"};
  s.default_quality = QualityPreset::Quality;
  s.adapt_shortcuts = false;
  return s;
}

}  // namespace

TEST(SettingsReader, RequiredKeysAloneGiveTheDefaults) {
  auto parsed = json::parse(with_required(""));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, Settings{});
  EXPECT_TRUE(parsed->allow_passwordless);
  EXPECT_TRUE(parsed->direct_listen);
  EXPECT_TRUE(parsed->adapt_shortcuts);
  EXPECT_EQ(parsed->default_quality, QualityPreset::Balanced);
}

TEST(SettingsReader, NullMeansAbsentForOptionalKeys) {
  auto parsed = json::parse(with_required(
      R"(, "device_id": null, "unattended_verifier": null, "allow_passwordless": null,
         "rendezvous_addr": null, "extra_servers": null, "known_hosts": null,
         "settings_verifier": null, "direct_listen": null, "profile": null,
         "default_quality": null, "adapt_shortcuts": null)"));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, Settings{});
}

TEST(SettingsReader, UnknownKeysAreSkippedWhateverTheirValue) {
  auto parsed = json::parse(with_required(
      R"(, "future": {"nested": [1, 2.5e3, -0, true, null, "x\u00e9\n"], "k": {}}, "other": "y",
         "future": "an unknown key may even repeat")"));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, Settings{});
  EXPECT_THAT(json::write(*parsed), ::testing::Not(HasSubstr("future")));
}

TEST(SettingsReader, FaultsAreReportedWithTheirPosition) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"blanks only", "  \n", "EOF while parsing a value at line 2 column 0"},
      {"no required keys", "{}", "missing field `trusted_keys` at line 1 column 2"},
      {"missing required flag", "{\n  \"trusted_keys\": [],\n  \"blocked_keys\": [],\n  \"contacts\": []\n}",
       "missing field `require_confirmation` at line 5 column 1"},
      {"key given twice, found before anything is missing", "{\n  \"profile\": null,\n  \"profile\": null\n}",
       "duplicate field `profile` at line 3 column 11"},
      {"wrong type", "{\n  \"trusted_keys\": [],\n  \"blocked_keys\": [],\n  \"contacts\": [],\n  \"require_confirmation\": \"yes\"\n}",
       "invalid type: string \"yes\", expected a boolean at line 5 column 31"},
      {"text after the object", with_required("") + "\n}", "trailing characters at line 2 column 1"},
      {"not an object", "[]", "invalid type: sequence, expected struct Settings at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse(c.text);
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error(), c.error) << c.what;
  }
}

TEST(SettingsReader, ValuesOfTheWrongKindAreRefused) {
  struct Case {
    std::string more;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {R"(, "device_id": -1)", "invalid value: integer `-1`, expected u32"},
      {R"(, "device_id": 4294967296)", "invalid value: integer `4294967296`, expected u32"},
      {R"(, "device_id": 1.5)", "invalid type: floating point `1.5`, expected u32"},
      {R"(, "device_id": "123")", "invalid type: string \"123\", expected u32"},
      {R"(, "allow_passwordless": 1)", "invalid type: integer `1`, expected a boolean"},
      {R"(, "extra_servers": "a:1")", "invalid type: string \"a:1\", expected a sequence"},
      {R"(, "extra_servers": [1])", "invalid type: integer `1`, expected a string"},
      {R"(, "default_quality": "fast")", "unknown variant \"fast\", expected one of `speed`, `balanced`, `quality`"},
      {R"(, "known_hosts": {"12ab": "KEY"})", "invalid value: string \"12ab\", expected a decimal device ID"},
      {R"(, "known_hosts": {"4294967296": "KEY"})", "invalid value: string \"4294967296\", expected a decimal device ID"},
      {R"(, "known_hosts": {"7": "KEY", "007": "OTHER"})", "duplicate field `007`"},
      {R"(, "known_hosts": {"7": 7})", "invalid type: integer `7`, expected a string"},
      {R"(, "profile": {"name": "n", "server": "s", "locked": true})", "missing field `signature`"},
      {R"(, "profile": {"name": "n", "name": "m"})", "duplicate field `name`"},
      {R"(, "profile": "x")", "invalid type: string \"x\", expected struct Applied"},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse(with_required(c.more));
    ASSERT_FALSE(parsed) << c.more;
    EXPECT_THAT(parsed.error(), StartsWith(c.starts)) << c.more;
    EXPECT_THAT(parsed.error(), MatchesRegex(".* at line [0-9]+ column [0-9]+")) << c.more;
  }

  // Contacts follow the same rules.
  const std::vector<Case> contacts = {
      {R"([{"alias": "a"}])", "missing field `public_key`"},
      {R"([{"alias": "a", "public_key": "K", "alias": "b"}])", "duplicate field `alias`"},
      {R"([{"alias": "a", "public_key": "K", "device_id": "1"}])", "invalid type: string \"1\", expected u32"},
      {R"(["a"])", "invalid type: string \"a\", expected struct Contact"},
  };
  for (const auto& c : contacts) {
    auto parsed = json::parse(R"({"trusted_keys": [], "blocked_keys": [], "require_confirmation": false, "contacts": )" + c.more + "}");
    ASSERT_FALSE(parsed) << c.more;
    EXPECT_THAT(parsed.error(), StartsWith(c.starts)) << c.more;
  }
}

TEST(SettingsReader, MalformedJsonIsAnErrorNeverACrash) {
  const std::vector<std::string> texts = {
      "{", "{\"trusted_keys\"", "{\"trusted_keys\":", "{\"trusted_keys\": [", "{\"trusted_keys\": [\"a\",]}",
      "{\"trusted_keys\": [],}", "{trusted_keys: []}", "{\"a\" 1}", "{\"a\": tru}", "{\"a\": 01}",
      "{\"a\": 1.}", "{\"a\": -}", "{\"a\": 1e}", "{\"a\": \"\\x\"}", "{\"a\": \"\\ud800\"}",
      "{\"a\": \"\\udc00\"}", "{\"a\": \"\\u12\"}", "{\"a\": \"tab\there\"}", "{\"a\": \"unterminated}",
      std::string("{\"a\": \"nul\0\"}", 13), "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
  };
  for (const auto& text : texts) {
    auto parsed = json::parse(text);
    ASSERT_FALSE(parsed) << text.substr(0, 40);
    EXPECT_THAT(parsed.error(), MatchesRegex(".* at line [0-9]+ column [0-9]+")) << text.substr(0, 40);
  }
}

TEST(SettingsReader, StringsDecodeEscapesAndKeepUtf8) {
  auto parsed = json::parse(with_required(
      R"(, "rendezvous_addr": "a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00", "settings_verifier": "contraseña")"));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->rendezvous_addr, "a\"b\\c/d\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(parsed->settings_verifier, "contraseña");
}

TEST(SettingsWriter, DefaultsListEveryKeyInOrder) {
  const std::string expected =
      "{\n"
      "  \"device_id\": null,\n"
      "  \"unattended_verifier\": null,\n"
      "  \"trusted_keys\": [],\n"
      "  \"blocked_keys\": [],\n"
      "  \"contacts\": [],\n"
      "  \"require_confirmation\": false,\n"
      "  \"allow_passwordless\": true,\n"
      "  \"rendezvous_addr\": null,\n"
      "  \"extra_servers\": [],\n"
      "  \"known_hosts\": {},\n"
      "  \"settings_verifier\": null,\n"
      "  \"direct_listen\": true,\n"
      "  \"profile\": null,\n"
      "  \"default_quality\": \"balanced\",\n"
      "  \"adapt_shortcuts\": true\n"
      "}";
  EXPECT_EQ(json::write(Settings{}), expected);
}

TEST(SettingsWriter, NestedValuesFollowTheLayout) {
  const std::string expected =
      "{\n"
      "  \"device_id\": 123456789,\n"
      "  \"unattended_verifier\": \"" + std::string(96, 'a') + "\",\n"
      "  \"trusted_keys\": [\n"
      "    \"KEY-ONE\",\n"
      "    \"KEY-TWO\"\n"
      "  ],\n"
      "  \"blocked_keys\": [\n"
      "    \"KEY-THREE\"\n"
      "  ],\n"
      "  \"contacts\": [\n"
      "    {\n"
      "      \"alias\": \"Oficina\",\n"
      "      \"device_id\": 987654321,\n"
      "      \"public_key\": \"PUBKEY\",\n"
      "      \"last_address\": \"192.0.2.1:7777\",\n"
      "      \"notes\": \"notas \\\"con\\\" comillas\"\n"
      "    },\n"
      "    {\n"
      "      \"alias\": \"Casa\",\n"
      "      \"device_id\": null,\n"
      "      \"public_key\": \"PUBKEY2\",\n"
      "      \"last_address\": null,\n"
      "      \"notes\": null\n"
      "    }\n"
      "  ],\n"
      "  \"require_confirmation\": true,\n"
      "  \"allow_passwordless\": false,\n"
      "  \"rendezvous_addr\": \"rv.example:9000\",\n"
      "  \"extra_servers\": [\n"
      "    \"a.example:9000\",\n"
      "    \"b.example:9000\"\n"
      "  ],\n"
      "  \"known_hosts\": {\n"
      "    \"100000000\": \"HOSTKEY1\",\n"
      "    \"999999999\": \"HOSTKEY9\"\n"
      "  },\n"
      "  \"settings_verifier\": \"" + std::string(96, 'b') + "\",\n"
      "  \"direct_listen\": false,\n"
      "  \"profile\": {\n"
      "    \"name\": \"Empresa\",\n"
      "    \"server\": \"rv.empresa:9000\",\n"
      "    \"locked\": true,\n"
      "    \"signature\": \"c2lnbmF0dXJl\"\n"
      "  },\n"
      "  \"default_quality\": \"quality\",\n"
      "  \"adapt_shortcuts\": false\n"
      "}";
  EXPECT_EQ(json::write(rich_settings()), expected);
}

TEST(SettingsWriter, EscapesControlCharactersAndRoundTrips) {
  Settings s = rich_settings();
  s.contacts[1].notes = std::string("a\x01") + "b\n\t\"\\/ñ\x7f" + std::string(1, '\0');
  std::string text = json::write(s);
  EXPECT_THAT(text, HasSubstr(R"("notes": "a\u0001b\n\t\"\\/ñ)" "\x7f" R"(\u0000")"));
  auto back = json::parse(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(SettingsWriter, InvalidUtf8FromOutsideIsReplacedNotFatal) {
  Settings s;
  s.rendezvous_addr = std::string("host\xff:9000");
  std::string text = json::write(s);
  EXPECT_TRUE(quenlaris::proto::unicode::is_valid_utf8(text));
  EXPECT_TRUE(json::parse(text));
}
