#pragma once
// How the views set text: the font roles, the few colours, and labels whose text never turns
// into markup.
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>

namespace quenlaris::app {

// Text sizes relative to the application font, and the fixed-width face.
class FontRole {
public:
    enum Role { Title2, Title3, Headline, Body, Callout, Caption, Caption2, Monospaced };
    static QFont font(Role role);
    // `role`'s size in the fixed-width face.
    static QFont monospaced(Role role);
    // A fixed-width face of `points` points.
    static QFont monospacedAt(qreal points, QFont::Weight weight = QFont::Normal);
    static QFont rounded(qreal points, QFont::Weight weight);
    static QFont withWeight(QFont font, QFont::Weight weight);
};

namespace Colors {
QColor secondaryText();
QColor tertiaryText();
QColor accent();
QColor orange();
QColor red();
QColor green();
QColor blue();
// Sets the widget's text colour.
void apply(QWidget* widget, const QColor& color);
}  // namespace Colors

// A label for any text: plain text always (texts from a peer or the core may hold markup),
// wrapping when asked, selectable when asked.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr, const QString& objectName = QString());
void setSelectable(QLabel* label);
// A label in `role`, optionally coloured and wrapping.
QLabel* roleLabel(const QString& text, FontRole::Role role, QWidget* parent = nullptr,
                  const QString& objectName = QString(), const QColor& color = QColor(), bool wrap = false);
// A label with a symbol in front; the text is plain and wraps. The text label is `objectName`, the
// row `objectName` + "Fila".
QWidget* symbolLabel(const QString& symbol, const QString& text, FontRole::Role role, const QColor& color,
                     QWidget* parent = nullptr, const QString& objectName = QString());

}  // namespace quenlaris::app
