// The session page against the command-line host, as a person uses it: the host is
// `quenlaris-cli host` on its own Xvfb (A), split into two monitors with a solid colour painted on
// each and a probe window across their lower part recording the input that reaches it; the app's
// model, shell and pages run in this process on the display it was started on (B), with clicks
// pressed there through XTest. Checks the password retry, the running picture, display 2 in a tab
// and in a window of its own, the video pause of hidden pages (counted at the session's bridge),
// the approval column, and a view-only session whose input switch is on.
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app/screen/remote_screen.h"
#include "app/ui/session/display_window.h"
#include "app/ui/session/password_retry.h"
#include "app/ui/session/session_overlays.h"
#include "app/ui/session/session_toolbar.h"
#include "app/ui/session/tab_host.h"
#include "capture/painter.h"
#include "cli_host.h"
#include "session_window_support.h"
#include "support/xvfb.h"
#include "test_registry.h"
#include "x11_probe.h"

using namespace quenlaris::app;
using VS = ViewerSession;
namespace qt = quenlaris::test;

namespace {

// A's two monitors, 640x720 each: a colour over the top of each, the probe below both.
constexpr QRgb kFirst = 0xd02020, kSecond = 0x2050d0;
constexpr QRgb kBlinkOn = 0xe0e020, kBlinkOff = 0x20c020;
constexpr QPointF kColourSpot(0.5, 0.25), kProbeSpot(0.5, 0.8);

QPointF inPicture(RemoteScreen* screen, QPointF fraction) {
    const QRectF r = screen->view()->pictureRect();
    return {r.left() + r.width() * fraction.x(), r.top() + r.height() * fraction.y()};
}

QColor colourAt(RemoteScreen* screen, QPointF fraction) {
    return screen->view()->grab().toImage().pixelColor(inPicture(screen, fraction).toPoint());
}

// The screen shows `rgb` where the display's top colour lies (`why` says what it shows instead).
bool shows(RemoteScreen* screen, QRgb rgb, QString* why) {
    if (screen->renderer()->decodedPictures() == 0) return *why = "no picture yet", false;
    const QColor c = colourAt(screen, kColourSpot), want(rgb);
    if (std::abs(c.red() - want.red()) <= 40 && std::abs(c.green() - want.green()) <= 40 &&
        std::abs(c.blue() - want.blue()) <= 40)
        return true;
    *why = QStringLiteral("%1 instead of %2").arg(c.name(), want.name());
    return false;
}

bool hasButton(const std::vector<qt::ProbeEvent>& events) {
    for (const auto& e : events) {
        if (e.type == XCB_BUTTON_PRESS && e.detail == 1) return true;
    }
    return false;
}

QAction* menuAction(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions()) {
        if (a->text() == text) return a;
    }
    return nullptr;
}

}  // namespace

class SessionWindowEndToEndTest : public QObject {
    Q_OBJECT

    std::unique_ptr<qt::Xvfb> a_;
    std::unique_ptr<qt::Painter> painter_;
    std::unique_ptr<qt::X11Probe> probe_;
    std::unique_ptr<apptest::CliHost> host_;
    QTemporaryDir viewerDir_;
    std::unique_ptr<AppModel> model_;
    std::unique_ptr<Shell> shell_;
    QTimer blink_;
    // The session of the first checks, running once the password went through.
    QPointer<VS> session_;
    QPointer<SessionWindow> page_;

    VS* open(const std::optional<QString>& password, VS::Mode mode) {
        return model_->openSession(ConnectionTarget::direct(host_->address(), host_->key), password, mode);
    }
    SessionWindow* pageOf(VS* s) {
        return qobject_cast<SessionWindow*>(shell_->windows()->find(WindowManager::sessionKey(s->id())));
    }

private slots:
    void initTestCase() {
        a_ = std::make_unique<qt::Xvfb>("1280x720x24");
        QVERIFY(a_->ok());
        QCOMPARE(a_->run("xrandr --setmonitor QLA 640/170x720/190+0+0 screen >/dev/null"), 0);
        QCOMPARE(a_->run("xrandr --setmonitor QLB 640/170x720/190+640+0 none >/dev/null"), 0);
        probe_ = std::make_unique<qt::X11Probe>(a_->display(), 0, 400, 1280, 320);
        QVERIFY(probe_->ok());
        painter_ = std::make_unique<qt::Painter>(a_->display());
        QVERIFY(painter_->ok());
        painter_->add({0, 0, 640, 400, kFirst});
        painter_->add({640, 0, 640, 400, kSecond});
        // Something changing on display 1, ten times a second, so its frames keep coming.
        const std::size_t blinker = painter_->add({40, 40, 120, 120, kBlinkOn});
        painter_->sync();
        QObject::connect(&blink_, &QTimer::timeout, this, [this, blinker, on = false]() mutable {
            painter_->set_colour(blinker, (on = !on) ? kBlinkOn : kBlinkOff);
            painter_->sync();
        });
        blink_.start(100);
        host_ = std::make_unique<apptest::CliHost>();
        QVERIFY2(host_->start(a_->display(), true), "the host did not start");

        AppModelOptions o;
        o.directPort = 0;
        o.configDirectory = viewerDir_.path();
        o.settings = std::make_shared<QSettings>(viewerDir_.path() + "/app.conf", QSettings::IniFormat);
        o.secrets = std::make_shared<MemorySecretStore>();
        o.systemEvents = std::make_shared<apptest::FakeSystemEvents>();
        o.alerts = std::make_shared<apptest::RecordingAlerts>();
        o.approvals = std::make_shared<apptest::ScriptedApprovals>();
        model_ = std::make_unique<AppModel>(std::move(o));
        shell_ = std::make_unique<Shell>(model_.get());
    }

    void cleanupTestCase() {
        blink_.stop();
        if (model_) model_->shutdown();
        shell_.reset();
        model_.reset();
        host_.reset();
        painter_.reset();
        probe_.reset();
        a_.reset();
    }

    void wrongPasswordThenPicture() {
        // A wrong password: the host refuses and the page asks again.
        VS* s = open(QStringLiteral("mala"), VS::Mode::Control);
        SessionWindow* page = pageOf(s);
        QVERIFY(page);
        TabHostWindow* pageHost = TabHostWindow::hostOf(page);
        QVERIFY(QTest::qWaitForWindowExposed(pageHost));
        QTRY_COMPARE_WITH_TIMEOUT(page->screen(), SessionWindow::Screen::Password, 30000);
        QCOMPARE(page->screenDetail()->text(), QStringLiteral("Contraseña incorrecta."));
        pageHost->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(pageHost));
        QLineEdit* field = page->passwordForm()->field();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(field));
        apptest::savePicture(pageHost, "sesion-real-contrasena");

        // The right one and Return: running, with display 1's picture.
        QTest::keyClicks(field, host_->password);
        QTest::keyClick(field, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(page->screen(), SessionWindow::Screen::Running, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(page->remoteScreens().size(), 1, 10000);
        RemoteScreen* screen = page->remoteScreens().front();
        QString why;
        QTRY_VERIFY2_WITH_TIMEOUT(shows(screen, kFirst, &why), qPrintable(why), 30000);
        QVERIFY(!page->noImageNotice()->shown());
        apptest::savePicture(pageHost, "sesion-real-en-marcha");

        // This session controls: a click on the picture reaches the host's probe, which makes
        // the view-only check below mean something.
        apptest::XTestInput x;
        QVERIFY(x.ok());
        pageHost->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(pageHost));
        x.moveTo(screen->view()->mapToGlobal(inPicture(screen, kProbeSpot).toPoint()));
        probe_->clear();
        x.click(1);
        QVERIFY2(apptest::arrivesAtHost(*probe_, hasButton, std::chrono::seconds(20)), "the click did not reach the host");
        session_ = s;
        page_ = page;
    }

    void secondDisplayInTabAndWindow() {
        QVERIFY(session_ && page_);
        VS* s = session_;
        SessionWindow* page = page_;
        TabHostWindow* pageHost = TabHostWindow::hostOf(page);
        RemoteScreen* screen = page->remoteScreens().front();

        // The display menu lists A's two monitors.
        QTRY_COMPARE_WITH_TIMEOUT(s->displayCount(), 2u, 15000);
        QTRY_VERIFY(page->sessionToolbar()->displayButton()->isVisible());
        const QStringList entries = apptest::menuTexts(page->sessionToolbar()->displayMenu());
        QVERIFY2(entries.contains("Pantalla 1") && entries.contains("Pantalla 2") && !entries.contains("Pantalla 3"),
                 qPrintable(entries.join(" | ")));

        // Display 2 in a new tab of the same window: its own colour there.
        QAction* inTab = menuAction(page->sessionToolbar()->displayMenu(), "Abrir la pantalla 2 en una pestaña nueva");
        QVERIFY(inTab && inTab->isEnabled());
        inTab->trigger();
        auto* tab = qobject_cast<DisplayWindow*>(shell_->windows()->find(DisplayWindowRef{s->id(), 1, true}.key()));
        QVERIFY(tab);
        QCOMPARE(TabHostWindow::hostOf(tab), pageHost);
        QCOMPARE(pageHost->currentPage(), static_cast<QMainWindow*>(tab));
        QString why;
        QTRY_VERIFY2_WITH_TIMEOUT(shows(tab->remoteScreen(), kSecond, &why), qPrintable(why), 30000);
        apptest::savePicture(pageHost, "sesion-real-pantalla-2-pestana");

        // Back on the session page's tab: display 1's colour, with fresh frames.
        pageHost->setCurrentPage(page);
        const int before = screen->renderer()->decodedPictures();
        QTRY_VERIFY_WITH_TIMEOUT(screen->renderer()->decodedPictures() > before + 2, 20000);
        QTRY_VERIFY2_WITH_TIMEOUT(shows(screen, kFirst, &why), qPrintable(why), 10000);
        apptest::savePicture(pageHost, "sesion-real-pantalla-1-de-vuelta");
        closePage(tab);
        apptest::drain();
        QTRY_VERIFY(shell_->windows()->find(DisplayWindowRef{s->id(), 1, true}.key()) == nullptr);

        // "en otra ventana": a top-level window of its own showing display 2.
        QAction* inWindow = menuAction(page->sessionToolbar()->displayMenu(), "Abrir la pantalla 2 en otra ventana");
        QVERIFY(inWindow);
        QTRY_VERIFY(inWindow->isEnabled());
        inWindow->trigger();
        auto* own = qobject_cast<DisplayWindow*>(shell_->windows()->find(DisplayWindowRef{s->id(), 1, false}.key()));
        QVERIFY(own);
        TabHostWindow* ownHost = TabHostWindow::hostOf(own);
        QVERIFY(ownHost && ownHost != pageHost);
        QVERIFY(ownHost->isWindow());
        QVERIFY(QTest::qWaitForWindowExposed(ownHost));
        QTRY_VERIFY2_WITH_TIMEOUT(shows(own->remoteScreen(), kSecond, &why), qPrintable(why), 30000);
        apptest::savePicture(ownHost, "sesion-real-pantalla-2-ventana");
        closePage(own);
        apptest::drain();
    }

    void hiddenPagesStopFrames() {
        QVERIFY(session_ && page_);
        VS* s = session_;
        TabHostWindow* pageHost = TabHostWindow::hostOf(page_);
        QTRY_VERIFY_WITH_TIMEOUT(s->framesDelivered() > 0, 20000);

        // Every page hidden: what was on its way arrives (however loaded the machine), then
        // nothing more, while display 1 keeps changing.
        pageHost->hide();
        uint64_t paused = s->framesDelivered();
        for (int i = 0; i < 20; ++i) {
            QTest::qWait(1000);
            const uint64_t now = s->framesDelivered();
            if (now == paused) break;
            paused = now;
        }
        QTest::qWait(1500);
        QCOMPARE(s->framesDelivered(), paused);
        // Shown again: the frames come back.
        pageHost->show();
        QTRY_VERIFY_WITH_TIMEOUT(s->framesDelivered() > paused + 2, 20000);

        // Closing the window closes the session.
        const QUuid id = s->id();
        pageHost->close();
        apptest::drain();
        QVERIFY(model_->session(id) == nullptr);
    }

    void approvalThenPassword() {
        // Without a password the host asks its person, who does not answer here: the page waits
        // with the password form; typing the password replaces the request.
        VS* asking = open(std::nullopt, VS::Mode::Control);
        SessionWindow* waiting = pageOf(asking);
        QVERIFY(waiting);
        QTRY_COMPARE_WITH_TIMEOUT(waiting->screen(), SessionWindow::Screen::Approval, 30000);
        TabHostWindow* waitingHost = TabHostWindow::hostOf(waiting);
        waitingHost->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(waitingHost));
        QLineEdit* field = waiting->approvalForm()->field();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(field));
        apptest::savePicture(waitingHost, "sesion-real-esperando-permiso");
        QTest::keyClicks(field, host_->password);
        QTest::keyClick(field, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(waiting->screen(), SessionWindow::Screen::Running, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!waiting->remoteScreens().isEmpty(), 10000);
        QString why;
        QTRY_VERIFY2_WITH_TIMEOUT(shows(waiting->remoteScreens().front(), kFirst, &why), qPrintable(why), 30000);
        waitingHost->close();
        apptest::drain();
    }

    void viewOnlyWithInputSwitchOn() {
        VS* s = open(host_->password, VS::Mode::View);
        SessionWindow* page = pageOf(s);
        QVERIFY(page);
        TabHostWindow* pageHost = TabHostWindow::hostOf(page);
        QTRY_COMPARE_WITH_TIMEOUT(page->screen(), SessionWindow::Screen::Running, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!page->remoteScreens().isEmpty(), 10000);
        RemoteScreen* screen = page->remoteScreens().front();
        QString why;
        QTRY_VERIFY2_WITH_TIMEOUT(shows(screen, kFirst, &why), qPrintable(why), 30000);

        // The person turns the switch on: this side sends clicks, the host drops them.
        QAction* input = page->sessionToolbar()->inputAction();
        QVERIFY(input->isVisible());
        if (!input->isChecked()) input->trigger();
        QVERIFY(s->sendsInput());
        QCOMPARE(input->text(), QStringLiteral("Controlando"));
        pageHost->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(pageHost));
        apptest::XTestInput x;
        QVERIFY(x.ok());
        probe_->clear();
        x.moveTo(screen->view()->mapToGlobal(inPicture(screen, kProbeSpot).toPoint()));
        x.click(1);
        x.moveTo(screen->view()->mapToGlobal(inPicture(screen, QPointF(0.3, 0.9)).toPoint()));
        x.click(1);
        // Long enough for the clicks to have crossed: frames keep coming both before and after.
        const uint64_t sent = s->framesDelivered();
        QTRY_VERIFY_WITH_TIMEOUT(s->framesDelivered() > sent + 10, 20000);
        QTest::qWait(2000);
        for (const auto& e : probe_->events()) {
            QVERIFY2(e.type != XCB_BUTTON_PRESS && e.type != XCB_BUTTON_RELEASE && e.type != XCB_MOTION_NOTIFY,
                     "input of a view-only session reached the host");
        }
        apptest::savePicture(pageHost, "sesion-real-solo-mirando");
        pageHost->close();
        apptest::drain();
    }
};

APP_TEST(SessionWindowEndToEndTest)
#include "test_session_window_e2e.moc"
