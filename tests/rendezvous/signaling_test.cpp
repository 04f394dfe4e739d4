// The signalling client against the real rendezvous server on loopback: frames on a real QUIC
// stream checked byte for byte, registration and its refusals, the message loop.
#include <gtest/gtest.h>

#include "rendezvous/rendezvous_fixture.h"
#include "support/lossy_udp.h"

namespace quenlaris::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A plain QUIC pair with one stream opened by the "server" side, for frames on a real stream.
class FrameTest : public RendezvousTest {
 protected:
  transport::Endpoint a, b;
  transport::Connection ca, cb;
  transport::BiStream sa, sb;  // sa: the opener's (server's) stream, sb: the client's

  void SetUp() override {
    auto config = sig::rendezvous_client_config();
    ASSERT_TRUE(config.has_value());
    auto srv_config = std::make_shared<ep::TransportConfig>(**config);
    srv_config->max_concurrent_bidi_streams = 1;
    a = *ep::server_endpoint(rt.executor(), loopback(), srv_config);
    b = *ep::client_endpoint(rt.executor(), loopback(), *config);
    run([&]() -> asio::awaitable<void> {
      auto incoming_op = a.accept();
      auto connecting = b.connect(a.local_address(), sig::kServerName);
      EXPECT_TRUE(connecting.has_value());
      auto incoming = co_await std::move(incoming_op);
      auto server_side = co_await incoming->accept();
      auto client_side = co_await connecting->established();
      EXPECT_TRUE(server_side && client_side);
      ca = *server_side;
      cb = *client_side;
      auto opened = co_await ca.open_bi();
      sa = std::move(*opened);
      // The peer sees a stream only when bytes arrive: a keep-alive frame announces it.
      rv::ServerMsg hello{rv::ServerMsg::Challenge{}};
      EXPECT_TRUE(co_await sig::write_server(sa.send, hello));
      auto accepted = co_await cb.accept_bi();
      sb = std::move(*accepted);
      auto first = co_await sig::read_server(sb.recv);
      EXPECT_TRUE(first.has_value());
    }());
  }

  // The next n raw bytes on the server side.
  Bytes raw_read(std::size_t n) {
    return run([&]() -> asio::awaitable<Bytes> {
      Bytes out(n);
      auto r = co_await sa.recv.read_exact(out);
      EXPECT_TRUE(r.has_value());
      co_return out;
    }());
  }
  void raw_write(Bytes bytes) {
    run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await sa.send.write_all(bytes)); }());
  }
  std::expected<void, transport::TransportError> write(rv::ClientMsg m) {
    return run([&]() -> asio::awaitable<std::expected<void, transport::TransportError>> {
      co_return co_await sig::write_client(sb.send, m);
    }());
  }
  std::expected<rv::ServerMsg, transport::TransportError> read() {
    return run([&]() -> asio::awaitable<std::expected<rv::ServerMsg, transport::TransportError>> {
      co_return co_await sig::read_server(sb.recv);
    }(), 10s);
  }
};

TEST_F(FrameTest, ClientFramesHaveTheWireBytes) {
  ASSERT_TRUE(write(rv::ClientMsg::KeepAlive{}));
  EXPECT_EQ(raw_read(5), (Bytes{0x01, 0, 0, 0, 0x01}));
  ASSERT_TRUE(write(rv::ClientMsg::Connect{DeviceId{100000000}}));
  EXPECT_EQ(raw_read(9), (Bytes{0x05, 0, 0, 0, 0x02, 0x80, 0xC2, 0xD7, 0x2F}));
  ASSERT_TRUE(write(rv::ClientMsg::QueryPresence{}));
  EXPECT_EQ(raw_read(6), (Bytes{0x02, 0, 0, 0, 0x05, 0x00}));

  rv::ClientMsg::Register reg;
  reg.public_key.fill(0xAA);
  reg.verifying_key.fill(0xBB);
  reg.signature.fill(0xCC);
  ASSERT_TRUE(write(reg));
  // length, index 0, version 1, two keys, then the option byte of the absent ID, then the signature
  auto frame = raw_read(4 + 1 + 1 + 64 + 1 + 64 + 1);
  EXPECT_EQ(frame[0], 4 + 1 + 64 + 1 + 64 + 1 - 3);
  EXPECT_EQ(frame[4], 0x00);
  EXPECT_EQ(frame[5], 0x01);
  EXPECT_EQ(frame[6 + 64], 0x00);
  EXPECT_EQ(frame[6 + 64 + 1], 0xCC);
  EXPECT_EQ(frame.back(), 0x00);  // no addresses
}

TEST_F(FrameTest, OversizedOutgoingMessageWritesNothingAndTheStreamStaysUsable) {
  rv::ClientMsg::QueryPresence huge;
  huge.ids.assign(sig::kMaxFrame / 5 + 1, DeviceId{999999999});  // five bytes each
  auto refused = write(huge);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, transport::TransportError::Framing);
  EXPECT_NE(refused.error().message().find("el máximo es 4194304"), std::string::npos) << refused.error().message();
  ASSERT_TRUE(write(rv::ClientMsg::KeepAlive{}));
  EXPECT_EQ(raw_read(5), (Bytes{0x01, 0, 0, 0, 0x01}));
}

TEST_F(FrameTest, LargestFrameIsReadAndTrailingBytesIgnored) {
  Bytes frame(4 + sig::kMaxFrame, 0);
  const auto n = static_cast<std::uint32_t>(sig::kMaxFrame);
  frame[0] = n & 0xff, frame[1] = (n >> 8) & 0xff, frame[2] = (n >> 16) & 0xff, frame[3] = n >> 24;
  frame[4] = 0x00;  // Challenge, its 32-byte nonce, then padding up to the limit
  frame[5] = 7;
  // Written while read: the frame is larger than the stream's flow-control window.
  auto writer = runtime::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await sa.send.write_all(frame));
  });
  auto got = read();
  run(writer.join());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto* challenge = std::get_if<rv::ServerMsg::Challenge>(&*got);
  ASSERT_NE(challenge, nullptr);
  EXPECT_EQ(challenge->nonce[0], 7);
}

TEST_F(FrameTest, LengthOverTheLimitFailsWithoutWaitingForTheBody) {
  // Only the header is sent: a reader that waited for the body would never return.
  raw_write({0x01, 0x00, 0x40, 0x00});  // 4194305
  auto got = read();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, transport::TransportError::ControlTooLarge);
  EXPECT_EQ(got.error().size, 4194305u);
  EXPECT_EQ(got.error().max, 4194304u);
}

TEST_F(FrameTest, UndecodableBodiesFailWithFraming) {
  for (Bytes frame : {Bytes{0, 0, 0, 0}, Bytes{1, 0, 0, 0, 8}}) {
    raw_write(frame);
    auto got = read();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, transport::TransportError::Framing) << got.error().message();
    EXPECT_TRUE(got.error().message().starts_with("error de serialización: ")) << got.error().message();
  }
}

TEST(SignalingConfig, RendezvousClientSettings) {
  auto config = sig::rendezvous_client_config();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ((*config)->alpn, "quenlaris-rendezvous/1");
  EXPECT_EQ((*config)->max_idle_timeout, 15s);
  EXPECT_EQ((*config)->keep_alive_interval, 5s);
  auto bad = sig::rendezvous_client_config(0s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "configuración inválida: idle timeout del rendezvous inválido");
}

// ---- registration ----

TEST_F(RendezvousTest, RegistrationAssignsReusesAndRefusesIds) {
  start_server();
  auto alice_id = new_identity();
  auto alice = registered(alice_id);
  EXPECT_GE(alice.id.value, proto::id::kFirstId);
  EXPECT_LE(alice.id.value, proto::id::kLastId);
  alice.signaling.reset();

  // The saved ID comes back for the same key.
  auto again = registered(alice_id, alice.id);
  EXPECT_EQ(again.id, alice.id);

  // Another key asking for it is refused with the code kept beside the text.
  auto thief = connect_client(nullptr, alice.id);
  ASSERT_FALSE(thief.has_value());
  EXPECT_EQ(thief.error().kind, transport::TransportError::Rejected);
  EXPECT_EQ(thief.error().detail, "IdTaken");
  ASSERT_TRUE(thief.error().refusal.has_value());
  EXPECT_EQ(*thief.error().refusal, rv::RendezvousError::IdTaken);

  // A free saved ID is granted.
  auto fresh = registered(nullptr, DeviceId{123456789});
  EXPECT_EQ(fresh.id.value, 123456789u);
}

TEST_F(RendezvousTest, SecondRegistrationOfTheSameKeySupersedesTheFirst) {
  start_server();
  auto identity = new_identity();
  auto first = registered(identity);
  auto second = registered(identity, first.id);
  EXPECT_EQ(second.id, first.id);
  // The old connection is closed: its loop reports the loss once.
  auto gone = next_event(first);
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(std::holds_alternative<sig::SignalEvent::Disconnected>(*gone)) << sig::debug_string(*gone);
  EXPECT_EQ(presence(second, {second.id}), std::vector<DeviceId>{second.id});
}

TEST_F(RendezvousTest, ScriptedRefusalsGiveTheirTexts) {
  using S = server::Script;
  struct Case {
    const char* name;
    S script;
    transport::TransportError::Kind kind;
    std::string message_start;
  };
  auto make = [](auto change) {
    S s;
    change(s);
    return s;
  };
  std::vector<Case> cases{
      {"not a challenge", make([](S& s) { s.opening = S::Opening::NotChallenge; }),
       transport::TransportError::InvalidConfig, "configuración inválida: el rendezvous no mandó reto"},
      {"another answer", make([](S& s) { s.answer = S::Answer::Other; }), transport::TransportError::Rejected,
       "el rendezvous rechazó el registro: respuesta inesperada"},
      {"stream closed", make([](S& s) { s.answer = S::Answer::CloseStream; }), transport::TransportError::Rejected,
       "el rendezvous rechazó el registro: error al leer del stream: "},
      {"id out of range", make([](S& s) { s.answer = S::Answer::IdOutOfRange; }),
       transport::TransportError::Rejected, "el rendezvous rechazó el registro: el servidor asignó un ID fuera de rango: 5"},
      {"bad signature", make([](S& s) { s.answer = S::Answer::Error, s.error_code = rv::RendezvousError::BadSignature; }),
       transport::TransportError::Rejected, "el rendezvous rechazó el registro: BadSignature"},
      {"rate limited", make([](S& s) { s.answer = S::Answer::Error, s.error_code = rv::RendezvousError::RateLimited; }),
       transport::TransportError::Rejected, "el rendezvous rechazó el registro: RateLimited"},
  };
  std::size_t current = 0;
  start_server_with([&](std::uint64_t, const rv::Key32*) -> std::optional<S> { return cases[current].script; });
  for (; current < cases.size(); ++current) {
    SCOPED_TRACE(cases[current].name);
    auto result = connect_client();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, cases[current].kind);
    EXPECT_TRUE(result.error().message().starts_with(cases[current].message_start)) << result.error().message();
  }
}

TEST_F(RendezvousTest, ServerKeyPinIsChecked) {
  const auto pin = start_pinned_server();
  ASSERT_FALSE(HasFailure());

  sig::ConnectOptions pinned;
  pinned.server_key_pin = pin;
  auto ok = connect_client(nullptr, std::nullopt, {}, pinned);
  EXPECT_TRUE(ok.has_value());

  (*pinned.server_key_pin)[0] ^= 1;
  auto wrong = connect_client(nullptr, std::nullopt, {}, pinned);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, transport::TransportError::Tls);
}

// ---- the loop ----

TEST_F(RendezvousTest, KeepAliveAtOnceThenEveryPeriod) {
  start_server();
  sig::ConnectOptions options;
  options.keep_alive_period = 1s;
  auto c = registered(nullptr, std::nullopt, {}, options);
  // The first one well before a period has passed, then one per period.
  EXPECT_TRUE(eventually([&] { return server->keep_alives(c.id) >= 1; }, 700ms));
  EXPECT_TRUE(eventually([&] { return server->keep_alives(c.id) >= 3; }, 4000ms));
  EXPECT_LE(server->keep_alives(c.id), 5u);
}

TEST_F(RendezvousTest, PresenceListsTheOwnIdAndOnlyOnlineOnes) {
  start_server();
  auto a = registered();
  auto b = registered();
  auto online = presence(a, {a.id, b.id, DeviceId{111111111}});
  std::sort(online.begin(), online.end());
  auto expected = std::vector<DeviceId>{a.id, b.id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(online, expected);
}

rv::SessionToken session(std::uint8_t n) {
  rv::SessionToken t;
  t.bytes.fill(n);
  return t;
}
rv::ServerMsg relay_offer(std::uint8_t n, std::uint8_t token) {
  std::array<std::uint8_t, 16> t{};
  t.fill(token);
  return rv::ServerMsg{rv::ServerMsg::Relay{session(n), rv::SocketAddrBytes::V4{{10, 0, 0, token}, 9001}, t}};
}
rv::ServerMsg punch(std::uint8_t n) {
  return rv::ServerMsg{rv::ServerMsg::PunchAsResponder{session(n), {}, {}}};
}

TEST_F(RendezvousTest, RelayOffersReachOnlyThePunchAfterThem) {
  start_server();
  auto c = registered();
  auto expect_punch = [&](std::uint8_t n, std::optional<std::uint8_t> token) {
    auto event = next_event(c);
    ASSERT_TRUE(event.has_value());
    auto* p = std::get_if<sig::SignalEvent::Punch>(&*event);
    ASSERT_NE(p, nullptr) << sig::debug_string(*event);
    EXPECT_EQ(p->peer.session, session(n));
    EXPECT_FALSE(p->peer.initiator);
    ASSERT_EQ(p->peer.relay.has_value(), token.has_value()) << sig::debug_string(*event);
    if (token) {
      EXPECT_EQ(p->peer.relay->token[0], *token);
    }
  };
  // relay then punch: the offer rides the punch, and is gone from the map afterwards
  server->inject(c.id, relay_offer(1, 11));
  server->inject(c.id, punch(1));
  expect_punch(1, 11);
  server->inject(c.id, punch(1));
  expect_punch(1, std::nullopt);
  // punch then relay: no offer
  server->inject(c.id, punch(2));
  server->inject(c.id, relay_offer(2, 22));
  expect_punch(2, std::nullopt);
  // two offers: the second
  server->inject(c.id, relay_offer(3, 31));
  server->inject(c.id, relay_offer(3, 32));
  server->inject(c.id, punch(3));
  expect_punch(3, 32);
}

TEST_F(RendezvousTest, RelayOfferCapDropsTheOldest) {
  start_server();
  auto c = registered();
  for (int i = 0; i <= static_cast<int>(sig::kMaxRelayOffers); ++i)
    server->inject(c.id, relay_offer(static_cast<std::uint8_t>(100 + i), static_cast<std::uint8_t>(i)));
  server->inject(c.id, punch(100));  // the oldest: dropped
  server->inject(c.id, punch(101));
  server->inject(c.id, punch(static_cast<std::uint8_t>(100 + sig::kMaxRelayOffers)));
  for (bool with_relay : {false, true, true}) {
    auto event = next_event(c);
    ASSERT_TRUE(event.has_value());
    auto* p = std::get_if<sig::SignalEvent::Punch>(&*event);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->peer.relay.has_value(), with_relay);
  }
}

TEST(SignalingTranslate, MessagesWithoutEvents) {
  sig::RelayOffers offers;
  EXPECT_FALSE(sig::translate(offers, rv::ServerMsg{rv::ServerMsg::Challenge{}}));
  EXPECT_FALSE(sig::translate(offers, rv::ServerMsg{rv::ServerMsg::Registered{}}));
  EXPECT_FALSE(sig::translate(offers, rv::ServerMsg{rv::ServerMsg::ReservedA{}}));
  EXPECT_FALSE(sig::translate(offers, relay_offer(1, 1)));
  EXPECT_TRUE(offers.contains(session(1)));
  auto event = sig::translate(offers, punch(1));
  ASSERT_TRUE(event.has_value());
  EXPECT_FALSE(offers.contains(session(1)));
  auto error = sig::translate(offers, rv::ServerMsg{rv::ServerMsg::Error{rv::RendezvousError::TargetOffline}});
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(sig::debug_string(*error), "Error(TargetOffline)");
  EXPECT_EQ(sig::debug_string(sig::SignalEvent{sig::SignalEvent::Disconnected{}}), "Disconnected");
}

// A long presence request goes out in parts of the cap's size, and their answers come back as
// one; a part refused by the server is passed over at the next answer that cannot be its own.
TEST(SignalingPresenceParts, SplitJoinAndAPartThatNeverGetsItsAnswer) {
  std::vector<DeviceId> book;
  for (std::uint32_t i = 0; i < 2 * rv::kMaxPresenceIds + 10; ++i) book.push_back(DeviceId{100'000'000 + i});
  auto parts = sig::PresenceParts::split(book);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].size(), rv::kMaxPresenceIds);
  EXPECT_EQ(parts[2].size(), 10u);
  EXPECT_EQ(sig::PresenceParts::split({}).size(), 1u);  // an empty request is one empty query

  sig::PresenceParts waiting;
  // An answer nobody waits for passes as it is.
  EXPECT_EQ(waiting.answered({book[3]}), std::vector<DeviceId>{book[3]});
  waiting.sent(parts);
  EXPECT_FALSE(waiting.answered({book[1]}));
  EXPECT_FALSE(waiting.answered({}));
  EXPECT_EQ(waiting.answered({book.back()}), (std::vector<DeviceId>{book[1], book.back()}));
  EXPECT_EQ(waiting.pending(), 0u);

  // The first part of the next request is refused: the first answer names an ID of the second
  // part, so the first is passed over and the request still ends with its last part.
  waiting.sent(parts);
  EXPECT_FALSE(waiting.answered({book[rv::kMaxPresenceIds + 1]}));
  EXPECT_EQ(waiting.answered({}), std::vector<DeviceId>{book[rv::kMaxPresenceIds + 1]});
  EXPECT_EQ(waiting.pending(), 0u);
}

TEST_F(RendezvousTest, RegisteredChallengeAndSessionCandidatesGiveNoEvent) {
  start_server();
  auto c = registered();
  server->inject(c.id, rv::ServerMsg{rv::ServerMsg::Registered{c.id, rv::SocketAddrBytes::V4{}}});
  server->inject(c.id, rv::ServerMsg{rv::ServerMsg::Challenge{}});
  server->inject(c.id, rv::ServerMsg{rv::ServerMsg::ReservedA{}});
  server->inject(c.id, rv::ServerMsg{rv::ServerMsg::Presence{{DeviceId{123123123}}}});
  auto event = next_event(c);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, sig::SignalEvent{sig::SignalEvent::Presence{{DeviceId{123123123}}}});
}

TEST_F(RendezvousTest, SeventeenthCommandWhileTheLoopIsBusyIsDropped) {
  start_server();
  auto made = connect_client(nullptr, std::nullopt, {}, {}, std::nullopt, /*pumped=*/false);
  ASSERT_TRUE(made.has_value());
  auto& c = *made;
  // Nobody takes events: 32 fill the queue and the loop waits to deliver the 33rd.
  for (int i = 0; i < 33; ++i) server->inject(c.id, rv::ServerMsg{rv::ServerMsg::Presence{}});
  ASSERT_TRUE(eventually([&] { return server->keep_alives(c.id) >= 1; }));
  std::this_thread::sleep_for(300ms);  // the 33rd is pending in the loop
  for (int i = 0; i < 17; ++i) c.signaling->request_connect(DeviceId{111111111});
  // Drain: 33 presences, then one TargetOffline per command that went through.
  int presences = 0, offline = 0;
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 33 + 16; ++i) {
      auto event = co_await c.receiver->recv();
      if (!event) co_return;
      if (std::holds_alternative<sig::SignalEvent::Presence>(*event)) ++presences;
      if (std::holds_alternative<sig::SignalEvent::Error>(*event)) ++offline;
    }
    // Nothing more comes (this last receive is the test's final one, so its cancellation is harmless).
    auto extra = co_await runtime::with_timeout(1s, c.receiver->recv());
    if (extra && *extra) ++offline;
  }());
  EXPECT_EQ(presences, 33);
  EXPECT_EQ(offline, 16);
}

TEST_F(RendezvousTest, ServerClosingGivesExactlyOneDisconnected) {
  start_server();
  auto c = registered();
  ASSERT_TRUE(server->drop(c.id));
  auto event = next_event(c);
  ASSERT_TRUE(event.has_value());
  EXPECT_TRUE(std::holds_alternative<sig::SignalEvent::Disconnected>(*event));
  EXPECT_TRUE(events_ended(c));
}

TEST_F(RendezvousTest, DroppingTheHandleSendsNothing) {
  start_server();
  auto c = registered();
  auto id = c.id;
  c.signaling.reset();
  EXPECT_TRUE(events_ended(c));
  EXPECT_TRUE(eventually([&] { return server->online().empty(); })) << id.value;
}

TEST_F(RendezvousTest, GarbageFrameEndsTheConnectionWithOneDisconnected) {
  start_server();
  auto c = registered();
  server->inject(c.id, server::outgoing::Raw{{5, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff}});
  auto event = next_event(c);
  ASSERT_TRUE(event.has_value());
  EXPECT_TRUE(std::holds_alternative<sig::SignalEvent::Disconnected>(*event));
  EXPECT_TRUE(events_ended(c));
}

TEST_F(RendezvousTest, KeepAliveTickLeavesAHalfReceivedFrameIntact) {
  start_server();
  sig::ConnectOptions options;
  options.keep_alive_period = 200ms;
  auto c = registered(nullptr, std::nullopt, {}, options);
  rv::ServerMsg::Presence big;
  for (std::uint32_t i = 0; i < 50'000; ++i) big.online.push_back(DeviceId{100000000 + i});
  auto frame = rv::encode_frame(rv::ServerMsg{big});
  ASSERT_TRUE(frame.has_value());
  const auto half = frame->size() / 2;
  ASSERT_TRUE(eventually([&] { return server->keep_alives(c.id) >= 1; }));
  const auto before = server->keep_alives(c.id);
  server->inject(c.id, server::outgoing::Raw{Bytes(frame->begin(), frame->begin() + half)});
  server->inject(c.id, server::outgoing::Pause{1s});
  server->inject(c.id, server::outgoing::Raw{Bytes(frame->begin() + half, frame->end())});
  auto event = next_event(c);
  ASSERT_TRUE(event.has_value());
  ASSERT_TRUE(std::holds_alternative<sig::SignalEvent::Presence>(*event)) << sig::debug_string(*event);
  EXPECT_EQ(std::get<sig::SignalEvent::Presence>(*event).online, big.online);
  // Keep-alives went on while the frame was half there.
  EXPECT_GE(server->keep_alives(c.id), before + 3);
}

TEST_F(RendezvousTest, StaysRegisteredThroughTenPercentLoss) {
  start_server();
  LossyUdp shim(server->address().port(), LossyConfig{.drop = 0.10, .seed = 7});
  auto made = connect_client(nullptr, std::nullopt, {}, {}, loopback(shim.port()));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  auto& c = *made;
  for (int i = 0; i < 20; ++i) {
    c.signaling->request_presence({c.id});
    std::optional<sig::SignalEvent> event = next_event(c, 10s);
    ASSERT_TRUE(event.has_value());
    ASSERT_EQ(*event, sig::SignalEvent{sig::SignalEvent::Presence{{c.id}}}) << sig::debug_string(*event);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(shim.dropped(), 0u);
}

// The host's NAT rebinds it to a fresh port while it is registered: it stays registered, and a
// pairing after that gives the viewer the new reflexive address, not the one seen at registration.
TEST_F(RendezvousTest, RegistrationFollowsARebindingNatAndPairingsGetTheNewAddress) {
  start_server();
  LossyUdp shim(server->address().port(), LossyConfig{});
  auto made = connect_client(nullptr, std::nullopt, {}, {}, loopback(shim.port()));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  auto& host = *made;
  auto viewer = registered();

  auto reflexive_seen_by_viewer = [&]() -> std::optional<rv::SocketAddrBytes> {
    viewer.signaling->request_connect(host.id);
    auto to_viewer = next_event(viewer);
    auto to_host = next_event(host);
    if (!to_viewer || !to_host) return std::nullopt;
    auto* punch = std::get_if<sig::SignalEvent::Punch>(&*to_viewer);
    if (!punch) return std::nullopt;
    for (const auto& c : punch->peer.peer_candidates)
      if (c.kind == rv::CandidateKind::ServerReflexive) return c.addr;
    return std::nullopt;
  };
  EXPECT_EQ(reflexive_seen_by_viewer(), sig::to_wire(loopback(shim.source_port())));

  const auto new_port = shim.rebind();
  // The host's next message comes from the new port; the server answers there.
  EXPECT_EQ(presence(host, {host.id, viewer.id}), (std::vector<DeviceId>{host.id, viewer.id}));
  EXPECT_EQ(reflexive_seen_by_viewer(), sig::to_wire(loopback(new_port)));
  EXPECT_EQ(presence(viewer, {host.id}), std::vector<DeviceId>{host.id});
  EXPECT_EQ(presence(host, {host.id}), std::vector<DeviceId>{host.id});
}

}  // namespace
}  // namespace quenlaris::test
