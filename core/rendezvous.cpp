#include "core/rendezvous.h"

namespace quenlaris::core::rendezvous {

namespace {

// SEAM (until the outbound-address probe of the reachability module is merged): no probe yet,
// so no outbound address. Net::system() is to call that module's outbound_ip() instead.
std::optional<asio::ip::address> outbound_ip_seam() { return std::nullopt; }

}  // namespace

Net Net::system() {
  Net net;
  net.outbound_ip = [] { return outbound_ip_seam(); };
  net.now = [] { return std::chrono::system_clock::now(); };
  return net;
}

}  // namespace quenlaris::core::rendezvous
