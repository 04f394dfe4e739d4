#include "app/ui/settings/pane_kit.h"

#include <QHBoxLayout>
#include <QPalette>
#include <QStyle>
#include <QVBoxLayout>

#include "app/ui/symbols.h"
#include "app/ui/view_style.h"

namespace quenlaris::app::panekit {

QColor color(Tone tone) {
    switch (tone) {
        case Tone::Normal: return QColor();
        case Tone::Secondary: return Colors::secondaryText();
        case Tone::Green: return Colors::green();
        case Tone::Orange: return Colors::orange();
        case Tone::Red: return Colors::red();
    }
    return {};
}

void setTone(QWidget* widget, Tone tone) {
    if (tone == Tone::Normal) {
        widget->setPalette(QPalette());
        return;
    }
    Colors::apply(widget, color(tone));
}

QLabel* text(const QString& content, QWidget* parent, const QString& objectName, Tone tone, bool small, bool wrap) {
    return roleLabel(content, small ? FontRole::Caption : FontRole::Callout, parent, objectName, color(tone), wrap);
}

StatusLabel::StatusLabel(QWidget* parent, const QString& objectName) : QWidget(parent) {
    setObjectName(objectName + QStringLiteral("Fila"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    icon_ = new QLabel(this);
    icon_->setObjectName(objectName + QStringLiteral("Simbolo"));
    text_ = panekit::text(QString(), this, objectName);
    // A long server name or error wraps instead of widening the window.
    text_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    text_->setMinimumWidth(120);
    row->addWidget(icon_, 0, Qt::AlignTop);
    row->addWidget(text_, 1);
}

void StatusLabel::set(const QString& symbol, const QString& content, Tone tone) {
    tone_ = tone;
    const QColor c = color(tone);
    symbols::apply(icon_, symbol, QFontMetrics(text_->font()).height(), c.isValid() ? c : Colors::secondaryText());
    text_->setText(content);
    setTone(text_, tone);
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
