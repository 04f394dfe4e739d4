#pragma once
// The plain-text report for support: version and platform, machine, fingerprint, connection by
// ID, the network line and the tail of the log. Never holds a secret.

#include <functional>
#include <optional>
#include <string>

struct QlCore;

namespace quenlaris::ffi {

// The address outgoing traffic leaves from, or nothing without a network.
using OutboundProbe = std::function<std::optional<std::string>()>;

// The report of `core`; `outbound` answers the "Red" line.
std::string diagnostics_report(QlCore& core, const OutboundProbe& outbound);

// The machine's own probe.
std::optional<std::string> system_outbound_ip();

}  // namespace quenlaris::ffi
