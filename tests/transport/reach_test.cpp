#include "transport/reach.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace reach = quenlaris::transport::reach;
using asio::ip::udp;

namespace {

// Sets the probe variable for one test and restores what was there.
struct ProbeEnv {
  std::optional<std::string> saved;
  explicit ProbeEnv(const char* value) {
    if (const char* old = std::getenv(reach::kProbeEnv)) saved = old;
    ::setenv(reach::kProbeEnv, value, 1);
  }
  ~ProbeEnv() {
    if (saved) ::setenv(reach::kProbeEnv, saved->c_str(), 1);
    else ::unsetenv(reach::kProbeEnv);
  }
};

TEST(OutboundIp, TheRouteToALoopbackProbeLeavesFromLoopback) {
  ProbeEnv env("127.0.0.1:9");
  EXPECT_EQ(reach::probe_address(), udp::endpoint(asio::ip::address_v4::loopback(), 9));
  auto ip = reach::outbound_ip();
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(*ip, asio::ip::address_v4::loopback());
}

TEST(OutboundIp, AProbeThatCannotBeReachedGivesNothing) {
  // A socket without the broadcast option may not be connected to the broadcast address; the
  // refusal is local and nothing is sent.
  EXPECT_FALSE(reach::outbound_ip(udp::endpoint(asio::ip::address_v4::broadcast(), 9)).has_value());
}

TEST(OutboundIp, InvalidProbeValuesFallBackToTheBuildSetting) {
  const auto built = reach::default_probe();
  EXPECT_TRUE(built.address().is_v4());
  EXPECT_NE(built.port(), 0);
  EXPECT_FALSE(built.address().to_v4().is_loopback());
  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "localhost:80",
                          "[::1]:80", "::1:80", "127.0.0.1:8O", "127.0.0.01:80", " 127.0.0.1:9"}) {
    ProbeEnv env(bad);
    EXPECT_EQ(reach::probe_address(), built) << bad;
  }
  {
    ::unsetenv(reach::kProbeEnv);
    EXPECT_EQ(reach::probe_address(), built);
  }
}

TEST(OutboundIp, ParsesIpv4AndPortOnly) {
  EXPECT_EQ(reach::parse_probe("1.1.1.1:80"), udp::endpoint(asio::ip::make_address_v4("1.1.1.1"), 80));
  EXPECT_EQ(reach::parse_probe("10.0.0.1:65535"), udp::endpoint(asio::ip::make_address_v4("10.0.0.1"), 65535));
  EXPECT_FALSE(reach::parse_probe("10.0.0.1:+80"));
  EXPECT_FALSE(reach::parse_probe("10.0.0.1:123456"));
}

}  // namespace
