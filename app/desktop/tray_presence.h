#pragma once
// Whether the desktop has a tray, watched for as long as it has none: at login the panel often
// comes up after the app, and a panel may be started at any time. A tray is the XEmbed tray's
// selection on the X server or a StatusNotifier host on the session bus; its arrival is an event
// of either (the selection gets an owner, the host or its watcher registers). Qt's own check is
// not asked until one is there: Qt remembers its first answer about the StatusNotifier host for
// the life of the process.
#include <QAbstractNativeEventFilter>
#include <QObject>
#include <functional>

class QDBusServiceWatcher;

namespace quenlaris::app {

class TrayPresence : public QObject, private QAbstractNativeEventFilter {
    Q_OBJECT
public:
    using Probe = std::function<bool()>;
    explicit TrayPresence(Probe probe = systemProbe, QObject* parent = nullptr);
    ~TrayPresence() override;

    // Asks the probe now and again at each sign of a tray, until it answers yes (`appeared`,
    // once); no time limit.
    void watch();
    bool watching() const { return watching_; }

    // The X server's tray selection, else a registered StatusNotifier host.
    static bool systemProbe();
    static bool xembedTray();
    static bool statusNotifierHost();

signals:
    void appeared();

public slots:
    // Asks the probe again (what each sign of a tray does).
    void check();

private:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;
    // Asks the X server to report each new owner of the tray selection.
    void followXembed();
    // Listens for the StatusNotifier watcher and its hosts on the session bus.
    void followStatusNotifier();
    void stop();

    Probe probe_;
    bool watching_ = false;
    bool filtering_ = false;
    bool checkQueued_ = false;
    bool followingBus_ = false;
    QDBusServiceWatcher* busWatcher_ = nullptr;
    uint32_t selection_ = 0;      // the tray selection's atom, 0 until followed
    uint8_t selectionEvent_ = 0;  // the response type of XFixes' selection notify, 0 without XFixes
};

}  // namespace quenlaris::app
