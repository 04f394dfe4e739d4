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

}  // namespace quenlaris::app::Activation
