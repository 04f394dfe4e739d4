// The behaviour this implements is written at the top of account_server.h.
#include "support/account/account_server.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace quenlaris::testsupport::account {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::size_t kMaxHeaders = 64 * 1024;
constexpr std::size_t kMaxBody = 64u << 20;

void check(int result, const char* what) {
  if (result < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(result));
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

std::string random_token() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

ssize_t push(gnutls_transport_ptr_t fd, const void* data, std::size_t size) {
  return ::send(static_cast<int>(reinterpret_cast<intptr_t>(fd)), data, size, MSG_NOSIGNAL);
}

struct Reply {
  int status = 200;
  std::string body;
  std::string location;
};

Reply error_reply(int status, const std::string& code, const std::string& message) {
  return {status, json{{"error", code}, {"mensaje", message}}.dump(), {}};
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    default: return "Error";
  }
}

struct Account {
  SeedAccount seed;
  std::vector<ordered_json> book;
  std::unordered_map<std::string, std::size_t> by_destino;
  std::int64_t version = 0;
};

}  // namespace

std::optional<Fault> fault_from_name(std::string_view name) {
  static const std::map<std::string, Fault, std::less<>> kNames = {
      {"not_found", Fault::NotFound},       {"other_service", Fault::OtherService},
      {"not_json", Fault::NotJson},         {"empty_500", Fault::Empty500},
      {"unknown_409", Fault::Unknown409},   {"sin_sesion_401", Fault::SinSesion401},
      {"peticion_400", Fault::Peticion400}, {"bad_record", Fault::BadRecord},
      {"no_entradas", Fault::NoEntradas},   {"version_fraction", Fault::VersionFraction},
      {"version_string", Fault::VersionString}, {"no_token", Fault::NoToken},
      {"flag_string", Fault::FlagString},   {"redirect", Fault::Redirect},
      {"oversized", Fault::Oversized},      {"hang", Fault::Hang},
      {"scripted", Fault::Scripted}};
  auto found = kNames.find(name);
  if (found == kNames.end()) return std::nullopt;
  return found->second;
}

struct AccountServer::Impl {
  int listen_fd = -1;
  std::uint16_t port = 0;
  gnutls_certificate_credentials_t credentials = nullptr;
  std::thread acceptor;
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::condition_variable stopped;
  std::map<std::string, Account> accounts;           // by lowercased e-mail
  std::unordered_map<std::string, std::string> tokens;  // token -> lowercased e-mail
  std::map<std::string, Fault> faults;
  std::vector<Request> requests;
  std::size_t oversized_bytes = 40u << 20;
  int scripted_status = 200;
  std::string scripted_body;
  std::set<int> open_fds;
  std::vector<std::thread> workers;

  ~Impl() { stop(); }

  void stop() {
    if (stopping.exchange(true)) return;
    {
      std::lock_guard lock(mutex);
      for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    stopped.notify_all();
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::thread> pending;
    {
      std::lock_guard lock(mutex);
      pending.swap(workers);
    }
    for (auto& worker : pending) worker.join();
    if (listen_fd >= 0) ::close(listen_fd);
    if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
  }

  void make_credentials(const std::filesystem::path& ca_pem) {
    gnutls_x509_privkey_t ca_key = nullptr, server_key = nullptr;
    gnutls_x509_crt_t ca = nullptr, server = nullptr;
    check(gnutls_x509_privkey_init(&ca_key), "privkey_init");
    check(gnutls_x509_privkey_init(&server_key), "privkey_init");
    unsigned bits = GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1);
    check(gnutls_x509_privkey_generate(ca_key, GNUTLS_PK_ECDSA, bits, 0), "generate");
    check(gnutls_x509_privkey_generate(server_key, GNUTLS_PK_ECDSA, bits, 0), "generate");
    check(gnutls_x509_crt_init(&ca), "crt_init");
    check(gnutls_x509_crt_init(&server), "crt_init");
    std::time_t now = std::time(nullptr);
    unsigned char serial[8];
    auto common = [&](gnutls_x509_crt_t crt, gnutls_x509_privkey_t key, const char* dn) {
      check(gnutls_x509_crt_set_version(crt, 3), "version");
      randombytes_buf(serial, sizeof serial);
      serial[0] &= 0x7F;
      check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
      check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
      check(gnutls_x509_crt_set_expiration_time(crt, now + 2 * 86400), "expiration");
      check(gnutls_x509_crt_set_dn(crt, dn, nullptr), "dn");
      check(gnutls_x509_crt_set_key(crt, key), "key");
    };
    common(ca, ca_key, "CN=Quenlaris test accounts CA");
    check(gnutls_x509_crt_set_basic_constraints(ca, 1, -1), "constraints");
    check(gnutls_x509_crt_set_key_usage(ca, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "usage");
    unsigned char key_id[64];
    std::size_t key_id_size = sizeof key_id;
    check(gnutls_x509_crt_get_key_id(ca, 0, key_id, &key_id_size), "key_id");
    check(gnutls_x509_crt_set_subject_key_id(ca, key_id, key_id_size), "subject_key_id");
    check(gnutls_x509_crt_sign2(ca, ca, ca_key, GNUTLS_DIG_SHA256, 0), "sign");

    common(server, server_key, "CN=127.0.0.1");
    check(gnutls_x509_crt_set_basic_constraints(server, 0, -1), "constraints");
    check(gnutls_x509_crt_set_key_usage(server, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage");
    check(gnutls_x509_crt_set_key_purpose_oid(server, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
    check(gnutls_x509_crt_set_subject_alt_name(server, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_APPEND), "san");
    const unsigned char loopback[4] = {127, 0, 0, 1};
    check(gnutls_x509_crt_set_subject_alt_name(server, GNUTLS_SAN_IPADDRESS, loopback, 4, GNUTLS_FSAN_APPEND), "san");
    check(gnutls_x509_crt_set_authority_key_id(server, key_id, key_id_size), "authority_key_id");
    check(gnutls_x509_crt_sign2(server, ca, ca_key, GNUTLS_DIG_SHA256, 0), "sign");

    gnutls_datum_t pem{};
    check(gnutls_x509_crt_export2(ca, GNUTLS_X509_FMT_PEM, &pem), "export");
    {
      std::ofstream out(ca_pem, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(pem.data), pem.size);
      if (!out) throw std::runtime_error("cannot write " + ca_pem.string());
    }
    gnutls_free(pem.data);
    check(gnutls_certificate_allocate_credentials(&credentials), "credentials");
    check(gnutls_certificate_set_x509_key(credentials, &server, 1, server_key), "set_key");
    gnutls_x509_crt_deinit(server);
    gnutls_x509_crt_deinit(ca);
    gnutls_x509_privkey_deinit(server_key);
    gnutls_x509_privkey_deinit(ca_key);
  }

  void listen_on(std::uint16_t wanted) {
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(wanted);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd, 64) != 0) {
      throw std::runtime_error("bind/listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }

  void accept_loop() {
    while (!stopping) {
      pollfd waiting{listen_fd, POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex);
      if (stopping) {
        ::close(fd);
        break;
      }
      open_fds.insert(fd);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    gnutls_session_t session = nullptr;
    if (gnutls_init(&session, GNUTLS_SERVER) == 0) {
      gnutls_set_default_priority(session);
      gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
      gnutls_transport_set_ptr(session, reinterpret_cast<gnutls_transport_ptr_t>(static_cast<intptr_t>(fd)));
      gnutls_transport_set_push_function(session, push);
      gnutls_handshake_set_timeout(session, 10000);
      int result;
      do {
        result = gnutls_handshake(session);
      } while (result < 0 && gnutls_error_is_fatal(result) == 0);
      if (result == 0) exchange(session);
      gnutls_deinit(session);
    }
    std::lock_guard lock(mutex);
    open_fds.erase(fd);
    ::close(fd);
  }

  bool receive(gnutls_session_t session, std::string& buffer) {
    char chunk[16384];
    ssize_t got;
    do {
      got = gnutls_record_recv(session, chunk, sizeof chunk);
    } while (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  void send_all(gnutls_session_t session, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t sent = gnutls_record_send(session, bytes.data() + done, std::min<std::size_t>(16384, bytes.size() - done));
      if (sent == GNUTLS_E_AGAIN || sent == GNUTLS_E_INTERRUPTED) continue;
      if (sent <= 0) return;
      done += static_cast<std::size_t>(sent);
    }
  }

  void exchange(gnutls_session_t session) {
    std::string buffer;
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHeaders || !receive(session, buffer)) return;
    }
    std::string head = buffer.substr(0, end);
    std::string body = buffer.substr(end + 4);
    Request request;
    std::size_t first_space = head.find(' ');
    std::size_t second_space = head.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) return;
    request.method = head.substr(0, first_space);
    request.path = head.substr(first_space + 1, second_space - first_space - 1);
    request.path = request.path.substr(0, request.path.find('?'));
    std::size_t content_length = 0;
    std::string token;
    std::size_t line_start = head.find("\r\n");
    while (line_start != std::string::npos) {
      line_start += 2;
      std::size_t line_end = head.find("\r\n", line_start);
      std::string line = head.substr(line_start, line_end == std::string::npos ? std::string::npos : line_end - line_start);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = lower(trim(line.substr(0, colon)));
        std::string value = trim(line.substr(colon + 1));
        if (name == "content-length") {
          char* end = nullptr;
          content_length = std::strtoull(value.c_str(), &end, 10);
          if (end == value.c_str() || *end != '\0') content_length = kMaxBody + 1;
        }
        if (name == "authorization" && value.starts_with("Bearer ")) token = value.substr(7);
      }
      line_start = line_end;
    }
    if (content_length > kMaxBody) {
      send_reply(session, error_reply(413, "peticion", "demasiado grande"));
      return;
    }
    while (body.size() < content_length) {
      if (!receive(session, body)) return;
    }
    body.resize(content_length);
    request.body = body;
    request.bearer = !token.empty();

    std::optional<Fault> fault;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      std::string local = request.path.starts_with("/api/v1") ? request.path.substr(7) : request.path;
      if (auto found = faults.find(local); found != faults.end()) fault = found->second;
    }
    if (fault == Fault::Hang) {
      std::unique_lock lock(mutex);
      stopped.wait(lock, [&] { return stopping.load(); });
      return;
    }
    send_reply(session, answer(request, token, fault));
  }

  void send_reply(gnutls_session_t session, const Reply& reply) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    if (!reply.location.empty()) out += "Location: " + reply.location + "\r\n";
    if (reply.status != 204) {
      out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    if (reply.status != 204) out += reply.body;
    send_all(session, out);
    gnutls_bye(session, GNUTLS_SHUT_WR);
  }

  Reply answer(const Request& request, const std::string& token, std::optional<Fault> fault) {
    if (fault) {
      switch (*fault) {
        case Fault::NotFound: return {404, R"({"error":"credenciales"})", {}};
        case Fault::OtherService: return {200, R"({"servicio":"otro"})", {}};
        case Fault::NotJson: return {200, "<html>no es JSON</html>", {}};
        case Fault::Empty500: return {500, "", {}};
        case Fault::Unknown409: return {409, R"({"error":"raro","mensaje":"mensaje del servidor"})", {}};
        case Fault::SinSesion401: return {401, R"({"error":"sin_sesion","mensaje":"caducada"})", {}};
        case Fault::Peticion400: return {400, R"({"error":"peticion"})", {}};
        case Fault::BadRecord: return {200, R"({"entradas":[{"destino":"id:111111111"}],"version":1})", {}};
        case Fault::NoEntradas: return {200, R"({"version":1})", {}};
        case Fault::Redirect:
          return {302, "", "https://127.0.0.1:" + std::to_string(port) + "/api/v1/desviado"};
        case Fault::Oversized: {
          std::size_t bytes;
          {
            std::lock_guard lock(mutex);
            bytes = oversized_bytes;
          }
          std::string body(bytes > 2 ? bytes - 2 : 0, ' ');
          body += "{}";
          return {200, std::move(body), {}};
        }
        case Fault::Scripted: {
          std::lock_guard lock(mutex);
          return {scripted_status, scripted_body, {}};
        }
        default: break;  // the faults that change a normal reply
      }
    }
    std::lock_guard lock(mutex);
    const std::string& path = request.path;
    if (path == "/api/v1/salud" && request.method == "GET") return {200, R"({"servicio":"quenlaris-accounts"})", {}};
    json body = json::parse(request.body, nullptr, false);
    if (path == "/api/v1/sesion" && request.method == "POST") return login(body, fault);
    if (path == "/api/v1/sesion" && request.method == "DELETE") {
      tokens.erase(token);
      return {204, "", {}};
    }
    if (path == "/api/v1/cuenta/clave" && request.method == "POST") return change(token, body);
    if (path == "/api/v1/libreta" && request.method == "POST") return book(token, body, fault);
    return {404, "", {}};
  }

  Reply login(const json& body, std::optional<Fault> fault) {
    if (!body.is_object() || !body.contains("email") || !body["email"].is_string() || !body.contains("clave") ||
        !body["clave"].is_string()) {
      return error_reply(400, "peticion", "faltan datos");
    }
    auto found = accounts.find(lower(trim(body["email"].get<std::string>())));
    if (found == accounts.end() || found->second.seed.password != body["clave"].get<std::string>()) {
      return error_reply(401, "credenciales", "no");
    }
    const SeedAccount& seed = found->second.seed;
    if (seed.disabled) return error_reply(403, "desactivada", "no");
    if (fault == Fault::NoToken) return {200, json{{"email", seed.email}, {"nombre", seed.name}}.dump(), {}};
    std::string token = random_token();
    tokens[token] = found->first;
    json reply = {{"email", seed.email}, {"nombre", seed.name}, {"token", token}, {"debe_cambiar_clave", seed.must_change}};
    if (fault == Fault::FlagString) reply["debe_cambiar_clave"] = "true";
    return {200, reply.dump(), {}};
  }

  Account* by_token(const std::string& token) {
    auto found = tokens.find(token);
    if (token.empty() || found == tokens.end()) return nullptr;
    return &accounts.at(found->second);
  }

  Reply change(const std::string& token, const json& body) {
    Account* account = by_token(token);
    if (account == nullptr) return error_reply(401, "sin_sesion", "sesión desconocida");
    if (!body.is_object() || !body.contains("actual") || !body["actual"].is_string() || !body.contains("nueva") ||
        !body["nueva"].is_string()) {
      return error_reply(400, "peticion", "faltan datos");
    }
    if (body["actual"].get<std::string>() != account->seed.password) return error_reply(409, "clave_actual", "no");
    account->seed.password = body["nueva"].get<std::string>();
    account->seed.must_change = false;
    return {204, "", {}};
  }

  Reply book(const std::string& token, const json& body, std::optional<Fault> fault) {
    Account* account = by_token(token);
    if (account == nullptr) return error_reply(401, "sin_sesion", "sesión desconocida");
    if (account->seed.must_change) return error_reply(403, "cambiar_clave", "cambia la contraseña");
    if (!body.is_object() || !body.contains("entradas") || !body["entradas"].is_array()) {
      return error_reply(400, "peticion", "falta la libreta");
    }
    for (const auto& record : body["entradas"]) {
      if (!record.is_object() || !record.contains("destino") || !record["destino"].is_string() ||
          !record.contains("actualizado") || !record["actualizado"].is_number_integer()) {
        return error_reply(400, "peticion", "registro no válido");
      }
    }
    bool changed = false;
    for (const auto& record : body["entradas"]) {
      ordered_json stored = {{"destino", record["destino"]},
                             {"alias", record.value("alias", json(""))},
                             {"grupo", record.value("grupo", json(nullptr))},
                             {"clave_publica", record.value("clave_publica", json(nullptr))},
                             {"actualizado", record["actualizado"]},
                             {"borrado", record.value("borrado", json(false))}};
      std::string destino = record["destino"].get<std::string>();
      auto found = account->by_destino.find(destino);
      if (found == account->by_destino.end()) {
        account->by_destino.emplace(destino, account->book.size());
        account->book.push_back(std::move(stored));
        changed = true;
      } else if (stored["actualizado"].get<std::int64_t>() > account->book[found->second]["actualizado"].get<std::int64_t>()) {
        if (account->book[found->second] != stored) changed = true;
        account->book[found->second] = std::move(stored);
      }
    }
    if (changed) ++account->version;
    ordered_json reply = {{"entradas", account->book}, {"version", account->version}};
    if (fault == Fault::VersionFraction) reply["version"] = 2.5;
    if (fault == Fault::VersionString) reply["version"] = "3";
    return {200, reply.dump(), {}};
  }
};

AccountServer::AccountServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AccountServer::~AccountServer() { impl_->stop(); }

std::unique_ptr<AccountServer> AccountServer::start(const std::filesystem::path& ca_pem, std::uint16_t port) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
  gnutls_global_init();
  auto impl = std::make_unique<Impl>();
  impl->make_credentials(ca_pem);
  impl->listen_on(port);
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<AccountServer>(new AccountServer(std::move(impl)));
}

std::uint16_t AccountServer::port() const { return impl_->port; }

std::string AccountServer::base_url() const { return "https://127.0.0.1:" + std::to_string(impl_->port) + "/api/v1"; }

void AccountServer::add_account(SeedAccount account) {
  std::lock_guard lock(impl_->mutex);
  std::string key = lower(trim(account.email));
  impl_->accounts[key] = Account{std::move(account), {}, {}, 0};
}

void AccountServer::set_fault(const std::string& path, Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults[path] = fault;
}

void AccountServer::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

void AccountServer::expire_tokens(const std::string& email) {
  std::lock_guard lock(impl_->mutex);
  std::string key = lower(trim(email));
  std::erase_if(impl_->tokens, [&](const auto& item) { return item.second == key; });
}

std::optional<std::string> AccountServer::password_of(const std::string& email) {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->accounts.find(lower(trim(email)));
  if (found == impl_->accounts.end()) return std::nullopt;
  return found->second.seed.password;
}

void AccountServer::set_scripted(int status, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripted_status = status;
  impl_->scripted_body = std::move(body);
}

void AccountServer::set_oversized_bytes(std::size_t bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->oversized_bytes = bytes;
}

std::vector<Request> AccountServer::requests() {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t AccountServer::count(const std::string& method, const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  std::string full = "/api/v1" + path;
  return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(), [&](const Request& r) {
    return r.method == method && (r.path == full || r.path == path);
  }));
}

void AccountServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

}  // namespace quenlaris::testsupport::account
