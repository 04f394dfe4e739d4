#pragma once
// Whether this machine can serve as a host: the screens can be captured and input injected.
#include <QObject>
#include <QTimer>

namespace quenlaris::app {

class PermissionState : public QObject {
    Q_OBJECT
public:
    // Reads both at once (on a worker thread); `intervalMs` is the polling period.
    explicit PermissionState(int intervalMs = 2000, QObject* parent = nullptr);
    bool screenRecording() const { return screenRecording_; }
    bool accessibility() const { return accessibility_; }
    bool polling() const { return timer_ != nullptr; }

    // The readings talk to the X server, so they run on a worker thread, one at a time; the
    // results are applied on the main thread in order, each value only when it changed.
    void refresh();
    void startPolling();
    void stopPolling();

signals:
    void screenRecordingChanged();
    void accessibilityChanged();
    // After each applied reading, changed or not.
    void refreshed();

private:
    void apply(bool screen, bool access);
    int intervalMs_;
    bool screenRecording_ = false;
    bool accessibility_ = false;
    bool inFlight_ = false;
    bool again_ = false;
    QTimer* timer_ = nullptr;
};

namespace Permission {
enum class SettingsPane { ScreenRecording, Accessibility };
// Linux has no privacy pane for either: on X11 both read true, and under Wayland nothing this
// build could use can be granted. Opens the help dialog "Permisos en Linux" about `pane`
// instead (defined with the views, app/ui/permission_help.cpp).
void openSettings(SettingsPane pane);
}  // namespace Permission

}  // namespace quenlaris::app
