// Trust in the host a session continues, on real cores in this process on loopback: a machine
// with another identity that takes the host's address meanwhile gets nothing of the password,
// neither from "Reconectar" nor from the automatic reconnection, and the session shows the changed
// identity instead of trying again; a host that came back with a new session password is said to
// have changed it, and the new one lets the session in again.
#include <QTest>

#include "app/models/viewer_session.h"
#include "app/ql/text.h"
#include "app/ui/session/session_window.h"
#include "shimmed_pair.h"
#include "test_registry.h"

using namespace quenlaris::app;
using namespace std::chrono_literals;
using VS = ViewerSession;

namespace {

using apptest::phaseText;

// The session met its host for the first time at `address`: the person compares the fingerprint
// and trusts it, and the session runs.
bool trustAndRun(VS& session, const QString& address, const apptest::LoopbackHost& host, QString* why) {
    session.connect(ConnectionTarget::Direct{address, ""}, host.password);
    if (!QTest::qWaitFor([&] { return std::holds_alternative<VS::ConfirmingHost>(session.phase()); }, 30000))
        return *why = "never asked: " + phaseText(session), false;
    if (session.firstContactFingerprint() != host.core->fingerprint()) return *why = "another fingerprint", false;
    // Nothing of the password has left: the host has let nobody in.
    if (host.seen.admitted.load() != 0) return *why = "admitted before the answer", false;
    session.confirmHost(true);
    if (!QTest::qWaitFor([&] { return std::holds_alternative<VS::Running>(session.phase()); }, 30000))
        return *why = "never ran: " + phaseText(session), false;
    return true;
}

// The session stopped at the impostor's door: the changed identity with both fingerprints and the
// key offered, no attempt left running, and the impostor never saw a handshake finish.
void checkRefusedAtTheDoor(const VS& session, const apptest::LoopbackHost& host, const apptest::LoopbackHost& impostor) {
    QVERIFY2(std::holds_alternative<VS::Failed>(session.phase()), qPrintable(phaseText(session)));
    const QString message = std::get<VS::Failed>(session.phase()).message;
    QVERIFY2(isKeyChanged(message), qPrintable(message));
    QVERIFY(message.contains(
        QStringLiteral("(conocida %1, ofrecida %2)").arg(host.core->fingerprint(), impostor.core->fingerprint())));
    QCOMPARE(session.offeredHostKey(), impostor.key);
    QCOMPARE(session.reconnectAttempt(), 0);
    QVERIFY(!session.hasHandle());
    QVERIFY(impostor.seen.attempts.load() >= 1);
    QCOMPARE(impostor.seen.handshakes.load(), 0);
    QCOMPARE(impostor.seen.admitted.load(), 0);
    QCOMPARE(impostor.seen.approvals.load(), 0);
}

}  // namespace

class ViewerTrustEndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void reconnectRefusesAnotherMachineAtTheAddress() {
        apptest::LoopbackPair cores;
        QVERIFY2(cores.start(), qPrintable(ql::lastError()));
        VS session(cores.viewer, cores.host.address(), VS::Mode::Control);
        session.reconnectDelays = {};  // the person reconnects
        QString why;
        QVERIFY2(trustAndRun(session, cores.host.address(), cores.host, &why), qPrintable(why));

        // The host goes; another machine takes its port.
        const uint16_t port = cores.host.port;
        cores.host.stop();
        QTRY_VERIFY2_WITH_TIMEOUT(!session.live(), qPrintable(phaseText(session)), 60000);
        apptest::LoopbackHost impostor;
        QVERIFY2(impostor.start(port), qPrintable(ql::lastError()));
        session.reconnect();
        QTRY_VERIFY2_WITH_TIMEOUT(std::holds_alternative<VS::Failed>(session.phase()), qPrintable(phaseText(session)),
                                  30000);
        checkRefusedAtTheDoor(session, cores.host, impostor);

        // Trusted after all (the person checked): this session now insists on the new key and
        // tries the password there, which that machine does not take.
        QCOMPARE(session.trustOfferedIdentity(), std::nullopt);
        QTRY_VERIFY2_WITH_TIMEOUT(std::holds_alternative<VS::Failed>(session.phase()), qPrintable(phaseText(session)),
                                  30000);
        QCOMPARE(std::get<VS::Failed>(session.phase()).message, QStringLiteral("Contraseña incorrecta."));
        QCOMPARE(session.provenHostKey(), impostor.key);
        session.close();
        impostor.stop();
        cores.viewer->shutdown();
    }

    void automaticReconnectionRefusesAnotherMachine() {
        apptest::ShimmedPair link;
        QVERIFY2(link.start(), qPrintable(ql::lastError()));
        auto& cores = link.cores;
        const auto owned = link.session();
        VS& session = *owned;
        QString why;
        QVERIFY2(trustAndRun(session, link.through, cores.host, &why), qPrintable(why));

        // The link goes silent and, behind it, another machine takes the host's port.
        link.silence();
        const uint16_t port = cores.host.port;
        cores.host.stop();
        apptest::LoopbackHost impostor;
        QVERIFY2(impostor.start(port), qPrintable(ql::lastError()));
        // The link's time-out starts the automatic series; then the way through opens again.
        QTRY_VERIFY_WITH_TIMEOUT(session.reconnectAttempt() >= 1, 60000);
        link.open();
        QTRY_VERIFY2_WITH_TIMEOUT(std::holds_alternative<VS::Failed>(session.phase()), qPrintable(phaseText(session)),
                                  60000);
        checkRefusedAtTheDoor(session, cores.host, impostor);
        session.close();
        impostor.stop();
        cores.viewer->shutdown();
    }

    void changedPasswordIsAskedForAfterReconnecting() {
        apptest::ShimmedPair link;
        QVERIFY2(link.start(), qPrintable(ql::lastError()));
        auto& cores = link.cores;
        const auto owned = link.session();
        VS& session = *owned;
        session.connect(ConnectionTarget::Direct{link.through, cores.host.key}, cores.host.password);
        QTRY_VERIFY2_WITH_TIMEOUT(std::holds_alternative<VS::Running>(session.phase()), qPrintable(phaseText(session)),
                                  30000);

        // The link goes silent while the host takes a new session password.
        link.silence();
        const QString fresh = ql::take(ql_host_rotate_session_password(cores.host.core->raw()));
        QVERIFY(!fresh.isEmpty() && fresh != cores.host.password);
        QTRY_VERIFY_WITH_TIMEOUT(session.reconnectAttempt() >= 1, 60000);
        link.open();
        QTRY_VERIFY2_WITH_TIMEOUT(std::holds_alternative<VS::Failed>(session.phase()), qPrintable(phaseText(session)),
                                  60000);
        QCOMPARE(std::get<VS::Failed>(session.phase()).message,
                 QStringLiteral("La contraseña de ese equipo ha cambiado desde que te conectaste. Escribe la nueva para "
                                "volver a entrar."));
        QVERIFY(session.asksPassword());
        QCOMPARE(session.reconnectAttempt(), 0);

        // The new one lets it in again.
        session.retry(fresh);
        QTRY_VERIFY2_WITH_TIMEOUT(std::holds_alternative<VS::Running>(session.phase()), qPrintable(phaseText(session)),
                                  30000);
        session.close();
        cores.stop();
    }
};

APP_TEST(ViewerTrustEndToEndTest)
#include "test_viewer_trust_e2e.moc"
