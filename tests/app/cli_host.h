#pragma once
// What the app's suites against the command-line host share: `quenlaris-cli host` on another X
// server, and input pressed on this process's X server through XTest (xtest_input.h), the way a
// keyboard and a mouse would.
#include <QDeadlineTimer>
#include <QPoint>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <vector>

#include "xtest_input.h"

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

}  // namespace apptest
