#pragma once
// This machine's usable IPv4 addresses, the likeliest for a viewer on this network first.
#include <QString>
#include <functional>
#include <vector>

namespace quenlaris::app::LocalAddress {

struct Candidate {
    QString interface;
    QString address;
    bool operator==(const Candidate&) const = default;
};

// One entry of the system's interface list, as far as the filter needs it.
struct InterfaceAddress {
    QString name;
    bool up = false;
    bool loopback = false;
    bool ipv4 = false;
    QString address;  // numeric text; empty when it could not be converted
};

using Rank = std::function<int(const QString& name)>;

// The system's list (getifaddrs, numeric text into a 1025-byte buffer).
std::vector<InterfaceAddress> systemInterfaces();
// The interface of the IPv4 default route with the lowest metric in /proc/net/route's text.
QString defaultRouteInterface(const QString& procNetRoute);
QString defaultRouteInterface();
// Linux: 0 the default-route interface, 1 "en*", "eth*", "wl*", 3 virtual bridges and links,
// 2 the rest.
Rank linuxRank(const QString& defaultInterface);
// The ranking named after another system: 0 "en0", 1 other "en*", 2 the rest.
Rank enRank();
// Up, not loopback, IPv4, non-empty text; stable sort by rank, then name.
std::vector<Candidate> candidates(const std::vector<InterfaceAddress>& interfaces, const Rank& rank);
std::vector<Candidate> candidates();

}  // namespace quenlaris::app::LocalAddress
