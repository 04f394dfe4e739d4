// Extra rendezvous servers: the list text, managers started and stopped as it changes, their
// statuses and JSON, and the main ID they keep.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rendezvous/manager_fixture.h"

namespace quenlaris::test {
namespace {

TEST(ServerListTest, ParsesTheUsersText) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> parsed;  // none: refused
    std::string named = {};                          // the piece the refusal names
  };
  const std::vector<Case> cases{
      {"a.example:9000 , B.Example:9001\tA.EXAMPLE:9000", std::vector<std::string>{"a.example:9000", "b.example:9001"}},
      {"", std::vector<std::string>{}},
      {"  , ,\u3000 ", std::vector<std::string>{}},
      {"x.example:+9000", std::vector<std::string>{"x.example:+9000"}},
      {"[::1]:9000,::1:9001", std::vector<std::string>{"[::1]:9000", "::1:9001"}},
      {"\u00A0ÉQUIPO.example:1\u2028", std::vector<std::string>{"équipo.example:1"}},
      // A fingerprint after a server pins it, kept in lowercase after one blank; the same server
      // given again (with or without a pin) is kept once, as first given.
      {"a.example:9000 " + std::string(64, 'F') + ", b.example:1\n a.example:9000",
       std::vector<std::string>{"a.example:9000 " + std::string(64, 'f'), "b.example:1"}},
      {"x.example:0", std::nullopt, "x.example:0"},
      {"x.example:65536", std::nullopt, "x.example:65536"},
      {"X.example:", std::nullopt, "x.example:"},
      {":9000", std::nullopt, ":9000"},
      {"x.example", std::nullopt, "x.example"},
      {"https://x.example:9000", std::nullopt, "https://x.example:9000"},
      {"user@x.example:9000", std::nullopt, "user@x.example:9000"},
      {"x.example:+", std::nullopt, "x.example:+"},
      {"x.example:-1", std::nullopt, "x.example:-1"},
      {"x.example:90a0", std::nullopt, "x.example:90a0"},
      {"good.example:1 bad?.example:2", std::nullopt, "bad?.example:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = rdv::parse_server_list(c.text);
    if (c.parsed) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.parsed);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "«" + c.named +
                                 "» no es un servidor válido: escríbelo como servidor:puerto (p. ej. "
                                 "rendezvous.ejemplo.org:9000).");
    }
  }
}

TEST(ServerListTest, SameServerIsTheSameHostAndPort) {
  const std::string pin(64, 'a');
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases{
      {"Rendezvous.Example:9000", "rendezvous.example:9000", true},
      {"rendezvous.example:9000 " + pin, "rendezvous.example:9000", true},
      {"rendezvous.example:9000", "RENDEZVOUS.example:+9000", true},
      {"[::1]:9000", "::1:9000", true},
      {"rendezvous.example:9000", "rendezvous.example:9001", false},
      {"rendezvous.example:9000", "otro.example:9000", false},
      {"no es un servidor", "no es un servidor", true},
      {"no es un servidor", "rendezvous.example:9000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(rdv::same_server(c.a, c.b), c.same);
    EXPECT_EQ(rdv::same_server(c.b, c.a), c.same);
  }
  // The user's list keeps one of each.
  EXPECT_EQ(rdv::parse_server_list("a.example:9000, A.example:+9000 " + pin + ", a.example:9001"),
            (std::vector<std::string>{"a.example:9000", "a.example:9001"}));
}

class ExtrasTest : public ManagerTest {
 protected:
  std::vector<std::unique_ptr<server::Server>> extra;

  void TearDown() override {
    ManagerTest::TearDown();
    for (auto& s : extra)
      if (s) s->stop();
  }

  std::string start_extra(server::ScriptHook hook = {}) {
    server::Options options;
    options.script = std::move(hook);
    extra.push_back(loopback_server(std::move(options), /*relay=*/false));
    return extra.back() ? text(extra.back()->address()) : std::string();
  }

  static bool online_at(const server::Server& s, DeviceId id) {
    auto online = s.online();
    return std::find(online.begin(), online.end(), id) != online.end();
  }

  static nlohmann::json json(const std::vector<std::string>& stored, const std::shared_ptr<rdv::RendezvousManager>& m) {
    return nlohmann::json::parse(rdv::extra_servers_json(stored, m));
  }
};

TEST_F(ExtrasTest, ManagersFollowTheListUnderTheMainId) {
  start_server();
  const auto x = start_extra();
  const auto y = start_extra();
  auto statuses = std::make_shared<StatusLog>();
  auto m = start_manager(statuses);
  // Set before any ID: applied at the first registration. The main server's own text is ignored.
  m->set_extra_servers({x, m->server(), y, x});
  ASSERT_GE(statuses->wait_for(is_registered), 0);
  const DeviceId id = *m->device_id();
  ASSERT_TRUE(eventually([&] { return online_at(*extra[0], id) && online_at(*extra[1], id); })) << [&] {
    std::string out;
    for (auto& l : sink->lines()) out += l + "\n";
    return out;
  }();
  ASSERT_TRUE(eventually([&] {
    auto list = m->extra_servers();
    return list.size() == 2 && list[0].status == RendezvousStatus::registered(id) &&
           list[1].status == RendezvousStatus::registered(id);
  }));
  EXPECT_EQ(sink->count("rendezvous: servidor adicional " + x), 1u);
  EXPECT_EQ(sink->count("rendezvous: servidor adicional " + y), 1u);
  const std::string compact = rdv::extra_servers_json({x, m->server(), y}, m);
  EXPECT_EQ(compact, "[{\"error\":null,\"estado\":\"registrado\",\"id\":" + std::to_string(id.value) +
                         ",\"servidor\":\"" + x + "\"},{\"error\":null,\"estado\":\"registrado\",\"id\":" +
                         std::to_string(id.value) + ",\"servidor\":\"" + y + "\"}]");
  // A stored server the list never applied shows as connecting; without a main manager, all are
  // disconnected.
  EXPECT_EQ(json({"z.example:1"}, m)[0]["estado"], "conectando");
  EXPECT_EQ(rdv::extra_servers_json({x}, nullptr),
            "[{\"error\":null,\"estado\":\"sin_conexion\",\"id\":null,\"servidor\":\"" + x + "\"}]");

  // force_reconnect reaches every extra manager: three lines.
  m->force_reconnect();
  EXPECT_EQ(sink->count("rendezvous: se fuerza la reconexión"), 3u);
  ASSERT_TRUE(eventually([&] { return online_at(*extra[0], id) && online_at(*extra[1], id); }));

  // The same list again changes nothing; a shorter one stops the one left out. (Counted by the
  // list's own lines: the reconnections above may still be logging theirs.)
  const auto changes = sink->count("servidor adicional");
  m->set_extra_servers({x, y});
  EXPECT_EQ(sink->count("servidor adicional"), changes);
  m->set_extra_servers({y});
  EXPECT_EQ(sink->count("rendezvous: se deja el servidor adicional " + x), 1u);
  EXPECT_TRUE(eventually([&] { return !online_at(*extra[0], id); }));
  EXPECT_TRUE(eventually([&] { return online_at(*extra[1], id); }));
  m->set_extra_servers({});
  EXPECT_TRUE(eventually([&] { return !online_at(*extra[1], id); }));
  EXPECT_TRUE(m->extra_servers().empty());

  // Stop ends the extras too.
  m->set_extra_servers({x});
  ASSERT_TRUE(eventually([&] { return online_at(*extra[0], id); }));
  m->stop();
  EXPECT_TRUE(eventually([&] { return !online_at(*extra[0], id); }));
  EXPECT_TRUE(m->extra_servers().empty());
}

TEST_F(ExtrasTest, OnlineAnywhereOfflineIfAnyoneAnsweredElseUnknown) {
  start_server();
  const auto x = start_extra();
  auto statuses = std::make_shared<StatusLog>();
  auto m = start_manager(statuses);
  ASSERT_GE(statuses->wait_for(is_registered), 0);
  m->set_extra_servers({x});
  const DeviceId id = *m->device_id();
  ASSERT_TRUE(eventually([&] { return online_at(*extra[0], id); }));

  // A machine registered on the extra server only.
  auto identity = new_identity();
  auto c = registered(identity, std::nullopt, {}, {});  // on the main server first, to learn an ID
  const DeviceId peer = c.id;
  c.signaling.reset();
  ASSERT_TRUE(eventually([&] { return !online_at(*server, peer); }));
  EXPECT_EQ(m->is_online(peer), std::nullopt);  // nobody answered yet
  auto on_extra = connect_client(identity, peer, {}, {}, extra[0]->address());
  ASSERT_TRUE(on_extra.has_value());
  m->request_presence({peer});
  EXPECT_TRUE(eventually([&] { return m->is_online(peer) == std::optional<bool>(true); }));
  // The main server's answer comes on its own connection, maybe after the extra's.
  EXPECT_TRUE(eventually([&] { return m->is_online_here(peer) == std::optional<bool>(false); }));
  on_extra->signaling.reset();
  ASSERT_TRUE(eventually([&] { return !online_at(*extra[0], peer); }));
  m->request_presence({peer});
  EXPECT_TRUE(eventually([&] { return m->is_online(peer) == std::optional<bool>(false); }));
}

TEST_F(ExtrasTest, ExtraServersKeepTheMainIdAndFollowItsChanges) {
  const DeviceId saved{234567891};
  // The main server's second connection registers the machine under another ID.
  server::Options options;
  options.script = [](std::uint64_t index, const rv::Key32*) -> std::optional<server::Script> {
    server::Script s;
    if (index == 1) {
      s.answer = server::Script::Answer::IdOutOfRange;  // any ID the script names, here one in range
      s.assigned_id = DeviceId{345678912};
    }
    return s;
  };
  start_server(std::move(options));
  // The first extra says IdTaken once; the second always assigns another ID.
  const auto taken = start_extra([](std::uint64_t index, const rv::Key32*) -> std::optional<server::Script> {
    server::Script s;
    if (index == 0) {
      s.answer = server::Script::Answer::Error;
      s.error_code = rv::RendezvousError::IdTaken;
    }
    return s;
  });
  const auto other = start_extra([](std::uint64_t, const rv::Key32*) -> std::optional<server::Script> {
    server::Script s;
    s.answer = server::Script::Answer::IdOutOfRange;
    s.assigned_id = DeviceId{555555555};
    return s;
  });
  auto statuses = std::make_shared<StatusLog>();
  auto m = start_manager(statuses, saved);
  m->set_extra_servers({taken, other});  // applied at once: the saved ID is known
  ASSERT_GE(statuses->wait_for(is_registered), 0);
  ASSERT_TRUE(eventually([&] {
    auto j = json({taken, other}, m);
    return j[0]["estado"] == "registrado" && j[1]["estado"] == "sin_conexion";
  }));
  auto j = json({taken, other}, m);
  EXPECT_EQ(j[0]["id"], saved.value);
  EXPECT_EQ(j[1]["error"], "el servidor adicional asignó otro ID (555 555 555)");
  EXPECT_EQ(j[1]["id"], nullptr);
  for (const auto& r : registers(*extra[0])) EXPECT_EQ(r.who, saved);  // IdTaken on an extra keeps the ID
  EXPECT_EQ(m->device_id(), saved);

  // The main ID changes: the extra managers start again under the new one.
  ASSERT_TRUE(server->drop(saved));
  ASSERT_GE(statuses->wait_for([&](const RendezvousStatus& s) { return s.registered_id() && *s.registered_id() != saved; }),
            0)
      << [&] {
           std::string out;
           for (auto& s : statuses->all()) out += rdv::debug_string(s) + "; ";
           return out;
         }();
  const DeviceId fresh = *m->device_id();
  EXPECT_EQ(fresh, DeviceId{345678912});
  EXPECT_TRUE(eventually([&] { return online_at(*extra[0], fresh); }));
  EXPECT_FALSE(online_at(*extra[0], saved));
}

// The main server given again as an extra (without its pin, with its port written otherwise) is
// no extra: the machine stays registered there once, with nobody knocking it off; and a main
// server that changes to a listed extra drops that extra.
TEST_F(ExtrasTest, TheMainServerListedAgainIsNoExtra) {
  const auto pin = start_pinned_server();
  ASSERT_FALSE(HasFailure());
  const std::string main_address = text(server->address());
  const std::string plus_port = "127.0.0.1:+" + std::to_string(server->address().port());
  const auto x = start_extra();
  auto exact_lines = [&](const std::string& line) {
    const auto lines = sink->lines();
    return std::count(lines.begin(), lines.end(), line);
  };

  auto statuses = std::make_shared<StatusLog>();
  auto m = start_manager(statuses, std::nullopt, {}, false, main_address + " " + rdv::pin_text(pin));
  m->set_extra_servers({main_address, plus_port, x});
  ASSERT_GE(statuses->wait_for(is_registered), 0);
  const DeviceId id = *m->device_id();
  // The list was applied (every extra starts in the same pass): only x has a manager.
  ASSERT_TRUE(eventually([&] { return online_at(*extra[0], id); }));
  EXPECT_EQ(exact_lines("rendezvous: servidor adicional " + x), 1);
  EXPECT_EQ(exact_lines("rendezvous: servidor adicional " + main_address), 0);
  EXPECT_EQ(exact_lines("rendezvous: servidor adicional " + plus_port), 0);
  auto list = m->extra_servers();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].server, x);
  auto shown = json({main_address, plus_port, x}, m);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["servidor"], x);
  // A round trip on the main connection after the list was applied: still the one registration.
  m->request_presence({id});
  ASSERT_TRUE(eventually([&] { return m->is_online_here(id) == std::optional<bool>(true); }));
  EXPECT_EQ(registers(*server).size(), 1u);
  for (const auto& s : statuses->all()) EXPECT_FALSE(s.disconnected()) << rdv::debug_string(s);

  // The main server changes to x (as the core starts a manager for a new main server): x is no
  // longer an extra, the old main one is.
  m->stop();
  auto again = std::make_shared<StatusLog>();
  const auto lines_before = sink->lines().size();
  auto m2 = start_manager(again, std::nullopt, {}, false, "127.0.0.1:+" + std::to_string(extra[0]->address().port()));
  m2->set_extra_servers({x, main_address});
  ASSERT_GE(again->wait_for(is_registered), 0);
  ASSERT_TRUE(eventually([&] { return online_at(*server, *m2->device_id()); }));
  const auto lines = sink->lines();
  EXPECT_EQ(std::count(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end(),
                       "rendezvous: servidor adicional " + x),
            0);
  list = m2->extra_servers();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].server, main_address);
}

// Other names of one server ("localhost" and "127.0.0.1", IPv4 with leading zeros, IPv6 written
// out) are the same server once resolved: an extra that repeats the main server or an earlier
// extra is dropped before it registers, said once, and the machine stays registered on the real
// server once, with nobody knocking it off. The other way round (the main server by number, an
// extra by name) as well.
TEST_F(ExtrasTest, OtherNamesOfOneServerRegisterOnce) {
  start_server();
  const auto x = start_extra();
  ASSERT_FALSE(x.empty());
  const std::string port = std::to_string(server->address().port());
  const std::string x_port = std::to_string(extra[0]->address().port());
  struct Case {
    std::string main;
    std::vector<std::string> extras;
    std::vector<std::string> kept;   // the extras that get a manager, in order
    std::vector<std::string> said;   // the lines that say which repeats which
  };
  const std::string same = "rendezvous: el servidor adicional ";
  const std::vector<Case> cases{
      {"localhost:" + port,
       {"127.0.0.1:" + port, "127.000.000.001:" + port, x, "[::1]:" + x_port, "[0:0:0:0:0:0:0:1]:" + x_port},
       {x, "[::1]:" + x_port},
       {same + "127.0.0.1:" + port + " es el mismo que localhost:" + port + " (los dos llevan a 127.0.0.1:" + port +
            "); no se registra dos veces",
        same + "127.000.000.001:" + port + " es el mismo que localhost:" + port + " (los dos llevan a 127.0.0.1:" +
            port + "); no se registra dos veces",
        same + "[0:0:0:0:0:0:0:1]:" + x_port + " es el mismo que [::1]:" + x_port + " (los dos llevan a [::1]:" +
            x_port + "); no se registra dos veces"}},
      {"127.0.0.1:" + port,
       {"localhost:" + port, x},
       {x},
       {same + "localhost:" + port + " es el mismo que 127.0.0.1:" + port + " (los dos llevan a 127.0.0.1:" + port +
        "); no se registra dos veces"}},
  };
  auto exact_lines = [&](const std::string& line) {
    const auto lines = sink->lines();
    return std::count(lines.begin(), lines.end(), line);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.main);
    const auto registrations_before = registers(*server).size();
    auto statuses = std::make_shared<StatusLog>();
    auto m = start_manager(statuses, std::nullopt, {}, false, c.main);
    m->set_extra_servers(c.extras);
    ASSERT_GE(statuses->wait_for(is_registered), 0);
    const DeviceId id = *m->device_id();
    // The list applied (x registered), and every repeat found and said once.
    ASSERT_TRUE(eventually([&] { return online_at(*extra[0], id); })) << [&] {
      std::string out;
      for (auto& l : sink->lines()) out += l + "\n";
      return out;
    }();
    for (const auto& line : c.said) ASSERT_TRUE(eventually([&] { return exact_lines(line) == 1; })) << line;
    EXPECT_EQ(sink->count("es el mismo que"), c.said.size());
    std::vector<std::string> shown;
    for (const auto& e : m->extra_servers()) shown.push_back(e.server);
    EXPECT_EQ(shown, c.kept);
    auto listed = json(c.extras, m);
    ASSERT_EQ(listed.size(), c.kept.size());
    for (std::size_t i = 0; i < c.kept.size(); ++i) EXPECT_EQ(listed[i]["servidor"], c.kept[i]);

    // A round trip on the main connection after that: the machine registered once, never lost.
    m->request_presence({id});
    ASSERT_TRUE(eventually([&] { return m->is_online_here(id) == std::optional<bool>(true); }));
    EXPECT_EQ(registers(*server).size(), registrations_before + 1);
    for (const auto& s : statuses->all()) EXPECT_FALSE(s.disconnected()) << rdv::debug_string(s);

    // The same list again starts nothing and says nothing again.
    const auto lines = sink->lines().size();
    m->set_extra_servers(c.extras);
    const auto after = sink->lines();
    for (auto it = after.begin() + static_cast<std::ptrdiff_t>(lines); it != after.end(); ++it) {
      EXPECT_EQ(it->find("servidor adicional"), std::string::npos) << *it;
    }
    m->stop();
    ASSERT_TRUE(eventually([&] { return !online_at(*server, id) && !online_at(*extra[0], id); }));
    sink->clear();
  }
}

}  // namespace
}  // namespace quenlaris::test
