// The session page on two real cores in this process, on loopback, on a private X server: the
// host refuses a wrong password, the page asks again, the right one and Return reach a running
// session whose picture the page shows; hiding every page of the session stops the frames and
// showing one brings them back.
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include "app/ql/text.h"
#include "app/screen/remote_screen.h"
#include "app/ui/session/display_window.h"
#include "app/ui/session/password_retry.h"
#include "app/ui/session/session_toolbar.h"
#include "app/ui/session/session_overlays.h"
#include "app/ui/session/tab_host.h"
#include "session_window_support.h"
#include "lit_picture.h"
#include "loopback_host.h"
#include "test_registry.h"

using namespace quenlaris::app;
using VS = ViewerSession;

using apptest::litColumns;

class SessionWindowEndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void passwordThenPictureThenPause() {
        qputenv("QUENLARIS_CAPTURE", "synthetic");
        QTemporaryDir viewerDir;
        apptest::LoopbackHost host;
        QVERIFY2(host.start(), qPrintable(ql::lastError()));
        const QString password = host.password;

        AppModelOptions o;
        o.directPort = 0;
        o.configDirectory = viewerDir.path();
        o.settings = std::make_shared<QSettings>(viewerDir.path() + "/app.conf", QSettings::IniFormat);
        o.secrets = std::make_shared<MemorySecretStore>();
        o.systemEvents = std::make_shared<apptest::FakeSystemEvents>();
        o.alerts = std::make_shared<apptest::RecordingAlerts>();
        o.approvals = std::make_shared<apptest::ScriptedApprovals>();
        {
            AppModel model(std::move(o));
            Shell shell(&model);
            const QString address = host.address();

            // A wrong password: the host refuses and the page asks again.
            VS* s = model.openSession(ConnectionTarget::direct(address, ""), QStringLiteral("mala"), VS::Mode::Control);
            auto* page = qobject_cast<SessionWindow*>(shell.windows()->find(WindowManager::sessionKey(s->id())));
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

            // The right one and Return: running, with the host's picture.
            QTest::keyClicks(field, password);
            QTest::keyClick(field, Qt::Key_Return);
            QTRY_COMPARE_WITH_TIMEOUT(page->screen(), SessionWindow::Screen::Running, 30000);
            QCOMPARE(page->remoteScreens().size(), 1);
            RemoteScreen* screen = page->remoteScreens().front();
            QTRY_VERIFY_WITH_TIMEOUT(screen->renderer()->decodedPictures() >= 3, 20000);
            QTRY_VERIFY_WITH_TIMEOUT(litColumns(screen) > 0, 5000);
            QVERIFY(!page->noImageNotice()->shown());
            apptest::savePicture(pageHost, "sesion-real-en-marcha");

            // A host with two displays: the second opens in a tab of its own and shows its picture.
            if (s->displayCount() >= 2) {
                QAction* open = nullptr;
                for (QAction* a : page->sessionToolbar()->displayMenu()->actions()) {
                    if (a->text() == QStringLiteral("Abrir la pantalla 2 en una pestaña nueva")) open = a;
                }
                QVERIFY(open && open->isEnabled());
                open->trigger();
                auto* tab = qobject_cast<DisplayWindow*>(shell.windows()->find(DisplayWindowRef{s->id(), 1, true}.key()));
                QVERIFY(tab);
                QCOMPARE(TabHostWindow::hostOf(tab), pageHost);
                QTRY_VERIFY_WITH_TIMEOUT(tab->remoteScreen()->renderer()->decodedPictures() >= 2, 20000);
                QTRY_VERIFY_WITH_TIMEOUT(litColumns(tab->remoteScreen()) > 0, 5000);
                apptest::savePicture(pageHost, "sesion-real-pantalla-2");
                // Back on the session page's tab, its own display still comes.
                pageHost->setCurrentPage(page);
                const int before = screen->renderer()->decodedPictures();
                QTRY_VERIFY_WITH_TIMEOUT(screen->renderer()->decodedPictures() > before + 2, 20000);
                closePage(tab);
                apptest::drain();
            }

            // Every page hidden: the host stops sending; shown again: the frames come back.
            pageHost->hide();
            // What was on its way arrives (however loaded the machine), then nothing more.
            int paused = screen->renderer()->decodedPictures();
            for (int i = 0; i < 20; ++i) {
                QTest::qWait(1000);
                const int now = screen->renderer()->decodedPictures();
                if (now == paused) break;
                paused = now;
            }
            QTest::qWait(1500);
            QCOMPARE(screen->renderer()->decodedPictures(), paused);
            pageHost->show();
            QTRY_VERIFY_WITH_TIMEOUT(screen->renderer()->decodedPictures() > paused + 2, 20000);

            // Closing the window closes the session.
            const QUuid id = s->id();
            pageHost->close();
            apptest::drain();
            QVERIFY(model.session(id) == nullptr);

            // Without a password the host asks its person, who does not answer here: the page
            // waits with the password form; typing the password replaces the request.
            VS* asking = model.openSession(ConnectionTarget::direct(address, ""), std::nullopt, VS::Mode::Control);
            auto* waiting = qobject_cast<SessionWindow*>(shell.windows()->find(WindowManager::sessionKey(asking->id())));
            QVERIFY(waiting);
            QTRY_COMPARE_WITH_TIMEOUT(waiting->screen(), SessionWindow::Screen::Approval, 30000);
            TabHostWindow* waitingHost = TabHostWindow::hostOf(waiting);
            waitingHost->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(waitingHost));
            QLineEdit* approvalField = waiting->approvalForm()->field();
            QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(approvalField));
            apptest::savePicture(waitingHost, "sesion-real-esperando-permiso");
            QTest::keyClicks(approvalField, password);
            QTest::keyClick(approvalField, Qt::Key_Return);
            QTRY_COMPARE_WITH_TIMEOUT(waiting->screen(), SessionWindow::Screen::Running, 30000);
            QTRY_VERIFY_WITH_TIMEOUT(!waiting->remoteScreens().isEmpty() &&
                                         waiting->remoteScreens().front()->renderer()->decodedPictures() >= 2,
                                     20000);
            waitingHost->close();
            apptest::drain();
            model.shutdown();
        }
        host.stop();
    }
};

APP_TEST(SessionWindowEndToEndTest)
#include "test_session_window_e2e.moc"
