#include "app/ui/files/transfers_view.h"

#include <QEasingCurve>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <cmath>

#include "app/desktop/desktop_files.h"
#include "app/models/transfer_model.h"
#include "app/models/viewer_session.h"
#include "app/ui/files/file_symbols.h"

namespace quenlaris::app::files {

namespace {

const QColor kBlue(0x1e, 0x6f, 0xd9);
const QColor kGreen(0x2e, 0x9d, 0x4b);
const QColor kRed(0xd0, 0x30, 0x30);

}  // namespace

QString transfersHelp(int running, std::optional<double> fraction) {
    if (!fraction) return QStringLiteral("Enviar archivos y ver las transferencias");
    const int percent = static_cast<int>(std::floor(*fraction * 100.0));
    return QStringLiteral("%1 transferencia(s) en marcha: %2 %").arg(running).arg(percent);
}

// ---- the button

TransfersButton::TransfersButton(ViewerSession* session, QWidget* parent)
    : QToolButton(parent), session_(session), transfers_(&session->transfers()) {
    setAccessibleName(QStringLiteral("Archivos"));
    setProperty("symbol", QStringLiteral("arrow.up.arrow.down.circle"));
    setAutoRaise(true);
    animation_.setDuration(300);
    animation_.setEasingCurve(QEasingCurve::OutCubic);
    connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        span_ = value.toDouble();
        emit spanChanged();
        QWidget::update();
    });
    connect(transfers_, &TransferList::changed, this, &TransfersButton::refresh);
    connect(this, &QToolButton::clicked, this, &TransfersButton::openPopover);
    refresh();
}

void TransfersButton::openPopover() {
    if (popover_ == nullptr) popover_ = new TransfersPopover(session_, this);
    popover_->showBelow(this);
}

void TransfersButton::refresh() {
    const auto fraction = transfers_ != nullptr ? transfers_->activeFraction() : std::nullopt;
    setToolTip(transfersHelp(transfers_ != nullptr ? transfers_->runningCount() : 0, fraction));
    const bool ring = fraction.has_value();
    const double target = ring ? std::max(*fraction, 0.02) : 0.0;
    if (ring != ring_) {
        ring_ = ring;
        animation_.stop();
        span_ = ring ? 0.02 : 0.0;
    }
    if (target == target_ && animation_.state() != QAbstractAnimation::Running) {
        span_ = target;
        QWidget::update();
        return;
    }
    target_ = target;
    animation_.stop();
    animation_.setStartValue(span_);
    animation_.setEndValue(target);
    animation_.start();
}

void TransfersButton::paintEvent(QPaintEvent* event) {
    QToolButton::paintEvent(event);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF frame(QPointF((width() - 22) / 2.0, (height() - 22) / 2.0), QSizeF(22, 22));
    // The symbol: a circle of 17 with an arrow up and an arrow down side by side.
    const QRectF glyph(frame.center() - QPointF(8.5, 8.5), QSizeF(17, 17));
    QPen line(palette().color(isEnabled() ? QPalette::ButtonText : QPalette::PlaceholderText), 1.3);
    line.setCapStyle(Qt::RoundCap);
    line.setJoinStyle(Qt::RoundJoin);
    p.setPen(line);
    p.drawEllipse(glyph.adjusted(0.7, 0.7, -0.7, -0.7));
    const qreal left = glyph.left() + 6.2, right = glyph.right() - 6.2;
    const qreal top = glyph.top() + 4.5, bottom = glyph.bottom() - 4.5, wing = 2.2;
    QPainterPath arrows = arrowPath(left, bottom, top, wing);
    arrows.addPath(arrowPath(right, top, bottom, wing));
    p.drawPath(arrows);
    if (!ring_) return;
    const QRectF ring(frame.center() - QPointF(7.55, 7.55), QSizeF(15.1, 15.1));
    QPen pen(palette().color(QPalette::Highlight), 2.0);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    // From the top, clockwise.
    p.drawArc(ring, 90 * 16, -static_cast<int>(std::lround(span_ * 360.0 * 16.0)));
}

// ---- a row

TransferRow::TransferRow(const Transfer& transfer, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->setSpacing(8);
    icon_ = new QLabel(this);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    name_ = new QLabel(this);
    name_->setTextFormat(Qt::PlainText);
    name_->setMinimumWidth(10);
    name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    status_ = new QLabel(this);
    status_->setTextFormat(Qt::PlainText);
    status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    bar_ = new QProgressBar(this);
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setMaximumHeight(8);
    texts->addWidget(name_);
    texts->addWidget(bar_);
    texts->addWidget(status_);
    reveal_ = new QToolButton(this);
    applySymbol(reveal_, QStringLiteral("magnifyingglass"));
    reveal_->setToolTip(QStringLiteral("Mostrar en la carpeta"));
    reveal_->setAccessibleName(QStringLiteral("Mostrar en la carpeta"));
    reveal_->setAutoRaise(true);
    layout->addWidget(icon_, 0, Qt::AlignTop);
    layout->addLayout(texts, 1);
    layout->addWidget(reveal_);
    connect(reveal_, &QToolButton::clicked, this, [this] {
        if (path_) emit revealRequested(*path_);
    });
    setTransfer(transfer);
}

void TransferRow::setTransfer(const Transfer& t) {
    const auto state = t.state();
    const QColor colour = state == Transfer::State::Failed    ? kRed
                          : state == Transfer::State::Completed ? palette().color(QPalette::PlaceholderText)
                          : t.sending                           ? kBlue
                                                                : kGreen;
    icon_->setPixmap(directionPixmap(t.sending, colour, 18));
    icon_->setProperty("symbol", t.sending ? QStringLiteral("arrow.up.circle") : QStringLiteral("arrow.down.circle"));
    fullName_ = visibleName(t.name);
    name_->setText(name_->fontMetrics().elidedText(fullName_, Qt::ElideMiddle, 260));
    name_->setToolTip(fullName_);
    path_ = t.path;
    bar_->setVisible(state == Transfer::State::Running);
    bar_->setValue(static_cast<int>(t.fraction() * 1000));
    reveal_->setVisible(state == Transfer::State::Completed && t.path.has_value() && !t.path->isEmpty());
    switch (state) {
        case Transfer::State::Running:
            status_->setStyleSheet(QString());
            status_->setText(transferSubtitle(t));
            break;
        case Transfer::State::Completed:
            status_->setStyleSheet(QStringLiteral("color: %1;").arg(kGreen.name()));
            status_->setText(t.sending ? QStringLiteral("Enviado") : QStringLiteral("Recibido"));
            break;
        case Transfer::State::Failed: {
            status_->setStyleSheet(QStringLiteral("color: %1;").arg(kRed.name()));
            // One line, whatever the reason holds.
            QString reason = visibleName(t.failure.value_or(QString()));
            status_->setText(status_->fontMetrics().elidedText(reason, Qt::ElideRight, 260));
            status_->setToolTip(reason);
            break;
        }
    }
}

// ---- the panel

TransfersPanel::TransfersPanel(ViewerSession* session, QWidget* parent) : QWidget(parent), session_(session) {
    chooser_ = [](QWidget* owner) {
        return QFileDialog::getOpenFileNames(owner, QStringLiteral("Enviar…"));
    };
    revealer_ = [](const QString& path) { desktop::revealFile(path); };
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* header = new QHBoxLayout();
    header->setContentsMargins(12, 10, 12, 10);
    auto* title = new QLabel(QStringLiteral("Archivos"), this);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    send_ = new QPushButton(QStringLiteral("Enviar…"), this);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(send_);
    layout->addLayout(header);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);

    stack_ = new QStackedWidget(this);
    placeholder_ = new QWidget(stack_);
    auto* empty = new QVBoxLayout(placeholder_);
    empty->addStretch(1);
    auto* tray = new QLabel(placeholder_);
    tray->setPixmap(symbolIcon(QStringLiteral("tray")).pixmap(32, 32));
    tray->setProperty("symbol", QStringLiteral("tray"));
    tray->setAlignment(Qt::AlignCenter);
    auto* none = new QLabel(QStringLiteral("Sin transferencias"), placeholder_);
    none->setAlignment(Qt::AlignCenter);
    QFont big = none->font();
    big.setBold(true);
    none->setFont(big);
    auto* hint = new QLabel(
        QStringLiteral("Arrastra archivos sobre la pantalla remota para enviarlos, o usa «Enviar…»."), placeholder_);
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignCenter);
    hint->setForegroundRole(QPalette::PlaceholderText);
    empty->addWidget(tray);
    empty->addWidget(none);
    empty->addWidget(hint);
    empty->addStretch(1);
    stack_->addWidget(placeholder_);

    auto* listPage = new QWidget(stack_);
    auto* listLayout = new QVBoxLayout(listPage);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    auto* scroll = new QScrollArea(listPage);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    rowsHolder_ = new QWidget(scroll);
    rowsLayout_ = new QVBoxLayout(rowsHolder_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(0);
    rowsLayout_->addStretch(1);
    scroll->setWidget(rowsHolder_);
    clear_ = new QPushButton(QStringLiteral("Limpiar terminadas"), listPage);
    auto* footer = new QHBoxLayout();
    footer->setContentsMargins(12, 8, 12, 8);
    footer->addStretch(1);
    footer->addWidget(clear_);
    listLayout->addWidget(scroll, 1);
    listLayout->addLayout(footer);
    stack_->addWidget(listPage);
    layout->addWidget(stack_, 1);

    connect(send_, &QPushButton::clicked, this, &TransfersPanel::send);
    if (session_ != nullptr) {
        TransferList* list = &session_->transfers();
        connect(clear_, &QPushButton::clicked, list, &TransferList::clearFinished);
        connect(list, &TransferList::added, this, &TransfersPanel::rebuild);
        connect(list, &TransferList::reset, this, &TransfersPanel::rebuild);
        connect(list, &TransferList::updated, this, &TransfersPanel::updateRow);
    }
    rebuild();
}

QList<TransferRow*> TransfersPanel::rows() const {
    QList<TransferRow*> out;
    for (int i = 0; i < rowsLayout_->count(); ++i) {
        if (auto* row = qobject_cast<TransferRow*>(rowsLayout_->itemAt(i)->widget())) out.append(row);
    }
    return out;
}

void TransfersPanel::rebuild() {
    while (rowsLayout_->count() > 1) {
        QLayoutItem* item = rowsLayout_->takeAt(0);
        delete item->widget();
        delete item;
    }
    const std::vector<Transfer> none;
    const auto& items = session_ != nullptr ? session_->transfers().items() : none;
    int at = 0;
    for (const Transfer& t : items) {
        auto* row = new TransferRow(t, rowsHolder_);
        connect(row, &TransferRow::revealRequested, this, [this](const QString& path) {
            if (revealer_) revealer_(path);
        });
        rowsLayout_->insertWidget(at++, row);
    }
    stack_->setCurrentIndex(items.empty() ? 0 : 1);
    clear_->setVisible(!items.empty());
    clear_->setEnabled(session_ != nullptr && session_->transfers().anyFinished());
}

void TransfersPanel::updateRow(int row) {
    const auto current = rows();
    if (session_ == nullptr || row < 0 || row >= current.size()) return;
    current[row]->setTransfer(session_->transfers().items()[static_cast<size_t>(row)]);
    clear_->setEnabled(session_->transfers().anyFinished());
}

void TransfersPanel::send() {
    if (!chooser_ || session_ == nullptr) return;
    const QStringList files = chooser_(window());
    for (const QString& file : files) session_->sendFile(file);
}

// ---- the popover

TransfersPopover::TransfersPopover(ViewerSession* session, QWidget* parent)
    : QFrame(parent, Qt::Popup), panel_(new TransfersPanel(session, this)) {
    setFrameShape(QFrame::StyledPanel);
    setFixedSize(340, 380);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->addWidget(panel_);
}

void TransfersPopover::showBelow(QWidget* anchor) {
    if (anchor != nullptr) move(anchor->mapToGlobal(QPoint(0, anchor->height())));
    show();
}

}  // namespace quenlaris::app::files
