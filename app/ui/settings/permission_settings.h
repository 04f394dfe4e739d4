#pragma once
// The settings' "Permisos" tab: whether this machine can be shared (its screen read) and
// controlled (input injected), read again every 2 s for as long as the pane exists.
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "app/models/permission_state.h"
#include "app/ui/settings/pane_kit.h"

namespace quenlaris::app {

// One permission: its state symbol, title, explanation and, while missing, "Conceder".
class PermissionRow : public QWidget {
    Q_OBJECT
public:
    PermissionRow(const QString& title, const QString& detail, Permission::SettingsPane pane, QWidget* parent);
    void setGranted(bool granted);
    bool granted() const { return granted_; }
    QPushButton* grantButton() const { return grant_; }
    QString symbol() const;

signals:
    void grantRequested(Permission::SettingsPane pane);

private:
    QLabel* icon_;
    QPushButton* grant_;
    bool granted_ = false;
};

class PermissionSettings : public QWidget {
    Q_OBJECT
public:
    struct Options {
        int pollMs = 2000;
        // Where a missing permission is explained (the Linux help dialog); the request for the
        // screen comes first and this only when it answers false.
        std::function<void(Permission::SettingsPane)> openSettings = Permission::openSettings;
    };
    explicit PermissionSettings(QWidget* parent = nullptr) : PermissionSettings(Options(), parent) {}
    explicit PermissionSettings(Options options, QWidget* parent = nullptr);

    PermissionRow* screenRow() const { return screen_; }
    PermissionRow* controlRow() const { return control_; }
    // A reading has been applied since the pane was made.
    bool read() const { return read_; }

private:
    void grant(Permission::SettingsPane pane);
    void apply();

    Options options_;
    PermissionState* state_;
    QTimer timer_;
    PermissionRow* screen_;
    PermissionRow* control_;
    bool read_ = false;
};

}  // namespace quenlaris::app
