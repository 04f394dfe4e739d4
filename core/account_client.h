#pragma once
// The account server client: where the server's interface lives and one HTTPS request with a JSON
// body and a JSON reply. Every failure, local, on the network or reported by the server, is one
// `AccountError`, whose code and Spanish text reach the app unchanged.
//
// Only https addresses are used, redirects are never followed (the bearer token must not travel
// to another address) and replies are read up to a cap; nothing here logs a token or a password.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/strict_json.h"

namespace quenlaris::core::account {

inline constexpr std::string_view kUrlEnv = "QUENLARIS_ACCOUNTS_URL";
inline constexpr std::string_view kCaEnv = "QUENLARIS_ACCOUNTS_CA";

class AccountError {
public:
  enum class Code {
    SinServicio,
    OtroServidor,
    SinSesion,
    Credenciales,
    Desactivada,
    DemasiadosIntentos,
    CambiarClave,
    SesionCaducada,
    ClaveActual,
    Peticion,
    Red,
    Servidor,
  };

  explicit AccountError(Code code, std::string payload = {}) : code_(code), payload_(std::move(payload)) {}

  Code code() const noexcept { return code_; }
  // The text of OtroServidor, Peticion, Red and Servidor; empty for the others.
  const std::string& payload() const noexcept { return payload_; }
  // The fixed snake_case code ("sin_servicio", ...), as the C interface writes it.
  std::string_view code_text() const noexcept;
  // The display text users see.
  std::string message() const;

  friend bool operator==(const AccountError&, const AccountError&) = default;

private:
  Code code_;
  std::string payload_;
};

// Limits of one request; the core takes them from the environment, module tests shorten them.
struct ClientOptions {
  std::chrono::milliseconds timeout{20000};  // the whole call
  std::size_t max_reply = 32u << 20;         // reply body bytes; more is refused
  // A PEM file whose certificates are the only trust anchors; none: the system's store.
  std::optional<std::string> ca_file;

  // The defaults with QUENLARIS_ACCOUNTS_CA when it is set and not empty.
  static ClientOptions from_environment();
};

// The account server in use, lowercased: the host and port of QUENLARIS_ACCOUNTS_URL (without any
// user part) when it is set, else the built-in host (a build setting), trimmed. The server name
// stored in the session and reported in the status.
std::string server_name();

// QUENLARIS_ACCOUNTS_URL (set, non-empty, UTF-8) without its trailing "/", else
// "https://{server}/api/v1".
std::string base_url(std::string_view server);

// What one call's reply may be: its bytes (and never more than ClientOptions::max_reply), the
// values of its JSON tree and their nesting. A server that sends more gets Servidor "la respuesta
// es demasiado grande", whatever its status, at a bounded cost in memory.
struct ReplyLimits {
  std::size_t bytes;
  std::size_t values;
  int depth;
};
// Session, health, password and logout replies: a few short members.
inline constexpr ReplyLimits kShortReply{64 * 1024, 2'000, 8};
// The address book: a record is seven values and a few hundred bytes, so this holds tens of
// thousands of records (a book of 10,000 entries is about 3 MB).
inline constexpr ReplyLimits kBookReply{8u << 20, 400'000, 8};

// One request: "GET" and "DELETE" without a body, any other method a POST of `body` as compact
// JSON (null when none). A reply with status 2xx gives its JSON (null when not JSON); any other
// status is mapped to an error. `token` adds "Authorization: Bearer".
std::expected<strict_json::Value, AccountError> call(std::string_view method, std::string_view url,
                                                     const std::optional<std::string>& token,
                                                     const nlohmann::ordered_json* body, const ClientOptions& options,
                                                     ReplyLimits limits = kShortReply);

// The error of a non-2xx reply: 404 is SinServicio whatever it says, otherwise the reply's
// "error" chooses.
AccountError error_for_status(long status, const strict_json::Value& reply);

}  // namespace quenlaris::core::account
