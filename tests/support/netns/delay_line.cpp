// ql_delay_line IF_A IF_B DELAY_MS LOSS_PERCENT [SEED]: a wire between two interfaces of one
// network namespace that holds every frame DELAY_MS and drops IPv4 frames with the given chance,
// both ways. This kernel has no netem, so the tests' slow and lossy uplinks are made here.
//
// Frames are read and written with AF_PACKET sockets carrying the virtio-net header, so a
// segmentation-offloaded UDP batch or a frame whose checksum the sender left to the device passes
// through as the kernel handed it over. Prints "ready" once both sockets are bound; ends on
// SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t stopping = 0;
void on_signal(int) { stopping = 1; }

struct Held {
  Clock::time_point due;
  std::vector<unsigned char> frame;
};

int open_port(const char* name) {
  const unsigned index = ::if_nametoindex(name);
  if (index == 0) {
    std::fprintf(stderr, "ql_delay_line: no interface %s\n", name);
    return -1;
  }
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) {
    std::perror("ql_delay_line: socket");
    return -1;
  }
  const int on = 1;
  // Without this the socket would read back every frame written to the interface.
  if (::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) != 0) {
    std::perror("ql_delay_line: setsockopt");
    return -1;
  }
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ALL);
  at.sll_ifindex = static_cast<int>(index);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    std::perror("ql_delay_line: bind");
    return -1;
  }
  packet_mreq promisc{};
  promisc.mr_ifindex = static_cast<int>(index);
  promisc.mr_type = PACKET_MR_PROMISC;
  if (::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promisc, sizeof promisc) != 0) {
    std::perror("ql_delay_line: promiscuous mode");
    return -1;
  }
  return fd;
}

// A frame after the virtio-net header (10 bytes): an IPv4 packet?
bool is_ipv4(const std::vector<unsigned char>& frame) {
  constexpr std::size_t kType = 10 + 12;
  return frame.size() > kType + 1 && frame[kType] == 0x08 && frame[kType + 1] == 0x00;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "uso: ql_delay_line IF_A IF_B DELAY_MS LOSS_PERCENT [SEED]\n");
    return 2;
  }
  const auto delay = std::chrono::milliseconds(std::atoi(argv[3]));
  const double loss = std::atof(argv[4]) / 100.0;
  std::mt19937_64 random(argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1);
  std::bernoulli_distribution dropped(loss);

  struct sigaction action{};
  action.sa_handler = on_signal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  const int fds[2] = {open_port(argv[1]), open_port(argv[2])};
  if (fds[0] < 0 || fds[1] < 0) return 1;
  std::puts("ready");
  std::fflush(stdout);

  // queues[i]: frames read on side i, to be written on the other side.
  std::deque<Held> queues[2];
  std::vector<unsigned char> buffer(10 + 65536 + 64);
  while (!stopping) {
    const auto now = Clock::now();
    for (int side = 0; side < 2; ++side) {
      auto& q = queues[side];
      while (!q.empty() && q.front().due <= now) {
        // A full device queue loses the frame, as a congested link would.
        (void)::send(fds[1 - side], q.front().frame.data(), q.front().frame.size(), MSG_DONTWAIT);
        q.pop_front();
      }
    }
    int timeout = 100;
    for (auto& q : queues) {
      if (q.empty()) continue;
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(q.front().due - now).count();
      timeout = std::min<int>(timeout, static_cast<int>(std::max<long>(wait, 0)));
    }
    pollfd polls[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (::poll(polls, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      std::perror("ql_delay_line: poll");
      return 1;
    }
    for (int side = 0; side < 2; ++side) {
      if (!(polls[side].revents & POLLIN)) continue;
      for (;;) {
        const ssize_t n = ::recv(fds[side], buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        std::vector<unsigned char> frame(buffer.begin(), buffer.begin() + n);
        if (is_ipv4(frame) && dropped(random)) continue;
        queues[side].push_back({Clock::now() + delay, std::move(frame)});
      }
    }
  }
  return 0;
}
