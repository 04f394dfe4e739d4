#include "app/screen/remote_screen.h"

#include <QResizeEvent>
#include <QScrollBar>
#include <QThread>
#include <cmath>

namespace quenlaris::app {

QSize zoomDocumentSize(QSize viewport, QSizeF video, double zoom) {
    QSizeF fit = viewport;
    if (video.width() > 0 && video.height() > 0) {
        const double scale = std::min(viewport.width() / video.width(), viewport.height() / video.height());
        fit = video * scale;
    }
    // Halves rounded away from zero.
    const int w = static_cast<int>(std::lround(fit.width() * zoom));
    const int h = static_cast<int>(std::lround(fit.height() * zoom));
    return QSize(std::max(viewport.width(), w), std::max(viewport.height(), h));
}

int centredScroll(double centre, int document, int viewport) {
    const int value = static_cast<int>(std::lround(centre * document - viewport / 2.0));
    return std::clamp(value, 0, std::max(0, document - viewport));
}

RemoteScreen::RemoteScreen(ViewerSession* session, uint8_t display, QString zoomKey, bool grabsFocus, QWidget* parent)
    : QAbstractScrollArea(parent), session_(session), display_(display), zoomKey_(std::move(zoomKey)) {
    // A frame may still be on its way to a removed sink on the core's thread: the renderer
    // lives until the last one has returned, and is then deleted on its own thread.
    renderer_ = std::shared_ptr<SampleRenderer>(new SampleRenderer, [](SampleRenderer* r) {
        if (QThread::currentThread() == r->thread()) {
            delete r;
        } else {
            r->deleteLater();
        }
    });
    setFrameShape(QFrame::NoFrame);
    viewport()->setAutoFillBackground(false);
    view_ = new RemoteScreenView(session, display, renderer_.get(), zoomKey_, viewport());
    view_->onPan = [this](QPoint delta) {
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() - delta.x());
        verticalScrollBar()->setValue(verticalScrollBar()->value() - delta.y());
    };
    if (session_ != nullptr) {
        renderer_->onKeyframeNeeded = [s = session_] {
            if (s) s->requestKeyframe();
        };
        registerSink();
        connect(session_, &ViewerSession::zoomChanged, this, [this](const QString& key) {
            if (key == zoomKey_) colocar(true);
        });
        connect(session_, &ViewerSession::videoSizesChanged, this, [this] { colocar(true); });
    }
    colocar(false);
    if (grabsFocus) view_->setFocus(Qt::OtherFocusReason);
}

RemoteScreen::~RemoteScreen() {
    if (session_ != nullptr) {
        session_->clearSampleSink(display_, this);
        session_->releaseAll();
    }
}

void RemoteScreen::registerSink() {
    std::weak_ptr<SampleRenderer> weak = renderer_;
    std::shared_ptr<SampleRenderer> keep = renderer_;
    session_->setSampleSink(display_, this, [keep](uint8_t, QlVideoSample* sample) { keep->enqueue(sample); });
}

void RemoteScreen::setDisplay(uint8_t display) {
    if (display == display_) return;
    if (session_ != nullptr) session_->clearSampleSink(display_, this);
    display_ = display;
    view_->setDisplay(display);
    renderer_->flush();
    if (session_ != nullptr) {
        registerSink();
        session_->requestKeyframe();
    }
    colocar(false);
}

void RemoteScreen::colocar(bool keepCentre) {
    const double zoom = session_ != nullptr ? session_->zoom(zoomKey_) : 1.0;
    const Qt::ScrollBarPolicy policy = zoom > 1.001 ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
    setHorizontalScrollBarPolicy(policy);
    setVerticalScrollBarPolicy(policy);
    const QSize port = viewport()->size();
    QSizeF video;
    if (session_ != nullptr) {
        auto it = session_->videoSizes().find(display_);
        if (it != session_->videoSizes().end()) video = it->second;
    }
    // The centre as it was placed (the viewport may have changed since: scroll bars came or went).
    const double cx = document_.width() > 0
                          ? (horizontalScrollBar()->value() + placedPort_.width() / 2.0) / document_.width() : 0.5;
    const double cy = document_.height() > 0
                          ? (verticalScrollBar()->value() + placedPort_.height() / 2.0) / document_.height() : 0.5;
    placedPort_ = port;
    document_ = zoomDocumentSize(port, video, zoom);
    if (session_ != nullptr && video.width() > 0 && video.height() > 0 && !port.isEmpty()) {
        // In this screen's own pixels, so that 100 % is one remote pixel on one of ours.
        const double fit = std::min(port.width() / video.width(), port.height() / video.height());
        session_->setFitScale(zoomKey_, fit * devicePixelRatioF());
    }
    horizontalScrollBar()->setRange(0, document_.width() - port.width());
    verticalScrollBar()->setRange(0, document_.height() - port.height());
    horizontalScrollBar()->setPageStep(port.width());
    verticalScrollBar()->setPageStep(port.height());
    horizontalScrollBar()->setSingleStep(20);
    verticalScrollBar()->setSingleStep(20);
    horizontalScrollBar()->setValue(centredScroll(keepCentre ? cx : 0.5, document_.width(), port.width()));
    verticalScrollBar()->setValue(centredScroll(keepCentre ? cy : 0.5, document_.height(), port.height()));
    view_->setGeometry(QRect(QPoint(0, 0), port));
    view_->setDocument(QRect(-horizontalScrollBar()->value(), -verticalScrollBar()->value(), document_.width(),
                             document_.height()));
}

void RemoteScreen::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    colocar(true);
}

void RemoteScreen::scrollContentsBy(int, int) {
    view_->setDocument(QRect(-horizontalScrollBar()->value(), -verticalScrollBar()->value(), document_.width(),
                             document_.height()));
}

bool RemoteScreen::viewportEvent(QEvent* e) {
    // The surface takes its own input; the wheel pans only through the surface's Alt rule.
    if (e->type() == QEvent::Wheel) return false;
    return QAbstractScrollArea::viewportEvent(e);
}

}  // namespace quenlaris::app
