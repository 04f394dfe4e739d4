#pragma once
// The test servers the app's end-to-end suites start on loopback: the rendezvous server program,
// the account test server program (its authority given to the core through the environment), and
// links signed with the tests' publisher key. The suite defines QL_RENDEZVOUS_SERVER,
// QL_ACCOUNT_SERVER, QL_PROFILE_SIGN and QL_TEST_PUBLISHER_SECRET.
#include "rendezvous_server.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace apptest {

// The account test server program on 127.0.0.1, any port, with its own authority; the core's
// account calls are pointed at it through the environment.
struct AccountServer {
    QProcess process;
    QTemporaryDir folder;
    bool start(const QStringList& accounts) {
        QStringList arguments{"--ca", folder.filePath("ca.pem")};
        for (const QString& a : accounts) arguments << "--account" << a;
        process.start(QStringLiteral(QL_ACCOUNT_SERVER), arguments);
        QString port;
        const bool up = QTest::qWaitFor([&] {
            while (process.canReadLine()) {
                const QString line = QString::fromUtf8(process.readLine()).trimmed();
                if (line.startsWith("puerto=")) port = line.mid(7);
            }
            return !port.isEmpty();
        }, 30000);
        if (!up) return false;
        qputenv("QUENLARIS_ACCOUNTS_URL", ("https://127.0.0.1:" + port + "/api/v1").toUtf8());
        qputenv("QUENLARIS_ACCOUNTS_CA", folder.filePath("ca.pem").toUtf8());
        qputenv("NO_PROXY", "127.0.0.1,localhost");
        qputenv("no_proxy", "127.0.0.1,localhost");
        return true;
    }
    // One command line and its answer line.
    QString command(const QString& line) {
        process.write((line + "\n").toUtf8());
        if (!QTest::qWaitFor([&] { return process.canReadLine(); }, 10000)) return {};
        return QString::fromUtf8(process.readLine()).trimmed();
    }
    ~AccountServer() {
        process.closeWriteChannel();
        if (!process.waitForFinished(5000)) process.kill();
        process.waitForFinished(5000);
    }
};

// A "quenlaris:" link signed with the tests' publisher key.
inline QString signedLink(const QString& server, const QString& name, bool lock) {
    QProcess tool;
    QStringList arguments{"link", QStringLiteral(QL_TEST_PUBLISHER_SECRET), "--servidor", server, "--nombre", name};
    if (lock) arguments << "--bloquear";
    tool.start(QStringLiteral(QL_PROFILE_SIGN), arguments);
    if (!tool.waitForFinished(20000) || tool.exitCode() != 0) return {};
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

}  // namespace apptest
