// Tab hosts and display pages over the fake C library: where a page goes by the preference and
// its kind, the edge-triggered visibility reports and the video pause they lead to, and display
// pages that open, follow and close with their session.
#include <QJsonDocument>
#include <QMenuBar>
#include <QTabBar>

#include "app/screen/remote_screen.h"
#include "app/screen/zoom_status.h"
#include "app/ui/session/display_window.h"
#include "app/ui/session/session_toolbar.h"
#include "app/ui/session/tab_host.h"
#include "session_window_support.h"
#include "test_registry.h"

using namespace quenlaris::app;
using namespace apptest;
using VS = ViewerSession;

namespace {

// A stand-in page that joins tabs and records its visibility reports.
QMainWindow* recordingPage(const QString& title, std::vector<bool>* reports, bool joins = true) {
    auto* page = new QMainWindow();
    page->setWindowTitle(title);
    page->resize(700, 500);
    new PageHook(page, joins, [reports](bool v) {
        if (reports) reports->push_back(v);
    });
    return page;
}

QAction* menuEntry(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions()) {
        if (a->text() == text) return a;
    }
    return nullptr;
}

QList<DisplayWindow*> openDisplayPages() {
    QList<DisplayWindow*> out;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        for (DisplayWindow* d : top->findChildren<DisplayWindow*>()) out << d;
        if (auto* d = qobject_cast<DisplayWindow*>(top)) out << d;
    }
    return out;
}

}  // namespace

class SessionTabsTest : public QObject {
    Q_OBJECT

private slots:
    void init() { fake::reset(); }

    void preference() {
        QSettings settings(qEnvironmentVariable("XDG_CONFIG_HOME") + "/pestanas.conf", QSettings::IniFormat);
        settings.clear();
        QVERIFY(SessionTabs::enabled(settings));
        // Written by someone else (the file itself): read afresh at each call.
        const std::vector<std::pair<QString, bool>> table{{"false", false}, {"true", true}, {"quizá", true}, {"0", true}};
        for (const auto& [value, expected] : table) {
            QSettings other(settings.fileName(), QSettings::IniFormat);
            other.setValue("sesiones.pestanas", value);
            other.sync();
            QCOMPARE(SessionTabs::enabled(settings), expected);
        }
    }

    void displayRefs() {
        const QUuid id = QUuid::createUuid();
        const DisplayWindowRef a{id, 1, true};
        QCOMPARE(a, (DisplayWindowRef{id, 1, true}));
        QVERIFY(!(a == DisplayWindowRef{id, 1, false}));
        QVERIFY(!(a == DisplayWindowRef{id, 2, true}));
        QCOMPARE(qHash(a), qHash(DisplayWindowRef{id, 1, true}));
        QSet<DisplayWindowRef> set{a, DisplayWindowRef{id, 1, false}, a};
        QCOMPARE(set.size(), 2);
        const QJsonObject json = a.toJson();
        QCOMPARE(QStringList(json.keys()), (QStringList{"display", "inTab", "session"}));
        QCOMPARE(DisplayWindowRef::fromJson(json), std::optional<DisplayWindowRef>(a));
        for (const char* bad : {R"({"session":"x","display":1,"inTab":true})", R"({"display":1,"inTab":true})",
                                R"({"session":"6f1c0b5e-6e6c-4f59-9d55-3d8c1c2b7a10","display":256,"inTab":true})",
                                R"({"session":"6f1c0b5e-6e6c-4f59-9d55-3d8c1c2b7a10","display":1.5,"inTab":true})",
                                R"({"session":"6f1c0b5e-6e6c-4f59-9d55-3d8c1c2b7a10","display":1,"inTab":"sí"})"}) {
            QVERIFY2(!DisplayWindowRef::fromJson(QJsonDocument::fromJson(bad).object()), bad);
        }
    }

    void joiningTheMainHost() {
        SessionFixture f;
        WindowManager wm;
        std::vector<bool> mainReports, otherReports;
        wm.mainFactory = [&] { return recordingPage("Quenlaris", &mainReports); };
        wm.sessionFactory = [&](const QUuid& id) { return makeSessionPage(f.model.get(), id, nullptr); };
        QSettings& settings = f.model->connections()->settings();
        wm.tabsEnabled = [&] { return SessionTabs::enabled(settings); };
        wm.showMain();
        QMainWindow* main = wm.mainWindow();
        TabHostWindow* host = TabHostWindow::hostOf(main);
        QVERIFY(host);
        QVERIFY(QTest::qWaitForWindowExposed(host));
        QTRY_COMPARE(mainReports, std::vector<bool>{true});
        QCOMPARE(host->windowTitle(), QStringLiteral("Quenlaris"));
        QVERIFY(host->menuBar()->actions().size() == 2);  // the host carries the app's menus
        QVERIFY(!host->tabs()->tabBar()->isVisible());     // one page: no tab bar
        QMainWindow* other = wm.findOrCreatePage("otra", [&] { return recordingPage("Otra", &otherReports); });
        QCOMPARE(TabHostWindow::hostOf(other), host);
        wm.present(main);
        QCOMPARE(host->currentPage(), main);

        // Preference absent: the session page goes right after the current page, and shows.
        VS* s = f.model->openSession(ConnectionTarget::direct("192.0.2.5:7777", ""), std::nullopt, VS::Mode::Control);
        QMainWindow* page = wm.openSession(s->id());
        QCOMPARE(TabHostWindow::hostOf(page), host);
        QCOMPARE(host->pages(), (QList<QMainWindow*>{main, page, other}));
        QCOMPARE(host->currentPage(), page);
        QVERIFY(host->tabs()->tabBar()->isVisible());
        QCOMPARE(host->windowTitle(), s->title());
        QTRY_COMPARE(mainReports, (std::vector<bool>{true, false, true, false}));  // "Otra", main again, the session
        savePicture(host, "pestanas-principal-y-sesion");

        // Opening it again changes nothing but the current tab.
        wm.present(main);
        QCOMPARE(wm.openSession(s->id()), page);
        QCOMPARE(host->pages().size(), 3);
        QCOMPARE(host->currentPage(), page);

        // Preference false: a host of its own; pages already open stay where they are.
        settings.setValue("sesiones.pestanas", false);
        settings.sync();
        VS* alone = f.model->openSession(ConnectionTarget::direct("192.0.2.6:7777", ""), std::nullopt, VS::Mode::Control);
        QMainWindow* alonePage = wm.openSession(alone->id());
        QVERIFY(TabHostWindow::hostOf(alonePage) != host);
        QCOMPARE(TabHostWindow::hostOf(alonePage)->pages().size(), 1);
        QCOMPARE(TabHostWindow::hostOf(page), host);
        // A session page's own close() runs its closing rule: its session ends, its host goes.
        QPointer<TabHostWindow> aloneHost(TabHostWindow::hostOf(alonePage));
        const QUuid aloneId = alone->id();
        QVERIFY(alonePage->close());
        QVERIFY(f.model->session(aloneId) == nullptr);
        QTRY_VERIFY(aloneHost.isNull());

        // A tab's close button closes that page (and its session); the host stays with the rest.
        const QUuid id = s->id();
        host->tabs()->tabCloseRequested(host->tabs()->indexOf(page));
        drain();
        QVERIFY(f.model->session(id) == nullptr);
        QCOMPARE(host->pages(), (QList<QMainWindow*>{main, other}));
        // A page's own close() closes its tab rather than leaving a blank one.
        QPointer<QMainWindow> otherGuard(other);
        other->close();
        QCOMPARE(host->pages(), QList<QMainWindow*>{main});
        QCOMPARE(otherReports.back(), false);
        QTRY_VERIFY(otherGuard.isNull());
        // Closing the host closes each page with its own rules.
        QPointer<TabHostWindow> hostGuard(host);
        host->close();
        QTRY_VERIFY(hostGuard.isNull());
        QCOMPARE(mainReports.back(), false);
    }

    void aloneThenJoined() {
        SessionFixture f;  // its shell opens each session's page; no main window is shown
        VS* first = f.open();
        TabHostWindow* host = TabHostWindow::hostOf(f.page(first));
        QVERIFY(host);
        QCOMPARE(host->pages().size(), 1);
        QVERIFY(QTest::qWaitForWindowExposed(host));
        VS* second = f.open(VS::Mode::Control, "192.0.2.6:7777");
        QCOMPARE(TabHostWindow::hostOf(f.page(second)), host);
        QCOMPARE(host->pages().size(), 2);
    }

    void visibilityReports() {
        SessionFixture f;
        WindowManager wm;
        std::vector<bool> a, b;
        QMainWindow* pa = wm.findOrCreatePage("a", [&] { return recordingPage("A", &a); });
        TabHostWindow* host = TabHostWindow::hostOf(pa);
        QVERIFY(QTest::qWaitForWindowExposed(host));
        QTRY_COMPARE(a, std::vector<bool>{true});
        QMainWindow* pb = wm.findOrCreatePage("b", [&] { return recordingPage("B", &b); });
        drain();
        QCOMPARE(a, (std::vector<bool>{true, false}));
        QCOMPARE(b, std::vector<bool>{true});
        // Switching tabs: one report per page per change, none for a repeated switch.
        host->setCurrentPage(pa);
        host->setCurrentPage(pa);
        drain();
        QCOMPARE(a, (std::vector<bool>{true, false, true}));
        QCOMPARE(b, (std::vector<bool>{true, false}));
        // Minimizing and restoring.
        host->showMinimized();
        QTRY_COMPARE(a, (std::vector<bool>{true, false, true, false}));
        QTest::qWait(50);
        QCOMPARE(a.size(), 4u);
        host->showNormal();
        QTRY_COMPARE(a, (std::vector<bool>{true, false, true, false, true}));
        QCOMPARE(b, (std::vector<bool>{true, false}));
        // Leaving the host: false, unless false was the last.
        host->closePage(pb);
        QCOMPARE(b, (std::vector<bool>{true, false}));
        host->closePage(pa);
        QCOMPARE(a.back(), false);

        // A session's video pauses while none of its pages is visible, and comes back.
        VS* s = f.open();
        SessionFixture::run(lastHandle());
        SessionWindow* page = f.page(s);
        TabHostWindow* sessionHost = TabHostWindow::hostOf(page);
        QVERIFY(QTest::qWaitForWindowExposed(sessionHost));
        QTRY_COMPARE(argsOf("ql_session_set_video_paused").back(), std::vector<std::string>{"false"});
        const size_t before = argsOf("ql_session_set_video_paused").size();
        sessionHost->showMinimized();
        QTRY_COMPARE(argsOf("ql_session_set_video_paused").back(), std::vector<std::string>{"true"});
        sessionHost->showNormal();
        QTRY_COMPARE(argsOf("ql_session_set_video_paused").back(), std::vector<std::string>{"false"});
        QCOMPARE(argsOf("ql_session_set_video_paused").size(), before + 2);
    }

    void displayPages() {
        SessionFixture f;
        VS* s = f.open();
        SessionWindow* page = f.page(s);
        SessionFixture::run(lastHandle(), "oficina\nlinux", 3);
        TabHostWindow* host = TabHostWindow::hostOf(page);
        QMenu* menu = page->sessionToolbar()->displayMenu();

        // Display 2 in a tab: its own title, zoom key and control, right after the session page.
        menuEntry(menu, "Abrir la pantalla 2 en una pestaña nueva")->trigger();
        drain();
        QCOMPARE(s->extraDisplays(), std::set<uint8_t>{1});
        auto* tab = qobject_cast<DisplayWindow*>(f.shell->windows()->find(DisplayWindowRef{s->id(), 1, true}.key()));
        QVERIFY(tab);
        QCOMPARE(TabHostWindow::hostOf(tab), host);
        QCOMPARE(host->pages(), (QList<QMainWindow*>{page, tab}));
        QCOMPARE(tab->windowTitle(), QStringLiteral("oficina — Pantalla 2"));
        QCOMPARE(host->windowTitle(), QStringLiteral("oficina — Pantalla 2"));
        QCOMPARE(tab->remoteScreen()->display(), 1);
        QCOMPARE(tab->minimumSize(), QSize(480, 300));
        auto* zoom = tab->findChild<ZoomControl*>();
        QVERIFY(zoom);
        zoom->plusButton()->click();
        QVERIFY(s->zoom("pantalla-1") > 1.0);
        QCOMPARE(s->zoom("principal"), 1.0);
        QVERIFY(!menuEntry(menu, "Abrir la pantalla 2 en otra ventana")->isEnabled());
        savePicture(host, "pantalla-2-en-pestana");

        // Display 3 in another window: a host of its own.
        menuEntry(menu, "Abrir la pantalla 3 en otra ventana")->trigger();
        drain();
        auto* window = qobject_cast<DisplayWindow*>(f.shell->windows()->find(DisplayWindowRef{s->id(), 2, false}.key()));
        QVERIFY(window);
        QVERIFY(TabHostWindow::hostOf(window) != host);
        QCOMPARE(window->window()->size(), QSize(1100, 700));
        QCOMPARE(argsOf("ql_session_set_displays").back(), (std::vector<std::string>{"0", "1", "2"}));
        savePicture(window->window(), "pantalla-3-en-ventana");

        // Closing a display page tells the session, which streams one display less.
        QPointer<DisplayWindow> windowGuard(window);
        window->window()->close();
        drain();
        QTRY_VERIFY(windowGuard.isNull());
        QCOMPARE(argsOf("ql_session_set_displays").back(), (std::vector<std::string>{"0", "1"}));
        QCOMPARE(s->extraDisplays(), std::set<uint8_t>{1});

        // Selecting display 2 in the session page closes its own page.
        QPointer<DisplayWindow> tabGuard(tab);
        s->selectDisplay(1);
        QTRY_VERIFY(tabGuard.isNull());
        QCOMPARE(host->pages(), QList<QMainWindow*>{page});

        // "Ver todas a la vez" closes every display page of the session.
        s->selectDisplay(0);
        menuEntry(menu, "Abrir la pantalla 2 en una pestaña nueva")->trigger();
        menuEntry(menu, "Abrir la pantalla 3 en otra ventana")->trigger();
        drain();
        QCOMPARE(openDisplayPages().size(), 2);
        menuEntry(menu, "Ver todas a la vez")->trigger();
        QTRY_COMPARE(openDisplayPages().size(), 0);

        // Closing the session page closes its display pages.
        s->setShowsAllDisplays(false);
        s->selectDisplay(0);
        menuEntry(menu, "Abrir la pantalla 2 en una pestaña nueva")->trigger();
        menuEntry(menu, "Abrir la pantalla 3 en otra ventana")->trigger();
        drain();
        QCOMPARE(openDisplayPages().size(), 2);
        closePage(page);
        QTRY_COMPARE(openDisplayPages().size(), 0);

        // A reference to a session that does not exist shows nothing and closes.
        QPointer<QMainWindow> ghost(f.shell->windows()->openDisplay(DisplayWindowRef{QUuid::createUuid(), 1, false}));
        QTRY_VERIFY(ghost.isNull());
    }

    void displayPageClosesWhenTheSessionEnds() {
        SessionFixture f;
        VS* s = f.open();
        s->reconnectDelays = {};
        f.page(s);
        SessionFixture::run(lastHandle(), "oficina\nlinux", 2);
        s->openDisplayWindow(1);
        QPointer<QMainWindow> tab(f.shell->windows()->openDisplay(DisplayWindowRef{s->id(), 1, true}));
        QVERIFY(tab);
        drain();
        QVERIFY(tab);
        fire(lastHandle(), QL_VIEWER_DISCONNECTED, QL_DISCONNECT_HOST_REVOKED, nullptr);
        QTRY_VERIFY(tab.isNull());
    }
};

APP_TEST(SessionTabsTest)
#include "test_session_tabs.moc"
