#include "app/ui/view_style.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPalette>

#include "app/ui/symbols.h"

namespace quenlaris::app {

namespace {

qreal scale(FontRole::Role role) {
    switch (role) {
        case FontRole::Title2: return 17.0 / 13.0;
        case FontRole::Title3: return 15.0 / 13.0;
        case FontRole::Headline: return 1.0;
        case FontRole::Body: return 1.0;
        case FontRole::Callout: return 12.0 / 13.0;
        case FontRole::Caption: return 10.0 / 13.0;
        case FontRole::Caption2: return 9.5 / 13.0;
        case FontRole::Monospaced: return 1.0;
    }
    return 1.0;
}

qreal basePoints(const QFont& font) { return font.pointSizeF() > 0 ? font.pointSizeF() : 10.0; }

}  // namespace

QFont FontRole::font(Role role) {
    if (role == Monospaced) return monospaced(Body);
    QFont f = QApplication::font();
    f.setPointSizeF(basePoints(f) * scale(role));
    if (role == Headline) f.setWeight(QFont::DemiBold);
    return f;
}

QFont FontRole::monospaced(Role role) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSizeF(basePoints(QApplication::font()) * scale(role));
    return f;
}

QFont FontRole::monospacedAt(qreal points, QFont::Weight weight) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSizeF(points);
    f.setWeight(weight);
    return f;
}

QFont FontRole::rounded(qreal points, QFont::Weight weight) {
    QFont f = QApplication::font();
    f.setPointSizeF(points);
    f.setWeight(weight);
    return f;
}

QFont FontRole::withWeight(QFont font, QFont::Weight weight) {
    font.setWeight(weight);
    return font;
}

namespace Colors {

QColor secondaryText() {
    QColor c = QApplication::palette().color(QPalette::WindowText);
    c.setAlphaF(0.62);
    return c;
}
QColor tertiaryText() {
    QColor c = QApplication::palette().color(QPalette::WindowText);
    c.setAlphaF(0.38);
    return c;
}
// Qt 6.4 has no separate accent role: the selection colour stands for it.
QColor accent() { return QApplication::palette().color(QPalette::Highlight); }
QColor orange() { return QColor(0xd9, 0x6c, 0x00); }
QColor red() { return QColor(0xd7, 0x26, 0x1e); }
QColor green() { return QColor(0x1f, 0x8f, 0x3a); }
QColor blue() { return QColor(0x1a, 0x6f, 0xd6); }

void apply(QWidget* widget, const QColor& color) {
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    p.setColor(QPalette::ButtonText, color);
    widget->setPalette(p);
}

}  // namespace Colors

QLabel* plainLabel(const QString& text, QWidget* parent, const QString& objectName) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    if (!objectName.isEmpty()) label->setObjectName(objectName);
    return label;
}

void setSelectable(QLabel* label) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

QLabel* roleLabel(const QString& text, FontRole::Role role, QWidget* parent, const QString& objectName,
                  const QColor& color, bool wrap) {
    QLabel* label = plainLabel(text, parent, objectName);
    label->setFont(FontRole::font(role));
    if (color.isValid()) Colors::apply(label, color);
    label->setWordWrap(wrap);
    return label;
}

QWidget* symbolLabel(const QString& symbol, const QString& text, FontRole::Role role, const QColor& color,
                     QWidget* parent, const QString& objectName) {
    auto* row = new QWidget(parent);
    if (!objectName.isEmpty()) row->setObjectName(objectName + QStringLiteral("Fila"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* icon = new QLabel(row);
    icon->setObjectName(objectName.isEmpty() ? QString() : objectName + QStringLiteral("Simbolo"));
    const int side = QFontMetrics(FontRole::font(role)).height();
    symbols::apply(icon, symbol, side, color);
    icon->setAlignment(Qt::AlignTop);
    layout->addWidget(icon, 0, Qt::AlignTop);
    QLabel* label = roleLabel(text, role, row, objectName, color, true);
    layout->addWidget(label, 1);
    return row;
}

}  // namespace quenlaris::app
