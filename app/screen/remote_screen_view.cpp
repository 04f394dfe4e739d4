#include "app/screen/remote_screen_view.h"

#include "app/screen/gl_surface.h"

#include <QDragEnterEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QNativeGestureEvent>
#include <QPainter>
#include <cmath>
#include <ctime>

namespace quenlaris::app {
namespace {

// X's lock bit in the core state of an event.
constexpr quint32 kXLockMask = 0x2;

uint8_t buttonNumber(Qt::MouseButton b) {
    switch (b) {
        case Qt::LeftButton: return 0;
        case Qt::RightButton: return 1;
        case Qt::MiddleButton: return 2;
        case Qt::BackButton: return 3;
        case Qt::ForwardButton: return 4;
        default: return 2;
    }
}

bool isDeadKey(int key) { return key >= Qt::Key_Dead_Grave && key <= Qt::Key_Dead_Longsolidusoverlay; }

// Text that the host can type as it is: no control characters, nothing of the private-use area
// where some systems put their function keys.
bool typable(const QString& text) {
    if (text.isEmpty()) return false;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0) || (u >= 0xE000 && u <= 0xF8FF)) return false;
    }
    return true;
}

}  // namespace

RemoteScreenView::RemoteScreenView(ViewerSession* session, uint8_t display, SampleRenderer* renderer, QString zoomKey,
                                   QWidget* parent)
    : QWidget(parent), session_(session), display_(display), renderer_(renderer), zoomKey_(std::move(zoomKey)),
      keys_(KeyMapper::forDisplay()) {
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);
    setAttribute(Qt::WA_InputMethodEnabled);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_AcceptTouchEvents, false);
    if (renderer_ != nullptr) {
        if (GlPictureSurface::available()) {
            // The GPU converts and scales: the decode thread hands over the planes as they are.
            auto* gl = new GlPictureSurface(renderer_, [this] { return pictureRect(); }, this);
            gl->setGeometry(rect());
            connect(gl, &QOpenGLWidget::frameSwapped, this,
                    [this, gl] { notePresented(gl->drawnSequence(), gl->drawnSinkUs()); });
            connect(gl, &GlPictureSurface::failed, this, &RemoteScreenView::fallBackToPainter);
            renderer_->setOutput(SampleRenderer::Output::Planes);
            gl_ = gl;
        }
        connect(renderer_, &SampleRenderer::pictureReady, this, &RemoteScreenView::refresh);
    }
    if (session_ != nullptr) {
        connect(session_, &ViewerSession::videoSizesChanged, this, [this] {
            updateTarget();
            refresh();
        });
    }
}

void RemoteScreenView::fallBackToPainter() {
    if (gl_ == nullptr) return;
    // As when there is no GL at all: the painter draws pictures the renderer makes as images,
    // starting from a key frame, since the one on screen was decoded into planes.
    gl_->deleteLater();
    gl_ = nullptr;
    renderer_->setOutput(SampleRenderer::Output::Image);
    if (renderer_->onKeyframeNeeded) renderer_->onKeyframeNeeded();
    refresh();
}

void RemoteScreenView::refresh() {
    if (gl_ != nullptr) gl_->update();
    update();
}

void RemoteScreenView::notePresented(uint64_t sequence, uint64_t sinkUs) {
    if (sequence == 0 || sequence == shownSequence_) return;
    shownSequence_ = sequence;
    if (sinkUs != 0) {
        latencies_.push_back(static_cast<int64_t>(monotonicUs() - sinkUs));
        if (latencies_.size() > 600) latencies_.erase(latencies_.begin(), latencies_.begin() + 300);
    }
    emit presented(sequence);
}

void RemoteScreenView::setDocument(const QRect& document) {
    if (document == document_) return;
    document_ = document;
    updateTarget();
    refresh();
}

QRectF RemoteScreenView::pictureRect() const {
    const QRectF doc = document_.isEmpty() ? QRectF(rect()) : QRectF(document_);
    QSizeF size;
    if (session_ != nullptr) {
        auto it = session_->videoSizes().find(display_);
        if (it != session_->videoSizes().end()) size = it->second;
    }
    if (size.width() <= 0 || size.height() <= 0) return doc;
    const double scale = std::min(doc.width() / size.width(), doc.height() / size.height());
    const QSizeF fit(size.width() * scale, size.height() * scale);
    return QRectF(doc.left() + (doc.width() - fit.width()) / 2, doc.top() + (doc.height() - fit.height()) / 2,
                  fit.width(), fit.height());
}

std::optional<QPointF> RemoteScreenView::normalized(const QPointF& p) const {
    const QRectF r = pictureRect();
    if (r.width() <= 0 || r.height() <= 0) return std::nullopt;
    if (p.x() < r.left() || p.x() >= r.right() || p.y() <= r.top() || p.y() > r.bottom()) return std::nullopt;
    return QPointF((p.x() - r.left()) / r.width(), (p.y() - r.top()) / r.height());
}

void RemoteScreenView::updateTarget() {
    if (renderer_ == nullptr) return;
    const QSizeF size = pictureRect().size() * devicePixelRatioF();
    renderer_->setTargetSize(QSize(static_cast<int>(std::lround(size.width())), static_cast<int>(std::lround(size.height()))));
}

void RemoteScreenView::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    if (gl_ != nullptr) gl_->setGeometry(rect());
    updateTarget();
}

void RemoteScreenView::paintEvent(QPaintEvent*) {
    if (gl_ != nullptr) return;  // the GL surface covers the whole view
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (renderer_ == nullptr) return;
    const SampleRenderer::Shown shown = renderer_->picture();
    if (shown.sequence == 0 || shown.image.isNull()) return;
    const QRectF r = pictureRect();
    const QSizeF device = r.size() * devicePixelRatioF();
    if (std::lround(device.width()) == shown.image.width() && std::lround(device.height()) == shown.image.height()) {
        QImage image = shown.image;
        image.setDevicePixelRatio(devicePixelRatioF());
        painter.drawImage(r.topLeft(), image);
    } else {
        // The picture was converted for another size (a resize on its way): scaled this once.
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(r, shown.image);
    }
    notePresented(shown.sequence, shown.sinkUs);
}

uint8_t RemoteScreenView::modifierByte(Qt::KeyboardModifiers mods, std::optional<bool> capsLock) {
    if (capsLock) capsLock_ = *capsLock;
    uint8_t m = 0;
    if (mods & Qt::ShiftModifier) m |= 0x01;
    if (mods & Qt::ControlModifier) m |= 0x02;
    if (mods & Qt::AltModifier) m |= 0x04;
    if (mods & Qt::MetaModifier) m |= 0x08;
    if (capsLock_) m |= 0x10;
    return m;
}

std::optional<RemoteScreenView::Resolved> RemoteScreenView::resolve(const QPointF& local) const {
    if (auto p = normalized(local)) return Resolved{const_cast<RemoteScreenView*>(this), *p};
    QWidget* top = window();
    if (top == nullptr) return std::nullopt;
    const QPointF inWindow = mapTo(top, local);
    for (RemoteScreenView* other : top->findChildren<RemoteScreenView*>()) {
        if (other == this || !other->isVisible()) continue;
        if (auto p = other->normalized(other->mapFrom(top, inWindow))) return Resolved{other, *p};
    }
    return std::nullopt;
}

void RemoteScreenView::sendMove(const QPointF& local, uint8_t modifiers) {
    if (session_ == nullptr) return toEdge(local, modifiers);
    auto r = resolve(local);
    if (!r) return toEdge(local, modifiers);
    if (r->view != this) {
        // Only a drag carries on onto a sibling display.
        if (QGuiApplication::mouseButtons() == Qt::NoButton) return;
        session_->setInputTarget(r->view->display());
    }
    lastMove_ = LastMove{r->view->display(), r->position};
    session_->pointerMove(modifiers, static_cast<float>(r->position.x()), static_cast<float>(r->position.y()));
}

void RemoteScreenView::toEdge(const QPointF& local, uint8_t modifiers) {
    if (session_ == nullptr) return;
    if (lastMove_ && lastMove_->display != display_) return;
    const QRectF r = pictureRect();
    if (r.width() <= 0 || r.height() <= 0) return;
    const QPointF p(std::clamp((local.x() - r.left()) / r.width(), 0.0, 1.0),
                    std::clamp((local.y() - r.top()) / r.height(), 0.0, 1.0));
    if (lastMove_ && lastMove_->display == display_ && lastMove_->position == p) return;
    lastMove_ = LastMove{display_, p};
    session_->pointerMove(modifiers, static_cast<float>(p.x()), static_cast<float>(p.y()));
}

void RemoteScreenView::sendButton(const QPointF& local, Qt::MouseButton button, bool pressed, uint8_t modifiers) {
    if (session_ == nullptr) return;
    const uint8_t number = buttonNumber(button);
    if (auto r = resolve(local)) {
        if (r->view != this || pressed) session_->setInputTarget(r->view->display());
        lastMove_ = LastMove{r->view->display(), r->position};
        session_->pointerButton(number, pressed, modifiers, static_cast<float>(r->position.x()),
                                static_cast<float>(r->position.y()));
        return;
    }
    // Outside every picture: a press is dropped, a release goes where the pointer last was, so
    // no button stays held on the host.
    if (pressed || !lastMove_) return;
    session_->setInputTarget(lastMove_->display);
    session_->pointerButton(number, false, modifiers, static_cast<float>(lastMove_->position.x()),
                            static_cast<float>(lastMove_->position.y()));
}

void RemoteScreenView::mouseMoveEvent(QMouseEvent* e) { sendMove(e->position(), modifierByte(e->modifiers())); }

void RemoteScreenView::mousePressEvent(QMouseEvent* e) {
    sendButton(e->position(), e->button(), true, modifierByte(e->modifiers()));
}

void RemoteScreenView::mouseReleaseEvent(QMouseEvent* e) {
    sendButton(e->position(), e->button(), false, modifierByte(e->modifiers()));
}

void RemoteScreenView::enterEvent(QEnterEvent* e) {
    QWidget::enterEvent(e);
    if (session_ != nullptr) session_->setInputTarget(display_);
    setFocus(Qt::MouseFocusReason);
}

void RemoteScreenView::leaveEvent(QEvent* e) {
    QWidget::leaveEvent(e);
    toEdge(mapFromGlobal(QCursor::pos()), modifierByte(QGuiApplication::keyboardModifiers()));
}

void RemoteScreenView::wheelEvent(QWheelEvent* e) {
    e->accept();
    if (session_ == nullptr) return;
    const uint8_t mods = modifierByte(e->modifiers());
    if ((e->modifiers() & Qt::AltModifier) && session_->zoom(zoomKey_) > 1.001) {
        // A local pan of the magnified picture; nothing goes to the host. Qt turns a vertical
        // wheel with Alt into a horizontal one, so either axis pans.
        if (onPan) onPan(e->pixelDelta().isNull() ? e->angleDelta() / 4 : e->pixelDelta());
        return;
    }
    const auto p = normalized(e->position());
    if (!p) return;
    const auto x = static_cast<float>(p->x()), y = static_cast<float>(p->y());
    if (!e->pixelDelta().isNull()) {
        session_->scroll(true, mods, x, y, static_cast<float>(e->pixelDelta().x()), static_cast<float>(e->pixelDelta().y()));
        return;
    }
    // The host injects whole lines: high-resolution steps are gathered per axis until they make
    // one (120 units), the remainder kept and reset when the direction turns.
    auto gather = [](int& remainder, int delta) {
        if (delta == 0) return 0;
        if ((remainder > 0 && delta < 0) || (remainder < 0 && delta > 0)) remainder = 0;
        remainder += delta;
        const int lines = remainder / 120;
        remainder -= lines * 120;
        return lines;
    };
    const int dx = gather(wheelRemainder_.rx(), e->angleDelta().x());
    const int dy = gather(wheelRemainder_.ry(), e->angleDelta().y());
    if (dx != 0 || dy != 0) session_->scroll(false, mods, x, y, static_cast<float>(dx), static_cast<float>(dy));
}

bool RemoteScreenView::event(QEvent* e) {
    if (e->type() == QEvent::ShortcutOverride) {
        auto* k = static_cast<QKeyEvent*>(e);
        // With input going to the host, the app's own shortcuts give way to it (Ctrl+Q, Ctrl+0).
        if (hasFocus() && session_ != nullptr && session_->sendsInput() && session_->hasHandle() &&
            (k->modifiers() & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier))) {
            e->accept();
            return true;
        }
    }
    if (e->type() == QEvent::NativeGesture) {
        auto* g = static_cast<QNativeGestureEvent*>(e);
        if (g->gestureType() == Qt::ZoomNativeGesture && session_ != nullptr) {
            session_->setZoom(zoomKey_, session_->zoom(zoomKey_) * (1 + g->value()));
            return true;
        }
    }
    return QWidget::event(e);
}

void RemoteScreenView::keyPressEvent(QKeyEvent* e) {
    e->accept();
    if (session_ == nullptr) return;
    const uint32_t code = e->nativeScanCode();
    const uint8_t mods = modifierByte(e->modifiers(), (e->nativeModifiers() & kXLockMask) != 0);
    const std::optional<uint16_t> usage = keys_.usage(code);
    if (usage == hid::kCapsLock) return;  // only ever the 0x10 bit
    if (usage && *usage >= hid::kLeftControl && *usage <= hid::kRightGui) {
        if (e->isAutoRepeat()) return;
        session_->key(*usage, true, mods);
        pressed_[code] = *usage;
        return;
    }
    // Alt composes nothing here (AltGr does): with Control, Super or Alt the key goes as a key.
    if (e->modifiers() & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier)) {
        if (!usage) return;
        if (!e->isAutoRepeat() || !pressed_.contains(code)) session_->key(*usage, true, mods);
        pressed_[code] = *usage;
        return;
    }
    if (isDeadKey(e->key()) && e->text().isEmpty()) return;
    if (typable(e->text())) {
        session_->text(e->text());
        return;
    }
    if (!usage) return;
    session_->key(*usage, true, mods);
    pressed_[code] = *usage;
}

void RemoteScreenView::keyReleaseEvent(QKeyEvent* e) {
    e->accept();
    if (session_ == nullptr || e->isAutoRepeat()) return;
    auto it = pressed_.find(e->nativeScanCode());
    if (it == pressed_.end()) return;  // its press went as text, or was never sent
    const uint16_t usage = it->second;
    pressed_.erase(it);
    session_->key(usage, false, modifierByte(e->modifiers(), (e->nativeModifiers() & kXLockMask) != 0));
}

void RemoteScreenView::inputMethodEvent(QInputMethodEvent* e) {
    if (session_ != nullptr && !e->commitString().isEmpty()) session_->text(e->commitString());
    e->accept();
}

void RemoteScreenView::focusOutEvent(QFocusEvent* e) {
    QWidget::focusOutEvent(e);
    // Keys held here must not stay down on the host when the window or the app loses focus.
    if (session_ != nullptr && session_->hasHandle()) session_->releaseAll();
    pressed_.clear();
}

bool RemoteScreenView::acceptsDrop(const QMimeData* mime, const QPointF& p) const {
    if (session_ == nullptr || mime == nullptr || !mime->hasUrls() || !normalized(p)) return false;
    for (const QUrl& url : mime->urls()) {
        if (url.isLocalFile()) return true;
    }
    return false;
}

// An entering drag is answered as a moving one.
void RemoteScreenView::dragEnterEvent(QDragEnterEvent* e) { dragMoveEvent(e); }

void RemoteScreenView::dragMoveEvent(QDragMoveEvent* e) {
    const bool ok = acceptsDrop(e->mimeData(), e->position());
    if (session_ != nullptr) session_->setDropTargeted(ok);
    if (ok) {
        e->setDropAction(Qt::CopyAction);
        e->accept();
    } else {
        e->ignore();
    }
}

void RemoteScreenView::dragLeaveEvent(QDragLeaveEvent*) {
    if (session_ != nullptr) session_->setDropTargeted(false);
}

void RemoteScreenView::dropEvent(QDropEvent* e) {
    if (session_ == nullptr) return e->ignore();
    session_->setDropTargeted(false);
    const auto p = normalized(e->position());
    if (!acceptsDrop(e->mimeData(), e->position()) || !p) return e->ignore();
    QList<QUrl> files;
    for (const QUrl& url : e->mimeData()->urls()) {
        if (url.isLocalFile()) files.push_back(url);
    }
    session_->setInputTarget(display_);
    if (session_->dropFiles(files, p->x(), p->y())) {
        e->setDropAction(Qt::CopyAction);
        e->accept();
    } else {
        e->ignore();
    }
}

}  // namespace quenlaris::app
