// Connecting by device ID, the viewer's side of a pairing: the order of the managers, one attempt
// through one server (request and answer, the first-contact key check, the direct path, then the
// relay), and the error the user is shown.
#include <fmt/format.h>

#include <algorithm>

#include "core/diag.h"
#include "core/rendezvous.h"
#include "transport/relay.h"

namespace quenlaris::core::rendezvous {

namespace {

std::shared_ptr<spdlog::logger> log() { return diag::logger(kLogArea); }

using Clock = std::chrono::steady_clock;
using transport::link::Link;
using Kind = ConnectByIdError::Kind;
using Result = std::expected<Link, ConnectByIdError>;

Clock::duration steady(std::chrono::nanoseconds d) { return std::chrono::duration_cast<Clock::duration>(d); }

std::unexpected<ConnectByIdError> fail(Kind kind) { return std::unexpected(ConnectByIdError::of(kind)); }

}  // namespace

std::string address_text(const udp::endpoint& address) {
  if (address.address().is_v6()) return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

std::string to_string(const ConnectByIdError& error) {
  switch (error.kind) {
    case Kind::TargetOffline:
      return "Se llegó al servidor de encuentro, pero ese equipo no figura conectado. Comprueba que tiene "
             "Quenlaris abierto y con conexión.";
    case Kind::IdentityMismatch:
      return fmt::format(
          "La identidad de ese equipo no coincide con la de la primera vez (conocida {}, ofrecida {}). Puede ser una "
          "suplantación, o que en ese equipo se reinstalara la app.",
          error.known, error.offered);
    case Kind::NoPath:
      return "Se emparejó con el equipo, pero no se pudo abrir camino entre las dos redes: ni directo (lo impide el "
             "NAT) ni por el relay.";
    case Kind::Rejected:
      return fmt::format("El servidor de encuentro rechazó la conexión: {}", proto::rendezvous::debug_string(error.code));
    case Kind::Handshake:
      return fmt::format("Se abrió camino con el equipo, pero falló al establecer la sesión cifrada: {}", error.text);
    case Kind::NotConnected:
      return "No hay conexión con el servidor de encuentro. Sin él no se puede localizar a otros equipos por su ID. Se "
             "está reintentando solo; comprueba la red de este equipo.";
    case Kind::NotPaired:
      return "Se llegó al servidor de encuentro, pero no llegó a emparejar con ese equipo. Suele pasar cuando el equipo "
             "figura en línea pero su conexión con el servidor ya está muerta.";
  }
  return {};
}

// The request of one attempt: when it ends without the server's answer, the manager notes the
// live connection it went out on (an abort included), so a late answer is never taken by the
// next attempt.
struct RendezvousManager::ConnectAttempt {
  RendezvousManager& manager;
  std::optional<std::uint64_t> sent_on;
  bool answered = false;

  ~ConnectAttempt() {
    if (sent_on && !answered) manager.note_unanswered(*sent_on);
  }
  bool send(DeviceId target) {
    if (!manager.request_connect(target)) return false;
    sent_on = manager.generation();
    answered = false;
    return true;
  }
};

asio::awaitable<Result> RendezvousManager::connect_by_id(DeviceId target, KnownHosts& known) {
  std::vector<std::shared_ptr<RendezvousManager>> extras;
  {
    std::lock_guard lock(extras_mutex_);
    extras = extras_;
  }
  if (extras.empty()) {
    auto attempt = connect_by_id_here(target, known);
    co_return co_await std::move(attempt);
  }
  // Online first, then those that never answered, then those that said offline; the main
  // manager leads among equals.
  std::vector<std::pair<int, std::shared_ptr<RendezvousManager>>> order;
  order.emplace_back(0, shared_from_this());
  for (auto& extra : extras) order.emplace_back(0, extra);
  for (auto& [rank, m] : order) {
    const auto online = m->is_online_here(target);
    rank = online == std::optional<bool>(true) ? 0 : !online ? 1 : 2;
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  ConnectByIdError outcome = ConnectByIdError::of(Kind::NotConnected);
  for (auto& [rank, m] : order) {
    auto attempt = m->connect_by_id_here(target, known);
    auto result = co_await std::move(attempt);
    if (result) {
      if (m.get() != this) log()->info("connect_by_id: {} encontrado en {}", proto::id::to_string(target), m->server());
      co_return std::move(result);
    }
    if (result.error().kind == Kind::TargetOffline) {
      outcome = result.error();
      continue;
    }
    if (result.error().kind == Kind::NotConnected) continue;
    co_return std::move(result);
  }
  co_return std::unexpected(outcome);
}

asio::awaitable<Result> RendezvousManager::connect_by_id_here(DeviceId target, KnownHosts& known) {
  auto self = shared_from_this();
  const Timings t = timings();
  // 1. One connection by ID at a time through this manager, until this attempt ends in any way.
  auto guard = co_await outgoing_mutex_.lock();

  // An earlier request on the live connection was never answered: its answer may still come and
  // would be taken for this one. A new connection leaves it behind with the old one.
  {
    std::optional<std::uint64_t> unanswered;
    {
      std::lock_guard lock(unanswered_mutex_);
      unanswered = unanswered_generation_;
      unanswered_generation_.reset();
    }
    if (unanswered && *unanswered == generation()) {
      log()->info("connect_by_id: una petición anterior quedó sin respuesta; se renueva la conexión con el servidor");
      force_reconnect();
      auto registering = wait_registered(steady(t.registration_wait));
      (void)co_await std::move(registering);
    }
  }

  // 2. Request and answer, in at most two passes.
  ConnectAttempt request{*this};
  std::optional<signaling::PeerRendezvous> pairing;
  for (int pass = 0; pass < 2 && !pairing; ++pass) {
    while (outgoing_rx_.try_take()) {
    }
    bool sent = request.send(target);
    if (!sent) {
      if (!device_id()) co_return fail(Kind::NotConnected);
      log()->info("connect_by_id: no hay señalización viva; se despierta al supervisor");
      retry_now();
      const auto deadline = Clock::now() + steady(t.no_signaling_wait);
      while (!sent && Clock::now() < deadline) {
        co_await runtime::sleep_for(steady(t.no_signaling_poll));
        sent = request.send(target);
      }
      if (!sent) co_return fail(Kind::NotConnected);
    }
    int resends = 0;
    for (;;) {
      auto waiting = outgoing_rx_.recv_for(steady(t.pairing_wait));
      auto taken = co_await std::move(waiting);
      if (taken.timed_out) {
        if (pass == 1) co_return fail(Kind::NotPaired);
        log()->info("connect_by_id: el servidor no respondió; se fuerza re-registro y se reintenta");
        force_reconnect();
        auto registering = wait_registered(steady(t.registration_wait));
        (void)co_await std::move(registering);
        break;
      }
      if (!taken.item) co_return fail(Kind::NotConnected);
      auto& signal = taken.item->value;
      if (auto* punch = std::get_if<OutgoingSignal::Punch>(&signal)) {
        if (!punch->peer.initiator) continue;
        request.answered = true;
        pairing = std::move(punch->peer);
        break;
      }
      if (auto* error = std::get_if<OutgoingSignal::Error>(&signal)) {
        request.answered = true;
        if (error->code == proto::rendezvous::RendezvousError::TargetOffline) co_return fail(Kind::TargetOffline);
        co_return std::unexpected(ConnectByIdError::rejected(error->code));
      }
      // Disconnected: the notice of a connection already replaced, or of the one the request
      // went out on; either way the request is sent again while a connection lives.
      if (resends < 2 && request.send(target)) {
        ++resends;
        log()->debug("connect_by_id: aviso de caída de una conexión ya sustituida; se reenvía la petición");
        continue;
      }
      co_return fail(Kind::NotConnected);
    }
  }
  if (!pairing) co_return fail(Kind::NotPaired);
  const signaling::PeerRendezvous peer = std::move(*pairing);

  // 3. The peer's public address, kept even when the attempt fails later.
  for (const auto& candidate : peer.peer_candidates) {
    if (candidate.kind != proto::rendezvous::CandidateKind::ServerReflexive) continue;
    set_peer_ip(target, signaling::from_wire(candidate.addr).address());
    break;
  }

  // 4. The key the server names against the one met the first time, before any packet goes to
  // the peer.
  const crypto::identity::PublicKey offered(peer.peer_key);
  const auto remembered = known.known_key(target);
  if (remembered.state == KnownKey::State::Unreadable) {
    log()->warn("la clave conocida de {} no se puede leer; se rechaza la conexión", proto::id::to_string(target));
    auto e = ConnectByIdError::mismatch(std::string(kUnreadableKey), offered.fingerprint().str());
    e.offered_key = offered.to_text();
    co_return std::unexpected(std::move(e));
  }
  if (remembered.state == KnownKey::State::Known && *remembered.key != offered) {
    auto e = ConnectByIdError::mismatch(remembered.key->fingerprint().str(), offered.fingerprint().str());
    e.offered_key = offered.to_text();
    co_return std::unexpected(std::move(e));
  }

  // 5. The direct path. What failed on it is kept in its own words for the log: the user's text
  // speaks of both paths and is true only once the relay failed too.
  ConnectByIdError kept = ConnectByIdError::of(Kind::NoPath);
  std::string direct_failure;
  {
    const auto window = peer.relay ? t.direct_window_with_relay : t.direct_window_without_relay;
    transport::punch::Pacing pacing{t.punch_round, nullptr, transport::punch::pairing_tag(peer.session)};
    auto punching = transport::punch::hole_punch_within(
        endpoint_, transport::punch::candidate_addresses(peer.peer_candidates, own_addresses()), true, window, std::move(pacing));
    auto connection = co_await std::move(punching);
    if (!connection) direct_failure = transport::to_string(connection.error());
    if (connection) {
      auto shaking = transport::link::connect_over(*connection, *identity_, offered);
      auto linked = co_await runtime::with_timeout(steady(t.session_handshake), std::move(shaking));
      if (linked && *linked) {
        log()->info("sesión saliente a {}: camino directo abierto", proto::id::to_string(target));
        known.remember(target, offered);
        co_return std::move(**linked);
      }
      connection->close(0, "handshake");
      kept = linked ? ConnectByIdError::handshake(transport::to_string(linked->error()))
                    : ConnectByIdError::of(Kind::NotPaired);
      direct_failure = linked ? fmt::format("handshake falló: {}", transport::to_string(linked->error()))
                              : std::string("handshake agotó el tiempo");
    }
  }

  // 6. The relay, only once the direct path failed.
  if (!peer.relay) co_return std::unexpected(kept);
  const auto relay = signaling::from_wire(peer.relay->addr);
  log()->info("camino directo falló ({}); se prueba el relay en {}", direct_failure, address_text(relay));
  transport::relay::Timings rt{t.relay_bind_window, t.relay_bind_resend, t.relay_accept, t.relay_renew};
  auto opening = transport::relay::relay_connect(executor_, relay, peer.relay->token, true, rt);
  auto opened = co_await std::move(opening);
  if (!opened) {
    log()->warn("el relay en {} tampoco abrió camino ({})", address_text(relay), transport::to_string(opened.error()));
    co_return fail(Kind::NoPath);
  }
  keep_relay_endpoint(opened->endpoint);
  auto shaking = transport::link::connect_over(opened->connection, *identity_, offered);
  auto linked = co_await runtime::with_timeout(steady(t.session_handshake), std::move(shaking));
  if (!linked) {
    opened->connection.close(0, "handshake");
    co_return fail(Kind::NotPaired);
  }
  if (!*linked) co_return std::unexpected(ConnectByIdError::handshake(transport::to_string(linked->error())));
  log()->info("sesión saliente a {}: por relay {}", proto::id::to_string(target), address_text(relay));
  // 7. Remembered after every success, also when it was known already.
  known.remember(target, offered);
  co_return std::move(**linked);
}

}  // namespace quenlaris::core::rendezvous
