#pragma once
// What the app needs of the session's system services: hearing that the system woke up. (Idle
// sleep is held off only while a session runs, by the session itself.)
#include <QDBusConnection>
#include <QObject>

namespace quenlaris::app {

class SystemEvents : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void woke();
};

// logind on the given (system) bus: PrepareForSleep(false) as the wake signal.
class LogindSystemEvents : public SystemEvents {
    Q_OBJECT
public:
    explicit LogindSystemEvents(QDBusConnection bus, QObject* parent = nullptr);

private slots:
    void prepareForSleep(bool sleeping);

private:
    QDBusConnection bus_;
};

}  // namespace quenlaris::app
