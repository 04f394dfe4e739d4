// What the person at the viewer is told about the link, on real cores in this process on
// loopback: a link whose host stops answering (a UDP shim in between that drops everything) shows
// "sin señal" within about a second and no stale figures while reconnecting; an address where
// nothing answers says what to check; a host whose person refuses is told apart from one where
// nobody answered; a session reconnected after its link timed out asks the new host session for
// the display, quality and privacy chosen before, and shows the privacy confirmed only once that
// host blanks its screens again (read from the X server's gamma ramps).
#include <QDir>
#include <QTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "app/models/viewer_session.h"
#include "app/ql/text.h"
#include "app/screen/remote_screen.h"
#include "app/screen/zoom_status.h"
#include "app/ui/session/session_menus.h"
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

// The gamma ramps of this X server's CRTCs: where the in-process host's privacy guard blanks the
// screens for the person in front of them.
class GammaRamps {
public:
    GammaRamps() {
        c_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c_)) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        auto* resources = xcb_randr_get_screen_resources_current_reply(
            c_, xcb_randr_get_screen_resources_current(c_, screen->root), nullptr);
        if (resources == nullptr) return;
        const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources);
        for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(resources); ++i) {
            auto* size = xcb_randr_get_crtc_gamma_size_reply(c_, xcb_randr_get_crtc_gamma_size(c_, crtcs[i]), nullptr);
            if (size != nullptr && size->size > 1) crtcs_.emplace_back(crtcs[i], size->size);
            std::free(size);
        }
        std::free(resources);
    }
    ~GammaRamps() { xcb_disconnect(c_); }
    bool usable() const { return !crtcs_.empty(); }
    // Xvfb starts with dark ramps: ordinary linear ones tell blanking apart.
    bool setLinear() {
        for (auto [crtc, size] : crtcs_) {
            std::vector<uint16_t> ramp(size);
            for (uint16_t i = 0; i < size; ++i) ramp[i] = static_cast<uint16_t>(i * 65535 / (size - 1));
            xcb_generic_error_t* error = xcb_request_check(
                c_, xcb_randr_set_crtc_gamma_checked(c_, crtc, size, ramp.data(), ramp.data(), ramp.data()));
            if (error != nullptr) {
                std::free(error);
                return false;
            }
        }
        return true;
    }
    bool dark() {
        for (auto [crtc, size] : crtcs_) {
            auto* reply = xcb_randr_get_crtc_gamma_reply(c_, xcb_randr_get_crtc_gamma(c_, crtc), nullptr);
            if (reply == nullptr) return false;
            const uint16_t* red = xcb_randr_get_crtc_gamma_red(reply);
            const bool zero = std::all_of(red, red + xcb_randr_get_crtc_gamma_red_length(reply), [](uint16_t v) { return v == 0; });
            std::free(reply);
            if (!zero) return false;
        }
        return true;
    }

private:
    xcb_connection_t* c_ = nullptr;
    std::vector<std::pair<xcb_randr_crtc_t, uint16_t>> crtcs_;
};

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

    // The person chose the host's second display, another quality and "pantalla en negro", which
    // the host confirmed; then the link went silent until it timed out on both sides (the host
    // lit its screens again as that session ended) and the session reconnected by itself.
    void reconnectionBlanksTheHostAgain() {
        GammaRamps gamma;
        QVERIFY2(gamma.usable(), "el servidor X no tiene rampas de gamma");
        QVERIFY(gamma.setLinear());
        QVERIFY(!gamma.dark());
        apptest::ShimmedPair link;
        QVERIFY2(link.start(), qPrintable(ql::lastError()));
        auto& cores = link.cores;
        const auto owned = link.session();
        VS& session = *owned;
        // The toolbar's privacy menu, as the session page has it.
        PrivacyMenu privacy(&session);
        auto symbol = [&privacy] { return privacy.property("symbol").toString(); };
        std::atomic<int> secondDisplayFrames{0};
        int owner = 0;
        session.setSampleSink(1, &owner, [&](uint8_t, QlVideoSample*) { ++secondDisplayFrames; });
        session.setWindowVisible(QStringLiteral("principal"), true);

        session.connect(ConnectionTarget::Direct{link.through, cores.host.key}, cores.host.password);
        QTRY_VERIFY2_WITH_TIMEOUT(std::holds_alternative<VS::Running>(session.phase()), qPrintable(phaseText(session)),
                                  30000);
        QCOMPARE(session.displayCount(), 2u);
        const QualityPreset chosen = session.quality() == QualityPreset::Quality ? QualityPreset::Speed : QualityPreset::Quality;
        session.selectDisplay(1);
        session.setQuality(chosen);
        privacy.blankAction()->trigger();
        QVERIFY(session.wantsScreenBlank());
        QTRY_VERIFY_WITH_TIMEOUT(session.screenBlanked(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(gamma.dark(), 10000);
        QCOMPARE(symbol(), QStringLiteral("eye.slash.fill"));
        QTRY_VERIFY_WITH_TIMEOUT(secondDisplayFrames > 0, 20000);

        // Silence until both ends time out: the host's session ends and its screens light up;
        // the viewer reconnects, and meanwhile claims no privacy of the host.
        const int generation = static_cast<int>(session.connectionGeneration());
        link.silence();
        QTRY_VERIFY_WITH_TIMEOUT(session.reconnectAttempt() >= 1, 40000);
        QVERIFY(!session.screenBlanked());
        QCOMPARE(symbol(), QStringLiteral("eye.slash"));
        QTRY_VERIFY_WITH_TIMEOUT(cores.host.seen.handshakes.load() >= 1, 40000);
        QTRY_VERIFY_WITH_TIMEOUT(!gamma.dark(), 10000);
        QVERIFY(std::holds_alternative<VS::Connecting>(session.phase()));
        link.open();
        QTRY_VERIFY2_WITH_TIMEOUT(std::holds_alternative<VS::Running>(session.phase()) &&
                                      session.connectionGeneration() > generation,
                                  qPrintable(phaseText(session)), 60000);

        // The new host session was asked again: its screens go dark, it says so, and the second
        // display streams.
        secondDisplayFrames = 0;
        QTRY_VERIFY_WITH_TIMEOUT(gamma.dark(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(session.screenBlanked(), 10000);
        QCOMPARE(symbol(), QStringLiteral("eye.slash.fill"));
        QTRY_VERIFY_WITH_TIMEOUT(secondDisplayFrames > 0, 20000);
        QCOMPARE(session.currentDisplay(), 1);
        QCOMPARE(session.quality(), chosen);

        session.clearSampleSink(1, &owner);
        session.close();
        cores.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!gamma.dark(), 10000);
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
