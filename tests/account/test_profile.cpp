// Provisioning profiles: the carriers (link and trailer) at their limits, verification with the
// built-in key (here the tests' throw-away key), sameness by decoded signature, the lock rule and
// the rollback of a failed save.
#include <gmock/gmock.h>

#include <fstream>

#include "core/profile.h"
#include "support/account/profile_signing.h"
#include "tests/account/fixture.h"

namespace {

using namespace quenlaris::test::account_fixture;
namespace profile = quenlaris::core::profile;
using quenlaris::test::TempDir;
namespace signing = quenlaris::testsupport::signing;

signing::KeyPair test_key() {
  auto pair = signing::KeyPair::from_secret_hex(read_file(QL_TEST_PUBLISHER_SECRET));
  if (!pair) throw std::runtime_error("unreadable test key");
  return *pair;
}

const signing::KeyPair& key() {
  static const signing::KeyPair pair = test_key();
  return pair;
}

std::string locked_doc(const std::string& server = "rdv.example:9000") {
  return signing::signed_document(key(), signing::inner_profile(server, "Empresa", true));
}

TEST(ProfileKey, TheTestBuildLinksTheThrowAwayKey) { EXPECT_EQ(profile::publisher_key_text(), key().public_hex()); }

TEST(ProfileParse, DocumentForms) {
  struct Case {
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {R"({"datos":"d","firma":"f","otro":[1]})", true},
      {R"(["d","f"])", true},
      {R"( {"datos":"d","firma":"f"}  )", true},
      {R"({"datos":"d","datos":"e","firma":"f"})", false},
      {R"({"datos":"d"})", false},
      {R"({"datos":"d","firma":1})", false},
      {R"({"datos":"d","firma":"f"} x)", false},
      {R"(["d"])", false},
      {R"(["d","f","g"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(profile::parse(c.text).has_value(), c.read) << c.text;
}

TEST(ProfileLink, Carriers) {
  std::string doc = locked_doc();
  std::string hex = signing::hex(doc);
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string link;
    bool read;
  };
  const Case cases[] = {
      {"quenlaris:perfil?d=" + hex, true},
      {"  quenlaris:perfil?d=" + upper + "&x=1#frag \n", true},
      {"quenlaris:perfil?x=1&d=" + hex + "#f", true},
      {"quenlaris:perfil", false},
      {"quenlaris:perfil?d=" + hex + "0", false},
      {"quenlaris:perfil?d=" + hex.substr(0, hex.size() - 2) + "zz", false},
      {"quenlaris:perfil?d=" + hex + "&id=00", false},
      {"quenlaris:perfil?d=" + std::string(131074, '0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(profile::from_link(c.link).has_value(), c.read) << c.link.substr(0, 60);
  // A document of exactly 65,536 bytes (131,072 hexadecimal characters) is read.
  std::string padded = doc;
  padded.insert(padded.size() - 1, 65536 - doc.size(), ' ');
  ASSERT_EQ(padded.size(), 65536u);
  auto read = profile::from_link("quenlaris:?d=" + signing::hex(padded));
  ASSERT_TRUE(read);
  EXPECT_TRUE(profile::verify(*read, profile::publisher_key_text()));
}

TEST(ProfileTrailer, Limits) {
  TempDir tmp;
  auto file = [&](const std::string& name, const std::string& bytes) {
    auto path = tmp.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  std::string doc = locked_doc();
  std::string program(1000, '\x7f');
  EXPECT_TRUE(profile::from_exe(file("ok", program + signing::trailer(doc))));
  EXPECT_TRUE(profile::from_exe(file("bare", signing::trailer(doc))));
  EXPECT_FALSE(profile::from_exe(file("short", std::string(12, 'Q'))));
  EXPECT_FALSE(profile::from_exe(tmp.path() / "missing"));
  EXPECT_FALSE(profile::from_exe(tmp.path()));

  std::string wrong_head = signing::trailer(doc);
  wrong_head[0] = 'X';
  EXPECT_FALSE(profile::from_exe(file("head", program + wrong_head)));
  std::string wrong_version = signing::trailer(doc);
  wrong_version.back() = '2';
  EXPECT_FALSE(profile::from_exe(file("version", program + wrong_version)));

  // n = 65,536 in a file of exactly 65,558 bytes is read; 65,537 is refused.
  std::string padded = doc;
  padded.insert(padded.size() - 1, 65536 - doc.size(), ' ');
  std::string largest = signing::trailer(padded);
  ASSERT_EQ(largest.size(), 65558u);
  EXPECT_TRUE(profile::from_exe(file("largest", largest)));
  std::string over = largest;
  over[9 + 65536] = 0x01;
  over[9 + 65536 + 1] = 0x00;
  over[9 + 65536 + 2] = 0x01;  // n = 65,537
  EXPECT_FALSE(profile::from_exe(file("over", std::string(10, 'x') + over)));
}

TEST(ProfileVerify, EveryFaultIsNotSigned) {
  auto other = signing::KeyPair::generate();
  std::string good = signing::inner_profile("rdv.example:9000", "N", true);
  auto signed_with = [](const signing::KeyPair& k, const std::string& datos) {
    return profile::Signed{datos, signing::sign_hex(k, datos)};
  };
  auto flipped = signed_with(key(), good);
  flipped.firma[10] = flipped.firma[10] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    profile::Signed document;
  };
  const Case cases[] = {
      {"flipped bit", flipped},
      {"other key", signed_with(other, good)},
      {"short signature", {good, signing::sign_hex(key(), good).substr(2)}},
      {"v 2", signed_with(key(), R"({"v":2,"tipo":"perfil","servidor":"s:1"})")},
      {"v 1.0", signed_with(key(), R"({"v":1.0,"tipo":"perfil","servidor":"s:1"})")},
      {"other tipo", signed_with(key(), R"({"v":1,"tipo":"otro","servidor":"s:1"})")},
      {"empty servidor", signed_with(key(), R"({"v":1,"tipo":"perfil","servidor":"  "})")},
      {"no servidor", signed_with(key(), R"({"v":1,"tipo":"perfil"})")},
      {"repeated member", signed_with(key(), R"({"v":1,"tipo":"perfil","servidor":"a:1","servidor":"b:1"})")},
      {"datos not JSON", signed_with(key(), "no")},
  };
  for (const auto& c : cases) {
    auto verified = profile::verify(c.document, profile::publisher_key_text());
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error(), "el perfil no está firmado por el servidor de Quenlaris") << c.name;
  }
  // An unusable built-in key refuses a good document.
  const std::string bad_keys[] = {"", "zz", key().public_hex().substr(2), std::string(64, 'g')};
  for (const auto& bad_key : bad_keys) {
    EXPECT_FALSE(profile::verify(signed_with(key(), good), bad_key));
  }
}

TEST(ProfileVerify, ContentRules) {
  auto verify = [](const std::string& datos) {
    return profile::verify({datos, "  " + signing::sign_hex(key(), datos) + "\n"}, profile::publisher_key_text());
  };
  auto plain = verify(R"({"v":1,"tipo":"perfil","servidor":"  rdv.example:9000 ","bloquear":"true","x":1})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->server, "rdv.example:9000");
  EXPECT_EQ(plain->name, "");
  EXPECT_FALSE(plain->locked);
}

TEST(ProfileSameness, DecodedBytesNotText) {
  std::string hex = signing::sign_hex(key(), "x");
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(profile::same_signature(hex, " " + upper + "\t"));
  EXPECT_FALSE(profile::same_signature(hex, signing::sign_hex(key(), "y")));
  EXPECT_FALSE(profile::same_signature(hex, "no"));
}

class ProfileApplyTest : public ::testing::Test {
protected:
  TempDir tmp_;
  std::shared_ptr<config::SharedConfig> config_ = make_config(tmp_.path() / "c");
};

TEST_F(ProfileApplyTest, AppliesOnceAndKeepsTheTextAsReceived) {
  auto document = *profile::parse(locked_doc());
  std::string received = "  " + document.firma + " ";
  document.firma = received;
  auto outcome = profile::apply(*config_, document);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->applied);
  EXPECT_EQ(outcome->profile.server, "rdv.example:9000");
  EXPECT_THAT(LogEnvironment::text(), ::testing::HasSubstr("perfil: «Empresa», servidor rdv.example:9000 (bloqueado)"));
  auto applied = profile::status(*config_);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->signature, received);
  // Saved: a fresh load sees it.
  EXPECT_EQ(make_config(tmp_.path() / "c")->config.settings.profile, applied);

  // The same document in upper case is the same document; a server changed since stays.
  config_->config.settings.rendezvous_addr = "otro:1";
  for (auto& c : document.firma) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto again = profile::apply(*config_, document);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->applied);
  EXPECT_EQ(config_->config.settings.rendezvous_addr, "otro:1");
  EXPECT_EQ(profile::status(*config_)->signature, received);
}

TEST_F(ProfileApplyTest, TheLockAllowsOnlyTheStoredServer) {
  ASSERT_TRUE(profile::apply(*config_, *profile::parse(locked_doc("a.example:9000"))));
  const auto& settings = config_->config.settings;
  EXPECT_TRUE(profile::server_change_allowed(settings, std::string("a.example:9000")));
  EXPECT_FALSE(profile::server_change_allowed(settings, std::string("b.example:9000")));
  EXPECT_FALSE(profile::server_change_allowed(settings, std::nullopt));
  auto unlocked = signing::signed_document(key(), signing::inner_profile("b.example:9000", "Libre", false));
  ASSERT_TRUE(profile::apply(*config_, *profile::parse(unlocked)));
  EXPECT_EQ(config_->config.settings.rendezvous_addr, "b.example:9000");
  EXPECT_TRUE(profile::server_change_allowed(config_->config.settings, std::nullopt));
}

TEST_F(ProfileApplyTest, AFailedSaveChangesNothing) {
  ASSERT_TRUE(profile::apply(*config_, *profile::parse(locked_doc("a.example:9000"))));
  auto before = config_->config.settings;
  // A directory where the temporary settings file must go fails the save, even as root.
  std::filesystem::create_directories(tmp_.path() / "c" / "settings.json.tmp" / "x");
  auto outcome = profile::apply(*config_, *profile::parse(
      signing::signed_document(key(), signing::inner_profile("b.example:9000", "Otro", false))));
  ASSERT_FALSE(outcome);
  EXPECT_FALSE(outcome.error().empty());
  EXPECT_EQ(config_->config.settings, before);
  EXPECT_THAT(LogEnvironment::text(), ::testing::Not(::testing::HasSubstr("«Otro»")));
}

}  // namespace
