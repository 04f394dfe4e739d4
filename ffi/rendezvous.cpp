// The core object's rendezvous: starting and stopping the main manager, its status turned into
// host events with the device ID kept in the settings, presence and the extra servers.
#include <sodium.h>

#include <cstdlib>

#include "core/diag.h"
#include "ffi/rendezvous.h"
#include "ffi/runtime.h"
#include "ffi/session.h"
#include "proto/unicode.h"

namespace rdv = quenlaris::core::rendezvous;
namespace ffi = quenlaris::ffi;
using quenlaris::proto::id::DeviceId;

namespace quenlaris::ffi {

namespace {
std::shared_ptr<spdlog::logger> log() { return core::diag::logger(rdv::kLogArea); }
}  // namespace

std::string default_rendezvous_server() { return QL_RENDEZVOUS_DEFAULT; }

std::string choose_rendezvous_server(const std::optional<std::string>& stored) {
  // An empty stored server is no server: a manager could never reach it.
  if (stored && !stored->empty()) return *stored;
  if (const char* env = std::getenv("QUENLARIS_RENDEZVOUS"); env && *env != '\0') {
    if (proto::unicode::is_valid_utf8(env)) return env;
  }
  return default_rendezvous_server();
}

bool id_in_range(std::uint32_t id) { return id >= proto::id::kFirstId && id <= proto::id::kLastId; }

std::expected<std::optional<std::string>, std::string> known_host_value(std::uint32_t id,
                                                                        std::optional<std::string_view> key) {
  if (!id_in_range(id)) return std::unexpected(std::string(kBadDeviceId));
  if (!key) return std::optional<std::string>{};
  auto parsed = crypto::identity::PublicKey::from_text(*key);
  if (!parsed) return std::unexpected(std::string(kBadHostKey));
  return std::optional<std::string>(parsed->to_text());
}

rdv::RendezvousManager::StatusCallback status_callback(SendDelegate delegate, core::config::ConfigHandle config) {
  // Set while a registered ID is not on disk yet: the next registration saves it again.
  auto unsaved = std::make_shared<std::atomic<bool>>(false);
  return [delegate = std::move(delegate), config = std::move(config), unsaved](const rdv::RendezvousStatus& status) {
    if (status.is_connecting()) {
      delegate->emit(QL_HOST_RENDEZVOUS_CONNECTING);
    } else if (auto id = status.registered_id()) {
      {
        std::lock_guard lock(config->mutex);
        auto& settings = config->config.settings;
        if (settings.device_id != std::optional<std::uint32_t>(id->value) || unsaved->load()) {
          settings.device_id = id->value;
          if (auto saved = config->config.save(); !saved) {
            unsaved->store(true);
            log()->warn("rendezvous: no se pudo guardar el ID {}: {}", proto::id::to_string(*id), saved.error().message());
          } else {
            unsaved->store(false);
          }
        }
      }
      delegate->emit(QL_HOST_RENDEZVOUS_REGISTERED, std::nullopt, id->value);
    } else if (const auto* d = status.disconnected()) {
      delegate->emit(QL_HOST_RENDEZVOUS_DISCONNECTED, d->error, d->attempts);
    }
  };
}

}  // namespace quenlaris::ffi

std::shared_ptr<rdv::RendezvousManager> QlCore::rendezvous_manager() {
  std::lock_guard lock(rendezvous_mutex);
  return rendezvous;
}

std::expected<std::uint32_t, std::string> QlCore::rendezvous_start(ffi::SendDelegate delegate) {
  // One start at a time: the check and the store below are one critical section.
  std::lock_guard start_lock(rendezvous_start_mutex);
  if (rendezvous_manager()) return std::unexpected(std::string(ffi::kRendezvousRunning));

  std::optional<std::string> stored;
  std::shared_ptr<const quenlaris::crypto::identity::Identity> identity;
  std::optional<DeviceId> saved;
  {
    std::lock_guard lock(config->mutex);
    stored = config->config.settings.rendezvous_addr;
    identity = std::make_shared<const quenlaris::crypto::identity::Identity>(
        quenlaris::crypto::identity::Identity::from_secret(config->config.identity.secret()));
    if (auto id = config->config.settings.device_id; id && ffi::id_in_range(*id)) saved = DeviceId{*id};
  }
  const std::string server = ffi::choose_rendezvous_server(stored);
  if (server.empty()) return std::unexpected(std::string(ffi::kNoRendezvousServer));

  auto made = quenlaris::transport::endpoint::server_endpoint(runtime->executor(), quenlaris::transport::any_address());
  if (!made) return std::unexpected(quenlaris::transport::to_string(made.error()));
  std::vector<asio::ip::udp::endpoint> local;
  if (const auto port = made->local_address().port(); port != 0)
    local = rdv::local_candidates_for(port, rendezvous_seams.net);

  rdv::RendezvousManager::Params params;
  params.endpoint = *made;
  params.identity = identity;
  params.server = server;
  params.saved_id = saved;
  params.local_addrs = std::move(local);
  params.on_status = ffi::status_callback(delegate, config);
  rendezvous_started = true;
  auto manager = rdv::RendezvousManager::start(runtime->executor(), runtime->blocking_pool(), std::move(params),
                                               rendezvous_seams);

  std::vector<std::string> extras;
  {
    std::lock_guard lock(config->mutex);
    extras = config->config.settings.extra_servers;
  }
  manager->set_extra_servers(std::move(extras));
  const auto id = manager->device_id();
  // Sessions arriving by ID: a host of their own on this delegate, and the loop that serves them
  // until the manager's incoming channel closes.
  {
    auto host = make_host(delegate);
    auto loop = [manager, host, delegate, tasks = tasks, admitted = admitted]() -> asio::awaitable<void> {
      co_await ffi::incoming_loop(manager, host, delegate, tasks, admitted);
    };
    tasks->add(quenlaris::runtime::spawn(runtime->executor(), std::move(loop)));
  }
  // A wake from sleep does what ql_rendezvous_reconnect does (kind 5 from the watcher's thread).
  std::weak_ptr<rdv::RendezvousManager> weak = manager;
  auto watcher = std::make_unique<quenlaris::platform::power::SleepWatcher>(
      [weak] {
        if (auto m = weak.lock()) m->force_reconnect();
      },
      sleep_bus);
  auto routes = std::make_unique<quenlaris::platform::network::RouteWatcher>([weak] {
    if (auto m = weak.lock()) m->network_changed();
  });
  {
    std::lock_guard lock(rendezvous_mutex);
    rendezvous = manager;
    sleep_watcher = std::move(watcher);
    route_watcher = std::move(routes);
  }
  return id ? id->value : 0;
}

void QlCore::rendezvous_stop() {
  std::shared_ptr<rdv::RendezvousManager> manager;
  std::unique_ptr<quenlaris::platform::power::SleepWatcher> watcher;
  std::unique_ptr<quenlaris::platform::network::RouteWatcher> routes;
  {
    std::lock_guard lock(rendezvous_mutex);
    manager = std::move(rendezvous);
    rendezvous.reset();
    watcher = std::move(sleep_watcher);
    routes = std::move(route_watcher);
  }
  watcher.reset();  // each joins its thread: nothing reaches a stopped manager
  routes.reset();
  if (!manager) return;
  manager->stop();
  // Its tasks unwind on the workers; the core's teardown waits for them.
  for (auto& task : manager->ending_tasks()) tasks->add(std::move(task));
}

void QlCore::query_presence(std::vector<DeviceId> ids) {
  std::lock_guard lock(rendezvous_mutex);
  if (rendezvous) rendezvous->request_presence(std::move(ids));
}

std::expected<void, std::string> QlCore::set_extra_servers(std::optional<std::string_view> text) {
  auto parsed = rdv::parse_server_list(text ? *text : std::string_view{});
  if (!parsed) return std::unexpected(parsed.error());
  {
    std::lock_guard lock(config->mutex);
    // A locked profile fixes where this machine registers: extra servers would sidestep it. What
    // was stored before the lock stays; only a change is refused.
    const auto& settings = config->config.settings;
    if (settings.profile && settings.profile->locked && *parsed != settings.extra_servers) {
      return std::unexpected(std::string(ffi::kServerLocked));
    }
    config->config.settings.extra_servers = *parsed;
    if (auto saved = config->config.save(); !saved) return std::unexpected(saved.error().message());
  }
  if (auto manager = rendezvous_manager()) manager->set_extra_servers(std::move(*parsed));
  return {};
}

std::string QlCore::rendezvous_server() {
  std::optional<std::string> stored;
  {
    std::lock_guard lock(config->mutex);
    stored = config->config.settings.rendezvous_addr;
  }
  return ffi::choose_rendezvous_server(stored);
}

std::expected<void, std::string> QlCore::set_known_host(std::uint32_t id, std::optional<std::string_view> key) {
  auto value = ffi::known_host_value(id, key);
  if (!value) return std::unexpected(value.error());
  const std::optional<std::string>& text = *value;
  std::lock_guard lock(config->mutex);
  auto& hosts = config->config.settings.known_hosts;
  if (text) {
    hosts[id] = *text;
    quenlaris::core::diag::logger(rdv::kLogArea)
        ->warn("se sustituye la clave recordada de {} por decisión de la persona", quenlaris::proto::id::to_string(DeviceId{id}));
  } else if (hosts.erase(id) > 0) {
    quenlaris::core::diag::logger(rdv::kLogArea)
        ->warn("se olvida la clave recordada de {} por decisión de la persona", quenlaris::proto::id::to_string(DeviceId{id}));
  }
  if (auto saved = config->config.save(); !saved) return std::unexpected(saved.error().message());
  return {};
}

std::string QlCore::extra_servers_json() {
  std::vector<std::string> stored;
  {
    std::lock_guard lock(config->mutex);
    stored = config->config.settings.extra_servers;
  }
  return rdv::extra_servers_json(stored, rendezvous_manager());
}
