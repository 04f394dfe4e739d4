#include "app/ui/view_parts.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMimeData>
#include <QTimer>
#include <QVBoxLayout>

#include "app/ui/symbols.h"
#include "app/ui/view_style.h"

namespace quenlaris::app {

ScrollColumn scrollColumn(QWidget* panel, int spacing) {
    auto* outer = new QVBoxLayout(panel);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(panel);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    scroll->setWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(spacing);
    return {scroll, content, column};
}

PanelColumn panelColumn(QWidget* panel, const QString& title, const QString& subtitle, int spacing) {
    const ScrollColumn body = scrollColumn(panel, spacing);
    body.scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* header = new QVBoxLayout();
    header->setSpacing(4);
    QLabel* titleLabel = roleLabel(title, FontRole::Title3, body.content, QStringLiteral("titulo"));
    titleLabel->setFont(FontRole::withWeight(titleLabel->font(), QFont::DemiBold));
    header->addWidget(titleLabel);
    QLabel* subtitleLabel =
        roleLabel(subtitle, FontRole::Callout, body.content, QStringLiteral("subtitulo"), Colors::secondaryText(), true);
    header->addWidget(subtitleLabel);
    body.column->addLayout(header);
    return {body, subtitleLabel};
}

ResultRow::ResultRow(QWidget* parent, const QString& objectName) : QWidget(parent) {
    setObjectName(objectName + QStringLiteral("Fila"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    icon_ = new QLabel(this);
    icon_->setObjectName(objectName + QStringLiteral("Simbolo"));
    layout->addWidget(icon_, 0, Qt::AlignTop);
    text_ = roleLabel(QString(), FontRole::Callout, this, objectName, QColor(), true);
    layout->addWidget(text_, 1);
    QWidget::setVisible(false);
}

void ResultRow::report(const QString& text, bool isError) {
    error_ = isError;
    const QColor color = isError ? Colors::red() : Colors::green();
    const int side = QFontMetrics(text_->font()).height();
    symbols::apply(icon_, isError ? QStringLiteral("xmark.circle") : QStringLiteral("checkmark.circle"), side, color);
    Colors::apply(text_, color);
    text_->setText(text);
    QWidget::setVisible(true);
}

void ResultRow::clear() {
    text_->clear();
    error_ = false;
    QWidget::setVisible(false);
}

QString ResultRow::text() const { return isVisibleTo(parentWidget()) ? text_->text() : QString(); }

CopyNotice::CopyNotice(std::chrono::milliseconds after, QObject* parent) : QObject(parent), after_(after) {}

void CopyNotice::trigger() {
    if (!active_) {
        active_ = true;
        emit changed(true);
    }
    QTimer::singleShot(after_, this, [this] {
        if (!active_) return;
        active_ = false;
        emit changed(false);
    });
}

DisclosureGroup::DisclosureGroup(const QString& title, QWidget* content, QWidget* parent)
    : QWidget(parent), content_(content) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    toggle_ = new QToolButton(this);
    toggle_->setText(title);
    toggle_->setCheckable(true);
    toggle_->setChecked(false);
    toggle_->setAutoRaise(true);
    toggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle_->setArrowType(Qt::RightArrow);
    layout->addWidget(toggle_, 0, Qt::AlignLeft);
    content_->setParent(this);
    layout->addWidget(content_);
    content_->setVisible(false);
    connect(toggle_, &QToolButton::toggled, this, [this](bool on) {
        toggle_->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
        content_->setVisible(on);
    });
}

void DisclosureGroup::setExpanded(bool expanded) { toggle_->setChecked(expanded); }

void copySecretText(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    auto* data = new QMimeData();
    data->setText(text);
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    clipboard->setMimeData(data);
}

}  // namespace quenlaris::app
