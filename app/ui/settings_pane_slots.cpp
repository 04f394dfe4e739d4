// The settings window's "Servidor", "Cuenta", "Permisos" and "Acerca de" tabs: their panes go here.
#include "app/ui/panel_slots.h"

namespace quenlaris::app {

QWidget* makeServerPane(const ViewContext&, QWidget* parent) { return emptyPage(QStringLiteral("panelServidor"), parent); }

QWidget* makeAccountPane(const ViewContext&, QWidget* parent) { return emptyPage(QStringLiteral("panelCuenta"), parent); }

QWidget* makePermissionsPane(const ViewContext&, QWidget* parent) {
    return emptyPage(QStringLiteral("panelPermisos"), parent);
}

QWidget* makeAboutPane(const ViewContext&, QWidget* parent) { return emptyPage(QStringLiteral("panelAcercaDe"), parent); }

}  // namespace quenlaris::app
