#pragma once
// A further display of a session in a page of its own (a tab or another window). It closes
// itself as soon as it no longer applies: the session gone, the display no longer an extra
// one, or the session failed, closed or lost.
#include <QMainWindow>
#include <QPointer>

#include "app/models/app_model.h"
#include "app/ui/session/display_ref.h"

namespace quenlaris::app {

class RemoteScreen;

class DisplayWindow : public QMainWindow {
    Q_OBJECT
public:
    DisplayWindow(AppModel* model, DisplayWindowRef ref, QWidget* parent = nullptr);

    const DisplayWindowRef& ref() const { return ref_; }
    QString zoomKey() const;
    RemoteScreen* remoteScreen() const { return screen_; }
    // The session exists, the display is one of its extra displays, and its phase is none of
    // failed, closed or connection lost.
    bool vigente() const;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void check();

    QPointer<AppModel> model_;
    DisplayWindowRef ref_;
    QPointer<ViewerSession> session_;
    RemoteScreen* screen_ = nullptr;
    bool leaving_ = false;
};

// The page for a reference: the display page, or, when the session does not exist, an empty
// page that closes itself.
QMainWindow* makeDisplayPage(AppModel* model, const DisplayWindowRef& ref);

}  // namespace quenlaris::app
