#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/lossy_udp.h"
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

TEST_F(QuicTest, ClientOfferingAnotherProtocolIsRefused) {
  auto srv = server();
  auto cli = client();
  auto other = config_with([](ep::TransportConfig& c) { c.alpn = "otro/1"; });
  run([&]() -> asio::awaitable<void> {
    auto attempt = cli.connect(srv.local_address(), "quenlaris.local", other);
    CO_ASSERT_TRUE(attempt.has_value());
    auto in = co_await srv.accept();
    CO_ASSERT_TRUE(in.has_value());
    auto s = co_await in->accept();
    EXPECT_FALSE(s.has_value());
    auto c = co_await attempt->established();
    CO_ASSERT_FALSE(c.has_value());
    EXPECT_EQ(tp::close_kind_of(c.error()), tp::CloseKind::Lost) << tp::to_string(c.error());
  }());
}

TEST_F(QuicTest, TwoServerEndpointsPresentDifferentCertificatesAndBothAreAccepted) {
  auto a = server();
  auto b = server();
  auto cli = client();
  auto [ca, sa] = connect_pair(cli, a);
  auto [cb, sb] = connect_pair(cli, b);
  auto cert_a = ca.peer_certificate();
  auto cert_b = cb.peer_certificate();
  EXPECT_FALSE(cert_a.empty());
  EXPECT_FALSE(cert_b.empty());
  EXPECT_NE(cert_a, cert_b);
}

// Answers one stream of `conn` with its contents reversed.
asio::awaitable<void> serve_one(tp::Connection conn, std::shared_ptr<std::atomic<int>> served) {
  auto bi = co_await conn.accept_bi();
  if (!bi) co_return;
  auto data = co_await bi->recv.read_to_end(1 << 16);
  if (!data) co_return;
  std::reverse(data->begin(), data->end());
  co_await bi->send.write_all(*data);
  bi->send.finish();
  co_await bi->send.stopped_or_acked();
  ++*served;
}

// Accepts `count` connections on `hub` and serves each with serve_one().
asio::awaitable<void> serve_reversed_streams(tp::Endpoint hub, int count, std::shared_ptr<std::atomic<int>> served) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < count; ++i) {
    auto in = co_await hub.accept();
    if (!in) co_return;
    auto conn = co_await in->accept();
    if (conn) asio::co_spawn(ex, serve_one(*conn, served), asio::detached);
  }
}

TEST_F(QuicTest, OneServerSocketServesSeveralClientsWhileDialingOut) {
  auto hub = server();
  auto other = server();
  constexpr int kClients = 3;
  std::vector<tp::Endpoint> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(client());

  auto served = std::make_shared<std::atomic<int>>(0);
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, serve_reversed_streams(hub, kClients, served), asio::detached);

    // Meanwhile the hub dials out from the same socket.
    auto out_attempt = hub.connect(other.local_address(), "quenlaris.local");
    CO_ASSERT_TRUE(out_attempt.has_value());
    auto other_in = co_await other.accept();
    CO_ASSERT_TRUE(other_in.has_value());
    EXPECT_EQ(other_in->remote_address(), hub.local_address());
    auto other_conn = co_await other_in->accept();
    CO_ASSERT_TRUE(other_conn.has_value());
    auto out_conn = co_await out_attempt->established();
    CO_ASSERT_TRUE(out_conn.has_value());

    std::vector<tp::Connection> conns;
    for (auto& c : clients) {
      auto conn = co_await c.dial(hub.local_address(), "quenlaris.local");
      CO_ASSERT_TRUE(conn.has_value());
      conns.push_back(*conn);
    }
    for (int i = 0; i < kClients; ++i) {
      auto bi = co_await conns[i].open_bi();
      CO_ASSERT_TRUE(bi.has_value());
      auto msg = pattern(5000, static_cast<std::uint8_t>(i));
      co_await bi->send.write_all(msg);
      bi->send.finish();
      auto back = co_await bi->recv.read_to_end(1 << 16);
      CO_ASSERT_TRUE(back.has_value());
      std::reverse(msg.begin(), msg.end());
      EXPECT_EQ(*back, msg);
    }
    // The outgoing connection works too.
    auto uni = co_await out_conn->open_uni();
    CO_ASSERT_TRUE(uni.has_value());
    co_await uni->write_all(pattern(10));
    uni->finish();
    auto rx = co_await other_conn->accept_uni();
    CO_ASSERT_TRUE(rx.has_value());
    auto got = co_await rx->read_to_end(100);
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, pattern(10));
    EXPECT_EQ(hub.connection_count(), static_cast<std::size_t>(kClients + 1));
  }());
}

TEST_F(QuicTest, ThirdBidirectionalStreamWaitsUntilOneCloses) {
  auto srv = server();
  auto cli = client();
  auto [c, s] = connect_pair(cli, srv);
  run([&]() -> asio::awaitable<void> {
    std::vector<tp::BiStream> open;
    for (int i = 0; i < 2; ++i) {
      auto bi = co_await c.open_bi();
      CO_ASSERT_TRUE(bi.has_value());
      co_await bi->send.write_all(pattern(10));
      open.push_back(std::move(*bi));
    }
    // The peer allows two at once: the third waits.
    auto third = co_await runtime::with_timeout(500ms, c.open_bi());
    EXPECT_FALSE(third.has_value());

    // The server finishes the first stream both ways; the client reads it to the end.
    auto first = co_await s.accept_bi();
    CO_ASSERT_TRUE(first.has_value());
    first->send.finish();
    open[0].send.finish();
    auto drained = co_await first->recv.read_to_end(100);
    EXPECT_TRUE(drained.has_value());
    auto end = co_await open[0].recv.read_to_end(100);
    EXPECT_TRUE(end.has_value());

    auto now_open = co_await runtime::with_timeout(20s, c.open_bi());
    EXPECT_TRUE(now_open.has_value());
  }());
}

TEST_F(QuicTest, SeventeenthUnidirectionalStreamWaitsUntilOneIsTakenAndRead) {
  auto srv = server();
  auto cli = client();
  auto [c, s] = connect_pair(cli, srv);
  run([&]() -> asio::awaitable<void> {
    // Finished at once: the streams close at the protocol level, but nobody has read them, so
    // they still count against the limit of 16.
    for (int i = 0; i < 16; ++i) {
      auto u = co_await c.open_uni();
      CO_ASSERT_TRUE(u.has_value());
      co_await u->write_all(pattern(100, static_cast<std::uint8_t>(i)));
      u->finish();
    }
    auto seventeenth = co_await runtime::with_timeout(500ms, c.open_uni());
    EXPECT_FALSE(seventeenth.has_value());

    auto first = co_await s.accept_uni();
    CO_ASSERT_TRUE(first.has_value());
    auto data = co_await first->read_to_end(1000);
    CO_ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*data, pattern(100, 0));
    auto now_open = co_await runtime::with_timeout(20s, c.open_uni());
    EXPECT_TRUE(now_open.has_value());
  }());
}

TEST_F(QuicTest, IdleConnectionStaysOpenThroughKeepAlivesAndVanishedPeerTimesOut) {
  auto quick = config_with([](ep::TransportConfig& c) {
    c.max_idle_timeout = 1s;
    c.handshake_timeout = 5s;
    c.keep_alive_interval = 200ms;
  });
  auto srv = server(quick);
  auto cli = client(quick);
  LossyUdp shim(srv.local_address().port(), LossyConfig{});
  auto [c, s] = connect_pair(cli, srv, loopback(shim.port()));

  // Three idle time-outs without application traffic: still open.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(c.close_reason().has_value());
  EXPECT_FALSE(s.close_reason().has_value());

  // The client vanishes: nothing gets through any more.
  shim.set_config(LossyConfig{.drop = 1.0});
  auto kind = run(s.close_kind(30s));
  EXPECT_EQ(kind, tp::CloseKind::TimedOut);
  EXPECT_EQ(run(c.close_kind(30s)), tp::CloseKind::TimedOut);
}

// A NAT between the two rebinds the client to a fresh source port in the middle of a
// connection: the server must answer on the new path, or the connection dies at its idle time.
TEST_F(QuicTest, ConnectionFollowsAClientWhoseNatRebinds) {
  auto quick = config_with([](ep::TransportConfig& c) {
    c.max_idle_timeout = 2s;
    c.keep_alive_interval = 200ms;
  });
  auto srv = server(quick);
  auto cli = client(quick);
  LossyUdp shim(srv.local_address().port(), LossyConfig{});
  auto [c, s] = connect_pair(cli, srv, loopback(shim.port()));
  EXPECT_EQ(s.remote_address().port(), shim.source_port());

  // One round trip on a stream and a server datagram each way round, as a session's control
  // and video do.
  auto exchange = [&](std::uint8_t seed) {
    run([&]() -> asio::awaitable<void> {
      auto bi = co_await c.open_bi();
      CO_ASSERT_TRUE(bi.has_value());
      auto msg = pattern(20'000, seed);
      CO_ASSERT_TRUE((co_await bi->send.write_all(msg)).has_value());
      CO_ASSERT_TRUE(bi->send.finish().has_value());
      auto acc = co_await s.accept_bi();
      CO_ASSERT_TRUE(acc.has_value());
      auto got = co_await acc->recv.read_to_end(1 << 20);
      CO_ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, msg);
      CO_ASSERT_TRUE((co_await acc->send.write_all(msg)).has_value());
      CO_ASSERT_TRUE(acc->send.finish().has_value());
      auto back = co_await bi->recv.read_to_end(1 << 20);
      CO_ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, msg);
      auto d = pattern(1000, seed);
      CO_ASSERT_TRUE(s.send_datagram(d).has_value());
      auto rd = co_await runtime::with_timeout(5s, c.read_datagram());
      CO_ASSERT_TRUE(rd.has_value());
      CO_ASSERT_TRUE(rd->has_value());
      EXPECT_EQ(**rd, d);
    }(), 20s);
  };
  exchange(1);
  const auto old_port = shim.source_port();
  const auto new_port = shim.rebind();
  ASSERT_NE(new_port, old_port);
  exchange(2);
  EXPECT_EQ(s.remote_address().port(), new_port);
  // Past two idle time-outs on the new path: the connection lives on keep-alives alone.
  std::this_thread::sleep_for(5s);
  EXPECT_FALSE(c.close_reason().has_value());
  EXPECT_FALSE(s.close_reason().has_value());
  exchange(3);
}

// Endpoints on [::] take both families: IPv6 peers by their address, IPv4 peers named plainly
// (never as ::ffff:a.b.c.d), and a dual-stack client reaches an IPv4-only server.
TEST_F(QuicTest, DualStackEndpointsServeBothFamiliesAndNameIpv4PeersPlainly) {
  if (!tp::ipv6_available()) GTEST_SKIP() << "this machine has no IPv6";
  auto srv = *ep::server_endpoint(rt.executor(), tp::any_address());
  auto cli = *ep::client_endpoint(rt.executor(), tp::any_address());
  const auto port = srv.local_address().port();
  const udp::endpoint v6(asio::ip::address_v6::loopback(), port);
  const udp::endpoint v4(asio::ip::address_v4::loopback(), port);
  for (const auto& to : {v6, v4}) {
    auto [c, s] = connect_pair(cli, srv, to);
    EXPECT_EQ(c.remote_address(), to);
    EXPECT_EQ(s.remote_address().address(), to.address());
    EXPECT_EQ(s.remote_address().port(), cli.local_address().port());
  }
  auto v4_only = server();
  auto [c, s] = connect_pair(cli, v4_only);
  EXPECT_EQ(c.remote_address(), v4_only.local_address());
  EXPECT_TRUE(c.remote_address().address().is_v4());
}

// Without IPv6 the endpoints are IPv4 and an IPv6 address is refused at once, with a text that
// says why, instead of a handshake that times out.
TEST_F(QuicTest, WithoutIpv6AnIpv6AddressIsRefusedAtOnce) {
  tp::detail::pretend_no_ipv6(true);
  struct Back {
    ~Back() { tp::detail::pretend_no_ipv6(false); }
  } back;
  EXPECT_TRUE(tp::any_address(7).address().is_v4());
  auto cli = *ep::client_endpoint(rt.executor(), tp::any_address());
  auto attempt = cli.connect(udp::endpoint(asio::ip::address_v6::loopback(), 9), "quenlaris.local");
  ASSERT_FALSE(attempt.has_value());
  EXPECT_EQ(attempt.error().kind, tp::TransportError::Connect);
  EXPECT_NE(tp::to_string(attempt.error()).find(tp::kNoIpv6), std::string::npos) << tp::to_string(attempt.error());
  // IPv4, also written as a mapped address, still goes.
  auto srv = server();
  const auto mapped = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::address_v4::loopback()),
                                    srv.local_address().port());
  auto [c, s] = connect_pair(cli, srv, mapped);
  EXPECT_EQ(c.remote_address(), srv.local_address());
}

TEST_F(QuicTest, CloseReasonsAsEachSideSeesThem) {
  auto srv = server();
  auto cli = client();
  {
    // The last holder gone closes with code 0: the peer reports PeerClosed.
    auto [c, s] = connect_pair(cli, srv);
    c = tp::Connection{};
    EXPECT_EQ(run(s.close_kind(20s)), tp::CloseKind::PeerClosed);
    auto why = s.close_reason();
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->kind, tp::ConnectionError::Kind::ApplicationClosed);
    EXPECT_EQ(why->code, 0u);
    EXPECT_EQ(why->reason, "");
  }
  {
    // An explicit close carries its code and reason; this side reports Local.
    auto [c, s] = connect_pair(cli, srv);
    s.close(7, "adiós");
    EXPECT_EQ(run(s.close_kind(0s)), tp::CloseKind::Local);
    EXPECT_EQ(run(c.close_kind(20s)), tp::CloseKind::PeerClosed);
    auto why = c.close_reason();
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->code, 7u);
    EXPECT_EQ(why->reason, "adiós");
  }
  {
    // Still open: a zero wait says PeerClosed at once; streams keep the connection alive.
    auto [c, s] = connect_pair(cli, srv);
    EXPECT_EQ(run(c.close_kind(0s)), tp::CloseKind::PeerClosed);
    auto stream = run(c.open_uni());
    ASSERT_TRUE(stream.has_value());
    c = tp::Connection{};
    EXPECT_EQ(run(s.close_kind(300ms)), tp::CloseKind::PeerClosed);
    EXPECT_FALSE(s.close_reason().has_value());
    *stream = tp::SendStream{};
    EXPECT_EQ(run(s.close_kind(20s)), tp::CloseKind::PeerClosed);
    EXPECT_TRUE(s.close_reason().has_value());
  }
}

TEST_F(QuicTest, RefusedAttemptEndsTheDialerAndTheServerGoesOn) {
  auto srv = server();
  auto cli = client();
  run([&]() -> asio::awaitable<void> {
    auto attempt = cli.connect(srv.local_address(), "quenlaris.local");
    CO_ASSERT_TRUE(attempt.has_value());
    auto in = co_await srv.accept();
    CO_ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->remote_address(), cli.local_address());
    in->refuse();
    auto c = co_await attempt->established();
    CO_ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind, tp::ConnectionError::Kind::ConnectionClosed) << tp::to_string(c.error());
  }());
  auto [c, s] = connect_pair(cli, srv);
  EXPECT_TRUE(c.is_handshake_complete());
}

TEST_F(QuicTest, EndpointErrorsAndSockets) {
  // A port in use.
  auto srv = server();
  auto again = ep::server_endpoint(rt.executor(), srv.local_address());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, tp::TransportError::Io);
  EXPECT_TRUE(again.error().message().starts_with("error de red: ")) << again.error().message();

  // Port 0 binds a free port; an IPv6 address gives an IPv6 socket.
  auto v4 = ep::buffered_socket(rt.executor(), loopback());
  ASSERT_TRUE(v4.has_value());
  EXPECT_NE(v4->local_endpoint().port(), 0);
  auto v6 = ep::buffered_socket(rt.executor(), udp::endpoint(asio::ip::address_v6::loopback(), 0));
  if (v6) {
    EXPECT_TRUE(v6->local_endpoint().address().is_v6());
  }

  // Attempts that cannot start are Connect errors.
  auto cli = client();
  auto wrong_family = cli.connect(udp::endpoint(asio::ip::address_v6::loopback(), 9), "quenlaris.local");
  ASSERT_FALSE(wrong_family.has_value());
  EXPECT_EQ(wrong_family.error().kind, tp::TransportError::Connect);
  cli.close();
  auto closed = cli.connect(srv.local_address(), "quenlaris.local");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, tp::TransportError::Connect);

  // A client endpoint accepts nothing; a closed server endpoint ends a waiting accept().
  auto cli2 = client();
  EXPECT_FALSE(run(cli2.accept()).has_value());
  auto waiting = asio::co_spawn(rt.executor(), srv.accept(), asio::use_future);
  std::this_thread::sleep_for(50ms);
  srv.close();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(waiting.get().has_value());
  EXPECT_TRUE(srv.is_closed());
}

TEST_F(QuicTest, SocketUsedForPlainUdpFirstThenCarriesQuicBesideRawDatagrams) {
  auto srv = server();
  const std::uint8_t magic[] = {'Q', 'L', 'r', 'l'};
  srv.add_raw_prefix(magic);

  auto sock = ep::buffered_socket(rt.executor(), loopback());
  ASSERT_TRUE(sock.has_value());
  // A plain exchange first: bind datagram to the server socket, answer from it.
  std::vector<std::uint8_t> bind = {'Q', 'L', 'r', 'l', 1, 2, 3};
  auto sock_addr = sock->local_endpoint();
  ASSERT_EQ(sock->send_to(asio::buffer(bind), srv.local_address()), bind.size());
  auto raw = run(srv.receive_raw());
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->data, bind);
  EXPECT_EQ(raw->from, sock_addr);
  std::vector<std::uint8_t> ack = {'Q', 'L', 'r', 'l', 0};
  ASSERT_TRUE(srv.send_raw(raw->from, ack).has_value());
  std::vector<std::uint8_t> got(64);
  udp::endpoint from;
  sock->non_blocking(false);
  auto n = sock->receive_from(asio::buffer(got), from);
  got.resize(n);
  EXPECT_EQ(got, ack);

  // Then QUIC on the same socket.
  auto cli = ep::client_endpoint_on(std::move(*sock));
  ASSERT_TRUE(cli.has_value());
  EXPECT_EQ(cli->local_address(), sock_addr);
  auto [c, s] = connect_pair(*cli, srv);
  EXPECT_EQ(s.remote_address(), sock_addr);
  // Raw datagrams still reach the server while the connection is up.
  ASSERT_TRUE(cli->send_raw(srv.local_address(), bind).has_value());
  auto raw2 = run(srv.receive_raw());
  ASSERT_TRUE(raw2.has_value());
  EXPECT_EQ(raw2->data, bind);
  run([&]() -> asio::awaitable<void> {
    auto bi = co_await c.open_bi();
    CO_ASSERT_TRUE(bi.has_value());
    co_await bi->send.write_all(pattern(100));
    bi->send.finish();
    auto acc = co_await s.accept_bi();
    CO_ASSERT_TRUE(acc.has_value());
    auto data = co_await acc->recv.read_to_end(1000);
    CO_ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*data, pattern(100));
  }());
}

TEST_F(QuicTest, StreamsDeliverEveryByteInOrderThroughTenPercentLoss) {
  auto srv = server();
  auto cli = client();
  LossyUdp shim(srv.local_address().port(),
                LossyConfig{.drop = 0.10, .delay = 2ms, .reorder = 0.05, .reorder_extra = 3ms, .seed = 7});
  run([&]() -> asio::awaitable<void> {
    auto attempt = cli.connect(loopback(shim.port()), "quenlaris.local");
    CO_ASSERT_TRUE(attempt.has_value());
    auto in = co_await srv.accept();
    CO_ASSERT_TRUE(in.has_value());
    auto s = co_await in->accept();
    CO_ASSERT_TRUE(s.has_value());
    auto c = co_await attempt->established();
    CO_ASSERT_TRUE(c.has_value());

    // Two streams at once, one each way.
    auto up = pattern(1'500'000, 5);
    auto down = pattern(700'000, 11);
    auto bi = co_await c->open_bi();
    CO_ASSERT_TRUE(bi.has_value());
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      co_await bi->send.write_all(up);
      bi->send.finish();
    }, asio::detached);
    auto acc = co_await s->accept_bi();
    CO_ASSERT_TRUE(acc.has_value());
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      co_await acc->send.write_all(down);
      acc->send.finish();
    }, asio::detached);
    auto got_up = co_await acc->recv.read_to_end(4 << 20);
    auto got_down = co_await bi->recv.read_to_end(4 << 20);
    CO_ASSERT_TRUE(got_up.has_value());
    CO_ASSERT_TRUE(got_down.has_value());
    EXPECT_TRUE(*got_up == up);
    EXPECT_TRUE(*got_down == down);
  }(), 120s);
  EXPECT_GT(shim.dropped(), 0u);
}

TEST_F(QuicTest, QueuedDatagramsKeepFlowingThroughLoss) {
  // A full send buffer of datagrams through 5% loss: lost packets at the tail of a full
  // congestion window must not stop the flow for good.
  auto srv = server();
  auto cli = client();
  LossyUdp shim(srv.local_address().port(), LossyConfig{});
  auto [c, s] = connect_pair(cli, srv, loopback(shim.port()));
  const std::size_t full = c.datagram_send_buffer_space();
  std::uint64_t sent = 0;
  for (std::uint32_t round = 0; round < 3; ++round) {
    shim.set_config(LossyConfig{.drop = 0.05, .seed = 11 + round});
    const auto received_before = s.stats().datagrams_received;
    auto d = pattern(1100);
    while (c.send_datagram(d)) ++sent;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (c.datagram_send_buffer_space() < full && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(c.datagram_send_buffer_space(), full) << "round " << round;
    // Every round's datagrams reach the peer, not only the first's. A loaded machine's receive
    // buffer may drop more than the shim does, so the share asked for is loose.
    std::this_thread::sleep_for(50ms);
    EXPECT_GT(s.stats().datagrams_received, received_before) << "round " << round;
  }
  EXPECT_GT(s.stats().datagrams_received, sent / 4);
  EXPECT_GT(c.stats().datagrams_lost, 0u);
}

TEST_F(QuicTest, QueuedDatagramsKeepFlowingAfterBlackouts) {
  // As above, but every round first loses everything for a while (as an overflowing socket
  // buffer does), taking the whole congestion window and every probe sent meanwhile; the first
  // rounds the receiver says nothing of its own, the last ones it keeps sending small datagrams
  // (as a viewer asks for retransmissions). Every round must still drain the whole send buffer,
  // with no help from keep-alive pings. As in a session, a control stream stays open throughout,
  // and nothing is written on it.
  auto quiet = config_with([](ep::TransportConfig& t) {
    t.keep_alive_interval = std::chrono::minutes(10);
    t.max_idle_timeout = std::chrono::minutes(20);
  });
  auto srv = server(quiet);
  auto cli = client(quiet);
  LossyUdp shim(srv.local_address().port(), LossyConfig{});
  auto [c, s] = connect_pair(cli, srv, loopback(shim.port()));
  std::optional<tp::BiStream> control, control_accepted;
  run([&]() -> asio::awaitable<void> {
    auto bi = co_await c.open_bi();
    CO_ASSERT_TRUE(bi.has_value());
    CO_ASSERT_TRUE((co_await bi->send.write_all(pattern(1))).has_value());
    auto acc = co_await s.accept_bi();
    CO_ASSERT_TRUE(acc.has_value());
    Bytes one(1);
    CO_ASSERT_TRUE((co_await acc->recv.read_exact(one)).has_value());
    control = std::move(*bi);
    control_accepted = std::move(*acc);
  }());
  ASSERT_TRUE(control && control_accepted);
  std::atomic<bool> talk{false}, stop{false};
  std::thread chatter([&, s = s]() mutable {
    auto small = pattern(40);
    while (!stop.load()) {
      if (talk.load()) (void)s.send_datagram(small);
      std::this_thread::sleep_for(2ms);
    }
  });
  const std::size_t full = c.datagram_send_buffer_space();
  for (std::uint32_t round = 0; round < 4; ++round) {
    talk = round >= 2;
    shim.set_config(LossyConfig{.drop = 1.0});
    auto d = pattern(1100);
    while (c.send_datagram(d)) {
    }
    std::this_thread::sleep_for(400ms);
    shim.set_config(LossyConfig{.drop = 0.10, .seed = 23 + round});
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (c.datagram_send_buffer_space() < full && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(c.datagram_send_buffer_space(), full)
        << "round " << round << ", cwnd " << c.stats().cwnd << ", rtt " << c.stats().smoothed_rtt.count();
  }
  stop = true;
  chatter.join();
  EXPECT_GT(s.stats().datagrams_received, 4000u);
  EXPECT_GT(c.stats().datagrams_lost, 0u);
  EXPECT_GT(c.stats().datagrams_received, 0u);  // the peer was heard
}

TEST_F(QuicTest, ResetAndStopReachTheOtherSide) {
  auto srv = server();
  auto cli = client();
  auto [c, s] = connect_pair(cli, srv);
  run([&]() -> asio::awaitable<void> {
    // Reset: the reader learns the code.
    auto a = co_await c.open_uni();
    CO_ASSERT_TRUE(a.has_value());
    co_await a->write_all(pattern(10));
    auto ra = co_await s.accept_uni();
    CO_ASSERT_TRUE(ra.has_value());
    a->reset(42);
    std::vector<std::uint8_t> buf(100);
    tp::ReadExactError err;
    for (;;) {
      auto r = co_await ra->read_exact(buf);
      CO_ASSERT_FALSE(r.has_value());
      err = r.error();
      break;
    }
    EXPECT_EQ(err.kind, tp::ReadExactError::Kind::Read);
    EXPECT_EQ(err.error.kind, tp::ReadError::Kind::Reset);
    EXPECT_EQ(err.error.code, 42u);

    // Stop: the writer learns the code; finishing such a stream is not an error.
    auto b = co_await c.open_uni();
    CO_ASSERT_TRUE(b.has_value());
    co_await b->write_all(pattern(10));
    auto rb = co_await s.accept_uni();
    CO_ASSERT_TRUE(rb.has_value());
    rb->stop(9);
    auto big = pattern(200'000);
    std::optional<tp::WriteError> werr;
    for (int i = 0; i < 200 && !werr; ++i) {
      auto w = co_await b->write_all(big);
      if (!w) werr = w.error();
    }
    CO_ASSERT_TRUE(werr.has_value());
    EXPECT_EQ(werr->kind, tp::WriteError::Kind::Stopped);
    EXPECT_TRUE(b->finish().has_value());

    // Finishing twice is ClosedStream.
    auto d = co_await c.open_uni();
    CO_ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(d->finish().has_value());
    auto again = d->finish();
    CO_ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, tp::WriteError::Kind::ClosedStream);
  }());
}

TEST_F(QuicTest, FullDatagramSendBufferDropsTheNewDatagram) {
  auto small = config_with([](ep::TransportConfig& c) { c.datagram_send_buffer = 8000; });
  auto srv = server();
  auto cli = client(small);
  auto [c, s] = connect_pair(cli, srv);
  EXPECT_EQ(c.datagram_send_buffer_space(), 8000u);
  auto d = pattern(1000);
  std::optional<tp::SendDatagramError> full;
  std::size_t accepted = 0;
  for (int i = 0; i < 100000 && !full; ++i) {
    auto r = c.send_datagram(d);
    if (r) ++accepted;
    else full = r.error();
  }
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->kind, tp::SendDatagramError::Kind::BufferFull);
  // What was taken is delivered (loopback, no loss): the first datagrams arrive.
  auto first = run(s.read_datagram());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, d);
  auto st = c.stats();
  EXPECT_GT(st.datagrams_sent, 0u);
  EXPECT_GT(st.cwnd, 0u);
  EXPECT_GT(st.smoothed_rtt.count(), 0);
  EXPECT_GE(st.max_udp_payload, 1200u);
}

// A writer that waits for the peer's flow-control credit hears of the end however it comes: the
// peer closes, this side closes, the peer vanishes (idle time-out), or the peer stops reading the
// stream. None of them may leave it waiting for credit that will never come.
TEST_F(QuicTest, AWriterWaitingForCreditEndsWithItsConnectionOrStream) {
  enum class End { PeerCloses, LocalClose, PeerVanishes, PeerStopsReading };
  const struct {
    End end;
    tp::WriteError::Kind want;
  } cases[] = {
      {End::PeerCloses, tp::WriteError::Kind::ConnectionLost},
      {End::LocalClose, tp::WriteError::Kind::ConnectionLost},
      {End::PeerVanishes, tp::WriteError::Kind::ConnectionLost},
      {End::PeerStopsReading, tp::WriteError::Kind::Stopped},
  };
  // A small window and send buffer: the writer soon waits for credit the reader never gives.
  auto tight = config_with([](ep::TransportConfig& t) {
    t.stream_receive_window = 16 * 1024;
    t.max_stream_window = 16 * 1024;
    t.stream_send_buffer = 16 * 1024;
    t.max_idle_timeout = 3s;
    t.keep_alive_interval = 300ms;
  });
  auto srv = server(tight);
  auto cli = client(tight);
  for (const auto& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.end));
    LossyUdp shim(srv.local_address().port(), LossyConfig{});
    auto [c, s] = connect_pair(cli, srv, loopback(shim.port()));
    auto bi = run(c.open_bi());
    ASSERT_TRUE(bi.has_value());
    // Far more than the window and the buffer together: it cannot end but with an error.
    auto writing = asio::co_spawn(
        rt.executor(),
        [send = std::make_shared<tp::SendStream>(std::move(bi->send))]() -> asio::awaitable<std::expected<void, tp::WriteError>> {
          co_return co_await send->write_all(pattern(1024 * 1024));
        },
        asio::use_future);
    // The first bytes arrived: the writer has filled what it may and waits.
    auto in = run(s.accept_bi());
    ASSERT_TRUE(in.has_value());
    std::vector<std::uint8_t> first(1);
    ASSERT_TRUE(run(in->recv.read_exact(first)).has_value());
    switch (k.end) {
      case End::PeerCloses: s.close(5, "fin"); break;
      case End::LocalClose: c.close(0, ""); break;
      case End::PeerVanishes: shim.set_config(LossyConfig{.drop = 1.0}); break;
      case End::PeerStopsReading: in->recv.stop(9); break;
    }
    // A writer left waiting fails the test instead of hanging it (as run() does).
    if (writing.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the writer is still waiting";
      std::abort();
    }
    auto written = writing.get();
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, k.want) << tp::to_string(written.error());
  }
}

TEST_F(QuicTest, AStreamCreditGivenBackReachesAQuietPeer) {
  // One stream at a time, no keep-alive: each next stream opens only once the reader has dropped
  // the last one and said so. Nothing else is sent, so that word must leave at once, whether the
  // reader read the stream to its end or dropped it with its end already there but unread.
  auto quiet = config_with([](ep::TransportConfig& t) {
    t.keep_alive_interval = std::chrono::minutes(10);
    t.max_idle_timeout = std::chrono::minutes(20);
    t.max_concurrent_uni_streams = 1;
  });
  auto srv = server(quiet);
  auto cli = client(quiet);
  auto [c, s] = connect_pair(cli, srv);
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 20; ++i) {
      const bool read_all = i % 2 == 0;
      auto out = co_await c.open_uni();
      CO_ASSERT_TRUE(out.has_value());
      co_await out->write_all(pattern(100));
      out->finish();
      auto in = co_await s.accept_uni();
      CO_ASSERT_TRUE(in.has_value());
      if (read_all) {
        auto got = co_await in->read_to_end(100);
        CO_ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->size(), 100u);
      } else {
        std::vector<std::uint8_t> part(10);
        CO_ASSERT_TRUE((co_await in->read_exact(part)).has_value());
        asio::steady_timer wait(ex, 50ms);  // the end arrives meanwhile
        co_await wait.async_wait(asio::use_awaitable);
      }
    }  // both ends dropped here
  }(), 20s);
}

}  // namespace
}  // namespace quenlaris::test
