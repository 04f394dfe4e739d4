#pragma once
// The desktop side put together: windows, menus, tray, and what a second launch asks.
#include <QObject>
#include <QSet>
#include <QUuid>
#include <chrono>
#include <functional>

#include "app/desktop/single_instance.h"
#include "app/desktop/software_updater.h"
#include "app/desktop/tray_presence.h"
#include "app/models/app_model.h"
#include "app/ui/menu_bar_controller.h"
#include "app/ui/window_manager.h"

namespace quenlaris::app {

struct TrayWait {
    // A hidden start with no tray by then shows the main window: the machine is never a
    // reachable host with nothing on screen.
    std::chrono::milliseconds hiddenStart{8000};
};

class Shell : public QObject {
    Q_OBJECT
public:
    explicit Shell(AppModel* model, QObject* parent = nullptr);

    TrayWait trayWait;
    TrayPresence::Probe trayProbe = TrayPresence::systemProbe;

    WindowManager* windows() const { return windows_; }
    MenuBarController* menus() const { return menus_; }
    AppModel* model() const { return model_; }

    // Shows the main window unless this is a hidden start, and installs the tray icon when a
    // tray is there or whenever one appears; a hidden start without a tray shows the main window
    // after a short wait. Returns whether the main window was hidden.
    bool start(bool launchedAtLogin, bool loginItemEnabled);
    static bool startsHidden(bool launchedAtLogin, bool loginItemEnabled, bool startMinimized);
    // A second launch's request.
    void handle(const InstanceRequest& request);
    // Binds "Buscar actualizaciones…" and the updates its scheduled checks find to `updater`;
    // after an installation the dialog offers `restart` (absent: AppRestarter, then quit).
    void installUpdater(SoftwareUpdater* updater, std::function<void()> restart = {});
    // Closes every window (a session page ends its session), frees the core and leaves the
    // event loop. Nothing refuses it: quitting always quits.
    void quit();
    // Whether the tray icon is installed and a tray is there to show it.
    bool trayShown() const;

protected:
    // With no tray, closing the main window (its window, or its tab when it is the last one)
    // minimises that window instead: the app goes on running as a reachable host, and something
    // on screen says so. Quitting closes it like any other window.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The session and display pages: their factories, and a page for each new session.
    void installSessionWindows();

    AppModel* model_;
    QSet<QUuid> paged_;
    bool quitting_ = false;
    TrayPresence* trayPresence_ = nullptr;
    WindowManager* windows_;
    MenuBarController* menus_;
};

}  // namespace quenlaris::app
