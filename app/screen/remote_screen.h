#pragma once
// One remote display as the windows place it: a zoom scroll area whose viewport holds the
// picture surface (always the viewport's size: zoom and pan are a transform of it, never a
// widget as large as the zoomed picture), the display's renderer and its frame sink.
#include <QAbstractScrollArea>
#include <QPointer>
#include <memory>

#include "app/models/viewer_session.h"
#include "app/screen/remote_screen_view.h"
#include "app/screen/sample_renderer.h"

namespace quenlaris::app {

// The zoomed document: the aspect-fit picture times the zoom, never smaller than the viewport.
QSize zoomDocumentSize(QSize viewport, QSizeF video, double zoom);
// Scroll value that keeps the relative centre `centre` (0..1) of a document in the middle.
int centredScroll(double centre, int document, int viewport);

class RemoteScreen : public QAbstractScrollArea {
    Q_OBJECT
public:
    RemoteScreen(ViewerSession* session, uint8_t display, QString zoomKey, bool grabsFocus, QWidget* parent = nullptr);
    // Clears its sink (only if still its own) and lets go of everything held on the host.
    ~RemoteScreen() override;

    uint8_t display() const { return display_; }
    // Moves the sink, flushes the renderer, asks for a key frame and clears the shown picture.
    void setDisplay(uint8_t display);
    RemoteScreenView* view() const { return view_; }
    SampleRenderer* renderer() const { return renderer_.get(); }
    QSize documentSize() const { return document_; }

protected:
    void resizeEvent(QResizeEvent*) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent*) override;

private:
    void registerSink();
    // Scroll bars only above 1.001; the document and ranges for the zoom, keeping the centre.
    void colocar(bool keepCentre);

    QPointer<ViewerSession> session_;
    uint8_t display_;
    QString zoomKey_;
    std::shared_ptr<SampleRenderer> renderer_;
    RemoteScreenView* view_;
    QSize document_;
    QSize placedPort_;
};

}  // namespace quenlaris::app
