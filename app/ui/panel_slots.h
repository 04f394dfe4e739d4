#pragma once
// Where views built elsewhere plug into the main and settings windows. Each function builds its
// view afresh (the windows call it again at every switch or unlock and delete the old one); until
// a view exists, its function returns an empty page with the object name given below.
//
//   the main window's "Libreta" segment     makeAddressBookPanel   address_book_slot.cpp  "libreta"
//   the settings' "Servidor" tab            makeServerPane         settings_pane_slots.cpp "panelServidor"
//   the settings' "Cuenta" tab              makeAccountPane        settings_pane_slots.cpp "panelCuenta"
//   the settings' "Permisos" tab            makePermissionsPane    settings_pane_slots.cpp "panelPermisos"
//   the settings' "Acerca de" tab           makeAboutPane          settings_pane_slots.cpp "panelAcercaDe"
//
// A view replaces the body of its function with its own construction; the context carries the
// app model, the window manager and the shared intervals.
#include <QWidget>

#include "app/ui/view_context.h"

namespace quenlaris::app {

QWidget* makeAddressBookPanel(const ViewContext& context, QWidget* parent);

QWidget* makeServerPane(const ViewContext& context, QWidget* parent);
QWidget* makeAccountPane(const ViewContext& context, QWidget* parent);
QWidget* makePermissionsPane(const ViewContext& context, QWidget* parent);
QWidget* makeAboutPane(const ViewContext& context, QWidget* parent);

// The empty page a slot shows until its view exists.
QWidget* emptyPage(const QString& objectName, QWidget* parent);

}  // namespace quenlaris::app
