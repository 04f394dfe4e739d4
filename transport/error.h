// The transport layer's error, and the QUIC-level errors it wraps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace quenlaris::proto::rendezvous {
enum class RendezvousError : std::uint8_t;
}

namespace quenlaris::transport {

// Why a QUIC connection ended or could not be used.
struct ConnectionError {
  enum class Kind {
    VersionMismatch,    // the peer speaks no QUIC version we do
    TransportError,     // a QUIC protocol error found locally (or a failed TLS handshake)
    ConnectionClosed,   // the peer's QUIC layer closed it with a transport error code
    ApplicationClosed,  // the peer's application closed it (code, reason)
    Reset,              // stateless reset from the peer
    TimedOut,           // idle time-out (or the handshake never completed)
    LocallyClosed,      // this side closed it
    CidsExhausted,      // no connection identifier left
  };
  Kind kind = Kind::LocallyClosed;
  std::uint64_t code = 0;
  std::string reason;
};
std::string to_string(const ConnectionError& e);

// Why a write to a stream failed.
struct WriteError {
  enum class Kind { Stopped, ConnectionLost, ClosedStream };
  Kind kind = Kind::ClosedStream;
  std::uint64_t code = 0;                     // Stopped: the peer's STOP_SENDING code
  std::optional<ConnectionError> connection;  // ConnectionLost
};
std::string to_string(const WriteError& e);

// Why a read from a stream failed.
struct ReadError {
  enum class Kind { Reset, ConnectionLost, ClosedStream };
  Kind kind = Kind::ClosedStream;
  std::uint64_t code = 0;                     // Reset: the peer's RESET_STREAM code
  std::optional<ConnectionError> connection;  // ConnectionLost
};
std::string to_string(const ReadError& e);

// Why read_exact failed: the stream ended after `read` bytes, or reading failed.
struct ReadExactError {
  enum class Kind { FinishedEarly, Read };
  Kind kind = Kind::FinishedEarly;
  std::size_t read = 0;   // FinishedEarly: bytes read before the end (0: a clean end)
  ReadError error;        // Read
};
std::string to_string(const ReadExactError& e);

// Why a datagram was not taken.
struct SendDatagramError {
  enum class Kind { UnsupportedByPeer, TooLarge, BufferFull, ConnectionLost };
  Kind kind = Kind::UnsupportedByPeer;
  std::optional<ConnectionError> connection;
};
std::string to_string(const SendDatagramError& e);

// The transport layer's error: thirteen cases, each with the sentence users see.
struct TransportError {
  enum class Kind {
    Io,
    Connect,
    ConnectionLost,
    Write,
    Read,
    Tls,
    InvalidConfig,
    HandshakeFailed,
    ControlTooLarge,
    Framing,
    NoDatagrams,
    Closed,
    Rejected,
  };
  static constexpr Kind Io = Kind::Io;
  static constexpr Kind Connect = Kind::Connect;
  static constexpr Kind ConnectionLost = Kind::ConnectionLost;
  static constexpr Kind Write = Kind::Write;
  static constexpr Kind Read = Kind::Read;
  static constexpr Kind Tls = Kind::Tls;
  static constexpr Kind InvalidConfig = Kind::InvalidConfig;
  static constexpr Kind HandshakeFailed = Kind::HandshakeFailed;
  static constexpr Kind ControlTooLarge = Kind::ControlTooLarge;
  static constexpr Kind Framing = Kind::Framing;
  static constexpr Kind NoDatagrams = Kind::NoDatagrams;
  static constexpr Kind Closed = Kind::Closed;
  static constexpr Kind Rejected = Kind::Rejected;

  Kind kind = Kind::Closed;
  // The payload's own text (system error, QUIC error, wrapped error's display, fixed text).
  std::string detail;
  std::uint64_t size = 0;  // ControlTooLarge
  std::uint64_t max = 0;   // ControlTooLarge
  std::error_code io;      // Io
  // ConnectionLost, Read, Write: the QUIC-level error, kept for callers that look closer.
  std::optional<ConnectionError> connection;
  std::optional<ReadExactError> read;
  std::optional<WriteError> write;
  // Rejected by a rendezvous server's refusal: its code, so callers decide on the code and not
  // on the text.
  std::optional<proto::rendezvous::RendezvousError> refusal;

  static TransportError from_io(std::error_code ec);
  static TransportError connect(std::string text);
  static TransportError connection_lost(ConnectionError e);
  static TransportError from_write(WriteError e);
  static TransportError from_read(ReadExactError e);
  static TransportError from_read(ReadError e);
  static TransportError tls(std::string text);
  static TransportError invalid_config(std::string text);
  static TransportError handshake_failed(std::string handshake_error_text);
  static TransportError control_too_large(std::uint64_t size, std::uint64_t max);
  static TransportError framing(std::string framing_error_text);
  static TransportError no_datagrams();
  static TransportError closed();
  static TransportError rejected(std::string text);

  std::string message() const;
};

// The display sentence, e.g. "el enlace ya está cerrado".
std::string to_string(const TransportError& e);

}  // namespace quenlaris::transport
