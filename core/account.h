#pragma once
// The account session: "account.json" in the configuration directory holds the server name, the
// account's e-mail and name, the bearer token and whether a temporary password must still be
// replaced. Login, logout, password change and status are built on it; every operation runs on
// the caller's thread and holds the configuration mutex only to copy the directory.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/account_client.h"
#include "core/config.h"

namespace quenlaris::core::account {

inline constexpr std::string_view kSessionFile = "account.json";
inline constexpr std::string_view kBookFile = "account-book.json";
inline constexpr std::string_view kServiceName = "quenlaris-accounts";

// The stored session; the token is wiped when the value goes.
struct Session {
  std::string server;
  std::string email;
  std::string name;
  std::string token;
  bool must_change_password = false;

  Session() = default;
  Session(const Session&) = default;
  Session(Session&&) = default;
  Session& operator=(const Session&) = default;
  Session& operator=(Session&&) = default;
  ~Session();
};

struct AccountStatus {
  bool logged_in = false;
  std::string email;
  std::string name;
  bool must_change_password = false;
  std::string server;
  std::optional<std::string> other_server;

  // The object with the six keys in their order, other_server null when absent.
  nlohmann::ordered_json to_json() const;
};

// The stored session; nothing when the file cannot be read or is not a session (silently).
std::optional<Session> load_session(const std::filesystem::path& dir);
// Writes "account.json" (pretty, 0600 from its creation) through "account.json.tmp" and a rename;
// a failure is Servidor "no se pudo guardar la sesión: {}".
std::expected<void, AccountError> save_session(const std::filesystem::path& dir, const Session& session);
// Deletes "account.json"; failures are ignored.
void forget_session(const std::filesystem::path& dir);

struct Current {
  std::filesystem::path dir;
  std::string server;
  Session session;
};
// The session of this server: SinSesion without one, OtroServidor for another server's.
std::expected<Current, AccountError> current_session(config::SharedConfig& config);

AccountStatus status(config::SharedConfig& config);

std::expected<AccountStatus, AccountError> login(config::SharedConfig& config, std::string_view email,
                                                 std::string_view password,
                                                 const ClientOptions& options = ClientOptions::from_environment());
// Tells the server when a session is stored (outcome ignored), then deletes the session and the
// address-book copy whatever happened.
void logout(config::SharedConfig& config, const ClientOptions& options = ClientOptions::from_environment());
std::expected<AccountStatus, AccountError> change_password(
    config::SharedConfig& config, std::string_view current, std::string_view replacement,
    const ClientOptions& options = ClientOptions::from_environment());

}  // namespace quenlaris::core::account
