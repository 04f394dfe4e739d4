#pragma once
// The app's windows by key: the one main window, a session window per session, a display
// window per display reference, and the settings window. Every window's content is a page (a
// QMainWindow that can stand alone or sit inside a tab host).
#include <QAction>
#include <QMainWindow>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QUuid>
#include <functional>

#include "app/ui/session/display_ref.h"
#include "app/ui/session/tab_host.h"

namespace quenlaris::app {

class WindowManager : public QObject {
    Q_OBJECT
public:
    using Factory = std::function<QMainWindow*()>;
    explicit WindowManager(QObject* parent = nullptr);
    // Frees the windows it made: they are top-level, so nothing else would.
    ~WindowManager() override;

    // The window under `key`, made with `factory` when there is none. A window the factory gives
    // a PageHook (the main page, for one) is attached to a tab host as a page.
    QMainWindow* findOrCreate(const QString& key, const Factory& factory);
    QMainWindow* find(const QString& key) const;
    // The "main" window, made with the main factory on first use.
    QMainWindow* mainWindow();
    Factory mainFactory;
    // Filled by the settings window once it exists; "Ajustes…" appears then.
    Factory settingsFactory;
    // ---- pages in tab hosts ----
    // The page under `key`, made with `factory` (which gives it its PageHook) and attached when
    // there is none; either way it becomes its host's current page and the host comes forward.
    QMainWindow* findOrCreatePage(const QString& key, const Factory& factory);
    // Puts a page into a host: a joining page, while tabs are enabled, goes right after the
    // current page of the first visible host holding a joining page; otherwise a host of its own
    // with the page's size.
    TabHostWindow* attachPage(QMainWindow* page);
    // A tab dragged off `from`'s bar and let go at `global`: onto another host's tab strip it
    // joins that host there; elsewhere it gets a window of its own at that point (a page alone
    // in its host stays). The new window keeps its bar, so the tab can be dragged back.
    void dropPage(TabHostWindow* from, QMainWindow* page, const QPoint& global);
    // The session page of a session and a display page; find-or-create.
    QMainWindow* openSession(const QUuid& session);
    QMainWindow* openDisplay(const DisplayWindowRef& ref);
    static QString sessionKey(const QUuid& session);
    std::function<QMainWindow*(const QUuid&)> sessionFactory;
    std::function<QMainWindow*(const DisplayWindowRef&)> displayFactory;
    // Whether joining pages share hosts; read when a page is attached. Absent: always.
    std::function<bool()> tabsEnabled;
    // Hosts in the order they were made (closed ones left out).
    QList<TabHostWindow*> hosts() const;

    // The session's page, made when there is none, brought to the front.
    void showSession(const QUuid& session) { openSession(session); }
    // show, raise, activate; `startupId` is a second launch's, so the window may come forward.
    // A page comes forward as its host's current tab.
    void present(QWidget* window, const QString& startupId = QString());
    void showMain(const QString& startupId = QString());

    // The app's menu bar on a top-level window.
    void installMenus(QMainWindow* window);
    QAction* quitAction() const { return quit_; }
    QAction* mainWindowAction() const { return showMain_; }
    // "Buscar actualizaciones…", disabled until an updater is bound to it.
    QAction* checkUpdatesAction() const { return checkUpdates_; }
    std::function<void()> onQuit;

private:
    TabHostWindow* newHost(QMainWindow* page, const QSize& size);
    QMap<QString, QPointer<QMainWindow>> windows_;
    QList<QPointer<TabHostWindow>> hosts_;
    QAction* quit_;
    QAction* showMain_;
    QAction* checkUpdates_;
};

}  // namespace quenlaris::app
