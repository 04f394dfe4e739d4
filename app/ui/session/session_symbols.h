#pragma once
// Icons for the session windows' symbol names. The app's one table comes first; the names only
// these windows use map to freedesktop theme names here, and a name without either keeps its
// text (the "symbol" property) so views and tests can still tell what it shows.
#include <QAbstractButton>
#include <QAction>
#include <QIcon>
#include <QLabel>
#include <QString>

namespace quenlaris::app::session_symbols {

QIcon icon(const QString& symbol);
void apply(QAction* action, const QString& symbol);
void apply(QAbstractButton* button, const QString& symbol);
// A large symbol on a label, `size` pixels, optionally tinted.
void apply(QLabel* label, const QString& symbol, int size, const QColor& tint = QColor());

}  // namespace quenlaris::app::session_symbols
