#include "core/account_client.h"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "core/session_text.h"
#include "proto/unicode.h"

#ifndef QL_ACCOUNTS_HOST
#error "QL_ACCOUNTS_HOST must be defined by the build"
#endif

namespace quenlaris::core::account {

namespace {

constexpr std::string_view kHttpsOnly = "solo se admiten direcciones https";
constexpr std::string_view kTooLarge = "la respuesta es demasiado grande";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void wipe(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

// The reply body, read up to the cap.
struct Body {
  std::string text;
  std::size_t cap = 0;
  bool too_large = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  std::size_t bytes = size * count;
  if (bytes > body->cap - body->text.size()) {
    body->too_large = true;
    return 0;  // libcurl stops with a write error
  }
  body->text.append(data, bytes);
  return bytes;
}

struct Easy {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

std::string_view text_member(const strict_json::Value& reply, std::string_view name) {
  const strict_json::Value* found = reply.find(name);
  return found != nullptr && found->is_string() ? std::string_view(found->text) : std::string_view();
}

// The server's own words as the person reads them: a screen's worth, nothing that breaks the line.
std::string shown(std::string_view message) {
  return session_text::clean_peer_text(message, session_text::kPeerMessageMax);
}

}  // namespace

std::string_view AccountError::code_text() const noexcept {
  switch (code_) {
    case Code::SinServicio: return "sin_servicio";
    case Code::OtroServidor: return "otro_servidor";
    case Code::SinSesion: return "sin_sesion";
    case Code::Credenciales: return "credenciales";
    case Code::Desactivada: return "desactivada";
    case Code::DemasiadosIntentos: return "demasiados_intentos";
    case Code::CambiarClave: return "cambiar_clave";
    case Code::SesionCaducada: return "sesion_caducada";
    case Code::ClaveActual: return "clave_actual";
    case Code::Peticion: return "peticion";
    case Code::Red: return "red";
    case Code::Servidor: return "servidor";
  }
  return "servidor";
}

std::string AccountError::message() const {
  switch (code_) {
    case Code::SinServicio: return "Este servidor no tiene cuentas (o no responde por HTTPS).";
    case Code::OtroServidor: return "Tu sesión es de " + payload_ + ", no de este servidor: inicia sesión aquí.";
    case Code::SinSesion: return "No has iniciado sesión.";
    case Code::Credenciales: return "Correo o contraseña incorrectos.";
    case Code::Desactivada: return "Esta cuenta está desactivada.";
    case Code::DemasiadosIntentos: return "Demasiados intentos. Espera unos minutos.";
    case Code::CambiarClave: return "Tienes que cambiar la contraseña temporal antes de seguir.";
    case Code::SesionCaducada: return "La sesión ha caducado o se cerró: vuelve a iniciar sesión.";
    case Code::ClaveActual: return "La contraseña actual no es correcta.";
    case Code::Peticion: return payload_;
    case Code::Red: return "No se pudo conectar con el servidor: " + payload_;
    case Code::Servidor: return "El servidor respondió con un error: " + payload_;
  }
  return payload_;
}

ClientOptions ClientOptions::from_environment() {
  ClientOptions options;
  const char* ca = std::getenv(std::string(kCaEnv).c_str());
  if (ca != nullptr && *ca != '\0') options.ca_file = ca;
  return options;
}

// The server the calls go to: the host (and port) of QUENLARIS_ACCOUNTS_URL when it is set, so
// that what is shown and stored with a session names the server really used.
std::string server_name() {
  const char* value = std::getenv(std::string(kUrlEnv).c_str());
  if (value != nullptr && *value != '\0' && proto::unicode::is_valid_utf8(value)) {
    std::string_view url = value;
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    if (!url.empty()) return lower(url);
  }
  return lower(proto::unicode::trim_white_space(QL_ACCOUNTS_HOST));
}

std::string base_url(std::string_view server) {
  const char* value = std::getenv(std::string(kUrlEnv).c_str());
  if (value != nullptr && *value != '\0' && proto::unicode::is_valid_utf8(value)) {
    std::string_view url = value;
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
  }
  return "https://" + std::string(server) + "/api/v1";
}

AccountError error_for_status(long status, const strict_json::Value& reply) {
  using Code = AccountError::Code;
  if (status == 404) return AccountError(Code::SinServicio);
  std::string_view code = text_member(reply, "error");
  if (code == "peticion") return AccountError(Code::Peticion, shown(text_member(reply, "mensaje")));
  if (code == "sin_sesion") return AccountError(Code::SesionCaducada);
  if (code == "credenciales") return AccountError(Code::Credenciales);
  if (code == "desactivada") return AccountError(Code::Desactivada);
  if (code == "demasiados_intentos") return AccountError(Code::DemasiadosIntentos);
  if (code == "cambiar_clave") return AccountError(Code::CambiarClave);
  if (code == "clave_actual") return AccountError(Code::ClaveActual);
  const strict_json::Value* message = reply.find("mensaje");
  if (message != nullptr && message->is_string()) return AccountError(Code::Servidor, shown(message->text));
  return AccountError(Code::Servidor, "HTTP " + std::to_string(status));
}

std::expected<strict_json::Value, AccountError> call(std::string_view method, std::string_view url,
                                                     const std::optional<std::string>& token,
                                                     const nlohmann::ordered_json* body, const ClientOptions& options,
                                                     ReplyLimits limits) {
  using Code = AccountError::Code;
  // Anything but https would carry the password and the token in the clear.
  if (lower(url.substr(0, 8)) != "https://") return std::unexpected(AccountError(Code::Red, std::string(kHttpsOnly)));

  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  Easy easy;
  if (easy.handle == nullptr) return std::unexpected(AccountError(Code::Red, "no se pudo crear el cliente HTTP"));
  CURL* h = easy.handle;
  char error_buffer[CURL_ERROR_SIZE] = {};
  Body reply;
  reply.cap = std::min(options.max_reply, limits.bytes);
  std::string url_text(url);
  std::string authorization;
  std::string payload;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  if (options.ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }

  // A 100-continue round trip would only delay large books.
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  if (token) {
    authorization = "Authorization: Bearer " + *token;
    easy.headers = curl_slist_append(easy.headers, authorization.c_str());
  }
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "DELETE") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    payload = body != nullptr ? body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) : "null";
    easy.headers = curl_slist_append(easy.headers, "Content-Type: application/json; charset=utf-8");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

  CURLcode result = curl_easy_perform(h);
  // The request may have carried a password or the token.
  wipe(payload);
  wipe(authorization);

  if (reply.too_large) {
    wipe(reply.text);
    return std::unexpected(AccountError(Code::Servidor, std::string(kTooLarge)));
  }
  if (result != CURLE_OK) {
    std::string description = curl_easy_strerror(result);
    if (error_buffer[0] != '\0') description += ": " + std::string(error_buffer);
    wipe(reply.text);
    return std::unexpected(AccountError(Code::Red, std::move(description)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  strict_json::Value value;
  auto parsed = strict_json::parse(reply.text, limits.values, limits.depth);
  // The reply to a login holds the token.
  wipe(reply.text);
  if (parsed) {
    value = std::move(*parsed);
  } else if (parsed.error().starts_with(strict_json::kTooManyValues) ||
             parsed.error().starts_with("recursion limit exceeded")) {
    return std::unexpected(AccountError(Code::Servidor, std::string(kTooLarge)));
  }
  if (status >= 200 && status <= 299) return value;
  return std::unexpected(error_for_status(status, value));
}

}  // namespace quenlaris::core::account
