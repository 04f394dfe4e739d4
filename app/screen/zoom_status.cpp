#include "app/screen/zoom_status.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <cmath>

#include "app/ui/symbols.h"

namespace quenlaris::app {

QString zoomPercentText(double zoom, double fitScale) {
    const double shown = fitScale > 0 ? zoom * fitScale : zoom;
    return QString::number(static_cast<long long>(std::lround(shown * 100))) + QStringLiteral(" %");
}

ZoomControl::ZoomControl(ViewerSession* session, QString key, QWidget* parent)
    : QWidget(parent), session_(session), key_(std::move(key)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    minus_ = new QToolButton(this);
    symbols::apply(minus_, QStringLiteral("minus.magnifyingglass"));
    minus_->setText(QStringLiteral("−"));
    minus_->setToolTip(QStringLiteral("Reducir el zoom"));
    plus_ = new QToolButton(this);
    symbols::apply(plus_, QStringLiteral("plus.magnifyingglass"));
    plus_->setText(QStringLiteral("+"));
    plus_->setToolTip(QStringLiteral("Aumentar el zoom"));
    slider_ = new QSlider(Qt::Horizontal, this);
    slider_->setRange(4, 16);  // quarters
    slider_->setFixedWidth(110);
    percent_ = new QLabel(this);
    percent_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    percent_->setFixedWidth(52);  // "1000 %": a small screen fitted into a large window, magnified
    row->addWidget(minus_);
    row->addWidget(slider_);
    row->addWidget(plus_);
    row->addWidget(percent_);
    setToolTip(QStringLiteral("Zoom de la pantalla remota: al mínimo se ve entera; la cifra es su tamaño real "
                              "(100 % = un píxel suyo por cada píxel de esta pantalla). Ampliada, se recorre con las "
                              "barras o con Alt + rueda."));
    connect(minus_, &QToolButton::clicked, this, [this] {
        if (session_) session_->setZoom(key_, session_->zoom(key_) - 0.25);
    });
    connect(plus_, &QToolButton::clicked, this, [this] {
        if (session_) session_->setZoom(key_, session_->zoom(key_) + 0.25);
    });
    connect(slider_, &QSlider::valueChanged, this, [this](int quarters) {
        if (session_ && std::lround(session_->zoom(key_) * 4) != quarters) session_->setZoom(key_, quarters / 4.0);
    });
    if (session_) {
        connect(session_, &ViewerSession::zoomChanged, this, [this](const QString& k) {
            if (k == key_) refresh();
        });
        connect(session_, &ViewerSession::fitScaleChanged, this, [this](const QString& k) {
            if (k == key_) refresh();
        });
    }
    refresh();
}

void ZoomControl::refresh() {
    const double z = session_ ? session_->zoom(key_) : 1.0;
    minus_->setEnabled(z > 1.001);
    plus_->setEnabled(z < 3.999);
    const QSignalBlocker block(slider_);
    slider_->setValue(static_cast<int>(std::lround(z * 4)));
    percent_->setText(zoomPercentText(z, session_ ? session_->fitScale(key_) : 0.0));
}

StatusBar::Tone StatusBar::latencyTone(std::optional<uint32_t> ms) {
    if (!ms) return Tone::Secondary;
    if (*ms < 60) return Tone::Green;
    if (*ms < 150) return Tone::Yellow;
    return Tone::Orange;
}

// The core measures loss in single precision: the thresholds are compared at that precision, so
// that a reported 0.001 is not shown as a loss of 0.1 %.
StatusBar::Tone StatusBar::lossTone(double loss) {
    return static_cast<float>(loss) > 0.05f ? Tone::Orange : Tone::Secondary;
}

QColor StatusBar::color(Tone tone) {
    switch (tone) {
        case Tone::Green: return QColor(0x34, 0xC7, 0x59);
        case Tone::Yellow: return QColor(0xFF, 0xCC, 0x00);
        case Tone::Orange: return QColor(0xFF, 0x95, 0x00);
        case Tone::Secondary: break;
    }
    return QColor(0x8E, 0x8E, 0x93);
}

void StatusBar::paint(QLabel* label, Tone tone) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color(tone));
    label->setPalette(p);
}

StatusBar::StatusBar(ViewerSession* session, QWidget* parent) : QWidget(parent), session_(session) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 2, 8, 2);
    auto caption = [this, row](const QString& text) {
        auto* l = new QLabel(text, this);
        paint(l, Tone::Secondary);
        row->addWidget(l);
        return l;
    };
    auto value = [this, row] {
        auto* l = new QLabel(this);
        row->addWidget(l);
        row->addSpacing(10);
        return l;
    };
    caption(QStringLiteral("Latencia"));
    latency_ = value();
    caption(QStringLiteral("Fluidez"));
    fps_ = value();
    caption(QStringLiteral("Datos"));
    kbps_ = value();
    caption(QStringLiteral("Ida y vuelta"));
    rtt_ = value();
    lossCaption_ = caption(QStringLiteral("Pérdida"));
    loss_ = value();
    noSignal_ = new QLabel(QStringLiteral("sin señal"), this);
    noSignal_->setObjectName(QStringLiteral("noSignal"));
    QFont strong = noSignal_->font();
    strong.setWeight(QFont::DemiBold);
    noSignal_->setFont(strong);
    paint(noSignal_, Tone::Orange);
    row->addWidget(noSignal_);
    row->addStretch(1);
    size_ = new QLabel(this);
    paint(size_, Tone::Secondary);
    row->addWidget(size_);
    if (session_) {
        connect(session_, &ViewerSession::statsChanged, this, &StatusBar::refresh);
        connect(session_, &ViewerSession::stalledChanged, this, &StatusBar::refresh);
        connect(session_, &ViewerSession::videoSizesChanged, this, &StatusBar::refresh);
        connect(session_, &ViewerSession::displaysChanged, this, &StatusBar::refresh);
    }
    refresh();
}

void StatusBar::refresh() {
    const SessionStats s = session_ ? session_->stats() : SessionStats{};
    const bool live = session_ && session_->statsLive();
    // A stalled link keeps its last figures, greyed: they are what it was, not what it is.
    const bool stalled = session_ && session_->stalled();
    noSignal_->setVisible(stalled);
    const auto tone = [stalled](Tone t) { return stalled ? Tone::Secondary : t; };
    if (!live) {
        // Between connections there is nothing to measure: no stale numbers.
        for (QLabel* l : {latency_, fps_, kbps_, rtt_}) {
            l->setText(QStringLiteral("—"));
            paint(l, Tone::Secondary);
        }
    } else {
        // Numbers without the locale: always a '.'.
        latency_->setText(s.latencyMilliseconds ? QString::number(*s.latencyMilliseconds) + QStringLiteral(" ms")
                                                : QStringLiteral("—"));
        paint(latency_, tone(latencyTone(s.latencyMilliseconds)));
        fps_->setText(QString::asprintf("%.0f fps", s.fps));
        kbps_->setText(QString::number(s.kbps) + QStringLiteral(" kbps"));
        rtt_->setText(QString::asprintf("%.1f ms", s.rttMilliseconds));
        for (QLabel* l : {fps_, kbps_, rtt_}) {
            if (stalled) paint(l, Tone::Secondary);
            else l->setPalette(palette());
        }
    }
    const bool showLoss = live && static_cast<float>(s.loss) > 0.001f;
    lossCaption_->setVisible(showLoss);
    loss_->setVisible(showLoss);
    loss_->setText(QString::asprintf("%.1f %%", s.loss * 100));
    paint(loss_, tone(lossTone(s.loss)));
    const QSizeF size = session_ ? session_->videoSize() : QSizeF();
    size_->setText(size.width() > 0 && size.height() > 0
                       ? QString::number(static_cast<long long>(size.width())) + QStringLiteral("×") +
                             QString::number(static_cast<long long>(size.height()))
                       : QString());
}

}  // namespace quenlaris::app
