#pragma once
// What the app needs of the session's system services: holding off idle sleep while the
// machine must stay reachable, and hearing that the system woke up.
#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

namespace quenlaris::app {

class SystemEvents : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Holds off idle sleep for the life of the process; failing silently where it cannot.
    virtual void holdIdle(const QString& why) = 0;

signals:
    void woke();
};

// logind on the given (system) bus: an "idle" block inhibitor whose descriptor is kept, and
// PrepareForSleep(false) as the wake signal.
class LogindSystemEvents : public SystemEvents {
    Q_OBJECT
public:
    explicit LogindSystemEvents(QDBusConnection bus, QObject* parent = nullptr);
    void holdIdle(const QString& why) override;
    bool holding() const { return inhibitor_.isValid(); }

private slots:
    void prepareForSleep(bool sleeping);

private:
    QDBusConnection bus_;
    QDBusUnixFileDescriptor inhibitor_;
};

}  // namespace quenlaris::app
