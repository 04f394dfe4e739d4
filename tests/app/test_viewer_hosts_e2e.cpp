// The keyboard from the app's X server to the host's, as a person types it: the host is the
// command-line front end on its own Xvfb (A) with a probe window holding the focus there; the
// app's session and remote screen run in this process on the display it was started on (B).
// Both servers use the Spanish layout. Keys are pressed on B through XTest, so they pass through
// the server's keymap, Qt's keyboard handling and compose table, the view's rules, both cores,
// and the host's injector, and the probe on A reports the keysyms it received.
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "app/models/viewer_session.h"
#include "app/screen/remote_screen.h"
#include "support.h"
#include "support/xvfb.h"
#include "test_registry.h"
#include "x11_probe.h"

using namespace quenlaris::app;
using VS = ViewerSession;
namespace qt = quenlaris::test;

namespace {

// X key codes (evdev + 8) of the keys pressed, named by their place on a Spanish keyboard.
constexpr uint8_t kA = 38, kS = 39, kE = 26, kC = 54, kNtilde = 47, kDeadAcute = 48, kLeftControl = 37,
                  kLeftShift = 50;
// Keysyms the probe sees.
constexpr uint32_t kSymA = 0x61, kSymS = 0x73, kSymC = 0x63, kSymNtilde = 0xf1, kSymEacute = 0xe9;
constexpr uint16_t kControlMask = 0x4;

// Presses keys on this process's X server, the way a keyboard would.
class XTestKeyboard {
public:
    XTestKeyboard() : c_(xcb_connect(nullptr, nullptr)) {}
    ~XTestKeyboard() { xcb_disconnect(c_); }
    bool ok() const { return xcb_connection_has_error(c_) == 0; }
    void key(uint8_t code, bool press) {
        xcb_test_fake_input(c_, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // the server has it
        QTest::qWait(40);  // and Qt has handled it
    }
    void tap(uint8_t code) {
        key(code, true);
        key(code, false);
    }

private:
    xcb_connection_t* c_;
};

// `quenlaris-cli host` on display A, with the port and session password it prints.
struct CliHost {
    QTemporaryDir config;
    QProcess process;
    quint16 port = 0;
    QString password;

    bool start(const std::string& display) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(display));
        env.remove("QUENLARIS_CAPTURE");  // the real screen of A
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(QL_CLI),
                      {"--config", config.path(), "host", "--port", "0", "--no-rendezvous", "--show-password"});
        if (!process.waitForStarted(10000)) return false;
        QByteArray seen;
        QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired() && (port == 0 || password.isEmpty())) {
            if (!process.canReadLine() && !process.waitForReadyRead(500)) continue;
            while (process.canReadLine()) {
                const QString line = QString::fromUtf8(process.readLine()).trimmed();
                if (line.startsWith("Puerto: ")) port = line.mid(8).toUShort();
                if (line.startsWith(QStringLiteral("Contraseña de sesión: "))) password = line.mid(22);
            }
        }
        return port != 0 && !password.isEmpty();
    }
    ~CliHost() {
        process.terminate();
        if (!process.waitForFinished(10000)) process.kill();
        process.waitForFinished(5000);
    }
};

bool hasKey(const std::vector<qt::ProbeEvent>& events, uint8_t type, uint32_t keysym, uint16_t stateMask = 0) {
    for (const auto& e : events) {
        if (e.type == type && e.keysym == keysym && (e.state & stateMask) == stateMask) return true;
    }
    return false;
}

bool hasCode(const std::vector<qt::ProbeEvent>& events, uint8_t type, uint8_t code) {
    for (const auto& e : events) {
        if (e.type == type && e.detail == code) return true;
    }
    return false;
}

}  // namespace

class ViewerKeysEndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void keysArriveAsTypedOnTheHost() {
        qt::Xvfb a("1920x1080x24");
        QVERIFY(a.ok());
        QCOMPARE(a.run("setxkbmap es"), 0);
        QCOMPARE(QProcess::execute("setxkbmap", {"es"}), 0);
        qt::X11Probe probe(a.display(), 0, 0, 1920, 1080);
        QVERIFY(probe.ok());

        CliHost host;
        QVERIFY(host.start(a.display()));

        QTemporaryDir viewerDir;
        auto viewer = Core::create(viewerDir.path());
        QVERIFY(viewer);
        const QString address = QStringLiteral("127.0.0.1:%1").arg(host.port);
        auto session = std::make_unique<VS>(viewer, address, VS::Mode::Control);
        QWidget window;
        window.resize(960, 560);
        auto* col = new QVBoxLayout(&window);
        col->setContentsMargins(0, 0, 0, 0);
        auto* screen = new RemoteScreen(session.get(), 0, "principal", true, &window);
        col->addWidget(screen);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        session->connect(ConnectionTarget::Direct{address, ""}, host.password);
        QTRY_VERIFY_WITH_TIMEOUT(std::holds_alternative<VS::Running>(session->phase()), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(screen->renderer()->decodedPictures() >= 1, 20000);
        screen->view()->setFocus();
        QTRY_VERIFY(screen->view()->hasFocus());

        XTestKeyboard keys;
        QVERIFY(keys.ok());
        auto arrives = [&](auto done) { return probe.wait_for(done, std::chrono::seconds(15)); };

        // Plain letters go as text.
        keys.tap(kA);
        keys.tap(kS);
        QVERIFY(arrives([](const auto& ev) { return hasKey(ev, XCB_KEY_PRESS, kSymA) && hasKey(ev, XCB_KEY_PRESS, kSymS); }));
        // "ñ" from its own key.
        keys.tap(kNtilde);
        QVERIFY(arrives([](const auto& ev) { return hasKey(ev, XCB_KEY_PRESS, kSymNtilde); }));
        // The dead acute, then "e": composed here, "é" there.
        probe.clear();
        keys.tap(kDeadAcute);
        keys.tap(kE);
        QVERIFY2(arrives([](const auto& ev) { return hasKey(ev, XCB_KEY_PRESS, kSymEacute); }),
                 "no «é» reached the host");
        QTest::qWait(300);
        for (const auto& e : probe.events()) {
            QVERIFY2(!(e.type == XCB_KEY_PRESS && e.keysym == 0x65), "the host saw a bare «e»");
        }

        // Control-C goes as a key with the Control state, by its place.
        probe.clear();
        keys.key(kLeftControl, true);
        keys.tap(kC);
        keys.key(kLeftControl, false);
        QVERIFY(arrives([](const auto& ev) {
            return hasKey(ev, XCB_KEY_PRESS, kSymC, kControlMask) && hasCode(ev, XCB_KEY_RELEASE, kC) &&
                   hasCode(ev, XCB_KEY_RELEASE, kLeftControl);
        }));
        // Control with the key right of "L": by position it is the same key on the host, which
        // the Spanish layout there reads as "ñ", not as the US layout's ";".
        probe.clear();
        keys.key(kLeftControl, true);
        keys.tap(kNtilde);
        keys.key(kLeftControl, false);
        QVERIFY(arrives([](const auto& ev) {
            return hasKey(ev, XCB_KEY_PRESS, kSymNtilde, kControlMask) && hasCode(ev, XCB_KEY_RELEASE, kNtilde);
        }));

        // Shift held while the focus goes to another window: the host lets go of it.
        probe.clear();
        keys.key(kLeftShift, true);
        QVERIFY(arrives([](const auto& ev) { return hasCode(ev, XCB_KEY_PRESS, kLeftShift); }));
        QWidget other;
        other.resize(200, 100);
        other.move(980, 0);
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QVERIFY(arrives([](const auto& ev) { return hasCode(ev, XCB_KEY_RELEASE, kLeftShift); }));
        keys.key(kLeftShift, false);

        QDir().mkpath(QL_SCREENSHOT_DIR);
        window.grab().save(QStringLiteral(QL_SCREENSHOT_DIR "/sesion-teclado.png"));
        delete screen;
        session->close();
        session.reset();
        viewer->shutdown();
        QProcess::execute("setxkbmap", {"us"});
    }
};

APP_TEST(ViewerKeysEndToEndTest)
#include "test_viewer_keys_e2e.moc"
