#pragma once
// The surface that shows one remote display and takes its input: pointer, wheel, pinch, keys,
// typed and composed text, and dropped files, all sent through the session (which sends only
// while input goes to the host and a handle exists). Positions are fractions of the picture,
// the aspect-fit of the display's size in the (possibly zoomed) document.
#include <QMimeData>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>

#include "app/models/viewer_session.h"
#include "app/screen/key_mapper.h"
#include "app/screen/sample_renderer.h"

namespace quenlaris::app {

class RemoteScreenView : public QWidget {
    Q_OBJECT
public:
    RemoteScreenView(ViewerSession* session, uint8_t display, SampleRenderer* renderer, QString zoomKey,
                     QWidget* parent = nullptr);

    uint8_t display() const { return display_; }
    void setDisplay(uint8_t display) { display_ = display; updateTarget(); refresh(); }
    // The zoomed document in this view's coordinates (the view's rectangle when not zoomed).
    void setDocument(const QRect& document);
    // The rectangle the picture is drawn in, and that pointer positions are taken against.
    QRectF pictureRect() const;
    // Position of a view point as fractions of the picture; absent outside it (left and bottom
    // edges inside, right and top outside, so the first and last rows and columns are reached).
    std::optional<QPointF> normalized(const QPointF& p) const;
    void setKeyMapper(KeyMapper mapper) { keys_ = std::move(mapper); }
    // Pans the zoomed picture by a wheel's pixels (Alt with the wheel).
    std::function<void(QPoint)> onPan;
    // The times from the sink to the window of the last pictures, in microseconds.
    const std::vector<int64_t>& presentLatencies() const { return latencies_; }
    // Whether the picture is drawn by GL (else by the painter).
    bool usesGl() const { return gl_ != nullptr; }
    // The GL surface could not draw (its shader did not build): the painter takes over.
    void fallBackToPainter();

signals:
    void presented(uint64_t sequence);

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void wheelEvent(QWheelEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void keyReleaseEvent(QKeyEvent*) override;
    void inputMethodEvent(QInputMethodEvent*) override;
    void focusOutEvent(QFocusEvent*) override;
    void dragEnterEvent(QDragEnterEvent*) override;
    void dragMoveEvent(QDragMoveEvent*) override;
    void dragLeaveEvent(QDragLeaveEvent*) override;
    void dropEvent(QDropEvent*) override;
    bool event(QEvent*) override;

private:
    struct Resolved {
        RemoteScreenView* view;
        QPointF position;
    };
    std::optional<Resolved> resolve(const QPointF& local) const;
    void sendMove(const QPointF& local, uint8_t modifiers);
    void toEdge(const QPointF& local, uint8_t modifiers);
    void sendButton(const QPointF& local, Qt::MouseButton button, bool pressed, uint8_t modifiers);
    uint8_t modifierByte(Qt::KeyboardModifiers mods, std::optional<bool> capsLock = std::nullopt);
    bool acceptsDrop(const QMimeData* mime, const QPointF& p) const;
    void updateTarget();
    // Schedules a paint of the picture, on whichever surface draws it.
    void refresh();
    // A picture has reached the window.
    void notePresented(uint64_t sequence, uint64_t sinkUs);

    QPointer<ViewerSession> session_;
    uint8_t display_;
    SampleRenderer* renderer_;
    QWidget* gl_ = nullptr;  // the GL surface over the whole view, when GL draws
    QString zoomKey_;
    QRect document_;
    KeyMapper keys_;
    // The last position sent, shared by the sibling views of a window.
    struct LastMove {
        uint8_t display;
        QPointF position;
    };
    std::optional<LastMove> lastMove_;
    // Keys whose press went out as a key, by X key code, so their releases go out too.
    std::map<uint32_t, uint16_t> pressed_;
    bool capsLock_ = false;
    QPoint wheelRemainder_;
    uint64_t shownSequence_ = 0;
    std::vector<int64_t> latencies_;
};

}  // namespace quenlaris::app
