#include "app/desktop/tray_presence.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>

namespace quenlaris::app {

namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

xcb_connection_t* xConnection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 != nullptr ? x11->connection() : nullptr;
}

// The screen this display names (DISPLAY's ".n", 0 when absent).
int screenNumber() {
    const QString display = qEnvironmentVariable("DISPLAY");
    const qsizetype dot = display.lastIndexOf(QLatin1Char('.'));
    return dot > display.lastIndexOf(QLatin1Char(':')) ? display.mid(dot + 1).toInt() : 0;
}

// The tray selection of that screen, _NET_SYSTEM_TRAY_S<n>; with `onlyIfExists`, XCB_ATOM_NONE
// when no client ever named it.
xcb_atom_t traySelection(xcb_connection_t* c, bool onlyIfExists) {
    const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(screenNumber());
    auto* atom = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, onlyIfExists ? 1 : 0, static_cast<uint16_t>(name.size()), name.constData()), nullptr);
    if (atom == nullptr) return XCB_ATOM_NONE;
    const xcb_atom_t selection = atom->atom;
    std::free(atom);
    return selection;
}

}  // namespace

TrayPresence::TrayPresence(Probe probe, QObject* parent) : QObject(parent), probe_(std::move(probe)) {}

TrayPresence::~TrayPresence() { stop(); }

void TrayPresence::watch() {
    if (watching_) return;
    watching_ = true;
    // Followed before the first question, so a tray that comes in between is not missed.
    followXembed();
    followStatusNotifier();
    check();
}

void TrayPresence::check() {
    checkQueued_ = false;
    if (!watching_ || !probe_ || !probe_()) return;
    stop();
    emit appeared();
}

void TrayPresence::stop() {
    watching_ = false;
    if (filtering_ && QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
    filtering_ = false;
    if (followingBus_) {
        QDBusConnection::sessionBus().disconnect(QString(), QStringLiteral("/StatusNotifierWatcher"), kWatcher,
                                                 QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(check()));
        followingBus_ = false;
    }
    delete busWatcher_;
    busWatcher_ = nullptr;
}

void TrayPresence::followXembed() {
    xcb_connection_t* c = xConnection();
    if (c == nullptr || QCoreApplication::instance() == nullptr) return;
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (xfixes == nullptr || !xfixes->present) return;
    // The extension answers a client only once it has said which version it speaks.
    std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    selection_ = traySelection(c, false);
    if (selection_ == XCB_ATOM_NONE) return;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int n = screenNumber(); n > 0 && screens.rem > 0; --n) xcb_screen_next(&screens);
    if (screens.rem == 0) return;
    selectionEvent_ = static_cast<uint8_t>(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
    QCoreApplication::instance()->installNativeEventFilter(this);
    filtering_ = true;
    xcb_xfixes_select_selection_input(c, screens.data->root, selection_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    xcb_flush(c);
}

bool TrayPresence::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (type != "xcb_generic_event_t" || selectionEvent_ == 0) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != selectionEvent_) return false;
    const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
    if (notify->selection == selection_ && notify->owner != XCB_WINDOW_NONE && !checkQueued_) {
        // Asked after the event is handled: the probe talks to the X server itself. Qt goes on
        // with the event (it watches selections of its own the same way).
        checkQueued_ = true;
        QMetaObject::invokeMethod(this, &TrayPresence::check, Qt::QueuedConnection);
    }
    return false;
}

void TrayPresence::followStatusNotifier() {
    // Without a session bus address there is nothing to follow, and asking would start a bus.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    busWatcher_ = new QDBusServiceWatcher(kWatcher, bus, QDBusServiceWatcher::WatchForRegistration, this);
    connect(busWatcher_, &QDBusServiceWatcher::serviceRegistered, this, &TrayPresence::check);
    followingBus_ = bus.connect(QString(), QStringLiteral("/StatusNotifierWatcher"), kWatcher,
                                QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(check()));
}

bool TrayPresence::xembedTray() {
    xcb_connection_t* c = xConnection();
    if (c == nullptr) return false;
    // Only-if-exists: no atom means no tray ever claimed it.
    const xcb_atom_t selection = traySelection(c, true);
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
    if (!bus.interface()->isServiceRegistered(kWatcher).value()) return false;
    QDBusInterface iface(kWatcher, QStringLiteral("/StatusNotifierWatcher"), kWatcher, bus);
    iface.setTimeout(1000);
    return iface.property("IsStatusNotifierHostRegistered").toBool();
}

bool TrayPresence::systemProbe() { return xembedTray() || statusNotifierHost(); }

}  // namespace quenlaris::app
