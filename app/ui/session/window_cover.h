#pragma once
// What the X server and the window manager say about whether a top-level window can be seen,
// besides Qt's exposure (which a window covered by others, or left on another virtual desktop
// by a window manager that keeps it mapped, still has): fully obscured by other windows
// (VisibilityNotify), hidden by the window manager (_NET_WM_STATE_HIDDEN), or on a desktop other
// than the current one (_NET_WM_DESKTOP against the root's _NET_CURRENT_DESKTOP).
#include <QAbstractNativeEventFilter>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <optional>

namespace quenlaris::app {

class WindowCover : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    // The one watcher of this process; null when the app does not draw on an X server.
    static WindowCover* instance();

    // Starts following the window (its native window must exist); harmless when already followed.
    void track(QWidget* window);
    // Whether the server or the window manager says the window cannot be seen now.
    bool covered(const QWidget* window) const;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

signals:
    // Something that `covered` reads changed for this window (null: for every window).
    void changed(QWidget* window);

private:
    WindowCover();
    struct State {
        QPointer<QWidget> widget;
        bool obscured = false;
        bool hidden = false;
        std::optional<uint32_t> desktop;
    };
    void readWindow(uint32_t id, State& state);
    void readCurrentDesktop();
    uint32_t atom(const char* name);

    void* connection_ = nullptr;
    uint32_t root_ = 0;
    uint32_t netWmState_ = 0, netWmStateHidden_ = 0, netWmDesktop_ = 0, netCurrentDesktop_ = 0;
    std::optional<uint32_t> currentDesktop_;
    QHash<uint32_t, State> windows_;
};

}  // namespace quenlaris::app
