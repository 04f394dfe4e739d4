#pragma once
// The account test server: an HTTPS account service on loopback for the tests, the benchmarks and
// local trials (program ql_account_server). This description is the whole contract of the server; this is
// what it does.
//
// Transport. It listens on 127.0.0.1 (a free port unless one is given) and speaks HTTP/1.1 over
// TLS (GnuTLS), one request per connection ("Connection: close"). At start it makes its own
// certificate authority (ECDSA P-256) and a server certificate for 127.0.0.1 and "localhost" signed
// by it, and writes the authority's PEM where it is told; clients trust it through
// QUENLARIS_ACCOUNTS_CA. Requests larger than 64 MiB are refused with 413.
//
// Endpoints, under "/api/v1"; replies are JSON; errors (other than 404) are
// {"error": code, "mensaje": text} with these statuses: "peticion" 400, "credenciales" and
// "sin_sesion" 401, "desactivada" and "cambiar_clave" 403, "clave_actual" 409. Unknown paths: 404.
//   GET /salud            200 {"servicio":"quenlaris-accounts"}
//   POST /sesion          {"email","clave",...}: the e-mail (trimmed, compared without letter case)
//                         and password of a seeded account: 200 {"email","nombre","token",
//                         "debe_cambiar_clave"}; "desactivada" for a disabled account (after a
//                         right password), "credenciales" otherwise, "peticion" without both texts.
//   DELETE /sesion        bearer: forgets that token; 204 whatever it was.
//   POST /cuenta/clave    bearer, {"actual","nueva"}: "sin_sesion" for an unknown token,
//                         "peticion" without both texts, "clave_actual" for a wrong current
//                         password; else stores the new one, clears the must-change flag and
//                         answers 204 (the token stays valid).
//   POST /libreta         bearer, {"entradas":[records]}: "sin_sesion" for an unknown token,
//                         "cambiar_clave" while the password must change, "peticion" for a body
//                         that is not such a list (each record needs a string "destino" and an
//                         integer "actualizado"). Merge, per "destino": a record not yet stored is
//                         added; a stored one is replaced by a received one with a larger
//                         "actualizado", and kept on a tie or a smaller one. Deleted records
//                         ("borrado" true) are kept like any other. Every change of the stored book
//                         adds 1 to its "version" (0 for a new account). The reply is
//                         {"entradas":[the whole book, stored order, six keys each],"version":n}.
// Tokens are 32 random bytes in hexadecimal; `expire_tokens` forgets an account's tokens.
//
// Faults, set per path (e.g. "/salud") and kept until cleared; the request is still recorded:
//   NotFound 404 {"error":"credenciales"}; OtherService 200 {"servicio":"otro"}; NotJson 200 "<html>";
//   Empty500 500 with no body; Unknown409 409 {"error":"raro","mensaje":"mensaje del servidor"};
//   SinSesion401 401 {"error":"sin_sesion","mensaje":"caducada"}; Peticion400 400 {"error":"peticion"};
//   BadRecord 200 {"entradas":[{"destino":"id:1"}],"version":1}; NoEntradas 200 {"version":1};
//   VersionFraction / VersionString the normal book reply with "version" 2.5 / "3";
//   NoToken 200 {"email":…} without a token; FlagString the login reply with "debe_cambiar_clave" "true";
//   Redirect 302 to "/api/v1/desviado" on the same server; Oversized 200 with a body of
//   `oversized_bytes` (JSON white space then {}); Hang: the request is read and never answered
//   until the server stops; Scripted: the status and body given to `set_scripted`.
// Every request is recorded (method, path, body, whether it carried a bearer token) for tests that
// check what was, or was not, sent.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlaris::testsupport::account {

enum class Fault {
  NotFound,
  OtherService,
  NotJson,
  Empty500,
  Unknown409,
  SinSesion401,
  Peticion400,
  BadRecord,
  NoEntradas,
  VersionFraction,
  VersionString,
  NoToken,
  FlagString,
  Redirect,
  Oversized,
  Hang,
  Scripted,
};
// The fault named as on the program's command line ("not_found", "hang", ...).
std::optional<Fault> fault_from_name(std::string_view name);

struct SeedAccount {
  std::string email;
  std::string password;
  std::string name;
  bool disabled = false;
  bool must_change = false;
};

struct Request {
  std::string method;
  std::string path;  // without the query
  std::string body;
  bool bearer = false;
};

class AccountServer {
public:
  // Starts on 127.0.0.1:`port` (0: any free port) and writes the authority's PEM to `ca_pem`.
  static std::unique_ptr<AccountServer> start(const std::filesystem::path& ca_pem, std::uint16_t port = 0);
  ~AccountServer();
  AccountServer(const AccountServer&) = delete;
  AccountServer& operator=(const AccountServer&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>/api/v1".
  std::string base_url() const;

  void add_account(SeedAccount account);
  void set_fault(const std::string& path, Fault fault);
  void clear_faults();
  void expire_tokens(const std::string& email);
  // The stored password (tests of the change).
  std::optional<std::string> password_of(const std::string& email);
  void set_oversized_bytes(std::size_t bytes);
  // The reply of the Scripted fault.
  void set_scripted(int status, std::string body);

  std::vector<Request> requests();
  std::size_t count(const std::string& method, const std::string& path);
  void clear_requests();

  struct Impl;

private:
  explicit AccountServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlaris::testsupport::account
