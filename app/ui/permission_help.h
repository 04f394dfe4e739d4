#pragma once
// "Permisos en Linux": what to do when the screen cannot be read or input cannot be injected.
// It is what opening the system's privacy settings becomes on Linux.
#include <QDialog>

#include "app/models/permission_state.h"

namespace quenlaris::app {

class PermissionHelpDialog : public QDialog {
    Q_OBJECT
public:
    explicit PermissionHelpDialog(Permission::SettingsPane pane, QWidget* parent = nullptr);
    static QString text(Permission::SettingsPane pane);
};

}  // namespace quenlaris::app
