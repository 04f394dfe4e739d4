#include "app/ui/window_manager.h"

#include <QApplication>
#include <QMenuBar>

#include "app/desktop/activation.h"

namespace quenlaris::app {

WindowManager::WindowManager(QObject* parent) : QObject(parent) {
    quit_ = new QAction(QStringLiteral("Salir"), this);
    quit_->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    quit_->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit_, &QAction::triggered, this, [this] {
        if (onQuit) {
            onQuit();
        } else {
            QApplication::quit();
        }
    });
    showMain_ = new QAction(QStringLiteral("Quenlaris (ventana principal)"), this);
    showMain_->setShortcut(QKeySequence(QStringLiteral("Ctrl+0")));
    showMain_->setShortcutContext(Qt::ApplicationShortcut);
    connect(showMain_, &QAction::triggered, this, [this] { showMain(); });
    // This build has no updater: the item stays, disabled, as when a check is not possible.
    updates_ = new QAction(QStringLiteral("Buscar actualizaciones…"), this);
    updates_->setEnabled(false);
}

QMainWindow* WindowManager::find(const QString& key) const {
    auto it = windows_.constFind(key);
    return it == windows_.cend() ? nullptr : it->data();
}

QMainWindow* WindowManager::findOrCreate(const QString& key, const Factory& factory) {
    if (QMainWindow* w = find(key)) return w;
    if (!factory) return nullptr;
    QMainWindow* w = factory();
    if (w == nullptr) return nullptr;
    windows_.insert(key, w);
    installMenus(w);
    return w;
}

QMainWindow* WindowManager::mainWindow() { return findOrCreate(QStringLiteral("main"), mainFactory); }

QString WindowManager::sessionKey(const QUuid& session) {
    return QStringLiteral("session:") + session.toString(QUuid::WithoutBraces);
}

void WindowManager::showSession(const QUuid& session) {
    Factory factory;
    if (sessionFactory) factory = [this, session] { return sessionFactory(session); };
    present(findOrCreate(sessionKey(session), factory));
}

void WindowManager::present(QWidget* window, const QString& startupId) {
    if (window == nullptr) return;
    window->show();
    window->raise();
    window->activateWindow();
    Activation::forward(window, startupId);
}

void WindowManager::showMain(const QString& startupId) { present(mainWindow(), startupId); }

void WindowManager::installMenus(QMainWindow* window) {
    QMenuBar* bar = window->menuBar();
    bar->clear();
    QMenu* app = bar->addMenu(QStringLiteral("Quenlaris"));
    app->setObjectName(QStringLiteral("menuQuenlaris"));
    app->addAction(updates_);
    if (settingsFactory) {
        QAction* settings = app->addAction(QStringLiteral("Ajustes…"));
        connect(settings, &QAction::triggered, this,
                [this] { present(findOrCreate(QStringLiteral("settings"), settingsFactory)); });
    }
    app->addSeparator();
    app->addAction(quit_);
    QMenu* windows = bar->addMenu(QStringLiteral("Ventana"));
    windows->setObjectName(QStringLiteral("menuVentana"));
    windows->addAction(showMain_);
    // Application-wide shortcuts work from any window that carries the actions.
    window->addAction(quit_);
    window->addAction(showMain_);
}

}  // namespace quenlaris::app
