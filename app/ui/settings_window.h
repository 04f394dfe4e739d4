#pragma once
// The settings window: the lock, then six tabs built afresh at every unlock. Every appearance
// and disappearance of the window locks it again.
#include <QMainWindow>
#include <QPointer>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTabBar>

#include "app/ui/settings_lock.h"
#include "app/ui/view_context.h"

namespace quenlaris::app {

class SettingsWindow : public QMainWindow {
    Q_OBJECT
public:
    struct Tab {
        const char* label;
        const char* symbol;
        const char* objectName;
    };
    static constexpr Tab kTabs[] = {
        {"Acceso", "lock", "panelAcceso"},         {"Servidor", "antenna.radiowaves.left.and.right", "panelServidor"},
        {"Cuenta", "person.crop.circle", "panelCuenta"}, {"Seguridad", "key", "panelSeguridad"},
        {"Permisos", "hand.raised", "panelPermisos"},  {"Acerca de", "info.circle", "panelAcercaDe"},
    };

    explicit SettingsWindow(ViewContext context, QWidget* parent = nullptr);

    bool unlocked() const { return tabs_ != nullptr; }
    void lock();
    SettingsLock* lockView() const { return lock_; }
    QTabWidget* tabs() const { return tabs_; }
    // The pane of a tab (each tab is a scroll area around it), or null while locked.
    QWidget* pane(int index) const;
    QWidget* currentPane() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void openTabs();
    ViewContext context_;
    QStackedWidget* stack_;
    QPointer<SettingsLock> lock_;
    QPointer<QTabWidget> tabs_;
};

}  // namespace quenlaris::app
