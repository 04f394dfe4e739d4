// The rendezvous server and relay seen from real clients: pairing, candidates, presence, the
// relay with plain UDP sockets, and hostile clients.
#include <gtest/gtest.h>

#include "proto/relay.h"
#include "server/raw_client.h"
#include "server/relay_socket.h"

namespace quenlaris::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using S = server::Script;

sig::PeerRendezvous expect_punch(std::optional<sig::SignalEvent> event) {
  EXPECT_TRUE(event.has_value());
  if (!event) return {};
  auto* p = std::get_if<sig::SignalEvent::Punch>(&*event);
  EXPECT_NE(p, nullptr) << sig::debug_string(*event);
  return p ? p->peer : sig::PeerRendezvous{};
}

TEST_F(RendezvousTest, PairingSendsOfferAndPunchToBothSides) {
  start_server();
  const udp::endpoint host_local(asio::ip::make_address("10.1.2.3"), 4000);
  auto viewer = registered();
  auto host = registered(nullptr, std::nullopt, {host_local});
  viewer.signaling->request_connect(host.id);

  auto to_viewer = expect_punch(next_event(viewer));
  auto to_host = expect_punch(next_event(host));
  EXPECT_TRUE(to_viewer.initiator);
  EXPECT_FALSE(to_host.initiator);
  EXPECT_EQ(to_viewer.session, to_host.session);
  EXPECT_EQ(to_viewer.peer_key, host.identity->public_key().bytes());
  EXPECT_EQ(to_host.peer_key, viewer.identity->public_key().bytes());
  // The offer came before the punch on both streams (the loop attaches only earlier offers), one
  // token per side, the relay's address.
  ASSERT_TRUE(to_viewer.relay && to_host.relay);
  EXPECT_NE(to_viewer.relay->token, to_host.relay->token);
  EXPECT_EQ(sig::from_wire(to_viewer.relay->addr), *server->relay_address());
  EXPECT_EQ(server->relay_sessions(), 1u);

  // Candidates: Local for each registered address, then the observed source.
  ASSERT_EQ(to_viewer.peer_candidates.size(), 2u);
  EXPECT_EQ(to_viewer.peer_candidates[0], (rv::Candidate{sig::to_wire(host_local), rv::CandidateKind::Local}));
  EXPECT_EQ(to_viewer.peer_candidates[1],
            (rv::Candidate{sig::to_wire(host.endpoint.local_address()), rv::CandidateKind::ServerReflexive}));
  ASSERT_EQ(to_host.peer_candidates.size(), 1u);
  EXPECT_EQ(to_host.peer_candidates[0],
            (rv::Candidate{sig::to_wire(viewer.endpoint.local_address()), rv::CandidateKind::ServerReflexive}));
}

TEST_F(RendezvousTest, OfflineTargetAndPresenceAfterADisconnect) {
  start_server();
  auto a = registered();
  auto b = registered();
  a.signaling->request_connect(DeviceId{987654321});
  auto event = next_event(a);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, sig::SignalEvent{sig::SignalEvent::Error{rv::RendezvousError::TargetOffline}});

  b.signaling.reset();
  ASSERT_TRUE(eventually([&] { return server->online().size() == 1; }));
  EXPECT_EQ(presence(a, {a.id, b.id}), std::vector<DeviceId>{a.id});
}

TEST_F(RendezvousTest, ScriptedPairingVariants) {
  // Connection 1 (the host) gets a rewritten candidate list and a fixed reflexive address;
  // connection 0 (the viewer) gets its offer after the punch.
  const rv::SocketAddrBytes nat = rv::SocketAddrBytes::V4{{203, 0, 113, 7}, 40000};
  start_server_with([&](std::uint64_t index, const rv::Key32* key) -> std::optional<S> {
    if (key) return std::nullopt;
    S s;
    if (index == 0) s.relay_order = S::RelayOrder::AfterPunch;
    if (index == 1) {
      s.reflexive = nat;
      s.rewrite_candidates = [](std::vector<rv::Candidate>) { return std::vector<rv::Candidate>{}; };
    }
    return s;
  });
  auto viewer = registered();
  auto host = registered();
  viewer.signaling->request_connect(host.id);
  auto to_viewer = expect_punch(next_event(viewer));
  auto to_host = expect_punch(next_event(host));
  EXPECT_FALSE(to_viewer.relay.has_value());  // it came after the punch
  EXPECT_TRUE(to_host.relay.has_value());
  ASSERT_EQ(to_viewer.peer_candidates.size(), 1u);
  EXPECT_EQ(to_viewer.peer_candidates[0], (rv::Candidate{nat, rv::CandidateKind::ServerReflexive}));
  EXPECT_TRUE(to_host.peer_candidates.empty());
}

TEST_F(RendezvousTest, ZombieRegistrationLeavesTheOwnIdOut) {
  start_server_with([](std::uint64_t, const rv::Key32* key) -> std::optional<S> {
    if (key) return std::nullopt;
    S s;
    s.omit_self_from_presence = true;
    return s;
  });
  auto a = registered();
  EXPECT_TRUE(presence(a, {a.id}).empty());
}

TEST_F(RendezvousTest, ScriptedPunchDelayOmissionAndSilence) {
  // Connection 0 gets its punch late, connection 1 never; connection 2 is never answered at all.
  start_server_with([&](std::uint64_t index, const rv::Key32* key) -> std::optional<S> {
    if (key) return std::nullopt;
    S s;
    if (index == 0) s.punch_delay = 600ms;
    if (index == 1) s.omit_punch = true;
    if (index == 2) s.opening = S::Opening::Silent;
    return s;
  });
  auto viewer = registered();
  auto host = registered();
  const auto asked = std::chrono::steady_clock::now();
  viewer.signaling->request_connect(host.id);
  auto to_viewer = next_event(viewer);
  ASSERT_TRUE(to_viewer.has_value());
  EXPECT_TRUE(std::holds_alternative<sig::SignalEvent::Punch>(*to_viewer));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 500ms);
  EXPECT_FALSE(next_event(host, 300ms).has_value());

  // A server that never answers: the attempt waits until the caller's own limit.
  auto endpoint = *ep::client_endpoint(rt.executor(), loopback());
  auto identity = new_identity();
  auto [tx, rx] = runtime::channel<sig::SignalEvent>(rt.executor(), sig::kEventQueue);
  auto sender = std::make_shared<runtime::Sender<sig::SignalEvent>>(std::move(tx));
  auto address = server->address();
  const bool finished = run([=]() -> asio::awaitable<bool> {
    auto attempt = sig::Signaling::connect(endpoint, address, *identity, std::nullopt, {}, std::move(*sender));
    auto done = co_await runtime::with_timeout(500ms, std::move(attempt));
    co_return done.has_value();
  }());
  EXPECT_FALSE(finished);
}

// ---- the relay with plain UDP sockets ----

class RelayTest : public RendezvousTest {
 protected:
  using Socket = RelaySocket;


  // Two registered clients paired: their relay tokens.
  std::pair<proto::relay::RelayToken, proto::relay::RelayToken> pair_tokens() {
    auto viewer = registered();
    auto host = registered();
    viewer.signaling->request_connect(host.id);
    auto a = expect_punch(next_event(viewer));
    auto b = expect_punch(next_event(host));
    EXPECT_TRUE(a.relay && b.relay);
    return {a.relay->token, b.relay->token};
  }
};

TEST_F(RelayTest, BindsAcknowledgesAndForwardsOnlyBetweenBoundSides) {
  start_server();
  const auto relay = *server->relay_address();
  auto [ta, tb] = pair_tokens();
  Socket a, b, stranger, moved;
  const auto ack = proto::relay::ack_packet();

  // A bind is answered with a cookie and the echo with an acknowledgement, from exactly the relay
  // address, every time.
  for (int i = 0; i < 2; ++i) {
    auto cookie = a.cookie(relay, ta);
    ASSERT_TRUE(cookie.has_value());
    a.send(relay, proto::relay::echo_packet(ta, *cookie));
    auto got = a.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, Bytes(ack.begin(), ack.end()));
    EXPECT_EQ(got->second, relay);
  }
  // Nothing is forwarded while the other side is unbound.
  const Bytes hello{'Q', 1, 2, 3};
  a.send(relay, hello);
  EXPECT_FALSE(b.receive(200ms).has_value());

  ASSERT_TRUE(b.prove(relay, tb));
  a.send(relay, hello);
  auto at_b = b.receive();
  ASSERT_TRUE(at_b.has_value());
  EXPECT_EQ(at_b->first, hello);
  EXPECT_EQ(at_b->second, relay);
  b.send(relay, Bytes{9, 9});
  auto at_a = a.receive();
  ASSERT_TRUE(at_a.has_value());
  EXPECT_EQ(at_a->first, (Bytes{9, 9}));

  // A 21-byte datagram that is not the bind of a known token is data.
  proto::relay::RelayToken unknown{};
  unknown.fill(0x5a);
  const auto fake_bind = proto::relay::bind_packet(unknown);
  a.send(relay, fake_bind);
  auto forwarded = b.receive();
  ASSERT_TRUE(forwarded.has_value());
  EXPECT_EQ(forwarded->first, Bytes(fake_bind.begin(), fake_bind.end()));

  // Strangers get nothing, not even an answer, with data or an unknown token.
  stranger.send(relay, hello);
  stranger.send(relay, fake_bind);
  EXPECT_FALSE(stranger.receive(200ms).has_value());
  EXPECT_FALSE(a.receive(100ms).has_value());
  EXPECT_FALSE(b.receive(100ms).has_value());

  // Side A moves: the new address is followed.
  ASSERT_TRUE(moved.prove(relay, ta));
  b.send(relay, Bytes{7});
  auto at_moved = moved.receive();
  ASSERT_TRUE(at_moved.has_value());
  EXPECT_EQ(at_moved->first, Bytes{7});
  EXPECT_FALSE(a.receive(100ms).has_value());
}

TEST_F(RelayTest, SessionsExpire) {
  server::Options options;
  options.timings.relay.unbound_expiry = 300ms;
  options.timings.relay.idle_expiry = 300ms;
  start_server(std::move(options));
  auto [ta, tb] = pair_tokens();
  EXPECT_EQ(server->relay_sessions(), 1u);
  EXPECT_TRUE(eventually([&] { return server->relay_sessions() == 0; }, 3000ms));
  // An expired token binds nothing.
  Socket a;
  a.send(*server->relay_address(), proto::relay::bind_packet(ta));
  EXPECT_FALSE(a.receive(200ms).has_value());
}

TEST_F(RelayTest, ScriptedRelaysNeverAcknowledgeOrAcknowledgeFromAnotherPort) {
  for (auto behaviour : {server::RelayBehaviour::NeverAcknowledge, server::RelayBehaviour::AcknowledgeFromOtherPort}) {
    server::Options options;
    options.relay_behaviour = behaviour;
    start_server(std::move(options));
    auto [ta, tb] = pair_tokens();
    Socket a;
    const auto relay = *server->relay_address();
    auto cookie = a.cookie(relay, ta);
    ASSERT_TRUE(cookie.has_value());
    a.send(relay, proto::relay::echo_packet(ta, *cookie));
    auto got = a.receive(300ms);
    if (behaviour == server::RelayBehaviour::NeverAcknowledge) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_NE(got->second, *server->relay_address());
    }
    server->stop();
    server.reset();
  }
}

// ---- hostile clients ----

TEST_F(RendezvousTest, BadRegistrationsAreRefusedWithTheirCodes) {
  start_server();
  auto identity = new_identity();
  struct Case {
    const char* name;
    std::function<void(rv::ClientMsg::Register&)> spoil;
    rv::RendezvousError code;
  };
  std::vector<Case> cases{
      {"tampered signature", [](rv::ClientMsg::Register& r) { r.signature[3] ^= 1; }, rv::RendezvousError::BadSignature},
      {"signature for another id", [](rv::ClientMsg::Register& r) { r.device_id = DeviceId{123456789}; },
       rv::RendezvousError::BadSignature},
      {"version 2", [](rv::ClientMsg::Register& r) { r.version = 2; }, rv::RendezvousError::VersionMismatch},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto endpoint = *ep::client_endpoint(rt.executor(), loopback());
    auto answer = run([&]() -> asio::awaitable<std::optional<rv::ServerMsg>> {
      auto raw = co_await raw_client(endpoint, server->address());
      if (!raw) co_return std::nullopt;
      auto reg = signed_register(*identity, raw->nonce);
      c.spoil(reg);
      rv::ClientMsg message{reg};
      if (!co_await sig::write_client(raw->stream.send, message)) co_return std::nullopt;
      auto got = co_await sig::read_server(raw->stream.recv);
      if (!got) co_return std::nullopt;
      co_return *got;
    }());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, rv::ServerMsg{rv::ServerMsg::Error{c.code}});
  }
  EXPECT_TRUE(server->online().empty());
}

TEST_F(RendezvousTest, HostileClientsDoNotDisturbARegisteredOne) {
  server::Options options;
  options.limits.max_clients = 4;
  start_server(std::move(options));
  auto good = registered();

  // Garbage, a Connect before Register, an oversized frame: each connection is closed.
  std::vector<Bytes> openings{
      Bytes{5, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff},
      Bytes{5, 0, 0, 0, 0x02, 0x80, 0xC2, 0xD7, 0x2F},
      Bytes{0x01, 0x00, 0x40, 0x00},
  };
  for (auto& bytes : openings) {
    auto endpoint = *ep::client_endpoint(rt.executor(), loopback());
    auto closed = run([&]() -> asio::awaitable<bool> {
      auto raw = co_await raw_client(endpoint, server->address());
      if (!raw) co_return false;
      if (!co_await raw->stream.send.write_all(bytes)) co_return false;
      auto next = co_await sig::read_server(raw->stream.recv);
      co_return !next.has_value();
    }());
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(presence(good, {good.id}), std::vector<DeviceId>{good.id});
  ASSERT_TRUE(eventually([&] { return server->connection_count() == 1; }));

  // Too many connections: refused at the door.
  std::vector<TestClient> crowd;
  for (int i = 0; i < 3; ++i) crowd.push_back(registered());
  auto refused = connect_client();
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(presence(good, {good.id}), std::vector<DeviceId>{good.id});
}

TEST_F(RendezvousTest, RegistrationRateLimitPerSource) {
  server::Options options;
  options.listen = loopback();
  options.relay_bind = loopback();
  options.limits.registrations_per_source = 2;
  options.limits.registration_refill = std::chrono::milliseconds(60'000);
  options.limits.connects_per_target = 0;
  auto started = server::Server::start(rt.executor(), options);
  ASSERT_TRUE(started.has_value());
  server = std::move(*started);
  registered();
  registered();
  auto third = connect_client();
  ASSERT_FALSE(third.has_value());
  ASSERT_TRUE(third.error().refusal.has_value());
  EXPECT_EQ(*third.error().refusal, rv::RendezvousError::RateLimited);
}

}  // namespace
}  // namespace quenlaris::test
