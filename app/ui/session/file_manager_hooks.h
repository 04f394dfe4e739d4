#pragma once
// Where the session windows get the file manager view and the transfers button: the two-pane
// file manager and its transfers button by default; tests may set other factories.
#include <QToolButton>
#include <QWidget>
#include <functional>

#include "app/models/viewer_session.h"

namespace quenlaris::app::file_manager_hooks {

using ViewFactory = std::function<QWidget*(ViewerSession* session, QWidget* parent)>;
using ButtonFactory = std::function<QToolButton*(ViewerSession* session, QWidget* parent)>;

// Set once at start-up (before any session window opens).
ViewFactory& viewFactory();
ButtonFactory& transfersButtonFactory();

// The two-pane file manager of a session.
QWidget* makeView(ViewerSession* session, QWidget* parent);
// The toolbar's transfers button of a session.
QToolButton* makeTransfersButton(ViewerSession* session, QWidget* parent);

}  // namespace quenlaris::app::file_manager_hooks
