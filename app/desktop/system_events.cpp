#include "app/desktop/system_events.h"


namespace quenlaris::app {

namespace {
const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");
}  // namespace

LogindSystemEvents::LogindSystemEvents(QDBusConnection bus, QObject* parent) : SystemEvents(parent), bus_(std::move(bus)) {
    if (bus_.isConnected()) {
        bus_.connect(kService, kPath, kInterface, QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
    }
}

void LogindSystemEvents::prepareForSleep(bool sleeping) {
    if (!sleeping) emit woke();
}

}  // namespace quenlaris::app
