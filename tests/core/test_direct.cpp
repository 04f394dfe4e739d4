#include "core/direct.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/diag.h"
#include "runtime/runtime.h"

namespace direct = quenlaris::core::direct;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

udp::endpoint ep(std::string_view ip, unsigned short port) {
  return udp::endpoint(asio::ip::make_address(std::string(ip)), port);
}

// A resolver answering `answer` and counting its calls and what it was asked.
struct FakeResolver {
  struct State {
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::string host;
    std::uint16_t port = 0;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  direct::Resolver make(direct::Resolved answer) const {
    return [state = state, answer](const std::string& host, std::uint16_t port) {
      std::lock_guard lock(state->mutex);
      state->calls++;
      state->host = host;
      state->port = port;
      return answer;
    };
  }
};

TEST(ParseAddress, LiteralsAndTypedTextFollowTheStepsInOrder) {
  struct Case {
    std::string_view text;
    std::optional<udp::endpoint> want;  // nothing: an error
    std::string error;                  // the error's text
  };
  const std::vector<Case> cases = {
      {"192.168.1.20", ep("192.168.1.20", 7777), {}},
      {"192.168.1.20:5000", ep("192.168.1.20", 5000), {}},
      {"fe80::1", ep("fe80::1", 7777), {}},
      {"[fe80::1]", ep("fe80::1", 7777), {}},
      {"[[fe80::1]]", ep("fe80::1", 7777), {}},
      {"[fe80::1]:5000", ep("fe80::1", 5000), {}},
      {"::ffff:10.0.0.1", ep("::ffff:10.0.0.1", 7777), {}},
      {"[::1]:65535", ep("::1", 65535), {}},
      {"  192.168.1.20\t", ep("192.168.1.20", 7777), {}},
      {"\xE3\x80\x80" "10.1.2.3:80" "\xC2\xA0\xE2\x80\xA9", ep("10.1.2.3", 80), {}},
      {"", std::nullopt, "escribe la dirección del otro equipo"},
      {" \t\r\n\xC2\xA0\xE2\x80\x83", std::nullopt, "escribe la dirección del otro equipo"},
      {"pc:0", std::nullopt, "el puerto de «pc:0» no es válido"},
      {"pc:70000", std::nullopt, "el puerto de «pc:70000» no es válido"},
      {"pc:65536", std::nullopt, "el puerto de «pc:65536» no es válido"},
      {"pc:", std::nullopt, "el puerto de «pc:» no es válido"},
      {"pc:abc", std::nullopt, "el puerto de «pc:abc» no es válido"},
      {"pc:++80", std::nullopt, "el puerto de «pc:++80» no es válido"},
      {"pc:-80", std::nullopt, "el puerto de «pc:-80» no es válido"},
      {"pc:+", std::nullopt, "el puerto de «pc:+» no es válido"},
      {"  pc:8 0 ", std::nullopt, "el puerto de «pc:8 0» no es válido"},
      // A literal with port 0 cannot be dialled: the same port error as after a name.
      {"10.0.0.1:0", std::nullopt, "el puerto de «10.0.0.1:0» no es válido"},
      {"[::1]:0", std::nullopt, "el puerto de «[::1]:0» no es válido"},
      {"10.0.0.1:99999", std::nullopt, "el puerto de «10.0.0.1:99999» no es válido"},
      {"mi pc", std::nullopt, "«mi pc» no es una dirección válida"},
      {" mi\xE2\x80\x83pc:80 ", std::nullopt, "«mi\xE2\x80\x83pc:80» no es una dirección válida"},
      {":80", std::nullopt, "«:80» no es una dirección válida"},
      // The resolver's old numeric IPv4 forms are no addresses: a mistyped ID must not dial.
      {"12345", std::nullopt, "«12345» no es una dirección válida"},
      {"12345:80", std::nullopt, "«12345:80» no es una dirección válida"},
      {"127.1", std::nullopt, "«127.1» no es una dirección válida"},
      {"0x7f000001", std::nullopt, "«0x7f000001» no es una dirección válida"},
      {"10.0.1", std::nullopt, "«10.0.1» no es una dirección válida"},
  };
  FakeResolver fake;
  auto resolver = fake.make(std::vector<udp::endpoint>{ep("203.0.113.9", 1)});
  for (const auto& c : cases) {
    auto got = direct::parse_address(c.text, resolver);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
      EXPECT_EQ(direct::to_string(got.error()), c.error);
    }
  }
  // Literals and malformed text never reach the resolver.
  EXPECT_EQ(fake.state->calls.load(), 0);
}

TEST(ParseAddress, NamesGoToTheResolverWithTheirPort) {
  struct Case {
    std::string_view text;
    std::string host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"estudio", "estudio", 7777},
      {"estudio.local:5000", "estudio.local", 5000},
      {"estudio:+80", "estudio", 80},
      {"  estudio:00080\xE2\x80\xA8", "estudio", 80},
      {"10.0.0.1:+80", "10.0.0.1", 80},  // not a socket address in standard form
  };
  for (const auto& c : cases) {
    FakeResolver fake;
    auto got = direct::parse_address(c.text, fake.make(std::vector<udp::endpoint>{ep("192.0.2.7", c.port)}));
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, ep("192.0.2.7", c.port));
    EXPECT_EQ(fake.state->calls.load(), 1);
    EXPECT_EQ(fake.state->host, c.host);
    EXPECT_EQ(fake.state->port, c.port);
  }
}

TEST(ParseAddress, PicksTheFirstIpv4AnswerElseTheFirst) {
  FakeResolver fake;
  auto mixed = direct::parse_address(
      "nas", fake.make(std::vector<udp::endpoint>{ep("2001:db8::1", 7777), ep("192.0.2.1", 7777),
                                                  ep("192.0.2.2", 7777)}));
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(*mixed, ep("192.0.2.1", 7777));

  auto v6 = direct::parse_address(
      "nas", fake.make(std::vector<udp::endpoint>{ep("2001:db8::2", 7777), ep("2001:db8::1", 7777)}));
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(*v6, ep("2001:db8::2", 7777));
}

TEST(ParseAddress, ResolverFailuresHaveTheirOwnTexts) {
  FakeResolver fake;
  auto failed = direct::parse_address("nas:9000", fake.make(std::unexpected(std::string("Name or service not known"))));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, direct::DirectError::Kind::ResolveFailed);
  EXPECT_EQ(failed.error().message(), "no se encontró el equipo «nas» en la red");

  auto empty = direct::parse_address("nas:9000", fake.make(std::vector<udp::endpoint>{}));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "no se encontró el equipo «nas»");

  // A resolver that ends without answering counts as no answer, and is not waited for.
  const auto start = std::chrono::steady_clock::now();
  auto thrown = direct::parse_address(
      "nas", [](const std::string&, std::uint16_t) -> direct::Resolved { throw std::runtime_error("roto"); }, 30s);
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().message(), "«nas» no responde: prueba con su IP");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// A resolver held until the test releases it, long after the caller gave up.
struct HeldResolver {
  std::shared_ptr<std::promise<void>> gate = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  direct::Resolver make() const {
    return [released = gate->get_future().share(), finished = finished](const std::string&, std::uint16_t) {
      released.wait();
      finished->store(true);
      return direct::Resolved{std::vector<udp::endpoint>{udp::endpoint(asio::ip::address_v4::loopback(), 1)}};
    };
  }
  // Lets the thread finish on its own; its late answer is dropped.
  void release_and_wait_finished() const {
    gate->set_value();
    for (int i = 0; i < 500 && !finished->load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(finished->load());
  }
};

TEST(ParseAddress, ASlowResolverGivesUpAfterTheWait) {
  HeldResolver held;
  const auto start = std::chrono::steady_clock::now();
  auto got = direct::parse_address("  servidor-lento:7000 ", held.make(), 200ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, direct::DirectError::Kind::NoAnswer);
  EXPECT_EQ(got.error().message(), "«servidor-lento» no responde: prueba con su IP");
  EXPECT_GE(waited, 200ms);
  held.release_and_wait_finished();
}

TEST(ParseAddress, TheDefaultWaitIsFourSeconds) {
  HeldResolver held;
  const auto start = std::chrono::steady_clock::now();
  auto got = direct::parse_address("servidor-lento", held.make());
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "«servidor-lento» no responde: prueba con su IP");
  EXPECT_GE(waited, 4s);
  EXPECT_LT(waited, 30s);
  held.release_and_wait_finished();
}

TEST(ParseAddress, TheSystemResolverFindsLocalhost) {
  auto got = direct::parse_address("localhost:5000");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, ep("127.0.0.1", 5000));
}

// ---- server_endpoint ----

// Records what the direct module logs at warning level and above.
struct WarningCapture {
  std::shared_ptr<spdlog::logger> logger = quenlaris::core::diag::logger(direct::kLogArea);
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  spdlog::level::level_enum previous = logger->level();
  WarningCapture() {
    sink->set_pattern("%v");
    logger->sinks().push_back(sink);
    logger->set_level(spdlog::level::warn);
  }
  ~WarningCapture() {
    logger->sinks().pop_back();
    logger->set_level(previous);
  }
  std::vector<std::string> lines() const { return sink->last_formatted(); }
};

class ServerEndpoint : public ::testing::Test {
 protected:
  quenlaris::runtime::Runtime rt{1};
  asio::io_context io;
};

TEST_F(ServerEndpoint, ATakenPortFallsBackToAFreeOneWithAWarning) {
  for (auto address : {asio::ip::address_v4::loopback(), asio::ip::address_v4::any()}) {
    udp::socket holder(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto held = holder.local_endpoint().port();
    WarningCapture log;
    auto bound = direct::server_endpoint(rt.executor(), held, nullptr, address);
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    EXPECT_NE(bound->port, held);
    EXPECT_NE(bound->port, 0);
    EXPECT_EQ(bound->endpoint.local_address().port(), bound->port);
    EXPECT_TRUE(bound->endpoint.accepts_incoming());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("conexión directa: el puerto " + std::to_string(held) + " está ocupado (error de red: ", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find("); se usa otro libre"), std::string::npos) << lines[0];
    bound->endpoint.close();
  }
}

TEST_F(ServerEndpoint, AFreeWantedPortIsKept) {
  udp::socket probe(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = probe.local_endpoint().port();
  probe.close();
  WarningCapture log;
  auto bound = direct::server_endpoint(rt.executor(), port, nullptr, asio::ip::address_v4::loopback());
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  EXPECT_EQ(bound->port, port);
  EXPECT_TRUE(log.lines().empty());
  bound->endpoint.close();
}

TEST_F(ServerEndpoint, PortZeroBindsAnyPortAndItsFailureIsNotRetried) {
  WarningCapture log;
  auto any = direct::server_endpoint(rt.executor(), 0, nullptr, asio::ip::address_v4::loopback());
  ASSERT_TRUE(any.has_value()) << any.error().message();
  EXPECT_NE(any->port, 0);
  EXPECT_EQ(any->endpoint.local_address().port(), any->port);
  any->endpoint.close();

  // An address this machine does not have cannot be bound on any port.
  const auto absent = asio::ip::make_address_v4("192.0.2.77");
  auto failed = direct::server_endpoint(rt.executor(), 0, nullptr, absent);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, quenlaris::transport::TransportError::Io);
  EXPECT_TRUE(log.lines().empty());

  // With a wanted port, the fallback is tried and its own failure comes back.
  auto both = direct::server_endpoint(rt.executor(), 7777, nullptr, absent);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().kind, quenlaris::transport::TransportError::Io);
  EXPECT_EQ(log.lines().size(), 1u);
}

// ---- LAN addresses ----

std::vector<direct::LocalAddress> from_names(std::initializer_list<const char*> names) {
  std::vector<direct::LocalAddress> out;
  int n = 1;
  for (const char* name : names) out.push_back({name, "10.0.0." + std::to_string(n++)});
  return out;
}

std::vector<std::string> names_of(const std::vector<direct::LocalAddress>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.interface_name);
  return out;
}

TEST(LocalAddresses, LinuxOrderRanksDefaultRouteThenPhysicalThenOtherThenVirtual) {
  struct Case {
    std::optional<std::string> route;
    std::vector<direct::LocalAddress> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"wlp2s0",
       from_names({"docker0", "eth1", "wlp2s0", "br-4f2a", "tun0", "enp3s0", "veth12ab", "virbr0", "vmnet8",
                   "eth0", "zt0"}),
       {"wlp2s0", "enp3s0", "eth0", "eth1", "tun0", "zt0", "br-4f2a", "docker0", "veth12ab", "virbr0", "vmnet8"}},
      // No default route (or one through an interface without IPv4): physical names first.
      {std::nullopt, from_names({"tun0", "wlan0", "eno1"}), {"eno1", "wlan0", "tun0"}},
      {"ppp0", from_names({"wlan0", "docker0", "eno1"}), {"eno1", "wlan0", "docker0"}},
      // The default route wins even through a virtual or unusual interface.
      {"tun0", from_names({"eth0", "tun0", "docker0"}), {"tun0", "eth0", "docker0"}},
      {"", from_names({"eth0", "x"}), {"eth0", "x"}},
      {std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_of(direct::order_addresses(c.in, direct::linux_ranking(c.route))), c.want);
  }
}

TEST(LocalAddresses, OneInterfacesAddressesKeepTheSystemOrder) {
  std::vector<direct::LocalAddress> in = {
      {"eth0", "10.0.0.9"}, {"docker0", "172.17.0.1"}, {"eth0", "10.0.0.2"}, {"eth0", "192.168.0.5"}};
  auto out = direct::order_addresses(in, direct::linux_ranking("eth0"));
  const std::vector<direct::LocalAddress> want = {
      {"eth0", "10.0.0.9"}, {"eth0", "10.0.0.2"}, {"eth0", "192.168.0.5"}, {"docker0", "172.17.0.1"}};
  EXPECT_EQ(out, want);
}

TEST(LocalAddresses, TheRankingIsAParameter) {
  // A ranking that puts one named interface first and its family next.
  auto en0_first = [](std::string_view name) { return name == "en0" ? 0 : name.starts_with("en") ? 1 : 2; };
  EXPECT_EQ(names_of(direct::order_addresses(from_names({"en0", "bridge0", "en5", "awdl0", "en10"}), en0_first)),
            (std::vector<std::string>{"en0", "en10", "en5", "awdl0", "bridge0"}));
  std::vector<direct::LocalAddress> two = {{"en1", "10.0.0.3"}, {"en0", "10.0.0.2"}, {"en0", "10.0.0.1"}};
  auto out = direct::order_addresses(two, en0_first);
  EXPECT_EQ(out[0].address, "10.0.0.2");
  EXPECT_EQ(out[1].address, "10.0.0.1");
  EXPECT_EQ(out[2].interface_name, "en1");
}

TEST(LocalAddresses, DefaultRouteIsTheUpZeroRouteWithTheLowestMetric) {
  const std::string heading =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    std::string table;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {heading +
           "wlp2s0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
           "enp3s0\t00000000\t01000A0A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
           "enp3s0\t00000A0A\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       "enp3s0"},
      // A route that is not up, and routes to networks, are not the default route.
      {heading +
           "eth9\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
           "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
           "eth0\t00000000\t0101A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
       "eth0"},
      // On a tie the first line wins.
      {heading +
           "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
           "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       "wlan0"},
      {heading, std::nullopt},
      {"", std::nullopt},
      {heading + "garbage line\n" + "eth0\tzz\t0\t0003\t0\t0\t0\t00000000\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(direct::default_route_interface(c.table), c.want) << c.table;
}

TEST(LocalAddresses, ThisMachineListsUsableIpv4AddressesOnly) {
  for (const auto& a : direct::local_addresses()) {
    std::error_code ec;
    auto ip = asio::ip::make_address_v4(a.address, ec);
    ASSERT_FALSE(ec) << a.address;
    EXPECT_FALSE(ip.is_loopback()) << a.interface_name;
    EXPECT_NE(a.interface_name, "lo");
  }
}

TEST(LocalAddresses, JsonIsCompactWithKeysInOrder) {
  EXPECT_EQ(direct::to_json({}), "[]");
  EXPECT_EQ(direct::to_json({{"eth0", "10.0.0.2"}, {"wl\"an", "192.168.1.4"}}),
            R"([{"interface":"eth0","address":"10.0.0.2"},{"interface":"wl\"an","address":"192.168.1.4"}])");
  auto parsed = nlohmann::json::parse(direct::local_addresses_json());
  ASSERT_TRUE(parsed.is_array());
  EXPECT_EQ(parsed.size(), direct::local_addresses().size());
}

}  // namespace
