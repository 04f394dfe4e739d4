// quenlaris-rendezvous: the rendezvous server and relay as a program.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>

#include <sodium.h>
#include <spdlog/cfg/env.h>
#include <spdlog/spdlog.h>

#include "runtime/runtime.h"
#include "server/bindings.h"
#include "server/options.h"
#include "server/server.h"
#include "server/store.h"
#include "transport/signaling.h"
#include "transport/tls.h"

namespace {

using namespace quenlaris;
namespace rv = quenlaris::proto::rendezvous;

constexpr int kBadUsage = 2;

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The kept TLS key: read, or made and written (0600) when the file does not exist yet.
std::expected<std::shared_ptr<const transport::tls::Certificate>, std::string> load_key(
    const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (ec) return std::unexpected(file.string() + ": " + ec.message());
    auto made = transport::tls::certificate_for_key({});
    if (!made) return std::unexpected(made.error().message());
    std::string_view data(reinterpret_cast<const char*>(made->private_key_pkcs8.data()), made->private_key_pkcs8.size());
    if (auto written = server::write_private_file(file, data); !written) return std::unexpected(written.error());
    return std::make_shared<const transport::tls::Certificate>(std::move(*made));
  }
  constexpr std::uintmax_t kMaxKey = 16 * 1024;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return std::unexpected(file.string() + ": " + ec.message());
  if (size == 0 || size > kMaxKey) return std::unexpected(file.string() + ": no es una clave válida");
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return std::unexpected(file.string() + ": no se puede leer");
  auto cert = transport::tls::certificate_for_key(key);
  sodium_memzero(key.data(), key.size());
  if (!cert) return std::unexpected(file.string() + ": no es una clave válida (" + cert.error().message() + ")");
  return std::make_shared<const transport::tls::Certificate>(std::move(*cert));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = server::parse_options(args);
  if (!parsed) {
    std::cerr << "quenlaris-rendezvous: " << parsed.error() << "\n" << server::kUsage;
    return kBadUsage;
  }
  if (parsed->help) {
    std::cout << server::kUsage;
    return 0;
  }
  spdlog::set_pattern("%Y-%m-%d %H:%M:%S.%e %l %v");
  // SPDLOG_LEVEL=debug also logs every presence query.
  spdlog::cfg::load_env_levels();

  server::Options options;
  options.listen = parsed->listen;
  if (!parsed->in_memory) {
    auto file = parsed->state_file;
    if (!file) {
      auto folder = server::default_data_folder();
      if (!folder) {
        std::cerr << "quenlaris-rendezvous: " << folder.error() << "\n";
        return kBadUsage;
      }
      if (auto made = server::make_private_folder(*folder); !made) {
        std::cerr << "quenlaris-rendezvous: " << made.error() << "\n";
        return 1;
      }
      file = *folder / server::kDefaultStateName;
    }
    options.state_file = file;
  }
  std::cerr << "quenlaris-rendezvous: "
            << (options.state_file ? "ID guardados en " + options.state_file->string()
                                   : std::string("ID solo en memoria (--state none)"))
            << "\n";
  options.id_expiry = parsed->id_expiry;
  options.new_ids = parsed->new_ids;
  options.limits = parsed->limits;
  auto plan = server::plan_relay(*parsed);
  if (!plan.warning.empty()) std::cerr << "quenlaris-rendezvous: aviso: " << plan.warning << "\n";
  options.relay_bind = plan.bind;
  options.relay_public = plan.announce;
  if (parsed->script_reflexive || parsed->script_unreachable_candidates) {
    std::optional<rv::SocketAddrBytes> reflexive;
    if (parsed->script_reflexive) reflexive = transport::signaling::to_wire(*parsed->script_reflexive);
    const bool unreachable = parsed->script_unreachable_candidates;
    options.script = [reflexive, unreachable](std::uint64_t, const rv::Key32*) -> std::optional<server::Script> {
      server::Script script;
      script.reflexive = reflexive;
      if (unreachable) {
        script.rewrite_candidates = [](std::vector<rv::Candidate> candidates) {
          for (auto& c : candidates) {
            std::uint16_t port = 9;
            std::visit([&](const auto& a) { port = a.port; }, c.addr);
            c.addr = rv::SocketAddrBytes::V4{{192, 0, 2, 1}, port};
          }
          return candidates;
        };
      }
      return script;
    };
  }

  std::shared_ptr<const transport::tls::Certificate> certificate;
  if (parsed->key_file) {
    auto key = load_key(*parsed->key_file);
    if (!key) {
      std::cerr << "quenlaris-rendezvous: --key " << key.error() << "\n";
      return kBadUsage;
    }
    certificate = *key;
  } else {
    auto made = transport::tls::ephemeral_certificate();
    if (!made) {
      std::cerr << "quenlaris-rendezvous: " << made.error().message() << "\n";
      return 1;
    }
    certificate = std::make_shared<const transport::tls::Certificate>(std::move(*made));
  }
  options.certificate = certificate;

  runtime::Runtime rt(2, 1);
  auto started = server::Server::start(rt.executor(), std::move(options));
  if (!started) {
    std::cerr << "quenlaris-rendezvous: " << started.error().text << "\n";
    return started.error().bad_input ? kBadUsage : 1;
  }
  auto& srv = **started;

  if (auto pin = transport::tls::certificate_key_pin(certificate->chain.front()))
    std::cerr << "quenlaris-rendezvous: huella de la clave TLS (SHA-256): " << hex(*pin) << "\n";

  std::promise<void> stop;
  asio::signal_set signals(rt.context(), SIGINT, SIGTERM);
  signals.async_wait([&stop](const std::error_code&, int) { stop.set_value(); });

  auto text = [](const asio::ip::udp::endpoint& a) {
    return (a.address().is_v6() ? "[" + a.address().to_string() + "]" : a.address().to_string()) + ":" +
           std::to_string(a.port());
  };
  std::string relay = srv.relay_address() ? text(*srv.relay_address()) : std::string("off");
  std::cout << "rendezvous=" << text(srv.address()) << " relay=" << relay << std::endl;

  stop.get_future().wait();
  srv.stop();
  rt.shutdown();
  return 0;
}
