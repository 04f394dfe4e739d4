// The supervising task of a rendezvous manager: network check, registration under a time limit,
// the outcomes and their back-off, and the dispatch of a live connection's events.
#include <fmt/format.h>

#include <algorithm>

#include "core/diag.h"
#include "core/rendezvous.h"

namespace quenlaris::core::rendezvous {

namespace {

std::shared_ptr<spdlog::logger> log() { return diag::logger(kLogArea); }

// Why one registration attempt failed.
struct RegisterFail {
  // Repeat: an extra server that turned out to be one already served; its manager is dropped.
  enum class Kind { IdTaken, Refused, Failed, Repeat };
  Kind kind = Kind::Failed;
  std::string text;
};

struct Attempt {
  signaling::Signaling handle;
  runtime::Receiver<signaling::SignalEvent> events;
  DeviceId id;
};
using AttemptResult = std::expected<Attempt, RegisterFail>;

bool worth_warning(std::uint32_t attempts) { return attempts == 1 || attempts % 10 == 0; }

// Seconds as the status shows them: "3", "10" (a shortened test value keeps its fraction).
std::string seconds_text(std::chrono::nanoseconds d) {
  return fmt::format("{:g}", std::chrono::duration<double>(d).count());
}

}  // namespace

struct RendezvousManager::Supervisor {
  using Manager = RendezvousManager;

  // Waits `d` or until the retry wake, whichever comes first.
  static asio::awaitable<void> wait_or_retry(runtime::Notify& retry, std::chrono::nanoseconds d) {
    auto waiting = retry.notified();
    const bool woken = co_await runtime::with_timeout(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d),
                                                      std::move(waiting));
    (void)woken;
  }

  static asio::awaitable<AttemptResult> connect_and_register(std::shared_ptr<Manager> m) {
    // The server text carries its pin, if the person gave one.
    auto entry = parse_server(m->server_);
    if (!entry) co_return std::unexpected(RegisterFail{RegisterFail::Kind::Failed, entry.error()});
    auto resolved = co_await resolve(m->pool_, entry->address);
    if (!resolved) co_return std::unexpected(RegisterFail{RegisterFail::Kind::Failed, resolved.error()});
    const auto& list = *resolved;
    auto v4 = std::find_if(list.begin(), list.end(), [](const udp::endpoint& e) { return e.address().is_v4(); });
    if (list.empty())
      co_return std::unexpected(RegisterFail{RegisterFail::Kind::Failed, "la dirección del rendezvous no es válida"});
    const udp::endpoint target = v4 != list.end() ? *v4 : list.front();
    m->note_resolved(list);
    // Another name of a server already served ("127.0.0.1" beside "localhost") would register
    // this machine there twice, each registration knocking the other off: asked before any.
    if (auto main = m->extra_ ? m->main_.lock() : nullptr) {
      auto asking = main->repeated_by(m->server_, list);
      auto same = co_await std::move(asking);
      if (same) co_return std::unexpected(RegisterFail{RegisterFail::Kind::Repeat, *same});
    }

    const auto saved = m->device_id();
    if (m->extra_ && !saved)
      co_return std::unexpected(RegisterFail{RegisterFail::Kind::Failed, "sin ID del servidor principal"});
    auto local = m->local_addrs();
    auto executor = co_await asio::this_coro::executor;
    auto [events_tx, events_rx] = runtime::channel<signaling::SignalEvent>(executor, signaling::kEventQueue);

    signaling::ConnectOptions options;
    const auto& t = m->seams_.timings;
    options.idle_timeout = t.rendezvous_idle_timeout;
    options.quic_keep_alive = t.rendezvous_quic_keep_alive;
    options.keep_alive_period = t.keep_alive;
    options.server_key_pin = entry->pin;
    auto connecting = signaling::Signaling::connect(m->endpoint_, target, *m->identity_, saved, std::move(local),
                                                    std::move(events_tx), options);
    auto connected = co_await std::move(connecting);
    if (!connected) {
      const auto& e = connected.error();
      if (e.kind == transport::TransportError::Rejected) {
        if (e.refusal == proto::rendezvous::RendezvousError::IdTaken)
          co_return std::unexpected(RegisterFail{RegisterFail::Kind::IdTaken, std::string(kIdTaken)});
        co_return std::unexpected(RegisterFail{RegisterFail::Kind::Refused, e.detail});
      }
      // Another key than the pinned one is said as it is, both fingerprints, without a TLS prefix.
      if (e.kind == transport::TransportError::Tls && e.detail.starts_with(signaling::kPinMismatchPrefix)) {
        co_return std::unexpected(RegisterFail{RegisterFail::Kind::Failed, e.detail});
      }
      co_return std::unexpected(RegisterFail{RegisterFail::Kind::Failed, transport::to_string(e)});
    }
    auto first = events_rx.try_recv();
    auto* registered = first ? std::get_if<signaling::SignalEvent::Registered>(&*first) : nullptr;
    if (!registered) {
      const std::string what = first ? signaling::debug_string(*first) : std::string("None");
      co_return std::unexpected(
          RegisterFail{RegisterFail::Kind::Refused, fmt::format("sin confirmación de registro: {}", what)});
    }
    const DeviceId id = registered->device_id;
    m->set_public_ip(signaling::from_wire(registered->public_address).address());
    // An extra server answers under the main ID or not at all: the same nine digits naming
    // another machine there would send connections by ID to the wrong host.
    if (m->extra_ && saved && id != *saved) {
      co_return std::unexpected(RegisterFail{
          RegisterFail::Kind::Refused, fmt::format("el servidor adicional asignó otro ID ({})", proto::id::to_string(id))});
    }
    co_return Attempt{std::move(*connected), std::move(events_rx), id};
  }

  static void update_presence(Manager& m, const std::vector<DeviceId>& listed) {
    std::lock_guard lock(m.presence_mutex_);
    std::set<DeviceId> now(listed.begin(), listed.end());
    const auto own = m.device_id();
    if (own && now.contains(*own)) m.presence_.last_confirmed = std::chrono::steady_clock::now();
    auto others = [&](const std::set<DeviceId>& set) {
      std::vector<DeviceId> out;
      for (auto id : set)
        if (!own || id != *own) out.push_back(id);
      return out;
    };
    if (!m.presence_.answered) {
      std::string names;
      for (auto id : others(now)) {
        if (!names.empty()) names += ", ";
        names += proto::id::to_string(id);
      }
      log()->info("presencia: equipos de la libreta conectados [{}]", names);
    } else {
      for (auto id : others(now))
        if (!m.presence_.online.contains(id)) log()->info("presencia: {} pasa a conectado", proto::id::to_string(id));
      for (auto id : others(m.presence_.online))
        if (!now.contains(id)) log()->info("presencia: {} pasa a desconectado", proto::id::to_string(id));
    }
    m.presence_.online = std::move(now);
    m.presence_.answered = true;
  }

  static asio::awaitable<void> serve_events(runtime::Receiver<signaling::SignalEvent>& events,
                                            const std::shared_ptr<Manager>& m,
                                            const runtime::Sender<IncomingSession>& incoming,
                                            const runtime::Sender<OutgoingSignal>& outgoing) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      auto event = co_await events.recv();
      if (!event) co_return;
      if (std::holds_alternative<signaling::SignalEvent::Disconnected>(*event)) co_return;
      if (auto* punch = std::get_if<signaling::SignalEvent::Punch>(&*event)) {
        if (punch->peer.initiator) {
          (void)outgoing.try_send(OutgoingSignal{OutgoingSignal::Punch{std::move(punch->peer)}});
        } else if (m->incoming_tasks_.fetch_add(1) >= kMaxIncomingTasks) {
          // Each pairing dials the candidates the server names: a flood of punches must not turn
          // this machine into a source of traffic towards third parties.
          --m->incoming_tasks_;
          const auto dropped = ++m->incoming_dropped_;
          if (worth_warning(static_cast<std::uint32_t>(dropped))) {
            log()->warn("sesión entrante: demasiados emparejamientos a la vez; se descarta uno ({} descartados)",
                        dropped);
          }
        } else {
          auto handler = m->seams_.on_punch;
          auto body = [handler, m, peer = std::move(punch->peer), incoming]() -> asio::awaitable<void> {
            std::shared_ptr<void> slot(nullptr, [m](void*) { --m->incoming_tasks_; });
            if (!handler) co_return;
            auto handled = handler(m, peer, incoming);
            co_await std::move(handled);
          };
          runtime::spawn(executor, std::move(body));
        }
      } else if (auto* error = std::get_if<signaling::SignalEvent::Error>(&*event)) {
        (void)outgoing.try_send(OutgoingSignal{OutgoingSignal::Error{error->code}});
      } else if (auto* presence = std::get_if<signaling::SignalEvent::Presence>(&*event)) {
        update_presence(*m, presence->online);
      }
      // Registered: the first one was the registration's own.
    }
  }

  static asio::awaitable<void> run(std::shared_ptr<Manager> m, runtime::Sender<IncomingSession> incoming,
                                   runtime::Sender<OutgoingSignal> outgoing) {
    const Timings& t = m->seams_.timings;
    const Net& net = m->seams_.net;
    std::uint32_t attempts = 0;
    for (;;) {
      // 1. The network.
      if (!net.outbound_ip()) {
        m->set_status(RendezvousStatus::disconnected(std::string(kNoNetwork), attempts));
        do {
          co_await wait_or_retry(*m->retry_, t.no_network_poll);
        } while (!net.outbound_ip());
        log()->info("rendezvous: vuelve a haber red; se conecta");
        attempts = 0;
      }
      // 2.-4. One attempt under its limit.
      m->set_status(RendezvousStatus::connecting());
      const auto limit = attempts < static_cast<std::uint32_t>(t.attempts_with_first_limit) ? t.attempt_limit_first
                                                                                             : t.attempt_limit_later;
      auto attempt = connect_and_register(m);
      auto outcome = co_await runtime::with_timeout(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit), std::move(attempt));

      // 5. The outcome.
      if (!outcome) {
        ++attempts;
        const std::string text = fmt::format("el servidor no respondió en {}s", seconds_text(limit));
        if (worth_warning(attempts)) log()->warn("rendezvous: {} (intento {})", text, attempts);
        m->set_status(RendezvousStatus::disconnected(text, attempts));
      } else if (!*outcome) {
        // A repeated server's manager is being dropped by its main one: nothing more to say.
        if (outcome->error().kind == RegisterFail::Kind::Repeat) co_return;
        ++attempts;
        const RegisterFail fail = outcome->error();
        if (worth_warning(attempts)) log()->warn("rendezvous: no se pudo registrar (intento {}): {}", attempts, fail.text);
        // Only an explicit IdTaken gives the saved ID up (a refusal such as RateLimited says
        // nothing about whose ID it is), and never on an extra server, which keeps the main ID.
        if (fail.kind == RegisterFail::Kind::IdTaken && !m->extra_) {
          std::optional<DeviceId> dropped;
          {
            std::lock_guard lock(m->device_id_mutex_);
            dropped = m->device_id_;
            m->device_id_.reset();
          }
          if (dropped) log()->warn("rendezvous: el ID guardado no es de este equipo; se pedirá otro");
        }
        m->set_status(RendezvousStatus::disconnected(fail.text, attempts));
      } else {
        Attempt live = std::move(**outcome);
        outcome.reset();
        attempts = 0;
        {
          std::lock_guard lock(m->registered_at_mutex_);
          m->registered_at_ = std::chrono::steady_clock::now();
        }
        ++m->generation_;
        {
          std::lock_guard lock(m->signaling_mutex_);
          m->signaling_ = std::move(live.handle);
        }
        {
          std::lock_guard lock(m->device_id_mutex_);
          m->device_id_ = live.id;
        }
        m->set_status(RendezvousStatus::registered(live.id));
        std::vector<DeviceId> watched;
        {
          std::lock_guard lock(m->watched_mutex_);
          watched = m->watched_;
        }
        if (!watched.empty()) m->request_presence(std::move(watched));
        // Extra servers registered under an ID the main server no longer gives are restarted.
        if (!m->extra_) m->restart_extras();

        co_await serve_events(live.events, m, incoming, outgoing);

        std::optional<signaling::Signaling> gone;
        {
          std::lock_guard lock(m->signaling_mutex_);
          gone = std::move(m->signaling_);
          m->signaling_.reset();
        }
        gone.reset();
        {
          std::lock_guard lock(m->presence_mutex_);
          m->presence_.reset();
        }
        (void)outgoing.try_send(OutgoingSignal{OutgoingSignal::Disconnected{}});
        log()->info("rendezvous: conexión perdida; reconectando…");
        m->set_status(RendezvousStatus::disconnected(std::string(kConnectionLost), 0));
      }
      // 6. Back-off.
      const auto pause = backoff_for(std::max<std::uint32_t>(attempts, 1), t, net.now());
      co_await wait_or_retry(*m->retry_, pause);
    }
  }
};

asio::awaitable<void> supervise(std::shared_ptr<RendezvousManager> manager, runtime::Sender<IncomingSession> incoming,
                                runtime::Sender<OutgoingSignal> outgoing) {
  auto task = RendezvousManager::Supervisor::run(std::move(manager), std::move(incoming), std::move(outgoing));
  co_await std::move(task);
}

}  // namespace quenlaris::core::rendezvous
