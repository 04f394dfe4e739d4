#include "transport/address.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace quenlaris::transport {

namespace {

std::atomic<bool> pretend_none{false};

bool probe_ipv6() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int off = 0;
  (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

bool ipv6_available() {
  static const bool here = probe_ipv6();
  return here && !pretend_none.load(std::memory_order_relaxed);
}

asio::ip::udp::endpoint any_address(std::uint16_t port) {
  if (ipv6_available()) return {asio::ip::address_v6::any(), port};
  return {asio::ip::address_v4::any(), port};
}

asio::ip::address plain(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

asio::ip::udp::endpoint plain(const asio::ip::udp::endpoint& address) {
  return {plain(address.address()), address.port()};
}

std::optional<asio::ip::udp::endpoint> for_socket(const asio::ip::udp::endpoint& to,
                                                  const asio::ip::udp::endpoint& local) {
  const auto target = plain(to);
  if (local.address().is_v6()) {
    if (target.address().is_v4())
      return asio::ip::udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, target.address().to_v4()),
                                     target.port());
    return target;
  }
  if (target.address().is_v6()) return std::nullopt;
  return target;
}

namespace detail {
void pretend_no_ipv6(bool on) { pretend_none.store(on, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace quenlaris::transport
