// The host's side of a pairing the rendezvous server made (a responder punch): the direct and the
// relay path raced in one task set, the winner's link handed to the incoming-session channel.
#include <fmt/format.h>

#include "core/diag.h"
#include "core/rendezvous.h"
#include "transport/relay.h"

namespace quenlaris::core::rendezvous {

namespace {

std::shared_ptr<spdlog::logger> log() { return diag::logger(kLogArea); }

using Clock = std::chrono::steady_clock;
using transport::link::Link;

Clock::duration steady(std::chrono::nanoseconds d) { return std::chrono::duration_cast<Clock::duration>(d); }

// What one path ended with: a link and its label, or the failure's text; `cancelled` when its task
// ended abnormally.
struct PathOutcome {
  std::optional<Link> link;
  std::string text;
  bool cancelled = false;

  static PathOutcome failed(std::string text) { return PathOutcome{std::nullopt, std::move(text)}; }
};

// The responder handshake on an opened connection within the limit; `side` names the path in the
// texts ("directo", "relay").
asio::awaitable<PathOutcome> handshake(transport::Connection connection,
                                       std::shared_ptr<const crypto::identity::Identity> identity,
                                       std::chrono::nanoseconds limit, std::string_view side, std::string_view label) {
  auto accepting = transport::link::accept(connection, *identity, transport::link::ControlLimits::unadmitted());
  auto linked = co_await runtime::with_timeout(steady(limit), std::move(accepting));
  if (!linked) {
    connection.close(0, "handshake");
    co_return PathOutcome::failed(fmt::format("{}: handshake agotó el tiempo", side));
  }
  if (!*linked) co_return PathOutcome::failed(fmt::format("{}: handshake falló: {}", side, transport::to_string(linked->error())));
  co_return PathOutcome{std::move(**linked), std::string(label)};
}

asio::awaitable<PathOutcome> direct_path(signaling::PeerRendezvous peer, transport::Endpoint endpoint,
                                         std::shared_ptr<const crypto::identity::Identity> identity,
                                         std::shared_ptr<RendezvousManager> manager) {
  const Timings t = manager->timings();
  transport::punch::Pacing pacing{t.punch_round, manager->dispatcher(), transport::punch::pairing_tag(peer.session)};
  auto candidates = transport::punch::candidate_addresses(peer.peer_candidates, manager->own_addresses());
  auto punching = transport::punch::hole_punch_within(endpoint, std::move(candidates), false, t.incoming_window,
                                                      std::move(pacing));
  auto connection = co_await std::move(punching);
  if (!connection) co_return PathOutcome::failed(fmt::format("directo: {}", transport::to_string(connection.error())));
  auto shaking = handshake(std::move(*connection), std::move(identity), t.session_handshake, "directo",
                           "camino directo abierto");
  co_return co_await std::move(shaking);
}

asio::awaitable<PathOutcome> relay_path(signaling::RelayInfo relay,
                                        std::shared_ptr<const crypto::identity::Identity> identity,
                                        std::shared_ptr<RendezvousManager> manager) {
  const Timings t = manager->timings();
  transport::relay::Timings rt{t.relay_bind_window, t.relay_bind_resend, t.relay_accept, t.relay_renew};
  auto opening = transport::relay::relay_connect(manager->executor(), signaling::from_wire(relay.addr), relay.token, false, rt);
  auto opened = co_await std::move(opening);
  if (!opened) co_return PathOutcome::failed(fmt::format("relay: {}", transport::to_string(opened.error())));
  // Kept before the handshake, whatever its outcome: the socket must outlive this task.
  manager->keep_relay_endpoint(opened->endpoint);
  auto shaking = handshake(std::move(opened->connection), std::move(identity), t.session_handshake, "relay",
                           "por relay");
  co_return co_await std::move(shaking);
}

// Runs one path and reports its outcome, an abnormal end included.
asio::awaitable<void> report(asio::awaitable<PathOutcome> path, runtime::Sender<PathOutcome> results) {
  PathOutcome outcome;
  try {
    outcome = co_await std::move(path);
  } catch (const std::exception& e) {
    outcome = PathOutcome{std::nullopt, e.what(), true};
  } catch (...) {
    outcome = PathOutcome{std::nullopt, "error desconocido", true};
  }
  (void)results.try_send(std::move(outcome));
}

}  // namespace

asio::awaitable<std::optional<Link>> accept_incoming(signaling::PeerRendezvous peer, transport::Endpoint endpoint,
                                                     std::shared_ptr<const crypto::identity::Identity> identity,
                                                     std::shared_ptr<RendezvousManager> manager) {
  auto executor = co_await asio::this_coro::executor;
  auto made = runtime::channel<PathOutcome>(executor, 3);
  runtime::Sender<PathOutcome> tx = std::move(made.first);
  runtime::Receiver<PathOutcome> rx = std::move(made.second);
  std::vector<runtime::AbortOnDrop> paths;
  {
    auto body = [peer, endpoint, identity, manager, tx]() {
      return report(direct_path(peer, endpoint, identity, manager), tx);
    };
    paths.emplace_back(runtime::spawn(executor, std::move(body)));
  }
  if (peer.relay) {
    auto body = [relay = *peer.relay, identity, manager, tx]() {
      return report(relay_path(relay, identity, manager), tx);
    };
    paths.emplace_back(runtime::spawn(executor, std::move(body)));
  }
  const std::size_t total = paths.size();
  tx = {};
  for (std::size_t i = 0; i < total; ++i) {
    auto receiving = rx.recv();
    auto outcome = co_await std::move(receiving);
    if (!outcome) break;
    if (outcome->cancelled) {
      log()->warn("sesión entrante: tarea de camino cancelada ({})", outcome->text);
    } else if (outcome->link) {
      log()->info("sesión entrante: {}", outcome->text);
      // The other path stops here; a link it made as well is dropped with it.
      paths.clear();
      co_return std::move(outcome->link);
    } else {
      log()->warn("sesión entrante: un camino falló ({})", outcome->text);
    }
  }
  log()->warn("sesión entrante: ningún camino llegó a abrirse");
  co_return std::nullopt;
}

PunchHandler serve_punches() {
  return [](std::shared_ptr<RendezvousManager> manager, signaling::PeerRendezvous peer,
            runtime::Sender<IncomingSession> incoming) -> asio::awaitable<void> {
    auto endpoint = manager->endpoint();
    auto identity = manager->identity();
    auto accepting = accept_incoming(std::move(peer), std::move(endpoint), std::move(identity), std::move(manager));
    auto link = co_await std::move(accepting);
    if (!link) co_return;
    // A closed channel (rendezvous stopped) drops the session, which closes its link.
    IncomingSession session{std::move(*link)};
    link.reset();
    const bool sent = co_await incoming.send(std::move(session));
    (void)sent;
  };
}

}  // namespace quenlaris::core::rendezvous
