#include "app/desktop/tray_presence.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QGuiApplication>
#include <xcb/xcb.h>

#include <cstdlib>

namespace quenlaris::app {

TrayPresence::TrayPresence(Probe probe, QObject* parent) : QObject(parent), probe_(std::move(probe)) {
    connect(&timer_, &QTimer::timeout, this, &TrayPresence::check);
}

void TrayPresence::watch(std::chrono::milliseconds interval, std::chrono::milliseconds limit) {
    deadline_ = std::chrono::steady_clock::now() + limit;
    timer_.start(interval);
    check();
}

void TrayPresence::check() {
    if (probe_ && probe_()) {
        timer_.stop();
        emit appeared();
        return;
    }
    if (std::chrono::steady_clock::now() >= deadline_) {
        timer_.stop();
        emit gaveUp();
    }
}

bool TrayPresence::xembedTray() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11 == nullptr || x11->connection() == nullptr) return false;
    xcb_connection_t* c = x11->connection();
    // The tray of the screen this display names: _NET_SYSTEM_TRAY_S<screen number>.
    const QString display = qEnvironmentVariable("DISPLAY");
    const qsizetype dot = display.lastIndexOf(QLatin1Char('.'));
    const int screen = dot > display.lastIndexOf(QLatin1Char(':')) ? display.mid(dot + 1).toInt() : 0;
    const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen);
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(name.size()), name.constData()),
                                       nullptr);
    if (atom == nullptr) return false;
    const xcb_atom_t selection = atom->atom;
    std::free(atom);
    // Only-if-exists: no atom means no tray ever claimed it.
    if (selection == XCB_ATOM_NONE) return false;
    auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const bool owned = owner != nullptr && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return owned;
}

bool TrayPresence::statusNotifierHost() {
    // Without a session bus address there is nothing to ask, and asking would start a bus.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr) return false;
    const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
    if (!bus.interface()->isServiceRegistered(watcher).value()) return false;
    QDBusInterface iface(watcher, QStringLiteral("/StatusNotifierWatcher"), watcher, bus);
    iface.setTimeout(1000);
    return iface.property("IsStatusNotifierHostRegistered").toBool();
}

bool TrayPresence::systemProbe() { return xembedTray() || statusNotifierHost(); }

}  // namespace quenlaris::app
