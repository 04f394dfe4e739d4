#pragma once
// What the app's suites against the command-line host share: `quenlaris-cli host` on another X
// server, and input pressed on this process's X server through XTest, the way a keyboard and a
// mouse would.
#include <QDeadlineTimer>
#include <QPoint>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace apptest {

// `quenlaris-cli host` on `display`, with the port and session password it prints. Its standard
// input stays open and unanswered, so approval requests wait.
struct CliHost {
    QTemporaryDir config;
    QProcess process;
    quint16 port = 0;
    QString password;
    QString key;  // its public key

    // `passwordless`: the host also takes requests without a password, for its person to answer.
    bool start(const std::string& display, bool passwordless = false) {
        if (passwordless) {
            QProcess set;
            set.start(QStringLiteral(QL_CLI), {"--config", config.path(), "set", "passwordless", "on"});
            if (!set.waitForFinished(30000) || set.exitStatus() != QProcess::NormalExit || set.exitCode() != 0) return false;
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(display));
        env.remove("QUENLARIS_CAPTURE");  // the real screen of that display
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(QL_CLI),
                      {"--config", config.path(), "host", "--port", "0", "--no-rendezvous", "--show-password"});
        if (!process.waitForStarted(10000)) return false;
        QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired() && (port == 0 || password.isEmpty())) {
            if (!process.canReadLine() && !process.waitForReadyRead(500)) continue;
            while (process.canReadLine()) {
                const QString line = QString::fromUtf8(process.readLine()).trimmed();
                if (line.startsWith("Puerto: ")) port = line.mid(8).toUShort();
                if (line.startsWith(QStringLiteral("Contraseña de sesión: "))) password = line.mid(22);
                if (line.startsWith(QStringLiteral("Clave pública: "))) key = line.mid(15);
            }
        }
        return port != 0 && !password.isEmpty() && !key.isEmpty();
    }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(port); }
    ~CliHost() {
        process.terminate();
        if (!process.waitForFinished(10000)) process.kill();
        process.waitForFinished(5000);
    }
};

// Waits until the host's probe has recorded what `done` asks for. The app under test handles the
// input it was sent on this very thread, so its event loop runs while this waits.
template <class Probe, class Done>
bool arrivesAtHost(Probe& probe, const Done& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return QTest::qWaitFor([&] { return probe.wait_for(done, std::chrono::milliseconds(0)); },
                           static_cast<int>(limit.count()));
}

// Keys and the pointer pressed on this process's X server.
class XTestInput {
public:
    XTestInput() : c_(xcb_connect(nullptr, nullptr)) {}
    ~XTestInput() { xcb_disconnect(c_); }
    XTestInput(const XTestInput&) = delete;
    XTestInput& operator=(const XTestInput&) = delete;
    bool ok() const { return xcb_connection_has_error(c_) == 0; }
    void key(uint8_t code, bool press) {
        xcb_test_fake_input(c_, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }
    void tap(uint8_t code) {
        key(code, true);
        key(code, false);
    }
    // The key tapped while the others are held, as a person types a shifted or AltGr symbol.
    void chord(const std::vector<uint8_t>& held, uint8_t code) {
        for (uint8_t h : held) fake(XCB_KEY_PRESS, h);
        fake(XCB_KEY_PRESS, code);
        fake(XCB_KEY_RELEASE, code);
        for (auto it = held.rbegin(); it != held.rend(); ++it) fake(XCB_KEY_RELEASE, *it);
        sync();
    }
    void moveTo(QPoint global) {
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, XCB_NONE, static_cast<int16_t>(global.x()),
                            static_cast<int16_t>(global.y()), 0);
        sync();
    }
    void button(uint8_t number, bool press) {
        xcb_test_fake_input(c_, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, number, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }
    void click(uint8_t number) {
        button(number, true);
        button(number, false);
    }

private:
    void fake(uint8_t type, uint8_t code) {
        xcb_test_fake_input(c_, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    void sync() {
        free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // the server has it
        QTest::qWait(40);  // and Qt has handled it
    }
    xcb_connection_t* c_;
};

}  // namespace apptest
