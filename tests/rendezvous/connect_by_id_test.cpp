// Connecting by device ID between a host manager and a viewer manager through the in-process
// rendezvous server on loopback: the direct path, the relay, every failure the user can be shown,
// first-contact keys, the host's side of pairings and the limits a hostile server meets.
#include <gmock/gmock.h>

#include <map>

#include "core/config.h"
#include "proto/relay.h"
#include "rendezvous/manager_fixture.h"
#include "support/lossy_udp.h"
#include "support/tempdir.h"
#include "transport/relay.h"

namespace quenlaris::test {
namespace {

using ::testing::HasSubstr;
using Kind = rdv::ConnectByIdError::Kind;
using rdv::KnownKey;
using crypto::identity::PublicKey;
using Linked = std::expected<transport::link::Link, rdv::ConnectByIdError>;

// The first-contact store in memory, with what it was asked to remember.
struct MemoryKnownHosts : rdv::KnownHosts {
  std::mutex mutex;
  std::map<std::uint32_t, KnownKey> keys;
  int remembered = 0;

  KnownKey known_key(DeviceId id) override {
    std::lock_guard lock(mutex);
    auto it = keys.find(id.value);
    return it == keys.end() ? KnownKey::none() : it->second;
  }
  void remember(DeviceId id, const PublicKey& key) override {
    std::lock_guard lock(mutex);
    keys[id.value] = KnownKey::known(key);
    ++remembered;
  }
};

// Candidate ports the server rewrites on their way to the peer (a shim in front of a manager).
struct PortMap {
  std::mutex mutex;
  std::map<std::uint16_t, std::uint16_t> to;

  void set(std::uint16_t from, std::uint16_t port) {
    std::lock_guard lock(mutex);
    to[from] = port;
  }
  std::vector<rv::Candidate> apply(std::vector<rv::Candidate> candidates) {
    std::lock_guard lock(mutex);
    for (auto& c : candidates) {
      if (auto* v4 = std::get_if<rv::SocketAddrBytes::V4>(&c.addr)) {
        if (auto it = to.find(v4->port); it != to.end()) v4->port = it->second;
      }
    }
    return candidates;
  }
};

class ConnectByIdTest : public ManagerTest {
 protected:
  // Windows short enough for seconds-long tests, in the product's proportions.
  static rdv::Timings by_id_timings() {
    rdv::Timings t = short_timings();
    t.direct_window_with_relay = 1s;
    t.direct_window_without_relay = 2s;
    t.incoming_window = 3s;
    t.relay_bind_window = 1500ms;
    t.relay_accept = 4s;
    t.session_handshake = 4s;
    t.pairing_wait = 1500ms;
    t.registration_wait = 3s;
    t.no_signaling_wait = 1s;
    t.unclaimed_grace = 300ms;
    return t;
  }

  std::shared_ptr<PortMap> ports = std::make_shared<PortMap>();

  // The managers' connection loops unwind before the runtime goes, as the core's teardown does.
  void TearDown() override {
    std::vector<runtime::TaskHandle> ending;
    for (auto& m : started) {
      m->stop();
      for (auto& t : m->ending_tasks()) ending.push_back(t);
    }
    for (auto& t : ending) {
      auto joined = asio::co_spawn(rt.executor(), t.join(), asio::use_future);
      joined.wait_for(5s);
    }
    std::this_thread::sleep_for(100ms);
    ManagerTest::TearDown();
  }

  server::ScriptHook rewriting(std::function<void(server::Script&, std::uint64_t, const rv::Key32*)> more = {}) {
    auto map = ports;
    return [map, more](std::uint64_t index, const rv::Key32* key) -> std::optional<server::Script> {
      server::Script s;
      s.rewrite_candidates = [map](std::vector<rv::Candidate> c) { return map->apply(std::move(c)); };
      if (more) more(s, index, key);
      return s;
    };
  }

  // A manager with the given identity (or a new one), registered.
  std::shared_ptr<rdv::RendezvousManager> manager(std::shared_ptr<crypto::identity::Identity> identity = nullptr,
                                                  rdv::Timings t = by_id_timings(),
                                                  std::optional<std::string> server_text = std::nullopt,
                                                  std::optional<DeviceId> saved = std::nullopt, bool wait = true) {
    auto statuses = std::make_shared<StatusLog>();
    auto m = start_manager(statuses, saved, seams(t), true, server_text, identity);
    if (wait) {
      EXPECT_GE(statuses->wait_for(is_registered), 0);
    }
    return m;
  }

  // A link has no empty state: the attempt's result travels in an optional through futures.
  static asio::awaitable<std::optional<Linked>> attempt(std::shared_ptr<rdv::RendezvousManager> viewer, DeviceId target,
                                                        rdv::KnownHosts& known) {
    auto connecting = viewer->connect_by_id(target, known);
    co_return co_await std::move(connecting);
  }

  Linked connect(const std::shared_ptr<rdv::RendezvousManager>& viewer, DeviceId target, rdv::KnownHosts& known) {
    return *run(attempt(viewer, target, known), 60s);
  }

  std::future<std::optional<Linked>> start_connect(const std::shared_ptr<rdv::RendezvousManager>& viewer,
                                                   DeviceId target, rdv::KnownHosts& known) {
    return asio::co_spawn(rt.executor(), attempt(viewer, target, known), asio::use_future);
  }

  std::optional<rdv::IncomingSession> incoming(const std::shared_ptr<rdv::RendezvousManager>& host) {
    return run(host->next_incoming(), 30s);
  }

  static std::uint16_t port_of(const std::shared_ptr<rdv::RendezvousManager>& m) {
    return m->endpoint().local_address().port();
  }

  static std::string error_text(const Linked& r) { return r ? "linked" : rdv::to_string(r.error()); }

  // A black hole in front of each manager, named to the other side as its candidates.
  struct Shims {
    Shims(ConnectByIdTest& test, const std::shared_ptr<rdv::RendezvousManager>& host,
          const std::shared_ptr<rdv::RendezvousManager>& viewer)
        : to_host(port_of(host), LossyConfig{.drop = 1.0}), to_viewer(port_of(viewer), LossyConfig{.drop = 1.0}) {
      test.ports->set(port_of(host), to_host.port());
      test.ports->set(port_of(viewer), to_viewer.port());
    }
    LossyUdp to_host;
    LossyUdp to_viewer;
  };
};

// ---------------------------------------------------------------------------------------------
// Paths

TEST_F(ConnectByIdTest, DirectPathOpensBothSidesAndTheKeyIsRememberedAfterwards) {
  start_server();
  auto host = manager();
  auto viewer = manager();
  const DeviceId target = *host->device_id();
  MemoryKnownHosts known;

  auto linked = connect(viewer, target, known);
  ASSERT_TRUE(linked) << error_text(linked);
  EXPECT_EQ(linked->handle.peer(), host->identity()->public_key());
  auto session = incoming(host);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->link.handle.peer(), viewer->identity()->public_key());

  EXPECT_EQ(known.known_key(target), KnownKey::known(host->identity()->public_key()));
  EXPECT_EQ(known.remembered, 1);
  EXPECT_EQ(sink->count("sesión saliente a " + proto::id::to_string(target) + ": camino directo abierto"), 1u);
  EXPECT_TRUE(eventually([&] { return sink->count("sesión entrante: camino directo abierto") == 1; }));
  EXPECT_EQ(viewer->peer_public_ip(target), asio::ip::make_address("127.0.0.1"));
}

TEST_F(ConnectByIdTest, BlackHoledCandidatesMeetThroughTheRelayAndAnOpenShimGoesDirect) {
  start_server_with(rewriting());
  auto host = manager();
  auto viewer = manager();
  Shims shims(*this, host, viewer);
  const DeviceId target = *host->device_id();
  MemoryKnownHosts known;

  auto relayed = connect(viewer, target, known);
  ASSERT_TRUE(relayed) << error_text(relayed);
  ASSERT_TRUE(incoming(host));
  const std::string relay = text(*server->relay_address());
  EXPECT_EQ(sink->count("sesión saliente a " + proto::id::to_string(target) + ": por relay " + relay), 1u);
  EXPECT_EQ(sink->count("sesión entrante: por relay"), 1u);
  // The log says what failed so far, not what the user is told once both paths failed.
  EXPECT_EQ(sink->count("camino directo falló (configuración inválida: no se pudo abrir camino directo (hole punch)); "
                        "se prueba el relay en " + relay),
            1u);
  EXPECT_EQ(sink->count("ni por el relay"), 0u);
  EXPECT_EQ(known.remembered, 1);

  shims.to_host.set_config(LossyConfig{});
  shims.to_viewer.set_config(LossyConfig{});
  auto direct = connect(viewer, target, known);
  ASSERT_TRUE(direct) << error_text(direct);
  ASSERT_TRUE(incoming(host));
  EXPECT_EQ(sink->count("sesión saliente a " + proto::id::to_string(target) + ": camino directo abierto"), 1u);
  EXPECT_GT(shims.to_host.forwarded(), 0u) << "the direct path went through the shim";
}

TEST_F(ConnectByIdTest, ARelayedSessionOutlivesManyProofLifetimesBecauseBothSidesRenewTheirProof) {
  server::Options options;
  // Longer than binding and waiting for the peer take (renewal starts once the connection runs).
  options.timings.relay.proof_lifetime = 6s;
  options.timings.relay.cookie_period = 1s;
  start_server_with(rewriting(), options);
  auto t = by_id_timings();
  t.relay_renew = 200ms;
  auto host = manager(nullptr, t);
  auto viewer = manager(nullptr, t);
  Shims shims(*this, host, viewer);
  MemoryKnownHosts known;
  auto linked = connect(viewer, *host->device_id(), known);
  ASSERT_TRUE(linked) << error_text(linked);
  auto session = incoming(host);
  ASSERT_TRUE(session);
  EXPECT_EQ(server->relay_sessions(), 1u);
  // A lapsed proof would end the relay's session within one lifetime and a sweep.
  std::this_thread::sleep_for(13s);
  EXPECT_EQ(server->relay_sessions(), 1u);
}

TEST_F(ConnectByIdTest, NoPathWhenCandidatesAreBlackHoledAndTheRelayNeverAcknowledges) {
  server::Options options;
  options.relay_behaviour = server::RelayBehaviour::NeverAcknowledge;
  start_server_with(rewriting(), options);
  auto host = manager();
  auto viewer = manager();
  Shims shims(*this, host, viewer);
  MemoryKnownHosts known;

  auto linked = connect(viewer, *host->device_id(), known);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, Kind::NoPath);
  EXPECT_EQ(rdv::to_string(linked.error()),
            "Se emparejó con el equipo, pero no se pudo abrir camino entre las dos redes: ni directo (lo impide el "
            "NAT) ni por el relay.");
  EXPECT_EQ(known.remembered, 0) << "a failed first contact remembers nothing";
  EXPECT_TRUE(eventually([&] { return sink->count("sesión entrante: ningún camino llegó a abrirse") == 1; }, 10s));
  EXPECT_EQ(sink->count("sesión entrante: un camino falló (directo: configuración inválida: no llegó conexión del "
                        "visor (hole punch))"),
            1u);
  EXPECT_EQ(sink->count("sesión entrante: un camino falló (relay: configuración inválida: el relay no respondió al "
                        "enlace)"),
            1u);
}

// ---------------------------------------------------------------------------------------------
// What the server answers

TEST_F(ConnectByIdTest, AnUnregisteredIdIsTargetOffline) {
  const DeviceId silent{987654321};
  start_server();
  auto viewer = manager();
  MemoryKnownHosts known;
  auto offline = connect(viewer, silent, known);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().kind, Kind::TargetOffline);
  EXPECT_THAT(rdv::to_string(offline.error()), HasSubstr("ese equipo no figura conectado"));

}

TEST_F(ConnectByIdTest, RejectedNamesTheCode) {
  start_server_with([](std::uint64_t, const rv::Key32*) -> std::optional<server::Script> {
    server::Script s;
    s.omit_punch = true;
    return s;
  });
  auto host = manager();
  auto viewer = manager();
  MemoryKnownHosts known;
  auto pending = start_connect(viewer, *host->device_id(), known);
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(server->inject(*viewer->device_id(), rv::ServerMsg{rv::ServerMsg::Error{rv::RendezvousError::RateLimited}}));
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto linked = *pending.get();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, Kind::Rejected);
  EXPECT_EQ(rdv::to_string(linked.error()), "El servidor de encuentro rechazó la conexión: RateLimited");
}

TEST_F(ConnectByIdTest, NotPairedAfterASilentServerAndAForcedReRegistration) {
  start_server_with([](std::uint64_t, const rv::Key32*) -> std::optional<server::Script> {
    server::Script s;
    s.omit_punch = true;
    return s;
  });
  auto host = manager();
  auto viewer = manager();
  const auto registrations_before = registers(*server).size();
  MemoryKnownHosts known;
  auto linked = connect(viewer, *host->device_id(), known);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, Kind::NotPaired);
  EXPECT_EQ(sink->count("connect_by_id: el servidor no respondió; se fuerza re-registro y se reintenta"), 1u);
  EXPECT_GT(registers(*server).size(), registrations_before) << "the server saw the forced re-registration";
}

TEST_F(ConnectByIdTest, NotConnectedAtOnceWithoutAnIdAndAfterTheWaitWithOne) {
  start_server();
  const std::string dead = "127.0.0.1:1";
  auto lonely = manager(nullptr, by_id_timings(), dead, std::nullopt, false);
  MemoryKnownHosts known;
  const auto started_at = std::chrono::steady_clock::now();
  auto at_once = connect(lonely, DeviceId{123456789}, known);
  ASSERT_FALSE(at_once);
  EXPECT_EQ(at_once.error().kind, Kind::NotConnected);
  EXPECT_EQ(sink->count("connect_by_id: no hay señalización viva; se despierta al supervisor"), 0u);

  auto with_id = manager(nullptr, by_id_timings(), dead, DeviceId{111222333}, false);
  auto waited = connect(with_id, DeviceId{123456789}, known);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, Kind::NotConnected);
  EXPECT_EQ(sink->count("connect_by_id: no hay señalización viva; se despierta al supervisor"), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - started_at, by_id_timings().no_signaling_wait);
}

// ---------------------------------------------------------------------------------------------
// First-contact keys

TEST_F(ConnectByIdTest, AKeyOtherThanTheRememberedOneIsRefusedBeforeAnyPacketGoesToThePeer) {
  start_server();
  auto host = manager();
  auto viewer = manager();
  const DeviceId target = *host->device_id();
  MemoryKnownHosts known;
  const PublicKey other(std::array<std::uint8_t, 32>{7, 7, 7});
  known.keys[target.value] = KnownKey::known(other);

  auto linked = connect(viewer, target, known);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, Kind::IdentityMismatch);
  const std::string shown = rdv::to_string(linked.error());
  EXPECT_THAT(shown, HasSubstr("(conocida " + other.fingerprint().str() + ", ofrecida " +
                               host->identity()->public_key().fingerprint().str() + ")"));
  EXPECT_EQ(viewer->peer_public_ip(target), asio::ip::make_address("127.0.0.1")) << "recorded before the check";
  EXPECT_EQ(known.remembered, 0);
  // The host's paths ran their whole windows without the viewer ever arriving.
  EXPECT_TRUE(eventually([&] { return sink->count("sesión entrante: ningún camino llegó a abrirse") == 1; }, 10s));
  EXPECT_EQ(sink->count("no llegó conexión del visor (hole punch)"), 1u);
  EXPECT_EQ(sink->count("relay: configuración inválida: el par no llegó por el relay"), 1u);
}

TEST_F(ConnectByIdTest, AnUnreadableStoredKeyIsRefusedAndLeftUntouched) {
  start_server();
  auto host = manager();
  auto viewer = manager();
  const DeviceId target = *host->device_id();
  TempDir home;
  auto loaded = core::config::Config::load_or_create(home.path());
  ASSERT_TRUE(loaded);
  loaded->settings.known_hosts[target.value] = "esto no es una clave";
  auto config = std::make_shared<core::config::SharedConfig>(std::move(*loaded));
  core::config::ConfigKnownHosts known(config);

  auto linked = connect(viewer, target, known);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, Kind::IdentityMismatch);
  EXPECT_THAT(rdv::to_string(linked.error()), HasSubstr("(conocida ilegible, ofrecida "));
  EXPECT_EQ(sink->count("la clave conocida de " + proto::id::to_string(target) + " no se puede leer; se rechaza la conexión"),
            1u);
  std::lock_guard lock(config->mutex);
  EXPECT_EQ(config->config.settings.known_hosts.at(target.value), "esto no es una clave");
}

// A machine that answers the QUIC handshake of whoever comes and proves its own key.
asio::awaitable<void> impostor(transport::Endpoint endpoint, std::shared_ptr<crypto::identity::Identity> identity) {
  for (;;) {
    auto incoming = co_await endpoint.accept();
    if (!incoming) co_return;
    auto connection = co_await incoming->accept();
    if (!connection) continue;
    auto accepting = transport::link::accept(*connection, *identity);
    auto linked = co_await std::move(accepting);
    (void)linked;
  }
}

TEST_F(ConnectByIdTest, AHostProvingAnotherKeyFailsTheHandshakeAndTheRelayDecides) {
  start_server_with(rewriting());
  auto host = manager();
  auto viewer = manager();
  auto fake = ep::server_endpoint(rt.executor(), loopback());
  ASSERT_TRUE(fake);
  auto task = runtime::AbortOnDrop(runtime::spawn(rt.executor(), [fake = *fake, id = new_identity()] {
    return impostor(fake, id);
  }));
  ports->set(port_of(host), fake->local_address().port());
  const DeviceId target = *host->device_id();
  MemoryKnownHosts known;

  auto linked = connect(viewer, target, known);
  ASSERT_TRUE(linked) << error_text(linked);
  EXPECT_EQ(linked->handle.peer(), host->identity()->public_key()) << "the relay reached the real host";
  EXPECT_EQ(sink->count("camino directo falló (handshake falló: "), 1u);
  EXPECT_EQ(sink->count(": por relay "), 1u);
  ASSERT_TRUE(incoming(host));
}

TEST_F(ConnectByIdTest, AHostProvingAnotherKeyWithoutRelayIsAHandshakeFailureAndNothingIsRemembered) {
  start_server_with(rewriting(), {}, /*relay=*/false);
  ASSERT_TRUE(server);
  ASSERT_FALSE(server->relay_address());
  auto host = manager();
  auto viewer = manager();
  auto fake = ep::server_endpoint(rt.executor(), loopback());
  ASSERT_TRUE(fake);
  auto task = runtime::AbortOnDrop(runtime::spawn(rt.executor(), [fake = *fake, id = new_identity()] {
    return impostor(fake, id);
  }));
  ports->set(port_of(host), fake->local_address().port());
  MemoryKnownHosts known;

  auto linked = connect(viewer, *host->device_id(), known);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, Kind::Handshake);
  EXPECT_THAT(rdv::to_string(linked.error()),
              HasSubstr("Se abrió camino con el equipo, pero falló al establecer la sesión cifrada: "));
  EXPECT_EQ(known.remembered, 0);
}

// ---------------------------------------------------------------------------------------------
// The host's side

// Dials `to` from a fresh endpoint on `from`; the connection (with its endpoint) when the QUIC
// handshake completed.
struct Dialled {
  transport::Endpoint endpoint;
  transport::Connection connection;
};
std::optional<Dialled> dial_from(runtime::Runtime& rt, const char* from, udp::endpoint to) {
  auto made = ep::client_endpoint(rt.executor(), udp::endpoint(asio::ip::make_address(from), 0));
  if (!made) return std::nullopt;
  auto op = [](transport::Endpoint e, udp::endpoint target) -> asio::awaitable<std::optional<transport::Connection>> {
    auto dialled = co_await e.dial(target, transport::link::kServerName);
    if (!dialled) co_return std::nullopt;
    co_return std::move(*dialled);
  };
  auto fut = asio::co_spawn(rt.executor(), op(*made, to), asio::use_future);
  if (fut.wait_for(30s) != std::future_status::ready) return std::nullopt;
  auto connection = fut.get();
  if (!connection) return std::nullopt;
  return Dialled{*made, std::move(*connection)};
}

TEST_F(ConnectByIdTest, APairingTakesOnlyAttemptsFromItsCandidatesIpsWhateverTheirPort) {
  start_server();
  auto host = manager();
  const udp::endpoint to(asio::ip::make_address("127.0.0.1"), port_of(host));
  auto waiter = host->dispatcher()->wait_for({udp::endpoint(asio::ip::make_address("127.0.0.1"), 9)});
  auto taken = asio::co_spawn(
      rt.executor(),
      // The accepted connection travels back in the future: dropped here it would close at once,
      // and the viewer's dial could see that close before its own handshake ended.
      [waiter]() -> asio::awaitable<std::optional<transport::Connection>> {
        auto incoming = co_await waiter->next(std::chrono::steady_clock::now() + 20s);
        if (!incoming) co_return std::nullopt;
        auto connection = co_await incoming->accept();
        if (!connection) co_return std::nullopt;
        co_return std::move(*connection);
      },
      asio::use_future);
  // 127.0.0.2 is not among the candidates: held for the grace, then refused.
  EXPECT_FALSE(dial_from(rt, "127.0.0.2", to));
  EXPECT_EQ(host->dispatcher()->refused(), 1u);
  // The candidate's IP from any port is the pairing's.
  auto viewer = dial_from(rt, "127.0.0.1", to);
  EXPECT_TRUE(viewer);
  ASSERT_EQ(taken.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(taken.get().has_value());
}

TEST_F(ConnectByIdTest, TwoPairingsOfOneIpAreToldApartByTheClaimTheirAttemptsCarry) {
  start_server();
  auto host = manager();
  const udp::endpoint to(asio::ip::make_address("127.0.0.1"), port_of(host));
  namespace punch = transport::punch;
  rv::SessionToken first_session{}, second_session{};
  first_session.bytes[0] = 1;
  second_session.bytes[0] = 2;
  // Both viewers behind one address whose NAT changes the port per destination: neither
  // candidate port is where the attempts come from.
  const udp::endpoint nat(asio::ip::make_address("127.0.0.1"), 9);
  auto first = host->dispatcher()->wait_for({nat}, punch::pairing_tag(first_session));
  auto second = host->dispatcher()->wait_for({nat}, punch::pairing_tag(second_session));
  // Each accepted connection travels back with its address: dropped at once it would close, and
  // the viewer's dial could see that close before its own handshake ended.
  using Taken = std::optional<std::pair<udp::endpoint, transport::Connection>>;
  auto taken_by = [&](std::shared_ptr<punch::AcceptDispatcher::Waiter> waiter) {
    return asio::co_spawn(
        rt.executor(),
        [waiter]() -> asio::awaitable<Taken> {
          auto incoming = co_await waiter->next(std::chrono::steady_clock::now() + 20s);
          if (!incoming) co_return std::nullopt;
          const auto from = incoming->remote_address();
          auto connection = co_await incoming->accept();
          if (!connection) co_return std::nullopt;
          co_return std::pair{from, std::move(*connection)};
        },
        asio::use_future);
  };
  auto at_first = taken_by(first);
  auto at_second = taken_by(second);
  // The second viewer comes first: by IP alone the first pairing would have taken it.
  std::vector<Dialled> viewers;
  for (const auto* session : {&second_session, &first_session}) {
    auto made = ep::client_endpoint(rt.executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->send_raw(to, punch::claim_packet(punch::pairing_tag(*session))));
    auto fut = asio::co_spawn(rt.executor(), made->dial(to, transport::link::kServerName), asio::use_future);
    ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
    auto connection = fut.get();
    ASSERT_TRUE(connection);
    viewers.push_back(Dialled{*made, std::move(*connection)});
  }
  ASSERT_EQ(at_first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(at_second.wait_for(30s), std::future_status::ready);
  const Taken first_taken = at_first.get(), second_taken = at_second.get();
  ASSERT_TRUE(first_taken && second_taken);
  EXPECT_EQ(first_taken->first, viewers[1].connection.local_address());
  EXPECT_EQ(second_taken->first, viewers[0].connection.local_address());
  EXPECT_EQ(punch::parse_claim(punch::claim_packet(punch::pairing_tag(first_session))),
            std::optional(punch::pairing_tag(first_session)));
  EXPECT_NE(punch::pairing_tag(first_session), punch::pairing_tag(second_session));
}

TEST_F(ConnectByIdTest, TheHostTakesTheAttemptTheViewerOpensItsStreamOnNotTheFirstToComplete) {
  start_server();
  auto host = manager();
  const udp::endpoint to(asio::ip::make_address("127.0.0.1"), port_of(host));
  transport::punch::Pacing pacing{std::chrono::milliseconds(250), host->dispatcher()};
  auto punched = asio::co_spawn(
      rt.executor(),
      transport::punch::punch_as_responder(host->endpoint(), {udp::endpoint(asio::ip::make_address("127.0.0.1"), 9)},
                                           20s, pacing),
      asio::use_future);
  // A viewer's wave: this attempt completes first on the host, but the viewer keeps the other.
  auto dropped = dial_from(rt, "127.0.0.1", to);
  ASSERT_TRUE(dropped);
  auto kept = dial_from(rt, "127.0.0.1", to);
  ASSERT_TRUE(kept);
  auto speak = [](transport::Connection c) -> asio::awaitable<bool> {
    auto stream = co_await c.open_bi();
    if (!stream) co_return false;
    const std::uint8_t hello[] = {'h', 'o', 'l', 'a'};
    co_return (co_await stream->send.write_all(hello)).has_value();
  };
  auto spoke = asio::co_spawn(rt.executor(), speak(kept->connection), asio::use_future);
  ASSERT_EQ(spoke.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(spoke.get());
  ASSERT_EQ(punched.wait_for(30s), std::future_status::ready);
  auto taken = punched.get();
  ASSERT_TRUE(taken) << transport::to_string(taken.error());
  EXPECT_EQ(taken->remote_address(), kept->connection.local_address());
  EXPECT_NE(taken->remote_address(), dropped->connection.local_address());
}

TEST_F(ConnectByIdTest, AStrangerDuringTheWindowIsRefusedAndTheViewerStillGetsIn) {
  start_server();
  auto host = manager();
  auto viewer = manager();
  const DeviceId target = *host->device_id();
  MemoryKnownHosts known;
  auto pending = start_connect(viewer, target, known);
  EXPECT_FALSE(dial_from(rt, "127.0.0.2", udp::endpoint(asio::ip::make_address("127.0.0.1"), port_of(host))));
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto linked = *pending.get();
  ASSERT_TRUE(linked) << error_text(linked);
  auto session = incoming(host);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->link.handle.peer(), viewer->identity()->public_key());
  EXPECT_GE(host->dispatcher()->refused(), 1u);
}

TEST_F(ConnectByIdTest, TwoViewersPairingWithOneHostAtOnceBothGetIn) {
  start_server();
  auto host = manager();
  auto first = manager();
  auto second = manager();
  const DeviceId target = *host->device_id();
  MemoryKnownHosts known_first, known_second;
  auto a = start_connect(first, target, known_first);
  auto b = start_connect(second, target, known_second);
  ASSERT_EQ(a.wait_for(40s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(40s), std::future_status::ready);
  auto la = *a.get();
  auto lb = *b.get();
  EXPECT_TRUE(la) << error_text(la);
  EXPECT_TRUE(lb) << error_text(lb);
  std::set<std::string> peers;
  for (int i = 0; i < 2; ++i) {
    auto session = incoming(host);
    ASSERT_TRUE(session);
    peers.insert(session->link.handle.peer().to_text());
  }
  EXPECT_EQ(peers.size(), 2u);
}

TEST_F(ConnectByIdTest, AFloodOfPunchesRunsAtMostFourPairingsAndEightCandidatesEach) {
  start_server();
  auto host = manager();
  const DeviceId id = *host->device_id();
  int peak = 0;
  for (std::uint8_t n = 0; n < 12; ++n) {
    rv::SessionToken session{};
    session.bytes[0] = n;
    std::vector<rv::Candidate> many;
    for (std::uint16_t p = 0; p < 20; ++p) many.push_back(rv::Candidate{rv::SocketAddrBytes::V4{{127, 0, 0, 3}, static_cast<std::uint16_t>(40000 + p)}});
    many.push_back(rv::Candidate{rv::SocketAddrBytes::V4{{255, 255, 255, 255}, 9}});
    many.push_back(rv::Candidate{rv::SocketAddrBytes::V4{{224, 0, 0, 1}, 9}});
    ASSERT_TRUE(server->inject(id, rv::ServerMsg{rv::ServerMsg::PunchAsResponder{session, {}, std::move(many)}}));
  }
  const auto end = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < end) {
    peak = std::max(peak, host->incoming_tasks());
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(peak, rdv::kMaxIncomingTasks);
  EXPECT_GE(sink->count("sesión entrante: demasiados emparejamientos a la vez; se descarta uno"), 1u);

  const std::vector<rv::Candidate> filtered{
      rv::Candidate{rv::SocketAddrBytes::V4{{0, 0, 0, 0}, 9}}, rv::Candidate{rv::SocketAddrBytes::V4{{255, 255, 255, 255}, 9}},
      rv::Candidate{rv::SocketAddrBytes::V4{{224, 0, 0, 1}, 9}}, rv::Candidate{rv::SocketAddrBytes::V4{{192, 0, 2, 1}, 0}},
      rv::Candidate{rv::SocketAddrBytes::V4{{192, 0, 2, 1}, 9}}};
  EXPECT_EQ(transport::punch::candidate_addresses(filtered),
            (std::vector<udp::endpoint>{udp::endpoint(asio::ip::make_address("192.0.2.1"), 9)}));
  std::vector<rv::Candidate> twenty;
  for (std::uint16_t p = 1; p <= 20; ++p) twenty.push_back(rv::Candidate{rv::SocketAddrBytes::V4{{192, 0, 2, 1}, p}});
  EXPECT_EQ(transport::punch::candidate_addresses(twenty).size(), transport::punch::kMaxCandidates);
}

TEST_F(ConnectByIdTest, AHostNamedStrangersAsCandidatesSendsThemAFewTinyDatagramsAndNoMore) {
  start_server();
  auto t = by_id_timings();
  t.incoming_window = 1500ms;
  auto host = manager(nullptr, t);
  const DeviceId id = *host->device_id();
  // Seven services of a third party that never answer, named by a stranger's pairing.
  asio::io_context io;
  std::vector<udp::socket> victims;
  std::vector<rv::Candidate> named;
  for (int i = 0; i < 7; ++i) {
    victims.emplace_back(io, loopback());
    victims.back().non_blocking(true);
    const auto port = victims.back().local_endpoint().port();
    named.push_back(rv::Candidate{rv::SocketAddrBytes::V4{{127, 0, 0, 1}, port},
                                  i < 4 ? rv::CandidateKind::Local : rv::CandidateKind::ServerReflexive});
  }
  rv::SessionToken session{};
  session.bytes[0] = 7;
  ASSERT_TRUE(server->inject(id, rv::ServerMsg{rv::ServerMsg::PunchAsResponder{session, {}, named}}));
  ASSERT_TRUE(eventually([&] { return host->incoming_tasks() == 1; }, 5s));
  ASSERT_TRUE(eventually([&] { return host->incoming_tasks() == 0; }, 10s));
  std::size_t bytes = 0, datagrams = 0;
  std::array<std::uint8_t, 2048> buffer{};
  for (auto& v : victims) {
    std::error_code ec;
    for (;;) {
      const auto n = v.receive(asio::buffer(buffer), 0, ec);
      if (ec) break;
      bytes += n;
      ++datagrams;
    }
  }
  std::printf("a host sent %zu bytes in %zu datagrams to 7 named strangers\n", bytes, datagrams);
  EXPECT_LE(datagrams, 7u * transport::punch::kPunchesPerCandidate);
  EXPECT_LE(bytes, 7u * transport::punch::kPunchesPerCandidate * transport::punch::kPunchDatagram.size());
}

TEST(PlausibleLocal, APeersOwnAddressesAreDialledOnlyWhereTheyCouldBeOnThisNetwork) {
  using transport::punch::plausible_local;
  const auto ip = [](const char* t) { return asio::ip::make_address(t); };
  const std::vector<asio::ip::address> on_lan{ip("192.168.1.20"), ip("203.0.113.5")};
  const std::vector<asio::ip::address> on_loopback{ip("127.0.0.1")};
  struct Case {
    const char* candidate;
    bool on_lan, on_loopback;
  };
  const Case cases[] = {
      {"10.0.0.7", true, true},           {"172.16.4.1", true, true},     {"172.32.0.1", false, false},
      {"192.168.0.9", true, true},        {"169.254.3.3", true, true},    {"fe80::1", true, true},
      {"fd12::5", true, true},            {"127.0.0.1", false, true},     {"::1", false, true},
      {"203.0.113.5", true, false},       {"198.51.100.7", false, false}, {"2001:db8::9", false, false},
      {"::ffff:10.1.1.1", true, true},    {"::ffff:198.51.100.7", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plausible_local(ip(c.candidate), on_lan), c.on_lan) << c.candidate;
    EXPECT_EQ(plausible_local(ip(c.candidate), on_loopback), c.on_loopback) << c.candidate;
  }
  // Server-reflexive candidates are what the server saw: kept whatever their range.
  const std::vector<rv::Candidate> given{
      rv::Candidate{rv::SocketAddrBytes::V4{{198, 51, 100, 7}, 9}, rv::CandidateKind::Local},
      rv::Candidate{rv::SocketAddrBytes::V4{{198, 51, 100, 8}, 9}, rv::CandidateKind::ServerReflexive},
      rv::Candidate{rv::SocketAddrBytes::V4{{10, 0, 0, 7}, 9}, rv::CandidateKind::Local}};
  EXPECT_EQ(transport::punch::candidate_addresses(given, on_lan),
            (std::vector<udp::endpoint>{udp::endpoint(ip("198.51.100.8"), 9), udp::endpoint(ip("10.0.0.7"), 9)}));
}

// ---------------------------------------------------------------------------------------------
// The relay binding, against a relay of the test's making

struct FakeRelay {
  asio::io_context io;
  udp::socket socket{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  udp::socket other{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<int> binds{0};
  std::atomic<bool> stop{false};
  std::optional<udp::endpoint> client;
  std::mutex mutex;
  std::thread thread;

  // Counts binds; answers each with an acknowledgement from the other socket when `wrong_port`;
  // with `flood`, sends junk to the client every 2 ms from the other socket.
  FakeRelay(bool wrong_port, bool flood) {
    socket.non_blocking(true);
    thread = std::thread([this, wrong_port, flood] {
      std::array<std::uint8_t, 64> buffer{};
      const auto ack = proto::relay::ack_packet();
      const std::array<std::uint8_t, 5> junk{'Q', 'L', 'r', 'l', 9};
      while (!stop.load()) {
        udp::endpoint from;
        std::error_code ec;
        const auto n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
        if (!ec && n == proto::relay::kBindLen) {
          ++binds;
          std::lock_guard lock(mutex);
          client = from;
          if (wrong_port) other.send_to(asio::buffer(ack), from, 0, ec);
        }
        std::optional<udp::endpoint> to;
        {
          std::lock_guard lock(mutex);
          to = client;
        }
        if (flood && to) other.send_to(asio::buffer(junk), *to, 0, ec);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~FakeRelay() {
    stop = true;
    thread.join();
  }
  udp::endpoint address() const { return socket.local_endpoint(); }
};

TEST_F(ConnectByIdTest, RelayBindingIgnoresAnAcknowledgementFromAnotherPortAndJunkKeepsItsPace) {
  transport::relay::Timings t{1s, 200ms, 1s};
  for (bool flood : {false, true}) {
    FakeRelay relay(!flood, flood);
    auto bound = run(transport::relay::relay_connect(rt.executor(), relay.address(), proto::relay::RelayToken{1, 2, 3}, false, t));
    ASSERT_FALSE(bound);
    EXPECT_EQ(transport::to_string(bound.error()), "configuración inválida: el relay no respondió al enlace");
    // One bind every 200 ms over one second, whatever else arrived.
    EXPECT_GE(relay.binds.load(), 3);
    EXPECT_LE(relay.binds.load(), 8) << (flood ? "junk" : "acknowledgements from another port");
  }
  auto nowhere = run(transport::relay::relay_connect(rt.executor(), udp::endpoint(asio::ip::make_address("224.0.0.1"), 3478),
                                                     proto::relay::RelayToken{}, true, t));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(transport::to_string(nowhere.error()), "configuración inválida: la dirección del relay no es válida");
}

TEST_F(ConnectByIdTest, RelayEndpointsAreReleasedOnceTheirConnectionsClose) {
  start_server_with(rewriting());
  auto host = manager();
  auto viewer = manager();
  Shims shims(*this, host, viewer);
  MemoryKnownHosts known;
  {
    auto linked = connect(viewer, *host->device_id(), known);
    ASSERT_TRUE(linked) << error_text(linked);
    auto session = incoming(host);
    ASSERT_TRUE(session);
    EXPECT_EQ(viewer->relay_endpoint_count(), 1u);
    EXPECT_EQ(host->relay_endpoint_count(), 1u);
  }
  EXPECT_TRUE(eventually([&] { return viewer->relay_endpoint_count() == 0 && host->relay_endpoint_count() == 0; }, 20s));
}

// ---------------------------------------------------------------------------------------------
// A late answer, and the extra servers

TEST_F(ConnectByIdTest, ALatePunchForAnAbandonedAttemptIsNeverTakenForTheNextOne) {
  auto viewer_identity = new_identity();
  const auto viewer_key = viewer_identity->verifying_key();
  auto held_once = std::make_shared<std::atomic<bool>>(false);
  start_server_with([viewer_key, held_once](std::uint64_t, const rv::Key32* key) -> std::optional<server::Script> {
    if (key == nullptr || *key != viewer_key || held_once->exchange(true)) return std::nullopt;
    server::Script s;
    s.punch_delay = 1500ms;  // the first connection's answers come late
    return s;
  });
  auto first_host = manager();
  auto second_host = manager();
  auto viewer = manager(viewer_identity);
  MemoryKnownHosts known;

  auto abandoned = runtime::spawn(rt.executor(), [viewer, first = *first_host->device_id(), &known]() -> asio::awaitable<void> {
    auto connecting = viewer->connect_by_id(first, known);
    (void)co_await std::move(connecting);
  });
  std::this_thread::sleep_for(300ms);
  abandoned.abort();
  ASSERT_TRUE(eventually([&] { return !viewer->outgoing_lock().is_locked(); })) << "the lock goes with the attempt";

  const DeviceId second = *second_host->device_id();
  auto linked = connect(viewer, second, known);
  ASSERT_TRUE(linked) << error_text(linked);
  EXPECT_EQ(linked->handle.peer(), second_host->identity()->public_key());
  EXPECT_EQ(known.keys.size(), 1u);
  EXPECT_EQ(known.known_key(second), KnownKey::known(second_host->identity()->public_key()));
  EXPECT_EQ(sink->count("connect_by_id: una petición anterior quedó sin respuesta; se renueva la conexión con el servidor"),
            1u);
}

TEST_F(ConnectByIdTest, ExtraServersAreAskedByPresenceAndAnOfflineAnswerOutranksAnUnreachableMain) {
  start_server();
  auto extra_server = loopback_server();
  ASSERT_TRUE(extra_server);
  auto host = manager();
  const DeviceId target = *host->device_id();

  // The main server is unreachable; the extra one says the target is not there.
  auto viewer = manager(nullptr, by_id_timings(), std::string("127.0.0.1:1"), DeviceId{222333444}, false);
  viewer->set_extra_servers({text(extra_server->address())});
  ASSERT_TRUE(eventually([&] { return viewer->extra_servers().size() == 1 && viewer->extra_servers()[0].status.registered_id(); }, 10s));
  MemoryKnownHosts known;
  auto offline = connect(viewer, target, known);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().kind, Kind::TargetOffline);

  // A viewer on the main server with the host's server as an extra: reported online there, it
  // is asked there first.
  auto other = manager(nullptr, by_id_timings(), text(extra_server->address()));
  other->set_extra_servers({text(server->address())});
  ASSERT_TRUE(eventually([&] { return other->extra_servers().size() == 1 && other->extra_servers()[0].status.registered_id(); }, 10s));
  other->request_presence({target});
  ASSERT_TRUE(eventually([&] { return other->is_online(target) == std::optional<bool>(true); }, 10s));
  auto found = connect(other, target, known);
  ASSERT_TRUE(found) << error_text(found);
  EXPECT_EQ(sink->count("connect_by_id: " + proto::id::to_string(target) + " encontrado en " + text(server->address())), 1u);
  extra_server->stop();
}

}  // namespace
}  // namespace quenlaris::test
