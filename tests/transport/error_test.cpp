#include <gtest/gtest.h>

#include "transport/endpoint.h"
#include "transport/error.h"

namespace quenlaris::transport {
namespace {

TEST(TransportErrorTest, DisplayTextsOfEveryCase) {
  ConnectionError timed_out{ConnectionError::Kind::TimedOut, 0, {}};
  struct Case {
    TransportError error;
    TransportError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {TransportError::from_io(std::make_error_code(std::errc::address_in_use)), TransportError::Io,
       "error de red: " + std::make_error_code(std::errc::address_in_use).message()},
      {TransportError::connect("x"), TransportError::Connect, "error de conexión QUIC: x"},
      {TransportError::connection_lost(timed_out), TransportError::ConnectionLost,
       "la conexión se cerró: tiempo de espera agotado"},
      {TransportError::from_write(WriteError{WriteError::Kind::ClosedStream}), TransportError::Write,
       "error al escribir en el stream: el stream ya está cerrado"},
      {TransportError::from_read(ReadExactError{ReadExactError::Kind::FinishedEarly, 2, {}}), TransportError::Read,
       "error al leer del stream: el stream terminó antes de tiempo (2 bytes leídos)"},
      {TransportError::tls("t"), TransportError::Tls, "error de TLS: t"},
      {TransportError::invalid_config("idle timeout"), TransportError::InvalidConfig,
       "configuración inválida: idle timeout"},
      {TransportError::handshake_failed("h"), TransportError::HandshakeFailed,
       "fallo en el handshake extremo a extremo: h"},
      {TransportError::control_too_large(70000, 65792), TransportError::ControlTooLarge,
       "mensaje de control de 70000 bytes, el máximo es 65792"},
      {TransportError::framing("f"), TransportError::Framing, "error de serialización: f"},
      {TransportError::no_datagrams(), TransportError::NoDatagrams,
       "el otro extremo no admite datagramas; sin ellos no hay vídeo"},
      {TransportError::closed(), TransportError::Closed, "el enlace ya está cerrado"},
      {TransportError::rejected("r"), TransportError::Rejected, "el rendezvous rechazó el registro: r"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind, c.kind);
    EXPECT_EQ(to_string(c.error), c.text);
  }
  // The wrapped QUIC error is kept for callers that look closer.
  auto lost = TransportError::connection_lost(timed_out);
  ASSERT_TRUE(lost.connection.has_value());
  EXPECT_EQ(lost.connection->kind, ConnectionError::Kind::TimedOut);
}

TEST(TransportErrorTest, CloseKindsOfConnectionEnds) {
  using K = ConnectionError::Kind;
  const std::pair<K, CloseKind> cases[] = {
      {K::ApplicationClosed, CloseKind::PeerClosed}, {K::TimedOut, CloseKind::TimedOut},
      {K::LocallyClosed, CloseKind::Local},          {K::ConnectionClosed, CloseKind::Lost},
      {K::TransportError, CloseKind::Lost},          {K::Reset, CloseKind::Lost},
      {K::VersionMismatch, CloseKind::Lost},         {K::CidsExhausted, CloseKind::Lost},
  };
  for (auto [kind, expected] : cases) EXPECT_EQ(close_kind_of(ConnectionError{kind, 0, {}}), expected);
  EXPECT_STREQ(to_string(CloseKind::TimedOut), "TimedOut");
  EXPECT_STREQ(to_string(CloseKind::PeerClosed), "PeerClosed");
}

TEST(TransportConfigTest, ProductValues) {
  auto c = endpoint::transport_config();
  ASSERT_TRUE(c.has_value());
  const auto& t = **c;
  EXPECT_EQ(t.max_idle_timeout, std::chrono::seconds(15));
  EXPECT_EQ(t.keep_alive_interval, std::chrono::seconds(3));
  EXPECT_EQ(t.congestion, endpoint::CongestionControl::Bbr);
  EXPECT_EQ(t.datagram_receive_buffer, 8u * 1024 * 1024);
  EXPECT_EQ(t.datagram_send_buffer, 4u * 1024 * 1024);
  EXPECT_EQ(t.initial_mtu, 1200);
  EXPECT_EQ(t.min_mtu, 1200);
  EXPECT_TRUE(t.mtu_discovery);
  EXPECT_EQ(t.max_concurrent_bidi_streams, 2u);
  EXPECT_EQ(t.max_concurrent_uni_streams, 16u);
  EXPECT_EQ(t.alpn, "quenlaris/1");
  // Every call gives a settings object of its own.
  EXPECT_NE(c->get(), endpoint::transport_config()->get());
}

}  // namespace
}  // namespace quenlaris::transport
