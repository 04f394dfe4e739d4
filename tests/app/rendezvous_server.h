#pragma once
// The rendezvous server program as a child of an app test (QL_RENDEZVOUS_SERVER is its path).
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace apptest {

// The rendezvous server program on 127.0.0.1, any port; its address is "127.0.0.1:port".
struct RendezvousServer {
    QProcess process;
    QTemporaryDir state;
    QString address;
    bool start() {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(QL_RENDEZVOUS_SERVER),
                      {"--listen", "127.0.0.1:0", "--no-relay", "--state", state.filePath("state")});
        return QTest::qWaitFor([&] {
            while (process.canReadLine()) {
                const QString line = QString::fromUtf8(process.readLine()).trimmed();
                if (line.startsWith("rendezvous=")) address = line.section(' ', 0, 0).mid(11);
            }
            return !address.isEmpty();
        }, 30000);
    }
    ~RendezvousServer() {
        process.terminate();
        if (!process.waitForFinished(5000)) process.kill();
        process.waitForFinished(5000);
    }
};

}  // namespace apptest
