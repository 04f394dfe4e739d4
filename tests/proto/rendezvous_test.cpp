#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "proto/framing.h"
#include "proto/id.h"
#include "proto/relay.h"
#include "proto/rendezvous.h"

namespace quenlaris::proto::rendezvous {
namespace {

using framing::Bytes;
using framing::Fault;
using framing::FramingError;

Key32 key_of(std::uint8_t start) {
  Key32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(start + i);
  return k;
}

TEST(DeviceId, Texts) {
  struct Case {
    std::uint32_t id;
    const char* shown;
  };
  const Case cases[] = {{999999999, "999 999 999"}, {20517, "000 020 517"}, {4294967295, "4294 967 295"},
                        {7, "000 000 007"}, {123456789, "123 456 789"}};
  for (const auto& c : cases) EXPECT_EQ(id::to_string(id::DeviceId{c.id}), c.shown);
  EXPECT_EQ(id::debug_string(id::DeviceId{7}), "DeviceId(7)");

  EXPECT_EQ(id::parse("123 456 789"), id::DeviceId{123456789});
  EXPECT_EQ(id::parse(" 123-456-789\n"), id::DeviceId{123456789});
  EXPECT_EQ(id::parse("12345678"), std::nullopt);
  EXPECT_EQ(id::parse("1234567890"), std::nullopt);
  EXPECT_EQ(id::parse("99999999999999999999"), std::nullopt);
}

TEST(RendezvousEncoding, MessagesMatchTheirWireBytes) {
  EXPECT_EQ(framing::encode(ClientMsg{ClientMsg::KeepAlive{}}), Bytes{0x01});
  EXPECT_EQ(encode_frame(ClientMsg{ClientMsg::KeepAlive{}}), (Bytes{0x01, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(framing::encode(ClientMsg{ClientMsg::Connect{{999999999}}}),
            (Bytes{0x02, 0xFF, 0x93, 0xEB, 0xDC, 0x03}));
  EXPECT_EQ(framing::encode(ServerMsg{ServerMsg::Registered{{1}, SocketAddrBytes::V4{{192, 0, 2, 1}, 9000}}}),
            (Bytes{0x01, 0x01, 0x00, 0xC0, 0x00, 0x02, 0x01, 0xA8, 0x46}));
  EXPECT_EQ(framing::encode(ServerMsg{ServerMsg::Error{RendezvousError::RateLimited}}), (Bytes{0x06, 0x04}));
  EXPECT_EQ(framing::encode(ClientMsg{ClientMsg::QueryPresence{{{1}, {300}}}}), (Bytes{0x05, 0x02, 0x01, 0xAC, 0x02}));
}

TEST(RendezvousEncoding, EveryMessageRoundTrips) {
  const SessionToken token{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  const SocketAddrBytes v6 = SocketAddrBytes::V6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7777};
  const std::vector<Candidate> candidates = {{SocketAddrBytes::V4{{10, 0, 0, 2}, 7777}, CandidateKind::Local},
                                             {v6, CandidateKind::ServerReflexive}};
  std::array<std::uint8_t, 64> signature{};
  std::fill(signature.begin(), signature.end(), 0x5A);
  const std::vector<ClientMsg> client = {
      ClientMsg::Register{1, key_of(1), key_of(100), id::DeviceId{123456789}, signature, {v6}},
      ClientMsg::Register{1, key_of(2), key_of(3), std::nullopt, signature, {}},
      ClientMsg::KeepAlive{},
      ClientMsg::Connect{{100000000}},
      ClientMsg::ReservedA{token},
      ClientMsg::ReservedB{},
      ClientMsg::QueryPresence{{{111111111}, {999999999}}},
  };
  for (const auto& m : client) {
    SCOPED_TRACE(m.index());
    auto body = framing::encode(m);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(framing::decode<ClientMsg>(*body), m);
  }
  const std::vector<ServerMsg> server = {
      ServerMsg::Challenge{key_of(9)},
      ServerMsg::Registered{{123456789}, v6},
      ServerMsg::PunchAsResponder{token, key_of(4), candidates},
      ServerMsg::PunchAsInitiator{token, key_of(5), {}},
      ServerMsg::ReservedA{token, candidates},
      ServerMsg::Relay{token, SocketAddrBytes::V4{{127, 0, 0, 1}, 9001}, token.bytes},
      ServerMsg::Error{RendezvousError::IdTaken},
      ServerMsg::Presence{{{123456789}}},
  };
  for (const auto& m : server) {
    SCOPED_TRACE(m.index());
    auto framed = encode_frame(m);
    ASSERT_TRUE(framed.has_value());
    const std::uint32_t n = frame_length(std::span(*framed).first<kFrameHeaderLen>());
    EXPECT_EQ(n, framed->size() - kFrameHeaderLen);
    EXPECT_EQ(framing::decode<ServerMsg>(std::span(*framed).subspan(kFrameHeaderLen)), m);
  }
}

TEST(RendezvousDecoding, MalformedServerMessages) {
  struct Case {
    const char* name;
    Bytes wire;
    Fault fault;
  };
  const std::vector<Case> cases = {
      {"variant 8", {0x08}, Fault::UnknownVariant},
      {"error code 6", {0x06, 0x06}, Fault::UnknownVariant},
      {"address variant 2", {0x01, 0x01, 0x02}, Fault::UnknownVariant},
      {"candidate kind 2", {0x04, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x01, 0x00, 1, 2, 3, 4, 0x01, 0x02},
       Fault::UnknownVariant},
      {"nonce cut short", {0x00, 1, 2, 3}, Fault::UnexpectedEnd},
      {"empty", {}, Fault::UnexpectedEnd},
      {"huge presence count", {0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, Fault::UnexpectedEnd},
      {"port past u16", {0x01, 0x01, 0x00, 1, 2, 3, 4, 0xFF, 0xFF, 0x04}, Fault::MalformedVarint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = framing::decode<ServerMsg>(c.wire);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), FramingError::encoding(c.fault));
  }
}

TEST(RendezvousFraming, BodyLengthLimit) {
  const Bytes exact = {0x00, 0x00, 0x40, 0x00};  // 4,194,304
  const Bytes over = {0x01, 0x00, 0x40, 0x00};   // 4,194,305
  EXPECT_EQ(frame_length(std::span(exact).first<4>()), 4'194'304U);
  EXPECT_TRUE(frame_length_allowed(frame_length(std::span(exact).first<4>())));
  EXPECT_FALSE(frame_length_allowed(frame_length(std::span(over).first<4>())));
}

TEST(Challenge, LayoutWithAndWithoutDeviceId) {
  const Key32 nonce = key_of(0x10);
  const Key32 pub = key_of(0x80);
  const auto without = challenge_message(nonce, pub, std::nullopt);
  const auto with = challenge_message(nonce, pub, 999999999);
  EXPECT_EQ(without.size(), 91U);
  EXPECT_EQ(std::string(without.begin(), without.begin() + 23), "quenlaris-rendezvous-v1");
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), without.begin() + 23));
  EXPECT_TRUE(std::equal(pub.begin(), pub.end(), without.begin() + 55));
  EXPECT_EQ(Bytes(without.end() - 4, without.end()), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(Bytes(with.end() - 4, with.end()), (Bytes{0xFF, 0xC9, 0x9A, 0x3B}));
  EXPECT_TRUE(std::equal(with.begin(), with.end() - 4, without.begin()));
}

TEST(Debug, RendezvousTexts) {
  EXPECT_EQ(debug_string(SessionToken{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255}}),
            "SessionToken([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255])");
  EXPECT_EQ(debug_string(Candidate{SocketAddrBytes::V4{{192, 0, 2, 1}, 9000}, CandidateKind::ServerReflexive}),
            "Candidate { addr: V4 { ip: [192, 0, 2, 1], port: 9000 }, kind: ServerReflexive }");
  EXPECT_EQ(debug_string(RendezvousError::TargetOffline), "TargetOffline");
}

TEST(Relay, BindAndAcknowledgement) {
  relay::RelayToken token;
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0xA0 + i);
  const auto bind = relay::bind_packet(token);
  EXPECT_EQ(Bytes(bind.begin(), bind.begin() + 5), (Bytes{'Q', 'L', 'r', 'l', 0x01}));
  EXPECT_TRUE(std::equal(token.begin(), token.end(), bind.begin() + 5));
  EXPECT_EQ(relay::parse_bind(bind), token);
  EXPECT_EQ(relay::parse_bind(std::span(bind).first(20)), std::nullopt);

  struct Case {
    Bytes datagram;
    bool ack;
  };
  const Case cases[] = {
      {{'Q', 'L', 'r', 'l', 0x02}, true},
      {{'Q', 'L', 'r', 'l'}, false},
      {{'Q', 'L', 'r', 'l', 0x02, 0x00}, false},
      {{'Q', 'L', 'r', 'l', 0x01}, false},
      {{'Q', 'L', 'R', 'l', 0x02}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(relay::is_ack(c.datagram), c.ack);
  const auto ack = relay::ack_packet();
  EXPECT_TRUE(relay::is_ack(ack));
}

TEST(Relay, CookieAndEchoDecodeOnlyAtTheirExactLength) {
  relay::RelayToken token;
  relay::Cookie cookie;
  for (std::size_t i = 0; i < 16; ++i) {
    token[i] = static_cast<std::uint8_t>(i);
    cookie[i] = static_cast<std::uint8_t>(0xC0 + i);
  }
  const auto c = relay::cookie_packet(cookie);
  EXPECT_EQ(Bytes(c.begin(), c.begin() + 5), (Bytes{'Q', 'L', 'r', 'l', 0x03}));
  EXPECT_EQ(relay::parse_cookie(c), cookie);
  const auto e = relay::echo_packet(token, cookie);
  EXPECT_EQ(Bytes(e.begin(), e.begin() + 5), (Bytes{'Q', 'L', 'r', 'l', 0x04}));
  EXPECT_EQ(relay::parse_echo(e), (std::pair{token, cookie}));

  // Each type decodes only as itself and only whole: an echo service sending a cookie back is no echo.
  EXPECT_EQ(relay::parse_echo(std::span(e).first(36)), std::nullopt);
  EXPECT_EQ(relay::parse_cookie(std::span(c).first(20)), std::nullopt);
  EXPECT_EQ(relay::parse_bind(c), std::nullopt);
  EXPECT_EQ(relay::parse_cookie(relay::bind_packet(token)), std::nullopt);
  Bytes longer(e.begin(), e.end());
  longer.push_back(0);
  EXPECT_EQ(relay::parse_echo(longer), std::nullopt);
  EXPECT_FALSE(relay::is_ack(c));
}

}  // namespace
}  // namespace quenlaris::proto::rendezvous
