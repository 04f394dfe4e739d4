#pragma once
// Reachability's injectable view of time and of the network, and what connecting by ID needs of
// the place where first-contact host keys are kept.

#include <asio/ip/address.hpp>

#include <chrono>
#include <functional>
#include <optional>

#include "crypto/identity.h"
#include "proto/id.h"

namespace quenlaris::core::rendezvous {

using namespace std::chrono_literals;

// Every duration of staying reachable and connecting by ID, in one place, so tests can run in
// seconds. The defaults are the product's values; transport-level code takes the ones it needs
// as parameters and the rendezvous manager passes these down.
struct Timings {
  // Registration attempt limit: the first three attempts, then every later one.
  std::chrono::nanoseconds attempt_limit_first = 3s;
  std::chrono::nanoseconds attempt_limit_later = 10s;
  int attempts_with_first_limit = 3;
  // Back-off: the unit doubles per failed attempt up to the cap.
  std::chrono::nanoseconds backoff_unit = 1s;
  std::chrono::nanoseconds backoff_cap = 30s;
  std::chrono::nanoseconds no_network_poll = 2s;
  std::chrono::nanoseconds network_check = 2s;
  std::chrono::nanoseconds liveness_interval = 30s;
  std::chrono::nanoseconds liveness_grace = 10s;
  std::chrono::nanoseconds suspension_tick = 5s;
  std::chrono::nanoseconds suspension_gap = 20s;
  // The message loop's keep-alive.
  std::chrono::nanoseconds keep_alive = 10s;
  // The rendezvous connection's QUIC settings.
  std::chrono::nanoseconds rendezvous_idle_timeout = 15s;
  std::chrono::nanoseconds rendezvous_quic_keep_alive = 5s;
  // Direct path when the server offered a relay, and when it did not.
  std::chrono::nanoseconds direct_window_with_relay = 3s;
  std::chrono::nanoseconds direct_window_without_relay = 8s;
  std::chrono::nanoseconds punch_round = 250ms;
  std::chrono::nanoseconds relay_bind_window = 5s;
  std::chrono::nanoseconds relay_bind_resend = 200ms;
  std::chrono::nanoseconds relay_accept = 8s;
  std::chrono::nanoseconds session_handshake = 10s;
  std::chrono::nanoseconds pairing_wait = 10s;
  std::chrono::nanoseconds registration_wait = 8s;
  std::chrono::nanoseconds no_signaling_wait = 5s;
  std::chrono::nanoseconds no_signaling_poll = 100ms;
};

// The outbound-address probe and the wall clock, both replaceable (a network change, a
// suspension).
struct Net {
  std::function<std::optional<asio::ip::address>()> outbound_ip;
  std::function<std::chrono::system_clock::time_point()> now;

  // transport::reach::outbound_ip() (QUENLARIS_OUTBOUND_PROBE, else the build setting
  // QL_OUTBOUND_PROBE) and the system clock.
  static Net system();
};

// Trust on first use: connecting by ID asks `known_key` as soon as the rendezvous server names
// the host's key and refuses a different one before opening any path; after every successful
// connection it calls `remember` with the key the host proved.
class KnownHosts {
public:
  virtual ~KnownHosts() = default;
  virtual std::optional<crypto::identity::PublicKey> known_key(proto::id::DeviceId id) = 0;
  virtual void remember(proto::id::DeviceId id, const crypto::identity::PublicKey& key) = 0;
};

}  // namespace quenlaris::core::rendezvous
