// The windows, menus and tray as a person meets them, on a private X server; each window is
// saved as a picture under the build folder.
#include <QApplication>
#include <QLabel>
#include <QMenuBar>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>
#include <QTimer>

#include "app/models/app_model.h"
#include "app/ui/alerts.h"
#include "app/ui/shell.h"
#include <QMessageBox>
#include <QPushButton>
#include "app/desktop/tray_presence.h"
#include "app/ui/symbols.h"
#include "app/ui/view_parts.h"
#include "fake_ql/fake_ql.h"
#include "layout_check.h"
#include <xcb/xcb.h>
#include "support.h"
#include "test_registry.h"
#include "xcb_names.h"

using namespace quenlaris::app;

namespace {

void screenshot(QWidget* window, const QString& name) {
    QDir().mkpath(QStringLiteral(QL_SCREENSHOT_DIR));
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QTest::qWait(100);
    QPixmap picture = window->grab();
    QVERIFY(picture.save(QStringLiteral(QL_SCREENSHOT_DIR "/") + name + ".png"));
}

// trayer is the tray of a bare X server.
bool startTrayer(QProcess& trayer) {
    trayer.setProgram("trayer");
    trayer.setArguments({"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120", "--height", "24"});
    trayer.start();
    return trayer.waitForStarted(3000);
}

void stopTrayer(QProcess& trayer) {
    trayer.terminate();
    trayer.waitForFinished(3000);
    // Its selection goes with it.
    QTRY_VERIFY_WITH_TIMEOUT(!TrayPresence::xembedTray(), 5000);
}

// A window manager's say about a window, written from a connection of its own.
class WindowManagerStandin {
public:
    WindowManagerStandin() : c_(xcb_connect(nullptr, nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~WindowManagerStandin() {
        xcb_delete_property(c_, root_, atom("_NET_CURRENT_DESKTOP"));
        xcb_flush(c_);
        xcb_disconnect(c_);
    }
    void setCardinal(xcb_window_t window, const char* property, uint32_t value) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, atom(property), XCB_ATOM_CARDINAL, 32, 1, &value);
        xcb_flush(c_);
    }
    void setCurrentDesktop(uint32_t desktop) { setCardinal(root_, "_NET_CURRENT_DESKTOP", desktop); }
    void setStates(xcb_window_t window, const QList<const char*>& states) {
        std::vector<xcb_atom_t> atoms;
        for (const char* name : states) atoms.push_back(atom(name));
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32,
                            static_cast<uint32_t>(atoms.size()), atoms.data());
        xcb_flush(c_);
    }
    void remove(xcb_window_t window, const char* property) {
        xcb_delete_property(c_, window, atom(property));
        xcb_flush(c_);
    }
    void setMapped(xcb_window_t window, bool mapped) {
        if (mapped) {
            xcb_map_window(c_, window);
        } else {
            xcb_unmap_window(c_, window);
        }
        xcb_flush(c_);
    }

private:
    xcb_atom_t atom(const char* name) { return apptest::internAtom(c_, name); }
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
};

QStringList texts(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) out << (a->isSeparator() ? QStringLiteral("---") : a->text());
    return out;
}

}  // namespace

class ShellTest : public QObject {
    Q_OBJECT
    std::shared_ptr<apptest::FakeSystemEvents> events_ = std::make_shared<apptest::FakeSystemEvents>();

    AppModelOptions options(const QString& settingsName = "shell.conf") {
        AppModelOptions o;
        o.directPort = 40124;
        const QString path = qEnvironmentVariable("XDG_CONFIG_HOME") + "/" + settingsName;
        o.settings = std::make_shared<QSettings>(path, QSettings::IniFormat);
        o.secrets = std::make_shared<MemorySecretStore>();
        o.systemEvents = events_;
        o.alerts = std::make_shared<apptest::RecordingAlerts>();
        o.approvals = std::make_shared<apptest::ScriptedApprovals>();
        return o;
    }

    void closeAll() {
        for (QWidget* w : QApplication::topLevelWidgets()) w->close();
        QTest::qWait(50);
    }

    // A session by ID in its own window (no tabs), shown and reported seen; null when it was not.
    QMainWindow* seenSessionPage(AppModel& model, Shell& shell) {
        shell.windows()->tabsEnabled = [] { return false; };
        shell.start(false, false);
        ViewerSession* session = model.openSessionByID(123456789, std::nullopt, ViewerSession::Mode::Control);
        QMainWindow* page = shell.windows()->find(WindowManager::sessionKey(session->id()));
        TabHostWindow* host = TabHostWindow::hostOf(page);
        if (host == nullptr) return nullptr;
        host->move(100, 100);
        if (!QTest::qWaitForWindowExposed(host)) return nullptr;
        PageHook* hook = PageHook::of(page);
        const bool seen = QTest::qWaitFor([&] { return hook->lastReport() == std::optional<bool>(true); }, 5000);
        return seen ? page : nullptr;
    }

private slots:
    void init() {
        apptest::privateHome();
        fake::reset();
    }
    void cleanup() { closeAll(); }

    void mainWindow() {
        AppModel model(options());
        Shell shell(&model);
        QVERIFY(!shell.start(false, false));
        QMainWindow* main = shell.windows()->mainWindow();
        // The main window is a page that shares tabs, alone in its tab host: no tab bar.
        TabHostWindow* host = TabHostWindow::hostOf(main);
        QVERIFY(host != nullptr);
        QVERIFY(PageHook::of(main) != nullptr && PageHook::of(main)->joinsTabs());
        QVERIFY(main->isVisible() && host->isVisible());
        QVERIFY(!host->tabs()->tabBar()->isVisible());
        QCOMPARE(main->windowTitle(), QStringLiteral("Quenlaris"));
        QCOMPARE(host->windowTitle(), QStringLiteral("Quenlaris"));
        QCOMPARE(main->minimumSize(), QSize(760, 480));
        QCOMPARE(host->size(), QSize(860, 560));
        QCOMPARE(shell.windows()->mainWindow(), main);  // one main window
        // The app's menus, on the host: settings, the update check (disabled with no updater),
        // quit with Ctrl+Q, the window menu. The page carries none of its own.
        QVERIFY(main->findChild<QMenuBar*>() == nullptr);
        QList<QMenu*> menus;
        QStringList titles;
        for (QAction* a : host->menuBar()->actions()) {
            if (a->menu() == nullptr) continue;
            menus << a->menu();
            titles << a->menu()->title();
        }
        QCOMPARE(titles, (QStringList{"Quenlaris", "Ventana"}));
        QCOMPARE(texts(menus[0]), (QStringList{"Ajustes…", "Buscar actualizaciones…", "---", "Salir"}));
        QVERIFY(!menus[0]->actions()[1]->isEnabled());
        QCOMPARE(menus[0]->actions()[3]->shortcut(), QKeySequence("Ctrl+Q"));
        QCOMPARE(texts(menus[1]), QStringList{"Quenlaris (ventana principal)"});
        screenshot(host, "ventana-principal");
        // The window cannot be made smaller than its minimum content.
        host->resize(300, 200);
        QCOMPARE(main->size(), QSize(760, 480));
    }

    // Nothing in the main window is cut off or piled up at its default and minimum sizes, with
    // the host panel at its fullest: an ID, its groups open, two viewers in.
    void mainWindowFitsItsSizes() {
        AppModel model(options("ajuste.conf"));
        Shell shell(&model);
        shell.start(false, false);
        fake::fireHost(QL_HOST_RENDEZVOUS_REGISTERED, nullptr, 123456789);
        fake::fireHost(QL_HOST_PEER_AUTHENTICATED, "AAAA-BBBB-CCCC-DDDD-EEEE", 0);
        fake::fireHost(QL_HOST_PEER_AUTHENTICATED, "FFFF-GGGG-HHHH-IIII-JJJJ", 0);
        QMainWindow* main = shell.windows()->mainWindow();
        QTRY_COMPARE(main->findChildren<QLabel*>("huellaConectado").size(), 2);
        for (auto* d : main->findChildren<DisclosureGroup*>()) d->setExpanded(true);
        TabHostWindow* host = TabHostWindow::hostOf(main);
        QCOMPARE(host->size(), QSize(860, 560));
        QVERIFY(QTest::qWaitForWindowExposed(host));
        QTest::qWait(100);
        screenshot(host, "ventana-principal-ajuste");
        QStringList found = apptest::layout::problems(host);
        QVERIFY2(found.isEmpty(), qPrintable(found.join('\n')));
        host->resize(760, 480);
        QTRY_COMPARE(main->size(), QSize(760, 480));
        QTest::qWait(100);
        found = apptest::layout::problems(host);
        QVERIFY2(found.isEmpty(), qPrintable(found.join('\n')));
        screenshot(host, "ventana-principal-minima");
        // The checker itself: a label squeezed below its text is found.
        auto* squeezed = main->findChild<QLabel*>("huellaConectado");
        squeezed->setFixedWidth(40);
        QTest::qWait(50);
        QVERIFY(!apptest::layout::problems(host).isEmpty());
    }

    void startupErrorPage() {
        fake::setDefault("ql_core_new", fake::Answer::failing("el archivo de ajustes está dañado: línea 3"));
        AppModel model(options());
        Shell shell(&model);
        shell.start(false, false);
        QMainWindow* main = shell.windows()->mainWindow();
        auto* title = main->findChild<QLabel*>("tituloError");
        auto* detail = main->findChild<QLabel*>("detalleError");
        auto* icon = main->findChild<QLabel*>("iconoError");
        QVERIFY(title && detail && icon);
        QCOMPARE(title->text(), QStringLiteral("No se pudo arrancar Quenlaris"));
        QCOMPARE(detail->text(), QStringLiteral("el archivo de ajustes está dañado: línea 3"));
        QCOMPARE(detail->textFormat(), Qt::PlainText);
        QCOMPARE(icon->property("symbol").toString(), QStringLiteral("exclamationmark.triangle"));
        QVERIFY(!icon->pixmap().isNull());
        screenshot(main, "error-de-arranque");
        // The menus still work, with no sessions.
        QMenu menu;
        shell.menus()->rellenar(&menu, true);
        QCOMPARE(texts(&menu), (QStringList{"Quenlaris (ventana principal)", "---", "Salir"}));
    }

    // With a tray, closing the main window hides it; Ctrl+0 brings it back.
    void ctrl0BringsTheMainWindowBack() {
        QProcess trayer;
        if (!startTrayer(trayer)) QSKIP("trayer no está instalado");
        QTRY_VERIFY_WITH_TIMEOUT(TrayPresence::xembedTray(), 10000);
        AppModel model(options());
        Shell shell(&model);
        shell.start(false, false);
        QVERIFY(shell.trayShown());
        QMainWindow* main = shell.windows()->mainWindow();
        QMainWindow* other = shell.windows()->findOrCreate("session:prueba", [] {
            auto* w = new QMainWindow();
            w->setWindowTitle("Otra ventana");
            w->resize(400, 300);
            return w;
        });
        QVERIFY(other->menuBar()->actions().size() == 2);  // every window carries the app's menus
        shell.windows()->present(other);
        main->close();
        QVERIFY(!main->isVisible());
        QTest::qWait(50);
        QApplication::setActiveWindow(other);
        QVERIFY(QTest::qWaitForWindowActive(other));
        QTest::keyClick(other, Qt::Key_0, Qt::ControlModifier);
        QTRY_VERIFY(main->isVisible());
        QVERIFY(TabHostWindow::hostOf(main) != nullptr && TabHostWindow::hostOf(main)->isVisible());
        // The tray's way of hiding it closes its tab, whatever host it sits in.
        shell.menus()->hideMainWindow();
        QVERIFY(!main->isVisible());
        QVERIFY(TabHostWindow::hostOf(main) == nullptr);
        // Closing every window leaves the app running.
        QVERIFY(!QApplication::quitOnLastWindowClosed());
        closeAll();
        QTest::qWait(100);
        QVERIFY(model.host() != nullptr);
        stopTrayer(trayer);
    }

    // With no tray, closing the main window minimises it: a reachable host never leaves nothing
    // on screen. A tray started later, whenever, gets the icon, and from then on closing hides.
    void closingWithoutATrayMinimises() {
        QVERIFY(!TrayPresence::xembedTray());
        AppModel model(options());
        Shell shell(&model);
        shell.start(false, false);
        QMainWindow* main = shell.windows()->mainWindow();
        TabHostWindow* host = TabHostWindow::hostOf(main);
        QVERIFY(QTest::qWaitForWindowExposed(host));
        QVERIFY(shell.menus()->trayIcon() == nullptr);
        // The window's own close button, and the tray's way of hiding it.
        host->close();
        QVERIFY(host->isVisible());
        QVERIFY(host->isMinimized());
        QCOMPARE(TabHostWindow::hostOf(main), host);
        shell.windows()->showMain();
        QVERIFY(!host->isMinimized());
        shell.menus()->hideMainWindow();
        QVERIFY(host->isVisible() && host->isMinimized());
        shell.windows()->showMain();
        QVERIFY(!host->isMinimized());

        QProcess trayer;
        if (!startTrayer(trayer)) QSKIP("trayer no está instalado");
        QTRY_VERIFY_WITH_TIMEOUT(shell.menus()->trayIcon() != nullptr, 10000);
        QTRY_VERIFY(shell.menus()->trayIcon()->isVisible());
        QVERIFY(shell.trayShown());
        host->close();
        QVERIFY(!main->isVisible());
        QGuiApplication::primaryScreen()->grabWindow(0).save(QStringLiteral(QL_SCREENSHOT_DIR "/bandeja-al-cerrar.png"));
        stopTrayer(trayer);
    }

    // With no tray, Quenlaris › Salir quits all the same: every window closes (a session page
    // ends its session while the core is there), then the core is freed and the event loop
    // ends. Only closing the main window minimises.
    void salirWithoutATrayQuits() {
        QVERIFY(!TrayPresence::xembedTray());
        AppModel model(options("salir.conf"));
        Shell shell(&model);
        shell.start(false, false);
        QMainWindow* main = shell.windows()->mainWindow();
        TabHostWindow* host = TabHostWindow::hostOf(main);
        QVERIFY(QTest::qWaitForWindowExposed(host));
        QPointer<TabHostWindow> shownHost(host);
        model.openSessionByID(123456789, std::nullopt, ViewerSession::Mode::Control);
        QCOMPARE(host->pages().size(), 2);
        host->setCurrentPage(main);
        QMenuBar* bar = host->menuBar();
        QAction* appMenu = bar->actions().value(0);
        QVERIFY(appMenu != nullptr && appMenu->menu() != nullptr);
        QCOMPARE(appMenu->menu()->title(), QStringLiteral("Quenlaris"));
        host->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(host));

        // Qt's event loop is the one the quit ends; it runs until then (or until the test gives up).
        bool picked = false;
        QTimer::singleShot(0, [&] {
            QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(appMenu).center());
            QMenu* menu = appMenu->menu();
            if (!QTest::qWaitForWindowExposed(menu)) return;
            QAction* salir = menu->actions().value(3);
            if (salir == nullptr || salir->text() != QStringLiteral("Salir")) return;
            picked = true;
            QDir().mkpath(QStringLiteral(QL_SCREENSHOT_DIR));
            QGuiApplication::primaryScreen()->grabWindow(0).save(QStringLiteral(QL_SCREENSHOT_DIR "/menu-salir-sin-bandeja.png"));
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(salir).center());
        });
        QTimer giveUp;
        giveUp.setSingleShot(true);
        connect(&giveUp, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        giveUp.start(20000);
        const int result = QCoreApplication::exec();
        QVERIFY(picked);
        QCOMPARE(result, 0);
        // The emptied host went with the loop's last deferred deletions; the main page is kept.
        QVERIFY(!shownHost || !shownHost->isVisible());
        QVERIFY(!main->isVisible());
        QVERIFY(model.sessions().empty());
        QVERIFY(fake::sessions().size() == 1 && fake::sessions()[0].freed);
        // The session was let go before the core, and nothing reached the core after it was freed.
        const std::vector<std::string> calls = fake::callNames();
        const auto freed = std::find(calls.begin(), calls.end(), "ql_core_free");
        QVERIFY(freed != calls.end());
        QVERIFY(std::find(calls.begin(), freed, "ql_session_free") != freed);
        QCOMPARE(std::vector<std::string>(freed + 1, calls.end()), std::vector<std::string>{});
    }

    void sessionTabsBesideTheMainWindow() {
        QFile::remove(qEnvironmentVariable("XDG_CONFIG_HOME") + "/pestanas.conf");
        AppModel model(options("pestanas.conf"));
        Shell shell(&model);
        shell.start(false, false);
        QMainWindow* main = shell.windows()->mainWindow();
        TabHostWindow* host = TabHostWindow::hostOf(main);
        QVERIFY(QTest::qWaitForWindowExposed(host));
        auto pageOf = [&](const ViewerSession* s) { return shell.windows()->find(WindowManager::sessionKey(s->id())); };

        // Preference absent: a new session's page is a tab right after the main page, current,
        // in a host that comes forward.
        ViewerSession* first = model.openSessionByID(123456789, std::nullopt, ViewerSession::Mode::Control);
        QMainWindow* firstPage = pageOf(first);
        QVERIFY(firstPage != nullptr);
        QCOMPARE(TabHostWindow::hostOf(firstPage), host);
        QCOMPARE(host->pages(), (QList<QMainWindow*>{main, firstPage}));
        QCOMPARE(host->currentPage(), firstPage);
        QVERIFY(host->tabs()->tabBar()->isVisible());
        QCOMPARE(host->windowTitle(), first->title());
        QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(host));
        screenshot(host, "ventana-principal-con-sesion");
        // Right after the current page: with the main page current, the next one goes between.
        host->setCurrentPage(main);
        ViewerSession* second = model.openSessionByID(987654321, std::nullopt, ViewerSession::Mode::Control);
        QMainWindow* secondPage = pageOf(second);
        QCOMPARE(host->pages(), (QList<QMainWindow*>{main, secondPage, firstPage}));
        QCOMPARE(host->currentPage(), secondPage);

        // Closing a session's tab ends that session and leaves the main page; with one page left
        // the bar goes.
        const QUuid secondId = second->id();
        host->tabs()->tabCloseRequested(host->tabs()->indexOf(secondPage));
        QVERIFY(model.session(secondId) == nullptr);
        QCOMPARE(host->pages(), (QList<QMainWindow*>{main, firstPage}));
        host->tabs()->tabCloseRequested(host->tabs()->indexOf(firstPage));
        QCOMPARE(host->pages(), QList<QMainWindow*>{main});
        QVERIFY(model.sessions().empty());
        QTRY_VERIFY(!host->tabs()->tabBar()->isVisible());
        QCOMPARE(host->windowTitle(), QStringLiteral("Quenlaris"));
        QVERIFY(main->isVisible());

        // The main page's own tab closes like its window did: the page is kept as it was, the
        // session beside it stays, and Ctrl+0's action puts it back beside the session.
        ViewerSession* third = model.openSessionByID(111222333, std::nullopt, ViewerSession::Mode::Control);
        QMainWindow* thirdPage = pageOf(third);
        QCOMPARE(host->pages(), (QList<QMainWindow*>{main, thirdPage}));
        host->tabs()->tabCloseRequested(host->tabs()->indexOf(main));
        QCOMPARE(host->pages(), QList<QMainWindow*>{thirdPage});
        QVERIFY(!main->isVisible());
        QVERIFY(model.session(third->id()) != nullptr);
        shell.windows()->mainWindowAction()->trigger();
        QCOMPARE(shell.windows()->mainWindow(), main);
        QCOMPARE(host->pages(), (QList<QMainWindow*>{thirdPage, main}));
        QCOMPARE(host->currentPage(), main);
        QVERIFY(main->isVisible());

        // Preference false: each session page has a host of its own; open pages stay put.
        model.connections()->settings().setValue("sesiones.pestanas", false);
        model.connections()->settings().sync();
        ViewerSession* alone = model.openSessionByID(444555666, std::nullopt, ViewerSession::Mode::Control);
        TabHostWindow* own = TabHostWindow::hostOf(pageOf(alone));
        QVERIFY(own != nullptr && own != host);
        QCOMPARE(own->pages(), QList<QMainWindow*>{pageOf(alone)});
        QVERIFY(QTest::qWaitForWindowExposed(own));
        QVERIFY(!own->tabs()->tabBar()->isVisible());
        QCOMPARE(host->pages(), (QList<QMainWindow*>{thirdPage, main}));
    }

    void trayMenuLists() {
        AppModel model(options());
        Shell shell(&model);
        shell.start(false, false);
        QMenu menu;
        shell.menus()->rellenar(&menu, false);
        QCOMPARE(texts(&menu), QStringList{"Quenlaris (ventana principal)"});

        ViewerSession* named = model.openSessionByID(123456789, std::nullopt, ViewerSession::Mode::Control);
        model.openSessionByID(987654321, std::nullopt, ViewerSession::Mode::Control);
        QlSession* handle = fake::sessions()[0].handle;
        fake::fireViewer(handle, QL_VIEWER_CONNECTED, 1, "Portátil de Ana & Luis\nlinux 6");
        fake::fireViewer(handle, QL_VIEWER_STARTED, 0, nullptr);
        QTRY_COMPARE(named->estadoParaMenu(), QString());
        shell.menus()->rellenar(&menu, true);
        QCOMPARE(texts(&menu), (QStringList{"Quenlaris (ventana principal)", "---", "Sesiones abiertas",
                                            "Portátil de Ana && Luis", "987 654 321 — conectando…", "---", "Salir"}));
        QVERIFY(!menu.actions()[2]->isEnabled());
        QAction* item = menu.actions()[3];
        QCOMPARE(item->data().toString(), named->id().toString(QUuid::WithoutBraces));
        QCOMPARE(item->property("symbol").toString(), QStringLiteral("display"));
        QCOMPARE(menu.actions().last()->shortcut(), QKeySequence("Ctrl+Q"));
        // The session hook gets the UUID; data that is not one does nothing.
        QList<QUuid> asked;
        shell.menus()->showSession = [&](const QUuid& id) { asked << id; };
        item->trigger();
        shell.menus()->openSessionFromMenu(QStringLiteral("no es un uuid"));
        QCOMPARE(asked, QList<QUuid>{named->id()});
        // The main window item opens the main window.
        shell.windows()->mainWindow()->close();
        menu.actions()[0]->trigger();
        QTRY_VERIFY(shell.windows()->mainWindow()->isVisible());
    }

    void hiddenStart_data() {
        QTest::addColumn<bool>("atLogin");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("minimized");
        QTest::addColumn<bool>("hidden");
        QTest::newRow("los tres") << true << true << true << true;
        QTest::newRow("a mano") << false << true << true << false;
        QTest::newRow("entrada desactivada") << true << false << true << false;
        QTest::newRow("sin preferencia") << true << true << false << false;
    }
    void hiddenStart() {
        QFETCH(bool, atLogin);
        QFETCH(bool, enabled);
        QFETCH(bool, minimized);
        QFETCH(bool, hidden);
        const QString name = QStringLiteral("oculto-%1.conf").arg(QTest::currentDataTag());
        AppModelOptions o = options(name);
        o.settings->setValue("inicio.minimizado", minimized);
        o.settings->sync();
        AppModel model(std::move(o));
        Shell shell(&model);
        QCOMPARE(shell.start(atLogin, enabled), hidden);
        QCOMPARE(shell.windows()->mainWindow()->isVisible(), !hidden);
        // The tray's hooks are there either way.
        QVERIFY(bool(shell.menus()->showMainWindow));
    }

    void alertsAndConfirmation() {
        AppModel model(options());
        Shell shell(&model);
        shell.start(false, false);
        QMainWindow* main = shell.windows()->mainWindow();
        MessageBoxAlerts alerts([main] { return main; });
        // Texts from links and peers are shown as text, never as markup.
        alerts.show(Alert{Alert::Style::Informational, "Quenlaris configurado para <b>Empresa</b>",
                          "Se conecta por el servidor rdv.empresa:9000."});
        auto* box = main->findChild<QMessageBox*>("alerta");
        QVERIFY(box != nullptr);
        QTRY_VERIFY(box->isVisible());
        QCOMPARE(box->windowModality(), Qt::WindowModal);
        QCOMPARE(box->textFormat(), Qt::PlainText);
        QCOMPARE(box->text(), QStringLiteral("Quenlaris configurado para <b>Empresa</b>"));
        screenshot(box, "alerta-perfil");
        box->button(QMessageBox::Ok)->click();
        QTRY_VERIFY(main->findChild<QMessageBox*>("alerta") == nullptr);

        std::vector<bool> answers;
        auto ask = [&] {
            alerts.confirm(Confirmation{"¿Configurar Quenlaris con este enlace?",
                                        "El enlace cambia el servidor de conexión de este equipo. Ábrelo solo si te lo ha "
                                        "dado quien administra este equipo.",
                                        "Configurar", "Cancelar"},
                           [&](bool yes) { answers.push_back(yes); });
            auto* q = main->findChild<QMessageBox*>("confirmacion");
            return q;
        };
        QMessageBox* question = ask();
        QVERIFY(question != nullptr);
        QTRY_VERIFY(question->isVisible());
        QCOMPARE(question->defaultButton()->text(), QStringLiteral("Cancelar"));
        screenshot(question, "confirmar-enlace");
        // Enter takes the default: cancel.
        QTest::keyClick(question, Qt::Key_Return);
        QTRY_COMPARE(answers, std::vector<bool>{false});
        QTRY_VERIFY(main->findChild<QMessageBox*>("confirmacion") == nullptr);
        question = ask();
        for (QAbstractButton* b : question->buttons()) {
            if (b->text() == QLatin1String("Configurar")) b->click();
        }
        QTRY_COMPARE(answers, (std::vector<bool>{false, true}));
        QTRY_VERIFY(main->findChild<QMessageBox*>("confirmacion") == nullptr);
        // Closed without an answer: no.
        question = ask();
        QTRY_VERIFY(question->isVisible());
        question->close();
        QTRY_COMPARE(answers, (std::vector<bool>{false, true, false}));
    }

    void trayIconWithATray() {
        QProcess trayer;
        if (!startTrayer(trayer)) QSKIP("trayer no está instalado");
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        AppModel model(options());
        Shell shell(&model);
        shell.start(false, false);
        QSystemTrayIcon* tray = shell.menus()->trayIcon();
        QVERIFY(tray != nullptr);
        QTRY_VERIFY(tray->isVisible());
        QCOMPARE(tray->toolTip(), QStringLiteral("Quenlaris"));
        QCOMPARE(tray->property("symbol").toString(), QStringLiteral("display"));
        QVERIFY(!tray->icon().isNull());
        model.openSessionByID(123456789, std::nullopt, ViewerSession::Mode::Control);
        QMenu* menu = shell.menus()->trayMenu();
        menu->popup(QPoint(50, 50));
        QTRY_VERIFY(menu->isVisible());
        QVERIFY(texts(menu).contains("123 456 789 — conectando…"));
        QTest::qWait(100);
        QPixmap picture = menu->grab();
        QVERIFY(picture.save(QStringLiteral(QL_SCREENSHOT_DIR "/menu-bandeja.png")));
        // The whole screen with the tray: the icon sits in trayer's panel.
        QScreen* screen = QGuiApplication::primaryScreen();
        screen->grabWindow(0).save(QStringLiteral(QL_SCREENSHOT_DIR "/pantalla-con-bandeja.png"));
        menu->hide();
        stopTrayer(trayer);
    }

    // At login the panel often comes up after the app: a tray that appears later still gets the
    // icon, and the hidden start stays hidden.
    void trayThatAppearsLater() {
        QVERIFY(!TrayPresence::xembedTray());
        AppModelOptions o = options("bandeja-tarde.conf");
        o.settings->setValue("inicio.minimizado", true);
        o.settings->sync();
        AppModel model(std::move(o));
        Shell shell(&model);
        shell.trayWait.hiddenStart = std::chrono::seconds(60);
        QVERIFY(shell.start(true, true));
        QVERIFY(shell.menus()->trayIcon() == nullptr);
        QProcess trayer;
        if (!startTrayer(trayer)) QSKIP("trayer no está instalado");
        QTRY_VERIFY_WITH_TIMEOUT(shell.menus()->trayIcon() != nullptr, 10000);
        QTRY_VERIFY(shell.menus()->trayIcon()->isVisible());
        QVERIFY(!shell.windows()->mainWindow()->isVisible());
        QTest::qWait(300);
        QGuiApplication::primaryScreen()->grabWindow(0).save(QStringLiteral(QL_SCREENSHOT_DIR "/bandeja-tardia.png"));
        stopTrayer(trayer);
    }

    // A hidden start with no tray at all shows the main window after a short wait: the machine is
    // never a reachable host with nothing on screen.
    void hiddenStartWithoutATrayShowsTheWindow() {
        QVERIFY(!TrayPresence::xembedTray());
        AppModelOptions o = options("sin-bandeja.conf");
        o.settings->setValue("inicio.minimizado", true);
        o.settings->sync();
        AppModel model(std::move(o));
        Shell shell(&model);
        shell.trayWait.hiddenStart = std::chrono::milliseconds(800);
        QVERIFY(shell.start(true, true));
        QMainWindow* main = shell.windows()->mainWindow();
        QVERIFY(!main->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(main->isVisible(), 5000);
        QVERIFY(shell.menus()->trayIcon() == nullptr);
    }

    // While viewers are in, the tray shows it and puts them out, one or all.
    void whoIsInFromTheTray() {
        QProcess trayer;
        if (!startTrayer(trayer)) QSKIP("trayer no está instalado");
        QTRY_VERIFY_WITH_TIMEOUT(TrayPresence::xembedTray(), 10000);
        AppModel model(options());
        Shell shell(&model);
        shell.start(false, false);
        QSystemTrayIcon* tray = shell.menus()->trayIcon();
        QVERIFY(tray != nullptr);
        const QImage plain = tray->icon().pixmap(22).toImage();
        // The first was let in at the prompt, which named it; the second came with a password.
        fake::fireHost(QL_HOST_APPROVAL_REQUESTED, "AAAA-BBBB-CCCC-DDDD-EEEE\nAna & Luis (123 456 789)", 3, 7);
        fake::fireHost(QL_HOST_PEER_AUTHENTICATED, "AAAA-BBBB-CCCC-DDDD-EEEE", 0, 7);
        fake::fireHost(QL_HOST_PEER_AUTHENTICATED, "FFFF-GGGG-HHHH-IIII-JJJJ", 0, 8);
        QTRY_COMPARE(tray->property("conectados").toInt(), 2);
        QCOMPARE(tray->toolTip(), QStringLiteral("Quenlaris — conectados ahora: Ana & Luis (123 456 789) "
                                                 "(AAAA-BBBB-CCCC-DDDD-EEEE), FFFF-GGGG-HHHH-IIII-JJJJ"));
        QVERIFY(tray->icon().pixmap(22).toImage() != plain);
        QMenu* menu = shell.menus()->trayMenu();
        menu->popup(QPoint(50, 50));
        QTRY_VERIFY(menu->isVisible());
        QCOMPARE(texts(menu), (QStringList{"Quenlaris (ventana principal)", "---", "Conectados ahora",
                                           "Desconectar a Ana && Luis (123 456 789) (AAAA-BBBB-CCCC-DDDD-EEEE)",
                                           "Desconectar a FFFF-GGGG-HHHH-IIII-JJJJ",
                                           "Desconectar a todos", "---", "Salir"}));
        QVERIFY(!menu->actions()[2]->isEnabled());
        QTest::qWait(100);
        QVERIFY(menu->grab().save(QStringLiteral(QL_SCREENSHOT_DIR "/menu-bandeja-conectados.png")));
        QGuiApplication::primaryScreen()->grabWindow(0).save(QStringLiteral(QL_SCREENSHOT_DIR "/bandeja-conectados.png"));
        // One viewer, by the keyboard as a person would pick it.
        for (int i = 0; i < 3; ++i) QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Return);
        QTRY_COMPARE(fake::count("ql_host_disconnect"), 1);
        QCOMPARE(fake::callsOf("ql_host_disconnect")[0].args, std::vector<std::string>{"FFFF-GGGG-HHHH-IIII-JJJJ"});
        fake::fireHost(QL_HOST_PEER_DISCONNECTED, "FFFF-GGGG-HHHH-IIII-JJJJ", QL_DISCONNECT_HOST_REVOKED, 8);
        QTRY_COMPARE(tray->property("conectados").toInt(), 1);
        QCOMPARE(tray->toolTip(),
                 QStringLiteral("Quenlaris — conectados ahora: Ana & Luis (123 456 789) (AAAA-BBBB-CCCC-DDDD-EEEE)"));
        // Every one.
        shell.menus()->rellenar(menu, true);
        QAction* all = menu->findChild<QAction*>("desconectarTodos");
        QVERIFY(all != nullptr);
        all->trigger();
        QCOMPARE(fake::callsOf("ql_host_disconnect").back().args, std::vector<std::string>{"<null>"});
        fake::fireHost(QL_HOST_PEER_DISCONNECTED, "AAAA-BBBB-CCCC-DDDD-EEEE", QL_DISCONNECT_HOST_REVOKED, 7);
        QTRY_COMPARE(tray->property("conectados").toInt(), 0);
        QCOMPARE(tray->toolTip(), QStringLiteral("Quenlaris"));
        QCOMPARE(tray->icon().pixmap(22).toImage(), plain);
        shell.menus()->rellenar(menu, true);
        QCOMPARE(texts(menu), (QStringList{"Quenlaris (ventana principal)", "---", "Salir"}));
        stopTrayer(trayer);
    }

    // A tab pulled off the bar gets a window of its own; pulled onto the main window's tab strip
    // it joins it again. The session lives on throughout.
    void tabDraggedOutAndBack() {
        AppModel model(options("arrastre.conf"));
        Shell shell(&model);
        shell.start(false, false);
        QMainWindow* main = shell.windows()->mainWindow();
        TabHostWindow* host = TabHostWindow::hostOf(main);
        host->move(0, 0);
        QVERIFY(QTest::qWaitForWindowExposed(host));
        ViewerSession* session = model.openSessionByID(123456789, std::nullopt, ViewerSession::Mode::Control);
        const QUuid id = session->id();
        QMainWindow* page = shell.windows()->find(WindowManager::sessionKey(id));
        QCOMPARE(host->pages(), (QList<QMainWindow*>{main, page}));
        QTabBar* bar = host->tabs()->tabBar();
        QTRY_VERIFY(bar->isVisible());

        // Out: pressed on the session's tab, dragged well below the bar, let go.
        const QPoint grip = bar->tabRect(1).center();
        QTest::mousePress(bar, Qt::LeftButton, {}, grip);
        QTest::mouseMove(bar, grip + QPoint(0, 10));
        QTest::mouseMove(bar, grip + QPoint(40, 200));
        QTest::mouseMove(bar, grip + QPoint(60, 260));
        QTest::mouseRelease(bar, Qt::LeftButton, {}, grip + QPoint(60, 260));
        QPointer<TabHostWindow> own = TabHostWindow::hostOf(page);
        QVERIFY(own != nullptr && own != host);
        QCOMPARE(own->pages(), QList<QMainWindow*>{page});
        QCOMPARE(host->pages(), QList<QMainWindow*>{main});
        QVERIFY(model.session(id) != nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(own));
        // Its bar stays, so the tab can be taken back.
        QVERIFY(own->tabs()->tabBar()->isVisible());
        QTRY_COMPARE(PageHook::of(page)->lastReport(), std::optional<bool>(true));
        screenshot(own, "pestana-en-su-ventana");

        // Back: onto the main window's tab strip (its bar hides with one page).
        own->move(300, 250);
        QTest::qWait(100);
        QTabBar* ownBar = own->tabs()->tabBar();
        const QPoint target = host->dropZone().center();
        const QPoint from = ownBar->tabRect(0).center();
        QTest::mousePress(ownBar, Qt::LeftButton, {}, from);
        QTest::mouseMove(ownBar, from + QPoint(0, -10));
        QTest::mouseMove(ownBar, ownBar->mapFromGlobal(target) + QPoint(0, 30));
        QTest::mouseMove(ownBar, ownBar->mapFromGlobal(target));
        QTest::mouseRelease(ownBar, Qt::LeftButton, {}, ownBar->mapFromGlobal(target));
        QCOMPARE(TabHostWindow::hostOf(page), host);
        QCOMPARE(host->pages(), (QList<QMainWindow*>{main, page}));
        QCOMPARE(host->currentPage(), page);
        QTRY_VERIFY(!own);
        QVERIFY(model.session(id) != nullptr);
        QTRY_COMPARE(PageHook::of(page)->lastReport(), std::optional<bool>(true));
        QVERIFY(!PageHook::of(main)->lastReport().value_or(false));
        screenshot(host, "pestana-de-vuelta");

        // A tab let go on its own bar stays where it was.
        QTest::mousePress(bar, Qt::LeftButton, {}, bar->tabRect(1).center());
        QTest::mouseRelease(bar, Qt::LeftButton, {}, bar->tabRect(1).center());
        QCOMPARE(host->pages(), (QList<QMainWindow*>{main, page}));
    }

    // A tab first slid along the bar (Qt reorders the tabs) and then pulled off: the tab that was
    // grabbed leaves, not the one that now sits where it was pressed.
    void tabSlidThenPulledOff() {
        AppModel model(options("deslizar.conf"));
        Shell shell(&model);
        shell.start(false, false);
        QMainWindow* main = shell.windows()->mainWindow();
        TabHostWindow* host = TabHostWindow::hostOf(main);
        host->move(0, 0);
        host->resize(900, 500);
        QVERIFY(QTest::qWaitForWindowExposed(host));
        const QUuid first = model.openSessionByID(123456789, std::nullopt, ViewerSession::Mode::Control)->id();
        const QUuid second = model.openSessionByID(987654321, std::nullopt, ViewerSession::Mode::Control)->id();
        QMainWindow* a = shell.windows()->find(WindowManager::sessionKey(first));
        QMainWindow* b = shell.windows()->find(WindowManager::sessionKey(second));
        QCOMPARE(host->pages(), (QList<QMainWindow*>{main, a, b}));
        QTabBar* bar = host->tabs()->tabBar();
        QTRY_VERIFY(bar->isVisible());
        QSignalSpy moved(bar, &QTabBar::tabMoved);

        // Grabbed on the last tab, slid left past the middle one, then pulled well below the bar.
        const QPoint grip = bar->tabRect(2).center();
        const QPoint slid = bar->tabRect(1).center();
        QTest::mousePress(bar, Qt::LeftButton, {}, grip);
        QTest::mouseMove(bar, grip - QPoint(10, 0));
        QTest::mouseMove(bar, (grip + slid) / 2);
        QTest::mouseMove(bar, slid);
        QTest::mouseMove(bar, slid + QPoint(20, 260));
        // The bar ends its own move when the tab leaves it: wait until it has put the tab in its new place.
        QTRY_COMPARE(host->pages(), (QList<QMainWindow*>{main, b, a}));
        QCOMPARE(moved.size(), 1);
        QTest::mouseRelease(bar, Qt::LeftButton, {}, slid + QPoint(20, 260));

        QPointer<TabHostWindow> own = TabHostWindow::hostOf(b);
        QVERIFY(own != nullptr && own != host);
        QCOMPARE(own->pages(), QList<QMainWindow*>{b});
        QCOMPARE(host->pages(), (QList<QMainWindow*>{main, a}));
        QVERIFY(model.session(first) != nullptr && model.session(second) != nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(own));
        screenshot(own, "pestana-deslizada-en-su-ventana");
    }

    // A session window that cannot be seen pauses its video: covered whole by another window,
    // hidden by the window manager, or on another desktop.
    void coveredWindowsCountAsHidden() {
        AppModel model(options("cubierta.conf"));
        Shell shell(&model);
        QMainWindow* page = seenSessionPage(model, shell);
        QVERIFY(page != nullptr);
        TabHostWindow* host = TabHostWindow::hostOf(page);
        PageHook* hook = PageHook::of(page);

        // Another window over the whole of it, then gone.
        QWidget cover;
        cover.setWindowFlags(Qt::X11BypassWindowManagerHint | Qt::FramelessWindowHint);
        cover.setGeometry(QRect(host->geometry().topLeft() - QPoint(10, 10), host->geometry().size() + QSize(20, 20)));
        cover.show();
        cover.raise();
        QTRY_COMPARE(hook->lastReport(), std::optional<bool>(false));
        cover.hide();
        QTRY_COMPARE(hook->lastReport(), std::optional<bool>(true));
        // Half covered still counts as seen.
        cover.setGeometry(QRect(host->geometry().topLeft(), host->geometry().size() / 2));
        cover.show();
        QTest::qWait(300);
        QCOMPARE(hook->lastReport(), std::optional<bool>(true));
        cover.hide();

        WindowManagerStandin wm;
        const auto window = static_cast<xcb_window_t>(host->winId());
        wm.setStates(window, {"_NET_WM_STATE_HIDDEN"});
        QTRY_COMPARE(hook->lastReport(), std::optional<bool>(false));
        wm.setStates(window, {});
        QTRY_COMPARE(hook->lastReport(), std::optional<bool>(true));

        wm.setCurrentDesktop(0);
        wm.setCardinal(window, "_NET_WM_DESKTOP", 1);
        QTRY_COMPARE(hook->lastReport(), std::optional<bool>(false));
        wm.setCurrentDesktop(1);
        QTRY_COMPARE(hook->lastReport(), std::optional<bool>(true));
        wm.setCardinal(window, "_NET_WM_DESKTOP", 0xffffffffu);  // on every desktop
        wm.setCurrentDesktop(2);
        QTest::qWait(300);
        QCOMPARE(hook->lastReport(), std::optional<bool>(true));
        wm.remove(window, "_NET_WM_DESKTOP");
    }

    // Qt makes the native window again when the first GL view comes into it (the remote screen,
    // once the session runs): the new one's exposure is followed too, or a page shown again
    // before its window was exposed would keep its video paused. The window is made again here
    // as Qt does it, without a GL view, whose driver the leak checker faults.
    void aWindowMadeAgainIsStillFollowed() {
        AppModel model(options("hecha-otra-vez.conf"));
        Shell shell(&model);
        QMainWindow* page = seenSessionPage(model, shell);
        QVERIFY(page != nullptr);
        TabHostWindow* host = TabHostWindow::hostOf(page);
        PageHook* hook = PageHook::of(page);

        struct Remade : QWidget {
            using QWidget::create;
            using QWidget::destroy;
        };
        const WId first = host->winId();
        host->hide();
        (host->*&Remade::destroy)(true, true);
        (host->*&Remade::create)(0, true, true);
        host->show();
        QVERIFY(host->winId() != first);
        QVERIFY(QTest::qWaitForWindowExposed(host));
        QTRY_COMPARE(hook->lastReport(), std::optional<bool>(true));

        // Unmapped and mapped again behind Qt's back: only the window's exposure tells.
        WindowManagerStandin wm;
        const auto window = static_cast<xcb_window_t>(host->winId());
        wm.setMapped(window, false);
        QTRY_COMPARE(hook->lastReport(), std::optional<bool>(false));
        wm.setMapped(window, true);
        QTRY_COMPARE(hook->lastReport(), std::optional<bool>(true));
    }
};

APP_TEST(ShellTest)
#include "test_shell.moc"
