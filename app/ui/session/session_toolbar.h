#pragma once
// The toolbar of a session page: its groups are shown or hidden as wholes whenever the
// session's phase, mode, host system, display count, display choice or input switch changes.
#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QPointer>
#include <QToolBar>
#include <QToolButton>
#include <functional>

#include "app/models/viewer_session.h"
#include "app/ui/session/display_ref.h"

namespace quenlaris::app {

// "Todas", or "Pantalla " + (n + 1).
QString displayTitle(bool all, uint8_t display);
// The lower-cased host system text begins with "android".
bool isAndroidHost(const QString& hostOS);

class SessionToolbar : public QToolBar {
    Q_OBJECT
public:
    struct Hooks {
        std::function<void()> openFiles;                      // "Archivos": the sheet
        std::function<void(const DisplayWindowRef&)> openDisplay;  // a display page
        std::function<void()> disconnect;                     // "Desconectar"
    };
    SessionToolbar(ViewerSession* session, Hooks hooks, QWidget* parent = nullptr);

    // For tests and pictures: the group actions and the display menu.
    QList<QAction*> androidActions() const { return android_; }
    QToolButton* displayButton() const { return displayButton_; }
    QMenu* displayMenu() const { return displayMenu_; }
    QAction* filesAction() const { return files_; }
    QAction* inputAction() const { return input_; }
    QAction* disconnectAction() const { return disconnect_; }
    // The texts of the actions that are shown, in order ("---" for a separator).
    QStringList visibleTexts() const;

private:
    void refresh();
    void rebuildDisplayMenu();
    void refreshDisplayMenu();
    void setGroupVisible(const QList<QAction*>& group, bool visible);

    QPointer<ViewerSession> session_;
    Hooks hooks_;
    QList<QAction*> android_;
    QList<QAction*> displayGroup_;
    QList<QAction*> filesOnlyGroup_;
    QList<QAction*> runningGroup_;
    QToolButton* displayButton_;
    QMenu* displayMenu_;
    QActionGroup* displayChoice_ = nullptr;
    QList<QAction*> displayEntries_;  // "Pantalla 1".."Pantalla N", then "Ver todas a la vez"
    QList<QAction*> openEntries_;     // per display: in a tab, in another window
    uint32_t builtFor_ = 0;
    QAction* files_;
    QAction* input_;
    QAction* disconnect_;
};

}  // namespace quenlaris::app
