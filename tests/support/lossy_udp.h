// A lossy, reordering UDP proxy on loopback for tests and benchmarks.
//
// Datagrams sent to port() are forwarded to the target (127.0.0.1:target_port) from a second
// socket, and the target's answers go back to whoever last sent to port(). Each datagram, in
// either direction, is dropped with probability `drop`, held for `delay`, and with probability
// `reorder` held `reorder_extra` longer so that later datagrams overtake it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace quenlaris::test {

struct LossyConfig {
  double drop = 0.0;
  std::chrono::microseconds delay{0};
  double reorder = 0.0;
  std::chrono::microseconds reorder_extra{5000};
  std::uint32_t seed = 1;
};

class LossyUdp {
 public:
  LossyUdp(std::uint16_t target_port, LossyConfig config);
  ~LossyUdp();
  LossyUdp(const LossyUdp&) = delete;
  LossyUdp& operator=(const LossyUdp&) = delete;

  std::uint16_t port() const { return front_port_; }
  // Changes the behaviour from now on (drop = 1.0 makes the far side vanish).
  void set_config(const LossyConfig& config);
  // A NAT rebinding: from the next datagram on, the target hears us from a fresh source port,
  // and what it still sends to the old one is lost. Returns that new port.
  std::uint16_t rebind();
  // The port the target hears us from.
  std::uint16_t source_port() const { return back_port_.load(); }

  std::uint64_t forwarded() const { return forwarded_.load(); }
  std::uint64_t dropped() const { return dropped_.load(); }
  // Bytes of the datagrams the target has sent, counted as they arrive (before any drop).
  std::uint64_t bytes_from_target() const { return bytes_from_target_.load(); }
  std::uint64_t packets_from_target() const { return packets_from_target_.load(); }

 private:
  void run();
  int front_ = -1;  // faces the client
  int back_ = -1;   // faces the target
  int retired_back_ = -1;
  int pending_back_ = -1;  // guarded by mutex_  // the socket before the last rebinding, closed with the shim
  std::atomic<std::uint16_t> back_port_{0};
  std::uint16_t front_port_ = 0;
  std::uint16_t target_port_;
  std::mutex mutex_;
  LossyConfig config_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> forwarded_{0}, dropped_{0}, bytes_from_target_{0}, packets_from_target_{0};
  std::thread thread_;
};

}  // namespace quenlaris::test
