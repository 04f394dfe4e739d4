#include "app/ui/address_book/texts.h"

#include <unicode/reldatefmt.h>
#include <unicode/locid.h>

#include <cmath>
#include <memory>

namespace quenlaris::app::book {

QString shownText(const QString& text) {
    QString out = text;
    for (QChar& c : out) {
        const auto cat = c.category();
        if (cat == QChar::Other_Control || cat == QChar::Separator_Line || cat == QChar::Separator_Paragraph) {
            c = QChar(QChar::ReplacementCharacter);
        }
    }
    return out;
}

QString relativeDate(const QDateTime& at, const QDateTime& now, const QLocale& locale) {
    const double seconds = static_cast<double>(now.msecsTo(at)) / 1000.0;  // negative: the past
    const double a = std::abs(seconds);
    double value = 0;
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    if (a < 60) {
        value = std::trunc(seconds);
    } else if (a < 3600) {
        value = std::trunc(seconds / 60), unit = UDAT_REL_UNIT_MINUTE;
    } else if (a < 86400) {
        value = std::trunc(seconds / 3600), unit = UDAT_REL_UNIT_HOUR;
    } else if (a < 7 * 86400) {
        // Days by calendar date, so the day before reads "ayer" whatever the hour.
        value = static_cast<double>(now.toLocalTime().date().daysTo(at.toLocalTime().date())), unit = UDAT_REL_UNIT_DAY;
    } else if (a < 30 * 86400) {
        value = std::trunc(seconds / (7 * 86400)), unit = UDAT_REL_UNIT_WEEK;
    } else if (a < 365 * 86400) {
        value = std::trunc(seconds / (30 * 86400)), unit = UDAT_REL_UNIT_MONTH;
    } else {
        value = std::trunc(seconds / (365 * 86400)), unit = UDAT_REL_UNIT_YEAR;
    }
    if (value == 0) value = 0;  // no "-0"
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale icuLocale(locale.name().toUtf8().constData());
    icu::RelativeDateTimeFormatter formatter(icuLocale, nullptr, UDAT_STYLE_LONG, UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status)) return at.toLocalTime().toString(Qt::ISODate);
    icu::UnicodeString out;
    formatter.format(value, unit, out, status);
    if (U_FAILURE(status)) return at.toLocalTime().toString(Qt::ISODate);
    return QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length());
}

}  // namespace quenlaris::app::book
