#include "app/models/local_address.h"

#include <QFile>
#include <QStringList>
#include <algorithm>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

namespace quenlaris::app::LocalAddress {

std::vector<InterfaceAddress> systemInterfaces() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        InterfaceAddress entry;
        entry.name = QString::fromUtf8(it->ifa_name != nullptr ? it->ifa_name : "");
        entry.up = (it->ifa_flags & IFF_UP) != 0;
        entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
        entry.ipv4 = it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET;
        if (entry.ipv4) {
            char host[1025] = {};
            if (::getnameinfo(it->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
                entry.address = QString::fromUtf8(host);
            }
        }
        out.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return out;
}

QString defaultRouteInterface(const QString& text) {
    QString best;
    long bestMetric = -1;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QStringList f = lines[i].split(QLatin1Char('\t'), Qt::SkipEmptyParts);
        if (f.size() < 8) continue;
        bool ok = false;
        const long metric = f[6].trimmed().toLong(&ok);
        if (f[1].trimmed() != QLatin1String("00000000") || f[7].trimmed() != QLatin1String("00000000") || !ok) continue;
        if (bestMetric < 0 || metric < bestMetric) {
            best = f[0].trimmed();
            bestMetric = metric;
        }
    }
    return best;
}

QString defaultRouteInterface() {
    QFile file(QStringLiteral("/proc/net/route"));
    if (!file.open(QIODevice::ReadOnly)) return QString();
    return defaultRouteInterface(QString::fromUtf8(file.read(1 << 20)));
}

Rank linuxRank(const QString& defaultInterface) {
    return [defaultInterface](const QString& name) {
        if (!defaultInterface.isEmpty() && name == defaultInterface) return 0;
        for (const char* p : {"docker", "br-", "virbr", "veth", "vmnet"}) {
            if (name.startsWith(QLatin1String(p))) return 3;
        }
        for (const char* p : {"en", "eth", "wl"}) {
            if (name.startsWith(QLatin1String(p))) return 1;
        }
        return 2;
    };
}

Rank enRank() {
    return [](const QString& name) {
        if (name == QLatin1String("en0")) return 0;
        if (name.startsWith(QLatin1String("en"))) return 1;
        return 2;
    };
}

std::vector<Candidate> candidates(const std::vector<InterfaceAddress>& interfaces, const Rank& rank) {
    std::vector<Candidate> kept;
    for (const auto& i : interfaces) {
        if (i.up && !i.loopback && i.ipv4 && !i.address.isEmpty()) kept.push_back({i.name, i.address});
    }
    std::stable_sort(kept.begin(), kept.end(), [&](const Candidate& a, const Candidate& b) {
        const int ra = rank(a.interface), rb = rank(b.interface);
        if (ra != rb) return ra < rb;
        return a.interface < b.interface;
    });
    return kept;
}

std::vector<Candidate> candidates() { return candidates(systemInterfaces(), linuxRank(defaultRouteInterface())); }

}  // namespace quenlaris::app::LocalAddress
