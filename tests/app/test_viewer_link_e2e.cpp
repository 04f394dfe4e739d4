// What the person at the viewer is told about the link, on real cores in this process on
// loopback: a link whose host stops answering (a UDP shim in between that drops everything) shows
// "sin señal" within about a second and no stale figures while reconnecting; an address where
// nothing answers says what to check; a host whose person refuses is told apart from one where
// nobody answered.
#include <QDir>
#include <QTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QVBoxLayout>
#include <atomic>

#include "app/models/viewer_session.h"
#include "app/ql/text.h"
#include "app/screen/remote_screen.h"
#include "app/screen/zoom_status.h"
#include "shimmed_pair.h"
#include "test_registry.h"

using namespace quenlaris::app;
using namespace std::chrono_literals;
using VS = ViewerSession;

namespace {

// A host whose person answers every approval request with `allow`.
struct ApprovingHost {
    QTemporaryDir folder;
    std::shared_ptr<Core> core;
    uint16_t port = 0;
    std::atomic<int> asked{0};
    bool allow = false;

    static void onEvent(void* self, QlHostEvent event) {
        auto* host = static_cast<ApprovingHost*>(self);
        if (event.kind != QL_HOST_APPROVAL_REQUESTED) return;
        ++host->asked;
        ql_host_resolve_approval(host->core->raw(), event.code, host->allow);
    }
    bool start() {
        core = Core::create(folder.path());
        if (!core || !ql_host_set_allow_passwordless(core->raw(), true)) return false;
        port = ql_host_start(core->raw(), 0, this, &ApprovingHost::onEvent);
        return port != 0;
    }
    void stop() {
        ql_host_stop(core->raw());
        core->shutdown();
    }
};

using apptest::phaseText;

}  // namespace

class ViewerLinkEndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void stalledLinkIsShownAndFiguresClearWhileReconnecting() {
        apptest::ShimmedPair link;
        QVERIFY2(link.start(), qPrintable(ql::lastError()));
        auto& cores = link.cores;
        const auto owned = link.session();
        VS& session = *owned;
        QWidget window;
        window.resize(800, 520);
        auto* col = new QVBoxLayout(&window);
        auto* screen = new RemoteScreen(&session, 0, "principal", true, &window);
        auto* bar = new StatusBar(&session, &window);
        col->addWidget(screen, 1);
        col->addWidget(bar);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // What the session window's hook reports for a window on screen.
        session.setWindowVisible(QStringLiteral("principal"), true);

        session.connect(ConnectionTarget::Direct{link.through, cores.host.key}, cores.host.password);
        QTRY_VERIFY2_WITH_TIMEOUT(std::holds_alternative<VS::Running>(session.phase()), qPrintable(phaseText(session)),
                                  30000);
        QTRY_VERIFY_WITH_TIMEOUT(session.statsLive() && session.stats().fps > 0, 20000);
        QVERIFY(!session.stalled());
        QVERIFY(!bar->noSignal()->isVisible());
        QVERIFY(bar->fps()->text().endsWith(QStringLiteral(" fps")));

        // The host vanishes: nothing more comes back. Within about a second the bar says so,
        // keeping its last figures greyed.
        link.silence();
        QTRY_VERIFY_WITH_TIMEOUT(session.stalled(), 5000);
        QVERIFY(std::holds_alternative<VS::Running>(session.phase()));
        QVERIFY(bar->noSignal()->isVisible());
        QCOMPARE(bar->noSignal()->text(), QStringLiteral("sin señal"));
        QCOMPARE(bar->latency()->palette().color(QPalette::WindowText), StatusBar::color(StatusBar::Tone::Secondary));
        QDir().mkpath(QL_SCREENSHOT_DIR);
        window.grab().save(QStringLiteral(QL_SCREENSHOT_DIR "/sesion-real-sin-senal.png"));

        // The link's time-out ends it: reconnecting, with no stale figures.
        QTRY_VERIFY_WITH_TIMEOUT(session.reconnectAttempt() >= 1, 30000);
        QVERIFY(!session.statsLive());
        QVERIFY(!session.stalled());
        QVERIFY(!bar->noSignal()->isVisible());
        for (QLabel* figure : {bar->latency(), bar->fps(), bar->kbps(), bar->rtt()}) QCOMPARE(figure->text(), QStringLiteral("—"));
        QVERIFY(!bar->loss()->isVisible());
        window.grab().save(QStringLiteral(QL_SCREENSHOT_DIR "/sesion-real-reconectando.png"));

        delete screen;
        session.close();
        cores.stop();
    }

    void unreachableAddressSaysWhatToCheck() {
        apptest::LoopbackPair cores;
        QVERIFY2(cores.start(), qPrintable(ql::lastError()));
        // A port where nothing listens: a socket bound and closed again.
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        QVERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0);
        QVERIFY(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) == 0);
        ::close(fd);
        const quint16 port = ntohs(at.sin_port);
        const QString address = QStringLiteral("127.0.0.1:%1").arg(port);
        VS session(cores.viewer, address, VS::Mode::Control);
        session.connect(ConnectionTarget::Direct{address, ""}, std::nullopt);
        QTRY_VERIFY_WITH_TIMEOUT(std::holds_alternative<VS::Failed>(session.phase()), 30000);
        QCOMPARE(std::get<VS::Failed>(session.phase()).message,
                 QStringLiteral("Nada respondió en %1. Comprueba la dirección y el puerto, y que el otro equipo tenga "
                                "activadas las conexiones directas.")
                     .arg(address));
        cores.stop();
    }

    void refusalIsToldApartFromNobodyAnswering() {
        ApprovingHost host;
        QVERIFY2(host.start(), qPrintable(ql::lastError()));
        QTemporaryDir viewerFolder;
        auto viewer = Core::create(viewerFolder.path());
        QVERIFY(viewer);
        const QString address = QStringLiteral("127.0.0.1:%1").arg(host.port);
        VS session(viewer, address, VS::Mode::Control);
        // Were the time waited the clue, a wait this short would read as nobody answering: the
        // text below comes from the reason the host gives.
        session.approvalWait = 1ms;
        session.connect(ConnectionTarget::Direct{address, host.core->publicKey()}, std::nullopt);
        QTRY_VERIFY2_WITH_TIMEOUT(std::holds_alternative<VS::Failed>(session.phase()), qPrintable(phaseText(session)),
                                  30000);
        QCOMPARE(host.asked.load(), 1);
        QCOMPARE(std::get<VS::Failed>(session.phase()).message,
                 QStringLiteral("En el otro equipo rechazaron la conexión. Si tienes la contraseña de ese equipo, "
                                "escríbela para entrar sin que nadie tenga que aceptar."));
        QVERIFY(session.asksPassword());
        session.close();
        viewer->shutdown();
        host.stop();
    }
};

APP_TEST(ViewerLinkEndToEndTest)
#include "test_viewer_link_e2e.moc"
