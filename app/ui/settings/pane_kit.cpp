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

PageStack::PageStack(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

void PageStack::addPage(QWidget* page) {
    page->setParent(this);
    layout()->addWidget(page);
    pages_.append(page);
    if (current_ < 0) current_ = 0;
    page->setVisible(pages_.size() - 1 == current_);
}

void PageStack::setCurrentIndex(int index) {
    current_ = index;
    for (qsizetype i = 0; i < pages_.size(); ++i) pages_[i]->setVisible(i == index);
}

}  // namespace quenlaris::app::panekit
