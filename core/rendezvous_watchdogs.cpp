// The three watchdogs of a rendezvous manager: a changed outbound address, a registration the
// server has silently forgotten, and a wall-clock jump left by a sleep.
#include <fmt/format.h>

#include "core/diag.h"
#include "core/rendezvous.h"

namespace quenlaris::core::rendezvous {

namespace {

std::shared_ptr<spdlog::logger> log() { return diag::logger(kLogArea); }

std::string ip_text(const std::optional<asio::ip::address>& ip) { return ip ? ip->to_string() : std::string("sin red"); }

asio::awaitable<bool> pause(std::chrono::nanoseconds d) {
  const bool slept = co_await runtime::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  co_return slept;
}

}  // namespace

struct RendezvousManager::Watchdogs {
  using Manager = RendezvousManager;

  // The manager while it exists and runs.
  static std::shared_ptr<Manager> alive(const std::weak_ptr<Manager>& weak) {
    auto m = weak.lock();
    if (!m || !m->running()) return nullptr;
    return m;
  }

  static asio::awaitable<void> network(std::weak_ptr<Manager> weak) {
    std::optional<asio::ip::address> last;
    std::chrono::nanoseconds period;
    Net net;
    std::shared_ptr<runtime::Notify> wake;
    {
      auto m = alive(weak);
      if (!m) co_return;
      net = m->seams_.net;
      period = m->seams_.timings.network_check;
      wake = m->network_wake_;
      last = net.outbound_ip();
    }
    for (;;) {
      // Every period, or at once when the kernel reports a change.
      auto woken = wake->notified();
      const bool early = co_await runtime::with_timeout(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(period), std::move(woken));
      (void)early;
      auto m = alive(weak);
      if (!m) co_return;
      const auto current = net.outbound_ip();
      if (current == last) continue;
      log()->info("rendezvous: cambio de red ({} → {})", ip_text(last), ip_text(current));
      last = current;
      if (!current) continue;
      std::error_code ec;
      const auto port = m->endpoint_ ? m->endpoint_.local_address().port() : 0;
      if (m->endpoint_ && port != 0) {
        auto again = net.outbound_ip();
        std::lock_guard lock(m->local_addrs_mutex_);
        m->local_addrs_.clear();
        if (again) m->local_addrs_.push_back(udp::endpoint(*again, port));
      }
      if (m->status().registered_id()) {
        m->force_reconnect();
      } else {
        m->retry_now();
      }
    }
  }

  static asio::awaitable<void> liveness(std::weak_ptr<Manager> weak) {
    std::chrono::nanoseconds interval, grace;
    {
      auto m = weak.lock();
      if (!m) co_return;
      interval = m->seams_.timings.liveness_interval;
      grace = m->seams_.timings.liveness_grace;
    }
    constexpr std::uint32_t kLimit = 2;
    std::uint64_t last_generation = 0;
    std::uint32_t failures = 0;
    for (;;) {
      const bool slept = co_await pause(interval);
      if (!slept) co_return;
      std::chrono::steady_clock::time_point probe_start;
      {
        auto m = weak.lock();
        if (!m) co_return;
        if (const auto g = m->generation_.load(); g != last_generation) {
          last_generation = g;
          failures = 0;
        }
        {
          std::lock_guard lock(m->registered_at_mutex_);
          if (m->registered_at_ && std::chrono::steady_clock::now() - *m->registered_at_ < interval) continue;
        }
        if (!m->running()) co_return;
        if (!m->device_id() || !m->status().registered_id()) {
          failures = 0;
          continue;
        }
        probe_start = std::chrono::steady_clock::now();
        std::vector<DeviceId> watched;
        {
          std::lock_guard lock(m->watched_mutex_);
          watched = m->watched_;
        }
        m->query_presence_now(std::move(watched));
      }
      const bool waited = co_await pause(grace);
      if (!waited) co_return;
      auto m = alive(weak);
      if (!m) co_return;
      bool confirmed;
      {
        std::lock_guard lock(m->presence_mutex_);
        confirmed = m->presence_.last_confirmed && *m->presence_.last_confirmed >= probe_start;
      }
      if (confirmed) {
        failures = 0;
      } else if (m->generation_.load() == last_generation) {
        ++failures;
        log()->info("rendezvous: sonda de vida sin confirmación ({}/{}); el servidor no nos ha listado como conectados en {}s",
                    failures, kLimit, std::chrono::duration_cast<std::chrono::seconds>(grace).count());
        if (failures >= kLimit) {
          log()->warn("rendezvous: el servidor no confirma nuestro registro en {} sondas; se fuerza reconexión (conexión zombi)",
                      failures);
          m->force_reconnect();
          failures = 0;
        }
      }
    }
  }

  static asio::awaitable<void> suspension(std::weak_ptr<Manager> weak) {
    Net net;
    std::chrono::nanoseconds tick, gap_limit;
    {
      auto m = alive(weak);
      if (!m) co_return;
      net = m->seams_.net;
      tick = m->seams_.timings.suspension_tick;
      gap_limit = m->seams_.timings.suspension_gap;
    }
    auto last = net.now();
    for (;;) {
      const bool slept = co_await pause(tick);
      if (!slept) co_return;
      const auto now = net.now();
      const auto gap = now > last ? std::chrono::duration_cast<std::chrono::seconds>(now - last) : std::chrono::seconds(0);
      last = now;
      auto m = alive(weak);
      if (!m) co_return;
      if (gap >= gap_limit && gap.count() > 0) {
        log()->info("rendezvous: salto de reloj de {}s (suspensión probable); se fuerza reconexión", gap.count());
        m->force_reconnect();
      }
    }
  }
};

asio::awaitable<void> network_watchdog(std::weak_ptr<RendezvousManager> manager) {
  auto task = RendezvousManager::Watchdogs::network(std::move(manager));
  co_await std::move(task);
}
asio::awaitable<void> liveness_watchdog(std::weak_ptr<RendezvousManager> manager) {
  auto task = RendezvousManager::Watchdogs::liveness(std::move(manager));
  co_await std::move(task);
}
asio::awaitable<void> suspension_watchdog(std::weak_ptr<RendezvousManager> manager) {
  auto task = RendezvousManager::Watchdogs::suspension(std::move(manager));
  co_await std::move(task);
}

}  // namespace quenlaris::core::rendezvous
