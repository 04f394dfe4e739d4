#pragma once
// The main window's content: the start-up error, or the main window's panels.
#include <QWidget>

namespace quenlaris::app {

class AppModel;
class MenuBarController;
class WindowManager;

class RootView : public QWidget {
    Q_OBJECT
public:
    RootView(AppModel* model, MenuBarController* menus, WindowManager* windows, QWidget* parent = nullptr);
    // Points the tray's hooks at this view's windows and model (each time it is shown).
    void installHooks();

protected:
    void showEvent(QShowEvent* event) override;

private:
    AppModel* model_;
    MenuBarController* menus_;
    WindowManager* windows_;
};

}  // namespace quenlaris::app
