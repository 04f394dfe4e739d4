#pragma once
// Bringing a window forward for a second launch: its startup id (which carries the time of the
// person's action) lets the window manager give the focus despite focus-stealing prevention.
#include <QString>
#include <QWidget>

namespace quenlaris::app::Activation {

// The X server time at the end of a startup id ("…_TIME<ms>"), 0 when it has none.
uint32_t startupTime(const QString& startupId);
// On X11: sets _NET_STARTUP_ID on the window and asks the window manager to activate it with the
// id's time. Elsewhere nothing.
void forward(QWidget* window, const QString& startupId);
// The startup-notification message that ends a launch's feedback (the busy cursor, the launching
// entry of a task bar): "remove: ID=<id>", the id quoted when it needs it.
QByteArray removeMessage(const QString& startupId);
// On X11: broadcasts that message for a launch this copy answered without showing a window of
// its own (a second launch handed over, a start in the tray). Elsewhere, or without an id, nothing.
void complete(const QString& startupId);

}  // namespace quenlaris::app::Activation
