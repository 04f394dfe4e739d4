#pragma once
// Whether the desktop has a tray, watched for a while: at login the panel often comes up after
// the app. A tray is the XEmbed tray's selection on the X server or a StatusNotifier host on the
// session bus. Qt's own check is not asked until one is there: Qt remembers its first answer
// about the StatusNotifier host for the life of the process.
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>

namespace quenlaris::app {

class TrayPresence : public QObject {
    Q_OBJECT
public:
    using Probe = std::function<bool()>;
    explicit TrayPresence(Probe probe = systemProbe, QObject* parent = nullptr);

    // Asks the probe now and then every `interval` until it answers yes (`appeared`, once) or
    // `limit` has passed (`gaveUp`, once). Watching again restarts the clock.
    void watch(std::chrono::milliseconds interval, std::chrono::milliseconds limit);
    bool watching() const { return timer_.isActive(); }

    // The X server's tray selection, else a registered StatusNotifier host.
    static bool systemProbe();
    static bool xembedTray();
    static bool statusNotifierHost();

signals:
    void appeared();
    void gaveUp();

private:
    void check();

    Probe probe_;
    QTimer timer_;
    std::chrono::steady_clock::time_point deadline_;
};

}  // namespace quenlaris::app
