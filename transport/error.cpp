#include "transport/error.h"

#include <fmt/format.h>

namespace quenlaris::transport {

std::string to_string(const ConnectionError& e) {
  using K = ConnectionError::Kind;
  std::string base;
  switch (e.kind) {
    case K::VersionMismatch: base = "el otro extremo no habla ninguna versión de QUIC compatible"; break;
    case K::TransportError: base = fmt::format("error de transporte QUIC (código {:#x})", e.code); break;
    case K::ConnectionClosed: base = fmt::format("el otro extremo cerró la conexión QUIC (código {:#x})", e.code); break;
    case K::ApplicationClosed: base = fmt::format("cerrada por el otro extremo (código {})", e.code); break;
    case K::Reset: base = "el otro extremo reinició la conexión"; break;
    case K::TimedOut: base = "tiempo de espera agotado"; break;
    case K::LocallyClosed: base = "cerrada localmente"; break;
    case K::CidsExhausted: base = "no quedan identificadores de conexión"; break;
  }
  if (!e.reason.empty()) base += ": " + e.reason;
  return base;
}

std::string to_string(const WriteError& e) {
  switch (e.kind) {
    case WriteError::Kind::Stopped: return fmt::format("el otro extremo detuvo el stream (código {})", e.code);
    case WriteError::Kind::ConnectionLost:
      return e.connection ? to_string(*e.connection) : std::string("conexión perdida");
    case WriteError::Kind::ClosedStream: return "el stream ya está cerrado";
  }
  return {};
}

std::string to_string(const ReadError& e) {
  switch (e.kind) {
    case ReadError::Kind::Reset: return fmt::format("el otro extremo abortó el stream (código {})", e.code);
    case ReadError::Kind::ConnectionLost:
      return e.connection ? to_string(*e.connection) : std::string("conexión perdida");
    case ReadError::Kind::ClosedStream: return "el stream ya está cerrado";
  }
  return {};
}

std::string to_string(const ReadExactError& e) {
  if (e.kind == ReadExactError::Kind::FinishedEarly)
    return fmt::format("el stream terminó antes de tiempo ({} bytes leídos)", e.read);
  return to_string(e.error);
}

std::string to_string(const SendDatagramError& e) {
  switch (e.kind) {
    case SendDatagramError::Kind::UnsupportedByPeer: return "el otro extremo no admite datagramas";
    case SendDatagramError::Kind::TooLarge: return "datagrama demasiado grande";
    case SendDatagramError::Kind::BufferFull: return "buffer de envío de datagramas lleno";
    case SendDatagramError::Kind::ConnectionLost:
      return e.connection ? to_string(*e.connection) : std::string("conexión perdida");
  }
  return {};
}

namespace {
TransportError make(TransportError::Kind k, std::string detail = {}) {
  TransportError e;
  e.kind = k;
  e.detail = std::move(detail);
  return e;
}
}  // namespace

TransportError TransportError::from_io(std::error_code ec) {
  auto e = make(Kind::Io, ec.message());
  e.io = ec;
  return e;
}
TransportError TransportError::connect(std::string text) { return make(Kind::Connect, std::move(text)); }
TransportError TransportError::connection_lost(ConnectionError c) {
  auto e = make(Kind::ConnectionLost, to_string(c));
  e.connection = std::move(c);
  return e;
}
TransportError TransportError::from_write(WriteError w) {
  auto e = make(Kind::Write, to_string(w));
  e.write = std::move(w);
  return e;
}
TransportError TransportError::from_read(ReadExactError r) {
  auto e = make(Kind::Read, to_string(r));
  e.read = std::move(r);
  return e;
}
TransportError TransportError::from_read(ReadError r) {
  ReadExactError x;
  x.kind = ReadExactError::Kind::Read;
  x.error = std::move(r);
  return from_read(std::move(x));
}
TransportError TransportError::tls(std::string text) { return make(Kind::Tls, std::move(text)); }
TransportError TransportError::invalid_config(std::string text) {
  return make(Kind::InvalidConfig, std::move(text));
}
TransportError TransportError::handshake_failed(std::string text) {
  return make(Kind::HandshakeFailed, std::move(text));
}
TransportError TransportError::control_too_large(std::uint64_t size, std::uint64_t max) {
  auto e = make(Kind::ControlTooLarge);
  e.size = size;
  e.max = max;
  return e;
}
TransportError TransportError::framing(std::string text) { return make(Kind::Framing, std::move(text)); }
TransportError TransportError::no_datagrams() { return make(Kind::NoDatagrams); }
TransportError TransportError::closed() { return make(Kind::Closed); }
TransportError TransportError::rejected(std::string text) { return make(Kind::Rejected, std::move(text)); }

std::string TransportError::message() const {
  switch (kind) {
    case Kind::Io: return fmt::format("error de red: {}", detail);
    case Kind::Connect: return fmt::format("error de conexión QUIC: {}", detail);
    case Kind::ConnectionLost: return fmt::format("la conexión se cerró: {}", detail);
    case Kind::Write: return fmt::format("error al escribir en el stream: {}", detail);
    case Kind::Read: return fmt::format("error al leer del stream: {}", detail);
    case Kind::Tls: return fmt::format("error de TLS: {}", detail);
    case Kind::InvalidConfig: return fmt::format("configuración inválida: {}", detail);
    case Kind::HandshakeFailed: return fmt::format("fallo en el handshake extremo a extremo: {}", detail);
    case Kind::ControlTooLarge: return fmt::format("mensaje de control de {} bytes, el máximo es {}", size, max);
    case Kind::Framing: return fmt::format("error de serialización: {}", detail);
    case Kind::NoDatagrams: return "el otro extremo no admite datagramas; sin ellos no hay vídeo";
    case Kind::Closed: return "el enlace ya está cerrado";
    case Kind::Rejected: return fmt::format("el rendezvous rechazó el registro: {}", detail);
  }
  return {};
}

std::string to_string(const TransportError& e) { return e.message(); }

}  // namespace quenlaris::transport
