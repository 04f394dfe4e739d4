#pragma once
// The desktop side put together: windows, menus, tray, and what a second launch asks.
#include <QObject>
#include <QSet>
#include <QUuid>

#include "app/desktop/single_instance.h"
#include "app/models/app_model.h"
#include "app/ui/menu_bar_controller.h"
#include "app/ui/window_manager.h"

namespace quenlaris::app {

class Shell : public QObject {
    Q_OBJECT
public:
    explicit Shell(AppModel* model, QObject* parent = nullptr);

    WindowManager* windows() const { return windows_; }
    MenuBarController* menus() const { return menus_; }
    AppModel* model() const { return model_; }

    // Shows the main window unless this is a hidden start, and installs the tray when there is
    // one. Returns whether the main window was hidden.
    bool start(bool launchedAtLogin, bool loginItemEnabled);
    static bool startsHidden(bool launchedAtLogin, bool loginItemEnabled, bool startMinimized);
    // A second launch's request.
    void handle(const InstanceRequest& request);
    // Closes the sessions, frees the core, quits.
    void quit();

private:
    // The session and display pages: their factories, and a page for each new session.
    void installSessionWindows();

    AppModel* model_;
    QSet<QUuid> paged_;
    WindowManager* windows_;
    MenuBarController* menus_;
};

}  // namespace quenlaris::app
