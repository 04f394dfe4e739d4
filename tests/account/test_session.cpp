// The account session against the loopback test server: login, status, password change and logout,
// the session file's edge cases, its mode, and no secret in the log.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include "tests/account/fixture.h"

namespace {

using namespace quenlaris::test::account_fixture;
using account::AccountError;
using Code = AccountError::Code;
using server::Fault;
using ::testing::HasSubstr;
using ::testing::Not;

class SessionTest : public AccountTest {
protected:
  std::expected<account::AccountStatus, AccountError> login(const std::string& email, const std::string& password) {
    return account::login(*a_, email, password, options_);
  }
};

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(SessionTest, LoginStoresThePrivateSessionAndStatusReadsIt) {
  auto status = login("  ana@example.com \t", "clave-ana-1");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->logged_in);
  EXPECT_EQ(status->email, "ana@example.com");
  EXPECT_EQ(status->name, "Ana");
  EXPECT_FALSE(status->must_change_password);
  EXPECT_EQ(status->server, account::server_name());
  EXPECT_FALSE(status->other_server);
  // The request carried the e-mail without blanks, the machine and the version.
  auto body = nlohmann::json::parse(server_->requests().back().body);
  EXPECT_EQ(body["email"], "ana@example.com");
  EXPECT_EQ(body["version"], "0.4.4");
  EXPECT_TRUE(body["equipo"].is_string());
  EXPECT_THAT(body["sistema"].get<std::string>(), ::testing::StartsWith("linux"));
  EXPECT_EQ(mode_of(dir_a() / "account.json"), 0600u);
  auto session = account::load_session(dir_a());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->token.size(), 64u);
  EXPECT_THAT(read_file(dir_a() / "account.json"), HasSubstr("\n  \"server\": "));
}

TEST_F(SessionTest, LoginRefusals) {
  struct Case {
    const char* email;
    const char* password;
    std::optional<Fault> salud_fault;
    AccountError error;
    std::size_t posts;  // POST /sesion that reached the server
  };
  const Case cases[] = {
      {"ana@example.com", "mal", std::nullopt, AccountError(Code::Credenciales), 1},
      {"off@example.com", "clave-off-1", std::nullopt, AccountError(Code::Desactivada), 1},
      {"ana@example.com", "clave-ana-1", Fault::OtherService, AccountError(Code::SinServicio), 0},
      {"ana@example.com", "clave-ana-1", Fault::NotFound, AccountError(Code::SinServicio), 0},
      {"ana@example.com", "clave-ana-1", Fault::NotJson, AccountError(Code::SinServicio), 0},
  };
  for (const auto& c : cases) {
    server_->clear_faults();
    server_->clear_requests();
    if (c.salud_fault) server_->set_fault("/salud", *c.salud_fault);
    auto status = login(c.email, c.password);
    ASSERT_FALSE(status) << c.email;
    EXPECT_EQ(status.error(), c.error) << status.error().message();
    EXPECT_EQ(server_->count("POST", "/sesion"), c.posts);
    EXPECT_FALSE(std::filesystem::exists(dir_a() / "account.json"));
  }
}

TEST_F(SessionTest, AReplyWithoutTokenSavesNothingAndAStringFlagIsFalse) {
  server_->set_fault("/sesion", Fault::NoToken);
  auto refused = login("ana@example.com", "clave-ana-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AccountError(Code::Servidor, "respuesta sin token"));
  EXPECT_FALSE(std::filesystem::exists(dir_a() / "account.json"));

  server_->set_fault("/sesion", Fault::FlagString);
  auto status = account::login(*a_, "temp@example.com", "temporal-9", options_);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->must_change_password);
}

TEST_F(SessionTest, ASessionThatCannotBeSavedIsReported) {
  std::filesystem::create_directories(dir_a() / "account.json.tmp" / "x");
  auto status = login("ana@example.com", "clave-ana-1");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code(), Code::Servidor);
  EXPECT_THAT(status.error().payload(), ::testing::StartsWith("no se pudo guardar la sesión: "));
  EXPECT_FALSE(account::status(*a_).logged_in);
}

TEST_F(SessionTest, ATemporaryPasswordMustBeChangedFirst) {
  auto status = account::login(*a_, "temp@example.com", "temporal-9", options_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->must_change_password);
  std::string token = account::load_session(dir_a())->token;

  server_->clear_requests();
  auto sync = account::sync_book(*a_, {}, options_);
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error(), AccountError(Code::CambiarClave));
  EXPECT_TRUE(server_->requests().empty());

  auto wrong = account::change_password(*a_, "no-es", "nueva-clave-1", options_);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "La contraseña actual no es correcta.");

  auto changed = account::change_password(*a_, "temporal-9", "nueva-clave-1", options_);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_FALSE(changed->must_change_password);
  EXPECT_EQ(account::load_session(dir_a())->token, token);
  EXPECT_EQ(server_->password_of("temp@example.com"), "nueva-clave-1");
  EXPECT_TRUE(account::sync_book(*a_, {}, options_));
}

TEST_F(SessionTest, AnUnknownTokenDuringTheChangeEndsTheSession) {
  ASSERT_TRUE(login("ana@example.com", "clave-ana-1"));
  server_->expire_tokens("ana@example.com");
  auto changed = account::change_password(*a_, "clave-ana-1", "otra-clave-2", options_);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), AccountError(Code::SesionCaducada));
  EXPECT_FALSE(std::filesystem::exists(dir_a() / "account.json"));
  EXPECT_EQ(account::change_password(*a_, "a", "b", options_).error(), AccountError(Code::SinSesion));
}

TEST_F(SessionTest, LogoutTellsTheServerAndAlwaysDeletesBothFiles) {
  ASSERT_TRUE(login("ana@example.com", "clave-ana-1"));
  ASSERT_TRUE(account::sync_book(*a_, {{"id:123456789", "Casa", std::nullopt, std::nullopt}}, options_));
  ASSERT_TRUE(std::filesystem::exists(dir_a() / "account-book.json"));
  account::logout(*a_, options_);
  EXPECT_EQ(server_->count("DELETE", "/sesion"), 1u);
  EXPECT_TRUE(server_->requests().back().bearer);
  EXPECT_FALSE(std::filesystem::exists(dir_a() / "account.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_a() / "account-book.json"));

  // With the server gone the files go all the same; without a session nothing is sent.
  ASSERT_TRUE(login("ana@example.com", "clave-ana-1"));
  write_file(dir_a() / "account-book.json", "{}");
  server_.reset();
  account::logout(*a_, options_);
  EXPECT_FALSE(std::filesystem::exists(dir_a() / "account.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_a() / "account-book.json"));
}

TEST_F(SessionTest, StatusOfStoredFiles) {
  const std::string server = account::server_name();
  std::string upper = server;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Another server: the name in capitals, or, for a name without letters (the test server's
  // 127.0.0.1:port), another name.
  if (upper == server) upper = "OTRO." + server;
  struct Case {
    std::string text;
    bool logged_in;
    std::optional<std::string> other;
  };
  const Case cases[] = {
      {R"({"server":")" + server + R"(","email":"e@x","token":"t"})", true, std::nullopt},
      {R"({"server":")" + server + R"(","email":"e@x","token":"t","extra":[1,{}],"name":"N"})", true, std::nullopt},
      {R"({"server":")" + upper + R"(","email":"e@x","token":"t"})", false, upper},
      {"null", false, std::nullopt},
      {R"({"server":")" + server + R"(","email":"e@x","tok)", false, std::nullopt},
      {R"({"server":")" + server + R"(","email":"e@x"})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(dir_a() / "account.json", c.text);
    auto status = account::status(*a_);
    EXPECT_EQ(status.logged_in, c.logged_in) << c.text;
    EXPECT_EQ(status.other_server, c.other) << c.text;
    EXPECT_FALSE(status.must_change_password);
    if (c.logged_in) {
      EXPECT_EQ(status.email, "e@x");
    } else {
      EXPECT_EQ(status.email, "");
    }
    auto current = account::current_session(*a_);
    if (!c.logged_in) {
      ASSERT_FALSE(current);
      EXPECT_EQ(current.error().code(), c.other ? Code::OtroServidor : Code::SinSesion);
    }
  }
}

TEST_F(SessionTest, NoSecretReachesTheLog) {
  ASSERT_TRUE(account::login(*a_, "temp@example.com", "temporal-9", options_));
  std::string token = account::load_session(dir_a())->token;
  ASSERT_TRUE(account::change_password(*a_, "temporal-9", "clave-nueva-secreta", options_));
  ASSERT_TRUE(account::sync_book(*a_, {{"ip:10.0.0.1:7777", "X", std::string("g"), std::string("k")}}, options_));
  EXPECT_EQ(mode_of(dir_a() / "account-book.json"), 0600u);
  account::logout(*a_, options_);
  std::string log = LogEnvironment::text();
  EXPECT_THAT(log, HasSubstr("cuenta: sesión iniciada como temp@example.com en " + account::server_name()));
  EXPECT_THAT(log, HasSubstr("cuenta: contraseña cambiada"));
  EXPECT_THAT(log, Not(HasSubstr(token)));
  EXPECT_THAT(log, Not(HasSubstr("temporal-9")));
  EXPECT_THAT(log, Not(HasSubstr("clave-nueva-secreta")));
}

}  // namespace
