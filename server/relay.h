// The relay: one UDP socket that joins the two sides of a pairing once both have bound with
// the tokens the server issued.
//
// No source address is believed until it answered: a bind of a token this relay issued is
// answered only with a cookie (a MAC under a secret of the relay over the source address, the
// token and a coarse time; nothing is stored), and the side is bound (or moved) only when the same
// address echoes the token with a valid cookie; that echo is acknowledged. A forged bind thus
// makes the relay send its victim one cookie no larger than the bind, and a replayed bind or echo
// from elsewhere moves nothing. Once both sides are bound, every other datagram from one side's
// address goes to the other's, but only while the receiving side's last proof is younger than
// `proof_lifetime` and what it received since stays within `proof_budget`: forwarding alone never
// keeps a session alive, the clients renew their proof. Nothing else is ever forwarded or
// answered: it is no open proxy.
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
#include <span>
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
  // How long a side's proof of its address lets data go to it, and how much; a session with a
  // side whose proof lapsed goes (the clients renew every quarter of it).
  std::chrono::nanoseconds proof_lifetime = std::chrono::seconds(60);
  std::uint64_t proof_budget = std::uint64_t{4} << 30;
  // A cookie is valid in the period it was made and the next one.
  std::chrono::nanoseconds cookie_period = std::chrono::seconds(10);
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
    std::chrono::steady_clock::time_point proven_at;
    std::uint64_t received = 0;  // bytes forwarded to it since its last proof
  };
  enum class Reply { Forward, Ack, Cookie };
  struct Action {
    asio::ip::udp::endpoint to;
    Reply reply = Reply::Forward;
    proto::relay::Cookie cookie{};
  };
  struct Session {
    std::array<Side, 2> sides;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point last_forward;
  };
  using Key = std::pair<std::array<std::uint8_t, 16>, std::uint16_t>;  // address bytes, port

  Relay(int fd, int other_fd, asio::ip::udp::endpoint local, RelayTimings timings, RelayBehaviour behaviour);
  void run();
  // What to send for one received datagram, if anything.
  std::optional<Action> handle(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> data);
  proto::relay::Cookie cookie_for(const asio::ip::udp::endpoint& from, const proto::relay::RelayToken& token,
                                  std::int64_t period) const;
  std::int64_t period_of(std::chrono::steady_clock::time_point t) const;
  // Records a proven address for a side, unbinding whatever held that address before; under mutex_.
  void bind_locked(std::uint64_t session_id, int side_index, const asio::ip::udp::endpoint& from,
                   std::chrono::steady_clock::time_point now);
  void expire(std::chrono::steady_clock::time_point now);
  static Key key_of(const asio::ip::udp::endpoint& address);

  int fd_ = -1;
  int other_fd_ = -1;  // AcknowledgeFromOtherPort
  asio::ip::udp::endpoint local_;
  RelayTimings timings_;
  RelayBehaviour behaviour_;
  std::array<std::uint8_t, 32> secret_{};
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Session> sessions_;
  std::map<proto::relay::RelayToken, std::pair<std::uint64_t, int>> by_token_;
  std::map<Key, std::pair<std::uint64_t, int>> by_address_;
  std::uint64_t next_session_ = 1;
};

}  // namespace quenlaris::server
