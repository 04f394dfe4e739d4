#pragma once
// The one table from the system symbol names the views use to icons: a freedesktop theme name
// first, a bundled SVG where the theme has none (a bare X server has no icon theme).
#include <QAction>
#include <QColor>
#include <QPixmap>
#include <QIcon>
#include <QImage>
#include <QString>
#include <QWidget>

namespace quenlaris::app::symbols {

QIcon icon(const QString& symbol);
// Gives the action or widget the symbol's icon and keeps the name in its "symbol" property.
void apply(QAction* action, const QString& symbol);
// A label shows the symbol `side` pixels square; a tint recolours the picture (the bundled
// pictures are dark grey).
void apply(QWidget* widget, const QString& symbol, int side = 48, const QColor& tint = QColor());
QPixmap pixmap(const QString& symbol, int side, const QColor& tint = QColor());
// The tint of a picture: its dark ink takes the colour, its light details stay light.
QImage tinted(const QImage& source, const QColor& tint);
// Every symbol the table knows.
QStringList known();

}  // namespace quenlaris::app::symbols
