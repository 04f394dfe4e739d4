#include "app/ui/permission_help.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/symbols.h"
#include "app/ui/view_style.h"

namespace quenlaris::app {

PermissionHelpDialog::PermissionHelpDialog(Permission::SettingsPane pane, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("permisosLinux"));
    setWindowTitle(QStringLiteral("Permisos en Linux"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedWidth(420);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    auto* header = new QHBoxLayout();
    header->setSpacing(12);
    auto* icon = new QLabel(this);
    symbols::apply(icon, QStringLiteral("info.circle"), 28, Colors::accent());
    header->addWidget(icon);
    header->addWidget(roleLabel(QStringLiteral("Permisos en Linux"), FontRole::Title3, this, QStringLiteral("titulo")), 1);
    layout->addLayout(header);
    layout->addWidget(roleLabel(text(pane), FontRole::Body, this, QStringLiteral("explicacion"), QColor(), true));
    auto* row = new QHBoxLayout();
    row->addStretch();
    auto* ok = new QPushButton(QStringLiteral("Entendido"), this);
    ok->setObjectName(QStringLiteral("entendido"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(ok);
    layout->addLayout(row);
}

QString PermissionHelpDialog::text(Permission::SettingsPane pane) {
    if (pane == Permission::SettingsPane::ScreenRecording) {
        return QStringLiteral(
            "Quenlaris comparte la pantalla de una sesión X11. En una sesión Wayland no puede leerla: cierra la "
            "sesión y vuelve a entrar eligiendo una sesión X11 (Xorg).");
    }
    return QStringLiteral(
        "Para recibir el ratón y el teclado del otro equipo, el servidor gráfico tiene que ofrecer la extensión "
        "XTEST. En una sesión Wayland no está disponible: entra con una sesión X11 (Xorg).");
}

namespace Permission {
void openSettings(SettingsPane pane) {
    // Opened without blocking, over the window the person is using.
    auto* dialog = new PermissionHelpDialog(pane, QApplication::activeWindow());
    dialog->open();
}
}  // namespace Permission

}  // namespace quenlaris::app
