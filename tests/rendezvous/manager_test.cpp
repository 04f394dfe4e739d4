// The rendezvous manager against the real server on loopback: registration, failures and
// back-off, the watchdogs, the dispatch of server events and presence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/awake.h"
#include "rendezvous/manager_fixture.h"
#include "support/awake_stubs.h"
#include "support/private_bus.h"

namespace quenlaris::test {
namespace {

const DeviceId kSaved{123456789};

std::string status_text(const std::vector<RendezvousStatus>& all) {
  std::string out;
  for (const auto& s : all) out += rdv::debug_string(s) + "; ";
  return out;
}

TEST(RendezvousStatusTest, EqualityAndDebugForm) {
  EXPECT_EQ(RendezvousStatus::connecting(), RendezvousStatus::connecting());
  EXPECT_EQ(RendezvousStatus::registered(kSaved), RendezvousStatus::registered(kSaved));
  EXPECT_NE(RendezvousStatus::registered(kSaved), RendezvousStatus::registered(DeviceId{123456780}));
  EXPECT_NE(RendezvousStatus::disconnected("x", 1), RendezvousStatus::disconnected("x", 2));
  EXPECT_NE(RendezvousStatus::disconnected("x", 1), RendezvousStatus::disconnected("y", 1));
  EXPECT_EQ(rdv::debug_string(RendezvousStatus::connecting()), "Connecting");
  EXPECT_EQ(rdv::debug_string(RendezvousStatus::registered(kSaved)), "Registered(DeviceId(123456789))");
  EXPECT_EQ(rdv::debug_string(RendezvousStatus::disconnected("sin \"red\"", 3)),
            "Disconnected { error: \"sin \\\"red\\\"\", attempts: 3 }");
}

TEST(BackoffTest, DoublesToTheCapWithJitterBelowAQuarter) {
  rdv::Timings t;
  // Sub-second nanoseconds ending in 999: the largest jitter, 999/4000 of the base.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(999));
  const std::vector<std::int64_t> bases{1, 2, 4, 8, 16, 30, 30};
  for (std::uint32_t n = 1; n <= 7; ++n) {
    const auto base = std::chrono::nanoseconds(std::chrono::seconds(bases[n - 1]));
    const auto got = rdv::backoff_for(n, t, at);
    EXPECT_GE(got, base) << n;
    EXPECT_LT(got, base + base / 4) << n;
    EXPECT_EQ(got, base + std::chrono::nanoseconds(static_cast<std::int64_t>(base.count() * (999.0 / 4000.0)))) << n;
  }
  EXPECT_EQ(rdv::backoff_for(0, t, at), rdv::backoff_for(1, t, at));
  const auto whole = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(rdv::backoff_for(40, t, whole), std::chrono::nanoseconds(std::chrono::seconds(30)));
  // Before the epoch: no jitter.
  EXPECT_EQ(rdv::backoff_for(2, t, std::chrono::system_clock::time_point(-std::chrono::seconds(5))),
            std::chrono::nanoseconds(std::chrono::seconds(2)));
}

TEST_F(ManagerTest, NormalStartRegistersQuietlyAndStopEndsEverything) {
  start_server();
  auto statuses = std::make_shared<StatusLog>();
  auto m = start_manager(statuses);
  EXPECT_TRUE(m->status().is_connecting());
  ASSERT_GE(statuses->wait_for(is_registered), 0) << status_text(statuses->all());
  const auto all = statuses->all();
  ASSERT_EQ(all.size(), 1u) << status_text(all);  // the initial Connecting is neither reported nor logged
  const DeviceId id = *all[0].registered_id();
  EXPECT_EQ(m->device_id(), id);
  EXPECT_EQ(sink->count("rendezvous: conectando con"), 0u);
  EXPECT_EQ(sink->count("rendezvous: registrado como " + proto::id::to_string(id) + " en " + m->server()), 1u);

  // An equal status changes nothing.
  const auto lines_before = sink->lines().size();
  m->set_status(RendezvousStatus::registered(id));
  EXPECT_EQ(statuses->all().size(), 1u);
  EXPECT_EQ(sink->lines().size(), lines_before);

  // Stop: "parado" silently, the incoming channel closed, the manager freed once dropped.
  std::weak_ptr<rdv::RendezvousManager> weak = m;
  m->stop();
  m->stop();  // repeatable
  EXPECT_EQ(m->status(), RendezvousStatus::disconnected("parado", 0));
  EXPECT_EQ(statuses->all().size(), 1u);
  auto next = run([m]() -> asio::awaitable<bool> {
    auto got = co_await m->next_incoming();
    co_return got.has_value();
  }());
  EXPECT_FALSE(next);
  EXPECT_TRUE(eventually([&] { return server->online().empty(); }));
  started.clear();
  m.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

// A server that never answers a connection's opening.
server::ScriptHook silent() {
  return [](std::uint64_t, const rv::Key32*) -> std::optional<server::Script> {
    server::Script s;
    s.opening = server::Script::Opening::Silent;
    return s;
  };
}

// Being reachable by ID does not keep the machine from its idle suspend: a registered manager
// takes no logind inhibitor (sessions do, while they run).
TEST_F(ManagerTest, ARegisteredManagerTakesNoIdleInhibitor) {
  PrivateBus dbus;
  AwakeStubs logind(dbus.address());
  ASSERT_TRUE(logind.ok());
  struct SystemBus {
    std::optional<std::string> before;
    explicit SystemBus(const std::string& address) {
      if (const char* v = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) before = v;
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SystemBus() {
      if (before) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", before->c_str(), 1);
      else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  } system_bus(dbus.address());

  start_server();
  auto statuses = std::make_shared<StatusLog>();
  auto m = start_manager(statuses);
  ASSERT_GE(statuses->wait_for(is_registered), 0) << status_text(statuses->all());
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(logind.mutex);
    EXPECT_TRUE(logind.logind_inhibits.empty());
  }
  m->stop();
  // The stand-in is where the system's keep-awake goes: a guard taken now reaches it.
  platform::system::SystemAwake guard;
  EXPECT_TRUE(guard.held());
  std::lock_guard lock(logind.mutex);
  EXPECT_EQ(logind.logind_inhibits.size(), 1u);
}

TEST_F(ManagerTest, SilentServerTimesOutWithGrowingLimitsAndWarnsAtOneTenTwenty) {
  start_server_with(silent());
  auto t = short_timings();
  t.attempt_limit_first = 60ms;
  t.attempt_limit_later = 90ms;
  t.backoff_unit = 1ms;
  t.backoff_cap = 5ms;
  auto statuses = std::make_shared<StatusLog>();
  auto m = start_manager(statuses, std::nullopt, seams(t), true);
  auto attempt = [](std::uint32_t n) {
    return [n](const RendezvousStatus& s) { return s.disconnected() && s.disconnected()->attempts == n; };
  };
  ASSERT_GE(statuses->wait_for(attempt(21), 0, 20s), 0) << status_text(statuses->all());
  m->stop();
  const auto all = statuses->all();
  for (std::uint32_t n = 1; n <= 21; ++n) {
    const int i = statuses->wait_for(attempt(n), 0, 0ms);
    ASSERT_GE(i, 0) << n;
    EXPECT_EQ(all[i].disconnected()->error, n <= 3 ? "el servidor no respondió en 0.06s" : "el servidor no respondió en 0.09s")
        << n;
    if (n > 1) {
      EXPECT_TRUE(all[i - 1].is_connecting()) << n;  // every attempt publishes Connecting first
    }
  }
  const auto warned = sink->count("rendezvous: el servidor no respondió en");
  EXPECT_EQ(warned, 3u);  // attempts 1, 10 and 20
  EXPECT_EQ(sink->count("(intento 1)"), 1u);
  EXPECT_EQ(sink->count("(intento 10)"), 1u);
  EXPECT_EQ(sink->count("(intento 20)"), 1u);
}

TEST_F(ManagerTest, RetryNowCutsALongBackoffShort) {
  start_server_with(silent());
  auto t = short_timings();
  t.attempt_limit_first = 60ms;
  t.backoff_unit = 60s;
  t.backoff_cap = 60s;
  auto statuses = std::make_shared<StatusLog>();
  auto m = start_manager(statuses, std::nullopt, seams(t), true);
  auto first = [](const RendezvousStatus& s) { return s.disconnected() && s.disconnected()->attempts == 1; };
  auto second = [](const RendezvousStatus& s) { return s.disconnected() && s.disconnected()->attempts == 2; };
  ASSERT_GE(statuses->wait_for(first), 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_LT(statuses->wait_for(second, 0, 0ms), 0);  // still in its minute of back-off
  m->retry_now();
  EXPECT_GE(statuses->wait_for(second, 0, 3s), 0) << status_text(statuses->all());
}

// A script for the first `n` connections, the normal behaviour afterwards.
server::ScriptHook first_connections(std::uint64_t n, server::Script script) {
  return [n, script](std::uint64_t index, const rv::Key32*) -> std::optional<server::Script> {
    if (index < n) return script;
    return server::Script{};
  };
}

// The first `n` connections are answered with the error `code`.
server::ScriptHook first_errors(std::uint64_t n, rv::RendezvousError code) {
  server::Script error;
  error.answer = server::Script::Answer::Error;
  error.error_code = code;
  return first_connections(n, error);
}

TEST_F(ManagerTest, IdTakenDropsTheSavedIdButRateLimitsKeepIt) {
  {
    start_server_with(first_errors(1, rv::RendezvousError::IdTaken));
    auto statuses = std::make_shared<StatusLog>();
    auto m = start_manager(statuses, kSaved);
    ASSERT_GE(statuses->wait_for(is_registered), 0) << status_text(statuses->all());
    const auto all = statuses->all();
    EXPECT_EQ(all[0], RendezvousStatus::disconnected("el ID guardado pertenece a otro equipo", 1));
    const auto regs = registers(*server);
    ASSERT_GE(regs.size(), 2u);
    EXPECT_EQ(regs[0].who, kSaved);
    EXPECT_EQ(regs[1].who, DeviceId{0});  // the next Register carries no ID
    EXPECT_EQ(sink->count("rendezvous: el ID guardado no es de este equipo; se pedirá otro"), 1u);
    m->stop();
    server->stop();
  }
  {
    // Without a saved ID there is nothing to give up, and no warning about it.
    start_server_with(first_errors(1, rv::RendezvousError::IdTaken));
    auto statuses = std::make_shared<StatusLog>();
    start_manager(statuses);
    ASSERT_GE(statuses->wait_for(is_registered), 0);
    EXPECT_EQ(sink->count("se pedirá otro"), 1u);  // still the one from above
    server->stop();
  }
  {
    start_server_with(first_errors(4, rv::RendezvousError::RateLimited));
    auto statuses = std::make_shared<StatusLog>();
    auto m = start_manager(statuses, kSaved);
    ASSERT_GE(statuses->wait_for(is_registered, 0, 15s), 0) << status_text(statuses->all());
    EXPECT_EQ(m->device_id(), kSaved);
    EXPECT_EQ(statuses->all().back(), RendezvousStatus::registered(kSaved));
    EXPECT_GE(statuses->wait_for([](const RendezvousStatus& s) {
      return s == RendezvousStatus::disconnected("RateLimited", 4);
    }), 0);
    for (const auto& r : registers(*server)) EXPECT_EQ(r.who, kSaved);
  }
}

// Each misbehaviour during registration: one failed attempt with its text, the saved ID kept.
TEST_F(ManagerTest, BadRegistrationAnswersFailOnceEachAndKeepTheSavedId) {
  struct Case {
    const char* name;
    server::Script script;
    std::string text;
  };
  auto with = [](auto f) {
    server::Script s;
    f(s);
    return s;
  };
  const std::vector<Case> cases{
      {"oversized", with([](auto& s) { s.opening = server::Script::Opening::Oversized; }),
       "mensaje de control de 4194305 bytes, el máximo es 4194304"},
      {"not a challenge", with([](auto& s) { s.opening = server::Script::Opening::NotChallenge; }),
       "configuración inválida: el rendezvous no mandó reto"},
      {"other answer", with([](auto& s) { s.answer = server::Script::Answer::Other; }), "respuesta inesperada"},
      {"bad signature",
       with([](auto& s) {
         s.answer = server::Script::Answer::Error;
         s.error_code = rv::RendezvousError::BadSignature;
       }),
       "BadSignature"},
      {"stream closed", with([](auto& s) { s.answer = server::Script::Answer::CloseStream; }), "error al leer"},
      {"id out of range",
       with([](auto& s) {
         s.answer = server::Script::Answer::IdOutOfRange;
         s.assigned_id = DeviceId{5};
       }),
       "el servidor asignó un ID fuera de rango: 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::Options options;
    options.script = first_connections(1, c.script);
    start_server(std::move(options));
    auto statuses = std::make_shared<StatusLog>();
    auto m = start_manager(statuses, kSaved);
    ASSERT_GE(statuses->wait_for(is_registered), 0) << status_text(statuses->all());
    const auto all = statuses->all();
    ASSERT_GE(all.size(), 2u);
    ASSERT_NE(all[0].disconnected(), nullptr) << status_text(all);
    EXPECT_NE(all[0].disconnected()->error.find(c.text), std::string::npos) << all[0].disconnected()->error;
    EXPECT_EQ(all[0].disconnected()->attempts, 1u);
    EXPECT_EQ(all.back(), RendezvousStatus::registered(kSaved));
    m->stop();
    server->stop();
  }
}

TEST_F(ManagerTest, GarbageOnALiveConnectionEndsItAndRegistersAgain) {
  start_server();
  auto statuses = std::make_shared<StatusLog>();
  auto m = start_manager(statuses);
  ASSERT_GE(statuses->wait_for(is_registered), 0);
  const DeviceId id = *m->device_id();
  ASSERT_TRUE(server->inject(id, server::outgoing::Raw{{0x03, 0, 0, 0, 0xEE, 0xEE, 0xEE}}));
  const int lost = statuses->wait_for([](const RendezvousStatus& s) {
    return s == RendezvousStatus::disconnected("se perdió la conexión con el servidor", 0);
  });
  ASSERT_GE(lost, 0) << status_text(statuses->all());
  EXPECT_GE(statuses->wait_for(is_registered, lost + 1), 0);
  EXPECT_EQ(m->device_id(), id);
}

TEST_F(ManagerTest, LostConnectionTellsConnectByIdAndForceReconnectSkipsTheBackoff) {
  start_server();
  auto t = short_timings();
  t.backoff_unit = 60s;  // a reconnection that waited for the back-off would not come in time
  t.backoff_cap = 60s;
  auto statuses = std::make_shared<StatusLog>();
  auto m = start_manager(statuses, std::nullopt, seams(t), true);
  ASSERT_GE(statuses->wait_for(is_registered), 0);
  const DeviceId id = *m->device_id();
  auto other = registered();
  m->request_presence({other.id});
  ASSERT_TRUE(eventually([&] { return m->is_online_here(other.id) == std::optional<bool>(true); }));

  // force_reconnect: Connecting at once, presence reset, a new registration without back-off.
  const auto before = statuses->all().size();
  m->force_reconnect();
  EXPECT_EQ(m->is_online_here(other.id), std::nullopt);
  const auto after = statuses->all();
  // Connecting was reported inside the call (the loss the supervisor sees may come first).
  EXPECT_TRUE(std::any_of(after.begin() + before, after.end(), [](const auto& s) { return s.is_connecting(); }));
  EXPECT_GE(statuses->wait_for(is_registered, before), 0) << status_text(statuses->all());
  EXPECT_EQ(sink->count("rendezvous: se fuerza la reconexión (se tira la conexión actual)"), 1u);
  // The lost connection was offered to connecting by ID.
  auto signal = run([m]() -> asio::awaitable<int> {
    auto guard = co_await m->outgoing_lock().lock();
    auto taken = co_await m->outgoing_rx().recv_for(2s);
    if (!taken.item) co_return -1;
    co_return static_cast<int>(taken.item->value.index());
  }());
  EXPECT_EQ(signal, 2);  // Disconnected
  // The watched IDs are asked again after the registration.
  EXPECT_TRUE(eventually([&] { return m->is_online_here(other.id) == std::optional<bool>(true); }));

  // The server dropping the connection: Disconnected with 0 attempts.
  const auto mark = statuses->all().size();
  ASSERT_TRUE(eventually([&] {
    auto online = server->online();
    return std::find(online.begin(), online.end(), id) != online.end();
  }));
  ASSERT_TRUE(server->drop(id));
  EXPECT_GE(statuses->wait_for(
                [](const RendezvousStatus& s) {
                  return s == RendezvousStatus::disconnected("se perdió la conexión con el servidor", 0);
                },
                mark),
            0)
      << status_text(statuses->all());
  EXPECT_EQ(m->is_online_here(other.id), std::nullopt);
}

TEST_F(ManagerTest, NoNetworkWaitsAndRecoversWithAttemptsReset) {
  server::Options options;
  options.script = first_connections(2, [] {
    server::Script s;
    s.opening = server::Script::Opening::Close;
    return s;
  }());
  start_server(std::move(options));
  auto statuses = std::make_shared<StatusLog>();
  auto m = start_manager(statuses);
  ASSERT_GE(statuses->wait_for([](const RendezvousStatus& s) {
    return s.disconnected() && s.disconnected()->attempts == 2;
  }), 0) << status_text(statuses->all());
  fake->set_ip(std::nullopt);
  const int none = statuses->wait_for([](const RendezvousStatus& s) {
    return s.disconnected() && s.disconnected()->error == "este equipo no tiene red";
  });
  ASSERT_GE(none, 0) << status_text(statuses->all());
  EXPECT_EQ(statuses->all()[none].disconnected()->attempts, 2u);  // the count so far
  std::this_thread::sleep_for(300ms);  // several polls
  EXPECT_EQ(statuses->all().size(), static_cast<std::size_t>(none) + 1);  // once
  fake->set_ip(asio::ip::make_address("127.0.0.1"));
  EXPECT_GE(statuses->wait_for(is_registered, none), 0);
  EXPECT_EQ(sink->count("rendezvous: vuelve a haber red; se conecta"), 1u);
}

TEST_F(ManagerTest, NetworkChangeRebuildsTheAddressesAndReconnects) {
  start_server();
  auto statuses = std::make_shared<StatusLog>();
  auto m = start_manager(statuses);
  ASSERT_GE(statuses->wait_for(is_registered), 0);
  const auto port = m->endpoint().local_address().port();
  const auto before = registers(*server).size();
  fake->set_ip(asio::ip::make_address("127.0.0.2"));
  ASSERT_TRUE(eventually([&] { return registers(*server).size() > before; }));
  EXPECT_EQ(sink->count("rendezvous: cambio de red (127.0.0.1 → 127.0.0.2)"), 1u);
  const auto last = registers(*server).back();
  ASSERT_EQ(last.addresses.size(), 1u);
  EXPECT_EQ(sig::from_wire(last.addresses[0]), udp::endpoint(asio::ip::make_address("127.0.0.2"), port));
  EXPECT_GE(statuses->wait_for(is_registered, 1), 0);

  fake->set_ip(std::nullopt);
  EXPECT_TRUE(eventually([&] { return sink->count("rendezvous: cambio de red (127.0.0.2 → sin red)") == 1; }));
}

TEST_F(ManagerTest, AReportedRouteChangeIsCheckedAtOnce) {
  start_server();
  auto t = short_timings();
  t.network_check = 60s;  // the poll alone would not see it during the test
  auto statuses = std::make_shared<StatusLog>();
  auto m = start_manager(statuses, std::nullopt, seams(t), true);
  ASSERT_GE(statuses->wait_for(is_registered), 0);
  fake->set_ip(asio::ip::make_address("127.0.0.3"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink->count("cambio de red"), 0u);
  m->network_changed();
  EXPECT_TRUE(eventually([&] { return sink->count("rendezvous: cambio de red (127.0.0.1 → 127.0.0.3)") == 1; }, 2000ms));
  EXPECT_TRUE(eventually([&] { return m->generation() == 2; }));
}

TEST_F(ManagerTest, ZombieRegistrationIsRebuiltAfterTwoUnconfirmedProbes) {
  server::Options options;
  options.script = [](std::uint64_t, const rv::Key32*) -> std::optional<server::Script> {
    server::Script s;
    s.omit_self_from_presence = true;
    return s;
  };
  start_server(std::move(options));
  auto t = short_timings();
  t.liveness_interval = 400ms;
  t.liveness_grace = 150ms;
  auto statuses = std::make_shared<StatusLog>();
  auto m = start_manager(statuses, std::nullopt, seams(t), true);
  ASSERT_GE(statuses->wait_for(is_registered), 0);
  const auto generation = m->generation();
  ASSERT_TRUE(eventually([&] { return m->generation() > generation; }, 5000ms));
  EXPECT_GE(sink->count("rendezvous: sonda de vida sin confirmación (1/2)"), 1u);
  EXPECT_GE(sink->count("rendezvous: sonda de vida sin confirmación (2/2)"), 1u);
  EXPECT_GE(sink->count("conexión zombi"), 1u);
  std::size_t probes = 0;
  for (const auto& seen : server->seen())
    if (seen.kind == server::Server::Seen::Kind::Presence) ++probes;
  EXPECT_GE(probes, 2u);
}

TEST_F(ManagerTest, ConfirmedProbesAndFreshRegistrationsCountNothing) {
  start_server();
  auto t = short_timings();
  t.liveness_interval = 200ms;
  t.liveness_grace = 100ms;
  auto statuses = std::make_shared<StatusLog>();
  auto m = start_manager(statuses, std::nullopt, seams(t), true);
  ASSERT_GE(statuses->wait_for(is_registered), 0);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(sink->count("sonda de vida sin confirmación"), 0u);
  EXPECT_EQ(m->generation(), 1u);
  std::size_t probes = 0;
  for (const auto& seen : server->seen())
    if (seen.kind == server::Server::Seen::Kind::Presence) {
      ++probes;
      EXPECT_EQ(seen.ids, std::vector<DeviceId>{*m->device_id()});  // the own ID, added once
    }
  EXPECT_GE(probes, 2u);
}

TEST_F(ManagerTest, ClockJumpForwardForcesAReconnectionButBackwardDoesNothing) {
  start_server();
  auto statuses = std::make_shared<StatusLog>();
  auto m = start_manager(statuses);
  ASSERT_GE(statuses->wait_for(is_registered), 0);
  fake->jump(-std::chrono::hours(1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(m->generation(), 1u);
  EXPECT_EQ(sink->count("salto de reloj"), 0u);
  fake->jump(std::chrono::seconds(60));
  ASSERT_TRUE(eventually([&] { return m->generation() == 2; }));
  EXPECT_EQ(sink->count("rendezvous: salto de reloj de 60s (suspensión probable); se fuerza reconexión"), 1u);
}

rv::ServerMsg punch(bool initiator, std::uint8_t n) {
  rv::SessionToken session{};
  session.bytes[0] = n;
  if (initiator) return rv::ServerMsg{rv::ServerMsg::PunchAsInitiator{session, {}, {}}};
  return rv::ServerMsg{rv::ServerMsg::PunchAsResponder{session, {}, {}}};
}

TEST_F(ManagerTest, DispatchDropsTheNinthUnreadPunchAndRunsResponderHandlersTogether) {
  start_server();
  auto running = std::make_shared<std::atomic<int>>(0);
  auto peak = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto s = seams();
  s.on_punch = [running, peak, release](std::shared_ptr<rdv::RendezvousManager>, sig::PeerRendezvous,
                                        runtime::Sender<rdv::IncomingSession>) -> asio::awaitable<void> {
    const int now = ++*running;
    int seen = peak->load();
    while (now > seen && !peak->compare_exchange_weak(seen, now)) {
    }
    while (!release->load()) co_await runtime::sleep_for(5ms);
    --*running;
  };
  auto statuses = std::make_shared<StatusLog>();
  auto m = start_manager(statuses, std::nullopt, std::move(s), true);
  ASSERT_GE(statuses->wait_for(is_registered), 0);
  const DeviceId id = *m->device_id();
  for (std::uint8_t i = 0; i < 10; ++i) ASSERT_TRUE(server->inject(id, punch(true, i)));
  ASSERT_TRUE(server->inject(id, punch(false, 100)));
  ASSERT_TRUE(server->inject(id, punch(false, 101)));
  EXPECT_TRUE(eventually([&] { return peak->load() == 2; }));
  release->store(true);
  auto sessions = run([m]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    auto guard = co_await m->outgoing_lock().lock();
    for (;;) {
      auto taken = co_await m->outgoing_rx().recv_for(300ms);
      if (!taken.item) break;
      auto* p = std::get_if<rdv::OutgoingSignal::Punch>(&taken.item->value);
      out.push_back(p ? p->peer.session.bytes[0] : -1);
    }
    co_return out;
  }());
  EXPECT_EQ(sessions, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(ManagerTest, PresenceLogsASummaryThenChangesAndNeverNamesItself) {
  start_server();
  auto statuses = std::make_shared<StatusLog>();
  auto m = start_manager(statuses);
  ASSERT_GE(statuses->wait_for(is_registered), 0);
  const DeviceId own = *m->device_id();
  auto a = registered();
  auto b = registered();
  std::vector<DeviceId> both{std::max(a.id, b.id), std::min(a.id, b.id), own};
  m->request_presence(both);
  ASSERT_TRUE(eventually([&] { return m->is_online_here(b.id) == std::optional<bool>(true); }));
  const auto sorted = std::min(a.id, b.id), later = std::max(a.id, b.id);
  EXPECT_EQ(sink->count("presencia: equipos de la libreta conectados [" + proto::id::to_string(sorted) + ", " +
                        proto::id::to_string(later) + "]"),
            1u);
  b.signaling.reset();
  ASSERT_TRUE(eventually([&] {
    auto online = server->online();
    return std::find(online.begin(), online.end(), b.id) == online.end();
  }));
  m->query_presence_now(both);
  ASSERT_TRUE(eventually([&] { return m->is_online_here(b.id) == std::optional<bool>(false); }));
  EXPECT_EQ(sink->count("presencia: " + proto::id::to_string(b.id) + " pasa a desconectado"), 1u);
  for (const auto& line : sink->lines())
    if (line.starts_with("presencia:")) {
      EXPECT_EQ(line.find(proto::id::to_string(own)), std::string::npos) << line;
    }
  EXPECT_EQ(m->is_online(a.id), std::optional<bool>(true));
  EXPECT_EQ(m->is_online(DeviceId{987654321}), std::optional<bool>(false));
  // After a reconnection the first answer is a summary again, also when it names nobody.
  m->force_reconnect();
  EXPECT_EQ(m->is_online(a.id), std::nullopt);
  ASSERT_TRUE(eventually([&] { return sink->count("presencia: equipos de la libreta conectados [") == 2; }));
}

}  // namespace
}  // namespace quenlaris::test
