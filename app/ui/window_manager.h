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

namespace quenlaris::app {

class WindowManager : public QObject {
    Q_OBJECT
public:
    using Factory = std::function<QMainWindow*()>;
    explicit WindowManager(QObject* parent = nullptr);

    // The window under `key`, made with `factory` when there is none.
    QMainWindow* findOrCreate(const QString& key, const Factory& factory);
    QMainWindow* find(const QString& key) const;
    // The "main" window, made with the main factory on first use.
    QMainWindow* mainWindow();
    Factory mainFactory;
    // Filled by the settings window once it exists; "Ajustes…" appears then.
    Factory settingsFactory;
    // Makes a session's window with this factory when it has none.
    std::function<QMainWindow*(const QUuid& session)> sessionFactory;
    // The session's window ("session:<uuid>"), made when there is none, brought to the front.
    void showSession(const QUuid& session);
    static QString sessionKey(const QUuid& session);
    // show, raise, activate; `startupId` is a second launch's, so the window may come forward.
    void present(QWidget* window, const QString& startupId = QString());
    void showMain(const QString& startupId = QString());

    // The app's menu bar on a top-level window.
    void installMenus(QMainWindow* window);
    QAction* quitAction() const { return quit_; }
    QAction* mainWindowAction() const { return showMain_; }
    QAction* updatesAction() const { return updates_; }
    std::function<void()> onQuit;

private:
    QMap<QString, QPointer<QMainWindow>> windows_;
    QAction* quit_;
    QAction* showMain_;
    QAction* updates_;
};

}  // namespace quenlaris::app
