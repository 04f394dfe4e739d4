#pragma once
// The one table from the system symbol names the views use to icons: a freedesktop theme name
// first, a bundled SVG where the theme has none (a bare X server has no icon theme).
#include <QAction>
#include <QIcon>
#include <QString>
#include <QWidget>

namespace quenlaris::app::symbols {

QIcon icon(const QString& symbol);
// Gives the action or widget the symbol's icon and keeps the name in its "symbol" property.
void apply(QAction* action, const QString& symbol);
void apply(QWidget* widget, const QString& symbol);
// Every symbol the table knows.
QStringList known();

}  // namespace quenlaris::app::symbols
