#include "core/rendezvous.h"

#include "transport/reach.h"

namespace quenlaris::core::rendezvous {

Net Net::system() {
  Net net;
  net.outbound_ip = []() -> std::optional<asio::ip::address> {
    auto ip = transport::reach::outbound_ip();
    if (!ip) return std::nullopt;
    return asio::ip::address(*ip);
  };
  net.now = [] { return std::chrono::system_clock::now(); };
  return net;
}

}  // namespace quenlaris::core::rendezvous
