#include "lossy_udp.h"

#include "udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <queue>
#include <random>
#include <stdexcept>
#include <vector>

namespace quenlaris::test {

namespace {

int bound_loopback_socket(std::uint16_t* port) {
  sockaddr_in a{};
  const int fd = bound_loopback_udp(&a, SOCK_NONBLOCK);
  if (fd < 0) throw std::runtime_error("lossy_udp: socket");
  if (port) *port = ntohs(a.sin_port);
  return fd;
}

struct Held {
  std::chrono::steady_clock::time_point due;
  std::uint64_t seq;
  bool to_target;
  std::vector<std::uint8_t> data;
  bool operator>(const Held& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};

}  // namespace

LossyUdp::LossyUdp(std::uint16_t target_port, LossyConfig config) : target_port_(target_port), config_(config) {
  front_ = bound_loopback_socket(&front_port_);
  std::uint16_t back_port = 0;
  back_ = bound_loopback_socket(&back_port);
  back_port_ = back_port;
  thread_ = std::thread([this] { run(); });
}

LossyUdp::~LossyUdp() {
  stop_ = true;
  thread_.join();
  ::close(front_);
  ::close(back_);
  if (retired_back_ >= 0) ::close(retired_back_);
  if (pending_back_ >= 0) ::close(pending_back_);
}

std::uint16_t LossyUdp::rebind() {
  std::uint16_t port = 0;
  int fresh = bound_loopback_socket(&port);
  std::lock_guard lock(mutex_);
  if (pending_back_ >= 0) ::close(pending_back_);
  pending_back_ = fresh;
  back_port_ = port;
  return port;
}

void LossyUdp::set_config(const LossyConfig& config) {
  std::lock_guard lock(mutex_);
  config_ = config;
}

void LossyUdp::run() {
  std::mt19937 rng;
  {
    std::lock_guard lock(mutex_);
    rng.seed(config_.seed);
  }
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
  std::uint64_t seq = 0;
  sockaddr_in client{};
  bool have_client = false;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(target_port_);
  std::vector<std::uint8_t> buf(65536);

  auto deliver = [&](const Held& h) {
    if (h.to_target) {
      ::sendto(back_, h.data.data(), h.data.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    } else if (have_client) {
      ::sendto(front_, h.data.data(), h.data.size(), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
    }
    ++forwarded_;
  };

  while (!stop_.load()) {
    {
      std::lock_guard lock(mutex_);
      if (pending_back_ >= 0) {
        // The old mapping is gone: nothing more is read from it (it stays open so that the
        // target meets silence rather than an ICMP refusal, as behind a real NAT).
        if (retired_back_ >= 0) ::close(retired_back_);
        retired_back_ = back_;
        back_ = pending_back_;
        pending_back_ = -1;
      }
    }
    auto now = std::chrono::steady_clock::now();
    while (!held.empty() && held.top().due <= now) {
      deliver(held.top());
      held.pop();
    }
    int timeout_ms = 20;
    if (!held.empty()) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(held.top().due - now).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(wait, 0, 20));
    }
    pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      for (;;) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        auto n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) break;
        bool to_target = (i == 0);
        if (to_target) {
          client = from;
          have_client = true;
        } else {
          bytes_from_target_ += static_cast<std::uint64_t>(n);
          ++packets_from_target_;
        }
        LossyConfig cfg;
        {
          std::lock_guard lock(mutex_);
          cfg = config_;
        }
        if (cfg.drop > 0 && uni(rng) < cfg.drop) {
          ++dropped_;
          continue;
        }
        Held h{std::chrono::steady_clock::now() + cfg.delay, seq++, to_target,
               std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)};
        if (cfg.reorder > 0 && uni(rng) < cfg.reorder) h.due += cfg.reorder_extra;
        if (h.due <= std::chrono::steady_clock::now()) deliver(h);
        else held.push(std::move(h));
      }
    }
  }
}

}  // namespace quenlaris::test
