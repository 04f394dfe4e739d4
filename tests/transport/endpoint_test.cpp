#include <gtest/gtest.h>

#include "tests/transport/quic_fixture.h"

namespace quenlaris::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

TEST_F(QuicTest, ConnectsWithOurProtocolAndExchangesStreamsAndDatagrams) {
  auto srv = server();
  auto cli = client();
  auto [c, s] = connect_pair(cli, srv);
  EXPECT_EQ(c.alpn(), "quenlaris/1");
  EXPECT_EQ(s.alpn(), "quenlaris/1");

  run([&]() -> asio::awaitable<void> {
    auto bi = co_await c.open_bi();
    EXPECT_TRUE(bi.has_value());
    auto msg = pattern(300'000);
    EXPECT_TRUE((co_await bi->send.write_all(msg)).has_value());
    EXPECT_TRUE(bi->send.finish().has_value());

    auto acc = co_await s.accept_bi();
    EXPECT_TRUE(acc.has_value());
    auto got = co_await acc->recv.read_to_end(1 << 20);
    EXPECT_TRUE(got.has_value());
    EXPECT_EQ(*got, msg);

    // And back.
    auto reply = pattern(1000, 9);
    EXPECT_TRUE((co_await acc->send.write_all(reply)).has_value());
    EXPECT_TRUE(acc->send.finish().has_value());
    Bytes buf(1000);
    EXPECT_TRUE((co_await bi->recv.read_exact(buf)).has_value());
    EXPECT_EQ(buf, reply);
    Bytes one(1);
    auto end = co_await bi->recv.read_exact(one);
    CO_ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind, tp::ReadExactError::Kind::FinishedEarly);
    EXPECT_EQ(end.error().read, 0u);

    auto max = c.max_datagram_size();
    EXPECT_TRUE(max.has_value());
    EXPECT_GE(*max, 1100u);
    auto d = pattern(*max, 3);
    EXPECT_TRUE(c.send_datagram(d).has_value());
    auto rd = co_await s.read_datagram();
    EXPECT_TRUE(rd.has_value());
    EXPECT_EQ(*rd, d);
    auto too_big = pattern(*max + 1);
    auto e = c.send_datagram(too_big);
    CO_ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind, tp::SendDatagramError::Kind::TooLarge);
  }());
}

}  // namespace
}  // namespace quenlaris::test
