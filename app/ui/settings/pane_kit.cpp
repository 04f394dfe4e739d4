#include "app/ui/settings/pane_kit.h"

#include <QHBoxLayout>
#include <QPalette>
#include <QStyle>
#include <QVBoxLayout>

#include "app/ui/symbols.h"

namespace quenlaris::app::panekit {

QColor color(Tone tone) {
    switch (tone) {
        case Tone::Normal: return QPalette().color(QPalette::WindowText);
        case Tone::Secondary: return QPalette().color(QPalette::PlaceholderText);
        case Tone::Green: return QColor(0x24, 0x8a, 0x3d);
        case Tone::Orange: return QColor(0xc9, 0x6a, 0x00);
        case Tone::Red: return QColor(0xc4, 0x2b, 0x1c);
    }
    return {};
}

void setTone(QWidget* widget, Tone tone) {
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, color(tone));
    p.setColor(QPalette::Text, color(tone));
    widget->setPalette(p);
}

QLabel* text(const QString& content, QWidget* parent, const QString& objectName, Tone tone, bool small, bool wrap) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(content);
    label->setObjectName(objectName);
    label->setWordWrap(wrap);
    if (small) {
        QFont f = label->font();
        f.setPointSizeF(f.pointSizeF() * 0.85);
        label->setFont(f);
    }
    if (tone != Tone::Normal) setTone(label, tone);
    return label;
}

StatusLabel::StatusLabel(QWidget* parent, const QString& objectName) : QWidget(parent) {
    setObjectName(objectName + QStringLiteral("Fila"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    icon_ = new QLabel(this);
    icon_->setObjectName(objectName + QStringLiteral("Simbolo"));
    icon_->setFixedSize(16, 16);
    text_ = panekit::text(QString(), this, objectName);
    // A long server name or error wraps instead of widening the window.
    text_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    text_->setMinimumWidth(120);
    row->addWidget(icon_, 0, Qt::AlignTop);
    row->addWidget(text_, 1);
}

void StatusLabel::set(const QString& symbol, const QString& content, Tone tone) {
    tone_ = tone;
    icon_->setProperty("symbol", symbol);
    const QIcon i = symbols::icon(symbol);
    icon_->setPixmap(i.isNull() ? QPixmap() : i.pixmap(16, 16));
    text_->setText(content);
    setTone(text_, tone);
    setTone(icon_, tone);
}

QString StatusLabel::text() const { return text_->text(); }

QString StatusLabel::symbol() const { return icon_->property("symbol").toString(); }

Section section(const QString& title, QWidget* parent, const QString& objectName, const QString& footer) {
    Section s{};
    s.box = new QGroupBox(title, parent);
    s.box->setObjectName(objectName);
    auto* column = new QVBoxLayout(s.box);
    s.form = new QFormLayout();
    s.form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    s.form->setRowWrapPolicy(QFormLayout::WrapLongRows);
    column->addLayout(s.form);
    if (!footer.isEmpty()) {
        s.footer = text(footer, s.box, objectName + QStringLiteral("Pie"), Tone::Secondary, true);
        column->addWidget(s.footer);
    }
    return s;
}

void showPage(QStackedWidget* stack, int index) {
    stack->setCurrentIndex(index);
    for (int i = 0; i < stack->count(); ++i) {
        const auto policy = i == index ? QSizePolicy::Preferred : QSizePolicy::Ignored;
        stack->widget(i)->setSizePolicy(policy, policy);
    }
    stack->adjustSize();
}

}  // namespace quenlaris::app::panekit
