#include "app/ui/shell.h"

#include <QApplication>
#include <QCloseEvent>
#include <QTimer>

#include "app/desktop/activation.h"
#include "app/desktop/restarter.h"
#include "app/ui/root_view.h"
#include "app/ui/settings_window.h"
#include "app/ui/session/display_window.h"
#include "app/ui/session/session_window.h"
#include "app/ui/session/tab_host.h"
#include "app/ui/symbols.h"
#include "app/ui/update_dialog.h"

namespace quenlaris::app {

Shell::Shell(AppModel* model, QObject* parent) : QObject(parent), model_(model) {
    // The machine stays reachable with every window closed.
    QApplication::setQuitOnLastWindowClosed(false);
    windows_ = new WindowManager(this);
    menus_ = new MenuBarController(this);
    windows_->onQuit = [this] { quit(); };
    menus_->onQuit = [this] { quit(); };
    windows_->settingsFactory = [this] {
        ViewContext context;
        context.model = model_;
        context.windows = windows_;
        return new SettingsWindow(context);
    };
    windows_->mainFactory = [this] {
        auto* window = new QMainWindow();
        window->setObjectName(QStringLiteral("main"));
        window->setWindowTitle(QStringLiteral("Quenlaris"));
        window->setWindowIcon(symbols::icon(QStringLiteral("display")));
        window->setMinimumSize(760, 480);
        window->resize(860, 560);
        window->setCentralWidget(new RootView(model_, menus_, windows_, window));
        // A page that shares tabs with the session pages; its visibility matters to nobody.
        auto* hook = new PageHook(window, true, [](bool) {});
        hook->setKeptOnClose(true);
        window->installEventFilter(this);
        return window;
    };
    installSessionWindows();
    // The tray says when someone is connected to this machine.
    if (HostController* host = model_->host()) {
        connect(host, &HostController::peersChanged, menus_, &MenuBarController::updatePresence);
    }
}

void Shell::installSessionWindows() {
    windows_->tabsEnabled = [this] {
        return model_->connections() == nullptr || SessionTabs::enabled(model_->connections()->settings());
    };
    windows_->sessionFactory = [this](const QUuid& id) {
        QPointer<WindowManager> windows(windows_);
        return makeSessionPage(model_, id, [windows](const DisplayWindowRef& ref) {
            if (windows) windows->openDisplay(ref);
        });
    };
    windows_->displayFactory = [this](const DisplayWindowRef& ref) { return makeDisplayPage(model_, ref); };
    // Every new session gets its page once; a page the person closed ended its session.
    connect(model_, &AppModel::sessionsChanged, this, [this] {
        for (ViewerSession* s : model_->sessions()) {
            if (paged_.contains(s->id())) continue;
            paged_.insert(s->id());
            windows_->openSession(s->id());
        }
    });
}

bool Shell::startsHidden(bool launchedAtLogin, bool loginItemEnabled, bool startMinimized) {
    return launchedAtLogin && loginItemEnabled && startMinimized;
}

bool Shell::start(bool launchedAtLogin, bool loginItemEnabled) {
    QMainWindow* main = windows_->mainWindow();
    const bool hidden = startsHidden(launchedAtLogin, loginItemEnabled, model_->connections()->startMinimized());
    if (!hidden) {
        windows_->present(main);
    } else {
        // The view still sets the tray's hooks, as if it had been shown.
        static_cast<RootView*>(main->centralWidget())->installHooks();
    }
    trayPresence_ = new TrayPresence(trayProbe, this);
    connect(trayPresence_, &TrayPresence::appeared, this, [this] {
        qInfo("bandeja del sistema disponible");
        menus_->install();
    });
    if (hidden) {
        QTimer::singleShot(trayWait.hiddenStart, this, [this] {
            if (menus_->trayIcon() != nullptr) return;
            qInfo("no hay bandeja del sistema: se muestra la ventana principal");
            windows_->showMain();
        });
    }
    // Once installed, the icon follows a tray that goes and comes back by itself (Qt re-docks it).
    trayPresence_->watch();
    return hidden;
}

bool Shell::trayShown() const { return menus_->trayIcon() != nullptr && (!trayProbe || trayProbe()); }

bool Shell::eventFilter(QObject* watched, QEvent* event) {
    // Only the main page is watched.
    if (event->type() != QEvent::Close || quitting_ || trayShown()) {
        return QObject::eventFilter(watched, event);
    }
    auto* page = static_cast<QMainWindow*>(watched);
    TabHostWindow* host = TabHostWindow::hostOf(page);
    QWidget* window = host != nullptr ? static_cast<QWidget*>(host) : page;
    // Out of sight already, or only its tab goes and the window stays with the others.
    const bool windowGoes = host == nullptr || host->closing() || host->pages().size() == 1;
    if (!window->isVisible() || !windowGoes) return QObject::eventFilter(watched, event);
    qInfo("no hay bandeja del sistema: la ventana principal se minimiza en vez de cerrarse");
    event->ignore();
    window->showMinimized();
    return true;
}

void Shell::handle(const InstanceRequest& request) {
    if (request.show) {
        qInfo("otra copia pide la ventana principal");
        windows_->showMain(request.startupId);
    }
    for (const QString& link : request.links) qInfo("enlace recibido: %s", qPrintable(link));
    for (const QString& link : request.links) emit model_->profileLinkOpened(link);
    // That launch is answered here: its launch feedback ends now, window or not.
    Activation::complete(request.startupId);
}

void Shell::installUpdater(SoftwareUpdater* updater, std::function<void()> restart) {
    if (!restart) {
        restart = [this] { AppRestarter::restart([this] { quit(); }); };
    }
    const auto over = [this]() -> QWidget* {
        QMainWindow* main = windows_->mainWindow();
        TabHostWindow* host = main != nullptr ? TabHostWindow::hostOf(main) : nullptr;
        return host != nullptr && host->isVisible() ? static_cast<QWidget*>(host) : nullptr;
    };
    UpdateDialog::bind(windows_->checkUpdatesAction(), updater, over, std::move(restart));
}

void Shell::quit() {
    if (quitting_) return;
    quitting_ = true;
    qInfo("Quenlaris se cierra");
    // The windows go first, while the core still serves what their closing does (a session page
    // ends its session); the core is freed only once nothing on screen can reach it.
    QApplication::closeAllWindows();
    model_->shutdown();
    // Qt's own quit asks every window again and gives up at the first that stays: this one does not.
    QCoreApplication::exit(0);
}

}  // namespace quenlaris::app
