// A plain UDP socket bound to a free port of loopback, with 4 MiB kernel buffers: what the lossy
// shim relays through, and the bare baseline the transport benchmarks measure against.
#pragma once

#include <netinet/in.h>

namespace quenlaris::test {

// The descriptor (socket(2) `flags` such as SOCK_NONBLOCK added to SOCK_DGRAM | SOCK_CLOEXEC),
// with its bound address in `address` when given; -1 when it cannot be made or bound.
int bound_loopback_udp(sockaddr_in* address = nullptr, int flags = 0);

}  // namespace quenlaris::test
