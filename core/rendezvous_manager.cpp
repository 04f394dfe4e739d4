// The rendezvous manager's state and its small operations: start and stop, the status, presence,
// the wake-ups of the supervising task, the incoming queue.
#include <fmt/format.h>

#include "core/diag.h"
#include "core/rendezvous.h"

namespace quenlaris::core::rendezvous {

namespace {
std::shared_ptr<spdlog::logger> log() { return diag::logger(kLogArea); }
}  // namespace

RendezvousManager::RendezvousManager(runtime::Executor executor, asio::thread_pool& pool, Params params, Seams seams,
                                     bool extra, std::weak_ptr<RendezvousManager> main)
    : executor_(std::move(executor)),
      pool_(pool),
      server_(std::move(params.server)),
      endpoint_(std::move(params.endpoint)),
      identity_(std::move(params.identity)),
      on_status_(std::move(params.on_status)),
      seams_(std::move(seams)),
      extra_(extra),
      main_(std::move(main)),
      status_(runtime::watch(RendezvousStatus::connecting()).first),
      local_addrs_(std::move(params.local_addrs)),
      device_id_(params.saved_id) {}

RendezvousManager::~RendezvousManager() = default;

std::shared_ptr<RendezvousManager> RendezvousManager::start(runtime::Executor executor, asio::thread_pool& pool,
                                                            Params params, Seams seams) {
  return start_inner(std::move(executor), pool, std::move(params), std::move(seams), std::nullopt, false);
}

std::shared_ptr<RendezvousManager> RendezvousManager::start_inner(
    runtime::Executor executor, asio::thread_pool& pool, Params params, Seams seams,
    std::optional<runtime::Sender<IncomingSession>> incoming, bool extra, std::weak_ptr<RendezvousManager> main) {
  std::shared_ptr<RendezvousManager> m(
      new RendezvousManager(executor, pool, std::move(params), std::move(seams), extra, std::move(main)));

  // 1. The incoming channel: a given sender means this manager's own channel never yields.
  auto [own_tx, own_rx] = runtime::channel<IncomingSession>(executor, kQueue);
  m->incoming_rx_ = runtime::HeldReceiver<IncomingSession>(executor, std::move(own_rx));
  runtime::Sender<IncomingSession> serve_into;
  if (incoming) {
    serve_into = std::move(*incoming);
    own_tx = {};
  } else {
    m->incoming_tx_ = own_tx;
    serve_into = std::move(own_tx);
  }
  // The one taker of attempts on the endpoint, so concurrent pairings never take each other's.
  m->dispatcher_ = transport::punch::AcceptDispatcher::start(executor, m->endpoint_, m->seams_.timings.unclaimed_grace);
  // 2. The outgoing channel: its sender belongs to the supervising task.
  auto [out_tx, out_rx] = runtime::channel<OutgoingSignal>(executor, kQueue);
  m->outgoing_rx_ = runtime::HeldReceiver<OutgoingSignal>(executor, std::move(out_rx));

  // 4. The supervising task (strong), then the watchdogs (weak, detached).
  // A task spawned from a worker may start at once on this thread: no lock is held meanwhile.
  auto body = [m, serve_into, out_tx]() -> asio::awaitable<void> {
    auto task = supervise(m, serve_into, out_tx);
    co_await std::move(task);
  };
  auto supervisor = runtime::spawn(executor, std::move(body));
  {
    std::lock_guard lock(m->supervisor_mutex_);
    m->supervisor_kept_ = supervisor;
    if (m->stopped_.load()) {
      supervisor.abort();  // stopped before the handle was kept
    } else {
      m->supervisor_ = std::move(supervisor);
    }
  }
  std::weak_ptr<RendezvousManager> weak = m;
  runtime::spawn(executor, [weak] { return suspension_watchdog(weak); });
  runtime::spawn(executor, [weak] { return liveness_watchdog(weak); });
  runtime::spawn(executor, [weak] { return network_watchdog(weak); });
  return m;
}

void RendezvousManager::stop() {
  std::optional<runtime::TaskHandle> supervisor;
  {
    std::lock_guard lock(supervisor_mutex_);
    stopped_ = true;
    supervisor = std::move(supervisor_);
    supervisor_.reset();
  }
  if (supervisor) supervisor->abort();
  std::optional<signaling::Signaling> live;
  {
    std::lock_guard lock(signaling_mutex_);
    live = std::move(signaling_);
    signaling_.reset();
  }
  if (live) {
    std::lock_guard lock(supervisor_mutex_);
    ending_.push_back(live->task());
  }
  live.reset();
  {
    std::lock_guard lock(presence_mutex_);
    presence_.reset();
  }
  {
    std::lock_guard lock(extra_servers_mutex_);
    extra_servers_.clear();
    repeats_.clear();
  }
  std::vector<std::shared_ptr<RendezvousManager>> extras;
  {
    std::lock_guard lock(extras_mutex_);
    extras.swap(extras_);
    for (auto& extra : extras) extra->stop();
  }
  for (auto& extra : extras) keep_ending(*extra);
  extras.clear();
  {
    std::lock_guard lock(incoming_tx_mutex_);
    incoming_tx_.reset();
  }
  if (dispatcher_) dispatcher_->stop();
  std::vector<transport::Endpoint> relays;
  {
    std::lock_guard lock(relay_mutex_);
    relays.swap(relay_endpoints_);
  }
  relays.clear();
  // Straight into the broadcast: not compared, not logged, the host not told.
  status_.send(RendezvousStatus::disconnected(std::string(kStopped), 0));
}

std::vector<runtime::TaskHandle> RendezvousManager::ending_tasks() const {
  std::lock_guard lock(supervisor_mutex_);
  auto out = ending_;
  out.push_back(supervisor_kept_);
  return out;
}

bool RendezvousManager::running() const { return !stopped_.load(); }

RendezvousStatus RendezvousManager::status() const { return status_.borrow(); }

void RendezvousManager::set_status(RendezvousStatus next) {
  // A stopped manager reports nothing more (its last word is "parado", which nobody hears).
  if (!running()) return;
  bool changed = false;
  status_.send_if_modified([&](RendezvousStatus& current) {
    if (current == next) return false;
    current = next;
    changed = true;
    return true;
  });
  if (!changed) return;
  if (next.is_connecting()) {
    log()->info("rendezvous: conectando con {}", server_);
  } else if (auto id = next.registered_id()) {
    log()->info("rendezvous: registrado como {} en {}", proto::id::to_string(*id), server_);
  } else {
    const auto* d = next.disconnected();
    log()->info("rendezvous: sin conexión con {} ({}; intentos fallidos: {})", server_, d->error, d->attempts);
  }
  if (on_status_) on_status_(next);
}

std::optional<DeviceId> RendezvousManager::device_id() const {
  std::lock_guard lock(device_id_mutex_);
  return device_id_;
}

std::vector<udp::endpoint> RendezvousManager::local_addrs() const {
  std::lock_guard lock(local_addrs_mutex_);
  return local_addrs_;
}

std::vector<asio::ip::address> RendezvousManager::own_addresses() const {
  std::lock_guard lock(local_addrs_mutex_);
  std::vector<asio::ip::address> out;
  for (const auto& a : local_addrs_) out.push_back(a.address());
  if (public_ip_) out.push_back(*public_ip_);
  return out;
}

void RendezvousManager::set_public_ip(asio::ip::address ip) {
  std::lock_guard lock(local_addrs_mutex_);
  public_ip_ = ip;
}

std::optional<bool> RendezvousManager::is_online_here(DeviceId id) const {
  std::lock_guard lock(presence_mutex_);
  if (!presence_.answered) return std::nullopt;
  return presence_.online.contains(id);
}

std::optional<bool> RendezvousManager::is_online(DeviceId id) const {
  auto answer = is_online_here(id);
  if (answer == std::optional<bool>(true)) return true;
  std::lock_guard lock(extras_mutex_);
  for (const auto& extra : extras_) {
    auto theirs = extra->is_online_here(id);
    if (theirs == std::optional<bool>(true)) return true;
    if (theirs) answer = false;
  }
  return answer;
}

void RendezvousManager::request_presence(std::vector<DeviceId> ids) {
  {
    std::lock_guard lock(extras_mutex_);
    for (const auto& extra : extras_) extra->request_presence(ids);
  }
  {
    std::lock_guard lock(watched_mutex_);
    watched_ = ids;
  }
  query_presence_now(std::move(ids));
}

void RendezvousManager::query_presence_now(std::vector<DeviceId> ids) {
  if (auto own = device_id(); own && std::find(ids.begin(), ids.end(), *own) == ids.end()) ids.push_back(*own);
  std::lock_guard lock(signaling_mutex_);
  if (signaling_) signaling_->request_presence(std::move(ids));
}

bool RendezvousManager::request_connect(DeviceId target) {
  std::lock_guard lock(signaling_mutex_);
  if (!signaling_) return false;
  signaling_->request_connect(target);
  return true;
}

std::optional<asio::ip::address> RendezvousManager::peer_public_ip(DeviceId id) const {
  {
    std::lock_guard lock(peer_ips_mutex_);
    if (auto it = peer_ips_.find(id); it != peer_ips_.end()) return it->second;
  }
  std::lock_guard lock(extras_mutex_);
  for (const auto& extra : extras_) {
    if (auto ip = extra->peer_public_ip(id)) return ip;
  }
  return std::nullopt;
}

void RendezvousManager::set_peer_ip(DeviceId id, asio::ip::address ip) {
  std::lock_guard lock(peer_ips_mutex_);
  peer_ips_[id] = ip;
}

void RendezvousManager::keep_relay_endpoint(transport::Endpoint endpoint) {
  bool start_sweep = false;
  {
    std::lock_guard lock(relay_mutex_);
    if (!running()) return;
    relay_endpoints_.push_back(std::move(endpoint));
    start_sweep = !relay_sweeping_;
    relay_sweeping_ = true;
  }
  if (!start_sweep) return;
  std::weak_ptr<RendezvousManager> weak = weak_from_this();
  runtime::spawn(executor_, [weak] { return sweep_relay_endpoints(weak); });
}

std::size_t RendezvousManager::relay_endpoint_count() const {
  std::lock_guard lock(relay_mutex_);
  return relay_endpoints_.size();
}

asio::awaitable<void> RendezvousManager::sweep_relay_endpoints(std::weak_ptr<RendezvousManager> weak) {
  for (;;) {
    co_await runtime::sleep_for(std::chrono::seconds(1));
    auto m = weak.lock();
    if (!m) co_return;
    std::vector<transport::Endpoint> released;
    {
      std::lock_guard lock(m->relay_mutex_);
      for (auto it = m->relay_endpoints_.begin(); it != m->relay_endpoints_.end();) {
        if (it->connection_count() == 0) {
          released.push_back(std::move(*it));
          it = m->relay_endpoints_.erase(it);
        } else {
          ++it;
        }
      }
      if (m->relay_endpoints_.empty()) {
        m->relay_sweeping_ = false;
        co_return;  // the lock goes before `released`, which closes the endpoints
      }
    }
    released.clear();
  }
}

void RendezvousManager::note_unanswered(std::uint64_t generation) {
  std::lock_guard lock(unanswered_mutex_);
  unanswered_generation_ = generation;
}

void RendezvousManager::retry_now() {
  retry_->notify_one();
  std::lock_guard lock(extras_mutex_);
  for (const auto& extra : extras_) extra->retry_now();
}

void RendezvousManager::network_changed() {
  network_wake_->notify_one();
  std::lock_guard lock(extras_mutex_);
  for (const auto& extra : extras_) extra->network_changed();
}

void RendezvousManager::force_reconnect() {
  log()->info("rendezvous: se fuerza la reconexión (se tira la conexión actual)");
  std::optional<signaling::Signaling> live;
  {
    std::lock_guard lock(signaling_mutex_);
    live = std::move(signaling_);
    signaling_.reset();
  }
  live.reset();
  set_status(RendezvousStatus::connecting());
  {
    std::lock_guard lock(presence_mutex_);
    presence_.reset();
  }
  retry_->notify_one();
  std::lock_guard lock(extras_mutex_);
  for (const auto& extra : extras_) extra->force_reconnect();
}

asio::awaitable<std::optional<IncomingSession>> RendezvousManager::next_incoming() {
  auto guard = co_await incoming_mutex_.lock();
  auto next = co_await incoming_rx_.recv();
  co_return next;
}

asio::awaitable<std::optional<DeviceId>> RendezvousManager::wait_registered(std::chrono::steady_clock::duration limit) {
  auto watcher = status_.subscribe();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto current = watcher.borrow_and_update();
    if (auto id = current.registered_id()) co_return id;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return std::nullopt;
    auto changed = watcher.changed();
    auto waited = co_await runtime::with_timeout(deadline - now, std::move(changed));
    if (!waited || !*waited) co_return std::nullopt;
  }
}

}  // namespace quenlaris::core::rendezvous
