#include "app/ui/session/session_overlays.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/ui/symbols.h"

namespace quenlaris::app {

QLabel* plainLabel(const QString& objectName, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    return label;
}

void setWrappedText(QLabel* label, const QString& text) {
    label->setText(text);
    label->setMinimumHeight(label->heightForWidth(label->minimumWidth()));
}

FadingFrame::FadingFrame(QWidget* parent) : QFrame(parent) {
    effect_ = new QGraphicsOpacityEffect(this);
    effect_->setOpacity(0);
    setGraphicsEffect(effect_);
    animation_ = new QPropertyAnimation(effect_, "opacity", this);
    animation_->setDuration(180);
    connect(animation_, &QPropertyAnimation::finished, this, [this] {
        if (!shown_) hide();
    });
    hide();
}

void FadingFrame::setShown(bool shown) {
    if (shown == shown_) return;
    shown_ = shown;
    animation_->stop();
    animation_->setStartValue(effect_->opacity());
    animation_->setEndValue(shown ? 1.0 : 0.0);
    if (shown) {
        show();
        raise();
    }
    animation_->start();
}

Capsule::Capsule(QWidget* parent) : FadingFrame(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 8, 14, 8);
    row->setSpacing(6);
    symbol_ = new QLabel(this);
    text_ = plainLabel(QStringLiteral("capsuleText"), this);
    row->addWidget(symbol_);
    row->addWidget(text_);
}

void Capsule::setContent(const QString& symbol, const QString& text) {
    symbols::apply(symbol_, symbol, 16);
    symbol_->setVisible(!symbol_->pixmap().isNull());
    text_->setText(text);
    adjustSize();
}

void Capsule::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::Window);
    fill.setAlpha(225);
    painter.setPen(QPen(palette().color(QPalette::Mid), 1));
    painter.setBrush(fill);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
}

NoticePanel::NoticePanel(QWidget* parent) : FadingFrame(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(14);
    symbol_ = new QLabel(this);
    symbol_->setAlignment(Qt::AlignCenter);
    title_ = plainLabel(QStringLiteral("noticeTitle"), this);
    title_->setAlignment(Qt::AlignCenter);
    QFont bold = title_->font();
    bold.setPointSizeF(bold.pointSizeF() * 1.25);
    bold.setWeight(QFont::DemiBold);
    title_->setFont(bold);
    text_ = plainLabel(QStringLiteral("noticeText"), this);
    text_->setAlignment(Qt::AlignCenter);
    text_->setWordWrap(true);
    text_->setFixedWidth(420);
    column->addWidget(symbol_);
    column->addWidget(title_);
    column->addWidget(text_);
}

void NoticePanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::Window);
    fill.setAlpha(240);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), 16, 16);
}

NoticeBar::NoticeBar(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("sessionNotice"));
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(0xff, 0xf4, 0xe0));
    p.setColor(QPalette::WindowText, QColor(0x3a, 0x2a, 0x00));
    setPalette(p);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 8, 10, 8);
    row->setSpacing(10);
    auto* symbol = new QLabel(this);
    symbols::apply(symbol, QStringLiteral("exclamationmark.triangle"), 18, QColor(0xff, 0x95, 0x00));
    text_ = plainLabel(QStringLiteral("sessionNoticeText"), this);
    text_->setWordWrap(true);
    dismiss_ = new QPushButton(QStringLiteral("Entendido"), this);
    dismiss_->setObjectName(QStringLiteral("sessionNoticeDismiss"));
    dismiss_->setAutoDefault(false);
    row->addWidget(symbol, 0, Qt::AlignTop);
    row->addWidget(text_, 1);
    row->addWidget(dismiss_, 0, Qt::AlignVCenter);
    connect(dismiss_, &QPushButton::clicked, this, &NoticeBar::dismissed);
    hide();
}

void NoticeBar::setNotice(const std::optional<QString>& text) {
    text_->setText(text.value_or(QString()));
    setVisible(text.has_value());
}

AccentBorder::AccentBorder(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("accentBorder"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    parent->installEventFilter(this);
    setGeometry(parent->rect());
    raise();
}

void AccentBorder::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
}

bool AccentBorder::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parent() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        raise();
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace quenlaris::app
