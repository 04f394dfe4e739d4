// The relay: one UDP socket that joins the two sides of a pairing once both have bound with
// the tokens the server issued.
//
// A datagram is a bind only when it is exactly the 21-byte bind of a token this relay issued; a
// bind records (or moves) that side's address and is acknowledged from the relay socket every
// time. Once both sides are bound, every other datagram from one side's address goes to the
// other's. Nothing else is ever forwarded or answered: it is no open proxy.
#pragma once

#include <asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "proto/relay.h"

namespace quenlaris::server {

struct RelayTimings {
  // A session not bound on both sides within this time goes.
  std::chrono::nanoseconds unbound_expiry = std::chrono::seconds(30);
  // A bound session that forwarded nothing for this long goes (longer than a QUIC idle time-out).
  std::chrono::nanoseconds idle_expiry = std::chrono::seconds(60);
};

// How acknowledgements go out; the others exist for tests of the client's checks.
enum class RelayBehaviour {
  Normal,
  NeverAcknowledge,
  AcknowledgeFromOtherPort,
};

struct RelayTokens {
  proto::relay::RelayToken requester;
  proto::relay::RelayToken target;
};

class Relay {
 public:
  // Binds the socket (4 MiB buffers) and starts its thread. The text says what failed.
  static std::expected<std::unique_ptr<Relay>, std::string> start(const asio::ip::udp::endpoint& bind,
                                                                  RelayTimings timings,
                                                                  RelayBehaviour behaviour = RelayBehaviour::Normal);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  asio::ip::udp::endpoint local_address() const { return local_; }
  // A new session with one random token per side.
  RelayTokens create_session();
  std::size_t session_count() const;
  // Stops the thread and closes the socket; idempotent.
  void stop();

 private:
  struct Side {
    proto::relay::RelayToken token{};
    std::optional<asio::ip::udp::endpoint> bound;
  };
  struct Session {
    std::array<Side, 2> sides;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point last_forward;
  };
  using Key = std::pair<std::array<std::uint8_t, 16>, std::uint16_t>;  // address bytes, port

  Relay(int fd, int other_fd, asio::ip::udp::endpoint local, RelayTimings timings, RelayBehaviour behaviour);
  void run();
  // What to send for one received datagram, if anything: (destination, payload or ack).
  std::optional<std::pair<asio::ip::udp::endpoint, bool>> handle(const asio::ip::udp::endpoint& from,
                                                                 std::span<const std::uint8_t> data);
  void expire(std::chrono::steady_clock::time_point now);
  static Key key_of(const asio::ip::udp::endpoint& address);

  int fd_ = -1;
  int other_fd_ = -1;  // AcknowledgeFromOtherPort
  asio::ip::udp::endpoint local_;
  RelayTimings timings_;
  RelayBehaviour behaviour_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Session> sessions_;
  std::map<proto::relay::RelayToken, std::pair<std::uint64_t, int>> by_token_;
  std::map<Key, std::pair<std::uint64_t, int>> by_address_;
  std::uint64_t next_session_ = 1;
};

}  // namespace quenlaris::server
