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
    checkUpdates_ = new QAction(QStringLiteral("Buscar actualizaciones…"), this);
    checkUpdates_->setEnabled(false);
}

WindowManager::~WindowManager() {
    // Hosts first: they take their pages with them, which clears those pointers.
    for (const auto& host : hosts_) delete host.data();
    for (const auto& window : windows_) {
        if (window && window->parentWidget() == nullptr) delete window.data();
    }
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
    // A window made with a page hook is a page: it goes into a tab host, which carries the menus.
    if (PageHook::of(w) != nullptr) {
        attachPage(w);
    } else {
        installMenus(w);
    }
    return w;
}

QMainWindow* WindowManager::mainWindow() { return findOrCreate(QStringLiteral("main"), mainFactory); }

QMainWindow* WindowManager::findOrCreatePage(const QString& key, const Factory& factory) {
    QMainWindow* page = find(key);
    if (page == nullptr) {
        if (!factory) return nullptr;
        page = factory();
        if (page == nullptr) return nullptr;
        windows_.insert(key, page);
        attachPage(page);
    }
    present(page);
    return page;
}

TabHostWindow* WindowManager::attachPage(QMainWindow* page) {
    if (TabHostWindow* current = TabHostWindow::hostOf(page)) return current;
    const PageHook* hook = PageHook::of(page);
    const bool joins = hook != nullptr && hook->joinsTabs();
    if (joins && (!tabsEnabled || tabsEnabled())) {
        for (TabHostWindow* host : hosts()) {
            if (!host->isVisible() || !host->holdsJoiningPage()) continue;
            host->addPage(page, host->tabs()->currentIndex() + 1);
            return host;
        }
    }
    return newHost(page, page->size());
}

TabHostWindow* WindowManager::newHost(QMainWindow* page, const QSize& size) {
    auto* host = new TabHostWindow();
    host->addPage(page);
    host->resize(size);
    installMenus(host);
    hosts_.append(host);
    connect(host, &TabHostWindow::pageDraggedOut, this,
            [this, host](QMainWindow* page, const QPoint& global) { dropPage(host, page, global); });
    return host;
}

void WindowManager::dropPage(TabHostWindow* from, QMainWindow* page, const QPoint& global) {
    if (from == nullptr || page == nullptr || TabHostWindow::hostOf(page) != from) return;
    const PageHook* hook = PageHook::of(page);
    const bool joins = hook != nullptr && hook->joinsTabs() && (!tabsEnabled || tabsEnabled());
    if (joins) {
        for (TabHostWindow* host : hosts()) {
            if (host == from || !host->isVisible() || !host->holdsJoiningPage() || !host->dropZone().contains(global)) continue;
            const int index = host->dropIndex(global);
            from->takePage(page);
            host->addPage(page, index);
            present(page);
            return;
        }
    }
    if (from->pages().size() < 2) return;
    const QSize size = from->size();
    from->takePage(page);
    TabHostWindow* host = newHost(page, size);
    if (joins) host->tabs()->setTabBarAutoHide(false);
    // The window's top left corner comes under the pointer, a little above and to the left.
    host->move(global - QPoint(40, 12));
    present(page);
}

QList<TabHostWindow*> WindowManager::hosts() const {
    QList<TabHostWindow*> out;
    for (const auto& host : hosts_) {
        if (host) out.append(host.data());
    }
    return out;
}

QString WindowManager::sessionKey(const QUuid& session) {
    return QStringLiteral("session:") + session.toString(QUuid::WithoutBraces);
}

QMainWindow* WindowManager::openSession(const QUuid& session) {
    if (!sessionFactory) return nullptr;
    return findOrCreatePage(sessionKey(session), [this, session] { return sessionFactory(session); });
}

QMainWindow* WindowManager::openDisplay(const DisplayWindowRef& ref) {
    if (!displayFactory) return nullptr;
    return findOrCreatePage(ref.key(), [this, ref] { return displayFactory(ref); });
}

void WindowManager::present(QWidget* window, const QString& startupId) {
    if (window == nullptr) return;
    // A kept page closed earlier is out of any host: it goes into one again.
    if (auto* page = qobject_cast<QMainWindow*>(window); page != nullptr && PageHook::of(page) != nullptr) {
        attachPage(page);
    }
    if (TabHostWindow* host = TabHostWindow::hostOf(window)) {
        host->setCurrentPage(static_cast<QMainWindow*>(window));
        window = host;
    }
    // A main window minimised for want of a tray comes back as it was.
    if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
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
    // A disabled item says why in its tooltip.
    app->setToolTipsVisible(true);
    if (settingsFactory) {
        QAction* settings = app->addAction(QStringLiteral("Ajustes…"));
        connect(settings, &QAction::triggered, this,
                [this] { present(findOrCreate(QStringLiteral("settings"), settingsFactory)); });
    }
    app->addAction(checkUpdates_);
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
