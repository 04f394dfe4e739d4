// The account server client against the loopback test server: where requests go, how every kind
// of reply and failure maps to an AccountError, and the transport limits (https only, no redirect,
// a reply cap, a time limit, the given authority only).
#include <gmock/gmock.h>

#include <cstdio>

#include "tests/account/fixture.h"
#include "tests/support/resident.h"

namespace {

using namespace quenlaris::test::account_fixture;
using account::AccountError;
using Code = AccountError::Code;
using server::Fault;

const auto* const kLog = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

TEST(AccountBaseUrl, VariableTrimmedOrDefault) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, "https://cuentas.example/api/v1"},
      {"", "https://cuentas.example/api/v1"},
      {"https://h:1/api/v1///", "https://h:1/api/v1"},
      {"https://h:1/a/b", "https://h:1/a/b"},
      {"/", ""},
      {"///", ""},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("QUENLARIS_ACCOUNTS_URL");
    } else {
      ::setenv("QUENLARIS_ACCOUNTS_URL", c.value, 1);
    }
    EXPECT_EQ(account::base_url("cuentas.example"), c.expected) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("QUENLARIS_ACCOUNTS_URL");
}

// The status names the server the calls really go to.
TEST(AccountServerName, FromTheUrlInUse) {
  const std::string builtIn = (::unsetenv("QUENLARIS_ACCOUNTS_URL"), account::server_name());
  EXPECT_FALSE(builtIn.empty());
  struct Case {
    const char* value;
    std::string expected;
  };
  const Case cases[] = {
      {"", builtIn},
      {"http://127.0.0.1:8443/api/v1", "127.0.0.1:8443"},
      {"https://Cuentas.Empresa.ES/api/v1/", "cuentas.empresa.es"},
      {"https://user:pw@h.example:9/x?y#z", "h.example:9"},
      {"https://[::1]:8443/", "[::1]:8443"},
      {"///", builtIn},
  };
  for (const auto& c : cases) {
    ::setenv("QUENLARIS_ACCOUNTS_URL", c.value, 1);
    EXPECT_EQ(account::server_name(), c.expected) << c.value;
  }
  ::unsetenv("QUENLARIS_ACCOUNTS_URL");
}

TEST(AccountError, CodesAndTexts) {
  EXPECT_EQ(AccountError(Code::SinServicio).message(), "Este servidor no tiene cuentas (o no responde por HTTPS).");
  EXPECT_EQ(AccountError(Code::OtroServidor, "x.org").message(), "Tu sesión es de x.org, no de este servidor: inicia sesión aquí.");
  EXPECT_EQ(AccountError(Code::SesionCaducada).code_text(), "sesion_caducada");
  EXPECT_EQ(AccountError(Code::Peticion, "").message(), "");
  EXPECT_EQ(AccountError(Code::Red, "x").message(), "No se pudo conectar con el servidor: x");
  EXPECT_EQ(AccountError(Code::Servidor, "HTTP 500").message(), "El servidor respondió con un error: HTTP 500");
}

class ClientTest : public AccountTest {};

TEST_F(ClientTest, InjectedRepliesMapToTheirVariant) {
  struct Case {
    Fault fault;
    std::optional<AccountError> error;  // nothing: success with a null value
  };
  const Case cases[] = {
      {Fault::NotFound, AccountError(Code::SinServicio)},
      {Fault::Empty500, AccountError(Code::Servidor, "HTTP 500")},
      {Fault::Unknown409, AccountError(Code::Servidor, "mensaje del servidor")},
      {Fault::SinSesion401, AccountError(Code::SesionCaducada)},
      {Fault::Peticion400, AccountError(Code::Peticion, "")},
      {Fault::Redirect, AccountError(Code::Servidor, "HTTP 302")},
      {Fault::NotJson, std::nullopt},
  };
  for (const auto& c : cases) {
    server_->set_fault("/salud", c.fault);
    auto reply = account::call("GET", server_->base_url() + "/salud", std::nullopt, nullptr, options_);
    if (c.error) {
      ASSERT_FALSE(reply) << static_cast<int>(c.fault);
      EXPECT_EQ(reply.error(), *c.error) << reply.error().message();
    } else {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_TRUE(reply->is_null());
    }
  }
  // The redirect's target was never asked for.
  EXPECT_EQ(server_->count("GET", "/desviado"), 0u);
}

TEST_F(ClientTest, TheBodyAndTokenReachTheServer) {
  nlohmann::ordered_json body = {{"entradas", nlohmann::ordered_json::array()}};
  (void)account::call("POST", server_->base_url() + "/libreta", std::string("tok"), &body, options_);
  (void)account::call("DELETE", server_->base_url() + "/sesion", std::string("tok"), nullptr, options_);
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"entradas":[]})");
  EXPECT_TRUE(requests[0].bearer);
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].body, "");
}

TEST_F(ClientTest, PlainHttpIsRefusedBeforeAnyRequest) {
  std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/api/v1/salud";
  auto reply = account::call("GET", url, std::string("secreto"), nullptr, options_);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), AccountError(Code::Red, "solo se admiten direcciones https"));
  EXPECT_TRUE(server_->requests().empty());
  // An empty base (QUENLARIS_ACCOUNTS_URL of only "/") fails the same way.
  EXPECT_EQ(account::call("GET", "/salud", std::nullopt, nullptr, options_).error().code(), Code::Red);
}

TEST_F(ClientTest, ADeadServerFailsOnceTheLimitPasses) {
  server_->set_fault("/salud", Fault::Hang);
  options_.timeout = std::chrono::milliseconds(400);
  auto reply = account::call("GET", server_->base_url() + "/salud", std::nullopt, nullptr, options_);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), Code::Red);
  EXPECT_THAT(reply.error().payload(), ::testing::HasSubstr("Timeout"));
}

TEST_F(ClientTest, AnOverLargeReplyIsRefused) {
  server_->set_fault("/salud", Fault::Oversized);
  server_->set_oversized_bytes(300 * 1024);
  options_.max_reply = 256 * 1024;
  // The options' cap holds whatever the call allows.
  auto reply = account::call("GET", server_->base_url() + "/salud", std::nullopt, nullptr, options_, account::kBookReply);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), AccountError(Code::Servidor, "la respuesta es demasiado grande"));
  // Just below the cap it is read.
  server_->set_oversized_bytes(200 * 1024);
  EXPECT_TRUE(account::call("GET", server_->base_url() + "/salud", std::nullopt, nullptr, options_, account::kBookReply));
  // A short call's own cap is smaller.
  EXPECT_EQ(account::call("GET", server_->base_url() + "/salud", std::nullopt, nullptr, options_).error(),
            AccountError(Code::Servidor, "la respuesta es demasiado grande"));
}

using quenlaris::test::peak_resident;
using quenlaris::test::reset_peak;

// A hostile server's replies: each call bounded by what it can legitimately return, the tree by
// its values and depth, the server's own words by a screen's worth.
TEST_F(ClientTest, HostileRepliesAreRefusedAtABoundedCost) {
  const std::string too_large = "la respuesta es demasiado grande";
  std::string values = "[";
  while (values.size() < (8u << 20) - 8) values += "[],";
  values += "[]]";
  std::string deep(10, '[');
  deep += std::string(10, ']');
  std::string huge_message = R"({"error":"raro","mensaje":")" + std::string(1'100'000, 'x') + "Ã±" + R"("})";
  struct Case {
    std::string name;
    int status;
    std::string body;
    account::ReplyLimits limits;
    AccountError error;
  };
  const Case cases[] = {
      {"a login reply of 100 KiB", 200, std::string(100 * 1024, ' ') + "{}", account::kShortReply,
       AccountError(Code::Servidor, too_large)},
      {"8 MiB of empty lists", 200, values, account::kBookReply, AccountError(Code::Servidor, too_large)},
      {"ten levels", 200, deep, account::kBookReply, AccountError(Code::Servidor, too_large)},
      {"an error status of many values", 409, values, account::kBookReply, AccountError(Code::Servidor, too_large)},
      {"a message of 1.1 MB", 409, huge_message, account::kBookReply,
       AccountError(Code::Servidor, std::string(400, 'x'))},
  };
  server_->set_fault("/libreta", Fault::Scripted);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->set_scripted(c.status, c.body);
    reset_peak();
    const auto before = peak_resident();
    auto reply = account::call("POST", server_->base_url() + "/libreta", std::string("tok"), nullptr, options_,
                               c.limits);
    const auto peak = peak_resident();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error) << reply.error().message().substr(0, 80);
    std::printf("%s: peak resident +%.1f MB\n", c.name.c_str(), (peak - before) / 1e6);
#if !defined(__SANITIZE_ADDRESS__)
    // The reply itself is held once; its tree costs a bounded multiple, never tens of times.
    EXPECT_LT(peak, before + (128u << 20));
#endif
  }
  // A book as large as a person keeps is read.
  std::string book = R"({"entradas":[)";
  for (int i = 0; i < 10'000; ++i) {
    if (i > 0) book += ",";
    book += R"({"destino":"192.168.1.)" + std::to_string(i % 250) + R"(:7777","alias":"Equipo número )" +
            std::to_string(i) + R"( de la oficina","grupo":"Oficina","clave_publica":")" + std::string(52, 'A') +
            R"(","actualizado":1765950000000,"borrado":false})";
  }
  book += R"(],"version":3})";
  server_->set_scripted(200, book);
  auto read = account::call("POST", server_->base_url() + "/libreta", std::string("tok"), nullptr, options_,
                            account::kBookReply);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->find("entradas")->items.size(), 10'000u);
  std::printf("a book of 10,000 entries: %.1f MB\n", book.size() / 1e6);
}

TEST_F(ClientTest, AServerOfAnotherAuthorityFailsAsRed) {
  auto other = server::AccountServer::start(tmp_.path() / "other-ca.pem");
  auto reply = account::call("GET", other->base_url() + "/salud", std::nullopt, nullptr, options_);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), Code::Red);
  EXPECT_TRUE(other->requests().empty());
  // With its own authority it answers.
  options_.ca_file = (tmp_.path() / "other-ca.pem").string();
  EXPECT_TRUE(account::call("GET", other->base_url() + "/salud", std::nullopt, nullptr, options_));
}

}  // namespace
