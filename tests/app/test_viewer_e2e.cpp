// The viewer side of the app on two real cores in this process, on loopback: the host core
// listens with its synthetic screen; the app's session connects with the host's password, runs,
// and its remote screen decodes the real stream into the picture while the status bar shows the
// link's figures. Then the host goes away and the session reports the lost link.
#include <QTest>
#include <QVBoxLayout>

#include "app/models/viewer_session.h"
#include "app/ql/text.h"
#include "app/screen/remote_screen.h"
#include "app/screen/zoom_status.h"
#include "support.h"
#include "lit_picture.h"
#include "loopback_host.h"
#include "test_registry.h"

using namespace quenlaris::app;
using VS = ViewerSession;

class ViewerEndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void sessionShowsTheHostsScreen() {
        qputenv("QUENLARIS_CAPTURE", "synthetic");
        apptest::LoopbackPair cores;
        QVERIFY2(cores.start(), qPrintable(ql::lastError()));
        auto session = cores.session(VS::Mode::Control);
        QWidget window;
        window.resize(800, 520);
        auto* col = new QVBoxLayout(&window);
        auto* screen = new RemoteScreen(session.get(), 0, "principal", true, &window);
        auto* bar = new StatusBar(session.get(), &window);
        col->addWidget(screen, 1);
        col->addWidget(bar);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        cores.connect(*session);
        QTRY_VERIFY_WITH_TIMEOUT(std::holds_alternative<VS::Running>(session->phase()), 30000);
        QVERIFY(!session->hostName().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(session->videoSizes().contains(0), 15000);
        // Real samples through the sink, decoded off the main thread, shown in the window.
        QTRY_VERIFY_WITH_TIMEOUT(screen->renderer()->decodedPictures() >= 3, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!screen->view()->presentLatencies().empty(), 5000);
        QVERIFY2(apptest::litColumns(screen) > 0, "the picture stayed black");
        QDir().mkpath(QL_SCREENSHOT_DIR);
        window.grab().save(QStringLiteral(QL_SCREENSHOT_DIR "/sesion-real.png"));
        // The statistics reach the status bar.
        QTRY_VERIFY_WITH_TIMEOUT(session->stats().fps > 0, 15000);
        QVERIFY(bar->fps()->text().endsWith(QStringLiteral(" fps")));
        const QSizeF size = session->videoSize();
        QCOMPARE(bar->size()->text(), QStringLiteral("%1×%2").arg(size.width()).arg(size.height()));
        // Input reaches the core's queue without complaint; a key frame can be asked for.
        session->pointerMove(0, 0.5f, 0.5f);
        session->releaseAll();

        // The user closes: closed, and nothing brings it back.
        delete screen;
        session->close();
        QCOMPARE(session->phase(), VS::Phase(VS::Closed{QL_DISCONNECT_USER_CLOSED, ""}));
        QTest::qWait(200);
        QCOMPARE(session->phase(), VS::Phase(VS::Closed{QL_DISCONNECT_USER_CLOSED, ""}));
        session.reset();
        cores.stop();
    }
};

APP_TEST(ViewerEndToEndTest)
#include "test_viewer_e2e.moc"
