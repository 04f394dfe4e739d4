#include "core/account.h"

#include <sodium.h>

#include "core/diag.h"
#include "core/fileio.h"
#include "core/host.h"
#include "proto/unicode.h"

#ifndef QL_VERSION
#error "QL_VERSION must be defined by the build"
#endif

namespace quenlaris::core::account {

namespace {

// A session file is a few hundred bytes; anything near this is not one.
constexpr std::size_t kMaxSessionFile = 64 * 1024;

const auto& log() {
  static const auto logger = diag::logger("quenlaris_core::account");
  return logger;
}

void wipe(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

// The directory and the server name, the mutex held only for the copy.
std::pair<std::filesystem::path, std::string> where(config::SharedConfig& config) {
  std::filesystem::path dir;
  {
    std::lock_guard lock(config.mutex);
    dir = config.config.dir;
  }
  return {dir, server_name()};
}

}  // namespace

Session::~Session() { wipe(token); }

nlohmann::ordered_json AccountStatus::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["logged_in"] = logged_in;
  out["email"] = email;
  out["name"] = name;
  out["must_change_password"] = must_change_password;
  out["server"] = server;
  out["other_server"] = other_server ? nlohmann::ordered_json(*other_server) : nlohmann::ordered_json(nullptr);
  return out;
}

std::optional<Session> load_session(const std::filesystem::path& dir) {
  auto text = fileio::read_file(dir / kSessionFile, kMaxSessionFile);
  if (!text) return std::nullopt;
  auto parsed = strict_json::parse(*text);
  wipe(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const strict_json::Value& root = *parsed;
  auto string_member = [&](std::string_view name) -> std::optional<std::string> {
    const strict_json::Value* found = root.find(name);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return found->text;
  };
  auto server = string_member("server");
  auto email = string_member("email");
  auto token = string_member("token");
  if (!server || !email || !token) return std::nullopt;
  Session session;
  session.server = std::move(*server);
  session.email = std::move(*email);
  session.token = std::move(*token);
  if (const auto* name = root.find("name")) {
    if (!name->is_string()) return std::nullopt;
    session.name = name->text;
  }
  if (const auto* flag = root.find("must_change_password")) {
    if (!flag->is_bool()) return std::nullopt;
    session.must_change_password = flag->boolean;
  }
  // The parsed tree held the token too.
  for (auto& [key, value] : parsed->members) wipe(value.text);
  return session;
}

std::expected<void, AccountError> save_session(const std::filesystem::path& dir, const Session& session) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["server"] = session.server;
  out["email"] = session.email;
  out["name"] = session.name;
  out["token"] = session.token;
  out["must_change_password"] = session.must_change_password;
  std::string text = out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  wipe(out["token"].get_ref<std::string&>());
  auto failed = fileio::replace_file(dir / kSessionFile, text, 0600);
  wipe(text);
  if (failed) {
    return std::unexpected(AccountError(AccountError::Code::Servidor, "no se pudo guardar la sesión: " + failed.message()));
  }
  return {};
}

void forget_session(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::remove(dir / kSessionFile, ignored);
}

std::expected<Current, AccountError> current_session(config::SharedConfig& config) {
  auto [dir, server] = where(config);
  auto session = load_session(dir);
  if (!session) return std::unexpected(AccountError(AccountError::Code::SinSesion));
  if (session->server != server) return std::unexpected(AccountError(AccountError::Code::OtroServidor, session->server));
  return Current{std::move(dir), std::move(server), std::move(*session)};
}

AccountStatus status(config::SharedConfig& config) {
  auto [dir, server] = where(config);
  AccountStatus out;
  out.server = server;
  if (auto session = load_session(dir)) {
    if (session->server == server) {
      out.logged_in = true;
      out.email = session->email;
      out.name = session->name;
      out.must_change_password = session->must_change_password;
    } else {
      out.other_server = session->server;
    }
  }
  return out;
}

std::expected<AccountStatus, AccountError> login(config::SharedConfig& config, std::string_view email,
                                                 std::string_view password, const ClientOptions& options) {
  auto [dir, server] = where(config);
  std::string base = base_url(server);

  auto health = call("GET", base + "/salud", std::nullopt, nullptr, options);
  if (!health) return std::unexpected(health.error());
  const strict_json::Value* service = health->find("servicio");
  if (service == nullptr || !service->is_string() || service->text != kServiceName) {
    return std::unexpected(AccountError(AccountError::Code::SinServicio));
  }

  auto host = host::HostInfo::detect();
  nlohmann::ordered_json body = {{"email", std::string(proto::unicode::trim_white_space(email))},
                         {"clave", std::string(password)},
                         {"equipo", host.name},
                         {"sistema", host.os},
                         {"version", QL_VERSION}};
  auto reply = call("POST", base + "/sesion", std::nullopt, &body, options);
  wipe(body["clave"].get_ref<std::string&>());
  if (!reply) return std::unexpected(reply.error());

  const strict_json::Value* token = reply->find("token");
  if (token == nullptr || !token->is_string()) {
    return std::unexpected(AccountError(AccountError::Code::Servidor, "respuesta sin token"));
  }
  Session session;
  session.server = server;
  const strict_json::Value* given_email = reply->find("email");
  session.email = given_email != nullptr && given_email->is_string() ? given_email->text : std::string(email);
  const strict_json::Value* name = reply->find("nombre");
  session.name = name != nullptr && name->is_string() ? name->text : std::string();
  session.token = token->text;
  const strict_json::Value* flag = reply->find("debe_cambiar_clave");
  session.must_change_password = flag != nullptr && flag->is_bool() && flag->boolean;
  for (auto& [key, value] : reply->members) wipe(value.text);

  if (auto saved = save_session(dir, session); !saved) return std::unexpected(saved.error());
  log()->info("cuenta: sesión iniciada como {} en {}", session.email, session.server);
  return status(config);
}

void logout(config::SharedConfig& config, const ClientOptions& options) {
  auto [dir, server] = where(config);
  if (auto session = load_session(dir)) {
    // The server is told when it can be; the local files go whatever it says.
    (void)call("DELETE", base_url(session->server) + "/sesion", session->token, nullptr, options);
    log()->info("cuenta: sesión cerrada ({} en {})", session->email, session->server);
  }
  std::error_code ignored;
  std::filesystem::remove(dir / kSessionFile, ignored);
  std::filesystem::remove(dir / kBookFile, ignored);
}

std::expected<AccountStatus, AccountError> change_password(config::SharedConfig& config, std::string_view current,
                                                           std::string_view replacement,
                                                           const ClientOptions& options) {
  auto found = current_session(config);
  if (!found) return std::unexpected(found.error());
  nlohmann::ordered_json body = {{"actual", std::string(current)}, {"nueva", std::string(replacement)}};
  auto reply = call("POST", base_url(found->server) + "/cuenta/clave", found->session.token, &body, options);
  wipe(body["actual"].get_ref<std::string&>());
  wipe(body["nueva"].get_ref<std::string&>());
  if (!reply) {
    if (reply.error().code() == AccountError::Code::SesionCaducada) forget_session(found->dir);
    return std::unexpected(reply.error());
  }
  found->session.must_change_password = false;
  if (auto saved = save_session(found->dir, found->session); !saved) return std::unexpected(saved.error());
  log()->info("cuenta: contraseña cambiada");
  return status(config);
}

}  // namespace quenlaris::core::account
