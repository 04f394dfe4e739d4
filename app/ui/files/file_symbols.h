#pragma once
// The symbols of the file views: the app's symbol table first, else a standard icon of the
// style, so that every button shows something on a bare X server.
#include <QAbstractButton>
#include <QColor>
#include <QIcon>
#include <QPainterPath>
#include <QPixmap>
#include <QString>
#include <QToolButton>

namespace quenlaris::app::files {

QIcon symbolIcon(const QString& symbol);
// Gives the button the symbol's icon and keeps the name in its "symbol" property.
void applySymbol(QAbstractButton* button, const QString& symbol);
// The direction of a transfer ("arrow.up.circle" sending, "arrow.down.circle" receiving) drawn in
// one colour, so its state shows in the colour and its direction in the arrow.
QPixmap directionPixmap(bool sending, const QColor& colour, int size);
// An arrow along x from `from` to `to` (y values) with its head at `to`, wings `wing` long.
QPainterPath arrowPath(qreal x, qreal from, qreal to, qreal wing);
// A tool button showing only its symbol, with `help` as its help text and accessible name.
QToolButton* symbolButton(const QString& symbol, const QString& help, QWidget* parent);

}  // namespace quenlaris::app::files
