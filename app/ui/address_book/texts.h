#pragma once
// How the address book turns stored texts and dates into what it shows.
#include <QDateTime>
#include <QLocale>
#include <QString>

namespace quenlaris::app::book {

// Stored and synced texts may hold control characters: each becomes a replacement mark, so
// none breaks a line or a layout.
QString shownText(const QString& text);

// `at` relative to `now` in the locale's language, with full unit names and the named forms
// where they exist ("ayer", "la semana pasada").
QString relativeDate(const QDateTime& at, const QDateTime& now, const QLocale& locale = QLocale());

}  // namespace quenlaris::app::book
