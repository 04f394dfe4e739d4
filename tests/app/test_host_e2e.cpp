// The app's models on a real core, with a real viewer (the C tests' direct viewer) connecting on
// loopback and the rendezvous server program on loopback: the listener, the registration, the
// approval hook, the connected peers and the activity list.
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "app/models/app_model.h"
#include "rendezvous_server.h"
#include "support.h"
#include "test_registry.h"

using namespace quenlaris::app;
using HC = HostController;

namespace {

// The viewer child: prints one line per step ("fingerprint F", "auth …", "started", "end …").
struct Viewer {
    QProcess process;
    QStringList lines;
    void start(uint16_t port) {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            while (process.canReadLine()) lines << QString::fromUtf8(process.readLine()).trimmed();
        });
        process.start(QStringLiteral(QL_TEST_PEER), {"--port", QString::number(port), "--no-password", "--name", "Visor <b>de</b> prueba"});
    }
    bool saw(const QString& prefix, int ms = 30000) {
        return QTest::qWaitFor([&] {
            for (const QString& l : lines) {
                if (l.startsWith(prefix)) return true;
            }
            return false;
        }, ms);
    }
    QString line(const QString& prefix) const {
        for (const QString& l : lines) {
            if (l.startsWith(prefix)) return l.mid(prefix.size());
        }
        return {};
    }
    void goodbye() {
        process.write("\n");
        process.closeWriteChannel();
    }
    ~Viewer() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

// The position of the newest activity entry of kind K, or -1 (the list is newest first).
template <typename K>
qsizetype newest(const std::vector<HostEvent>& activity) {
    for (size_t i = 0; i < activity.size(); ++i) {
        if (std::holds_alternative<K>(activity[i].kind)) return qsizetype(i);
    }
    return -1;
}

}  // namespace

class HostEndToEndTest : public QObject {
    Q_OBJECT
    QTemporaryDir coreDir_;
    std::shared_ptr<apptest::ScriptedApprovals> approvals_ = std::make_shared<apptest::ScriptedApprovals>();
    apptest::RendezvousServer rendezvous_;
    std::unique_ptr<AppModel> model_;

private slots:
    void initTestCase() {
        apptest::privateHome();
        qputenv("QUENLARIS_CAPTURE", "synthetic");
        QVERIFY2(rendezvous_.start(), "the rendezvous server did not start");
        qputenv("QUENLARIS_RENDEZVOUS", rendezvous_.address.toUtf8());
        AppModelOptions o;
        o.directPort = 0;  // any free port: the test depends on no fixed one
        o.configDirectory = coreDir_.path();
        o.settings = std::make_shared<QSettings>(qEnvironmentVariable("XDG_CONFIG_HOME") + "/e2e.conf", QSettings::IniFormat);
        o.secrets = std::make_shared<MemorySecretStore>();
        o.systemEvents = std::make_shared<apptest::FakeSystemEvents>();
        o.alerts = std::make_shared<apptest::RecordingAlerts>();
        o.approvals = approvals_;
        model_ = std::make_unique<AppModel>(std::move(o));
        QVERIFY2(model_->core(), qPrintable(model_->startupError().value_or("")));
    }
    void cleanupTestCase() {
        model_->shutdown();
        model_.reset();
    }

    void listensOnTheBoundPort() {
        HC* host = model_->host();
        QVERIFY(model_->core()->fingerprint().size() > 10);
        QVERIFY(std::holds_alternative<HC::Listening>(host->state()));
        const uint16_t port = std::get<HC::Listening>(host->state()).port;
        QVERIFY(port != 0);
        // The listening event the core sent carries the same port.
        QTRY_VERIFY(newest<HostEvent::Listening>(host->activity()) >= 0);
        const auto* listening =
            std::get_if<HostEvent::Listening>(&host->activity()[size_t(newest<HostEvent::Listening>(host->activity()))].kind);
        QVERIFY(listening != nullptr);
        QCOMPARE(listening->port, port);
        QVERIFY(!host->sessionPassword().isEmpty());
    }

    void registersWithTheRendezvousServer() {
        HC* host = model_->host();
        QTRY_VERIFY_WITH_TIMEOUT(std::holds_alternative<HC::Registered>(host->rendezvous()), 30000);
        const uint32_t id = std::get<HC::Registered>(host->rendezvous()).id;
        QVERIFY(id >= 100000000 && id <= 999999999);
        const qsizetype registered = newest<HostEvent::RendezvousRegistered>(host->activity());
        QVERIFY(registered >= 0);
        QCOMPARE(std::get<HostEvent::RendezvousRegistered>(host->activity()[size_t(registered)].kind).id, id);
    }

    void approvedViewerStartsAndLeaves() {
        HC* host = model_->host();
        QCOMPARE(host->setAllowPasswordless(true), std::nullopt);
        QVERIFY(host->allowPasswordless());
        approvals_->answer = true;
        approvals_->requests.clear();
        Viewer viewer;
        viewer.start(std::get<HC::Listening>(host->state()).port);
        QVERIFY2(viewer.saw("fingerprint "), qPrintable(viewer.lines.join('\n')));
        const QString fingerprint = viewer.line("fingerprint ");
        QVERIFY2(viewer.saw("started"), qPrintable(viewer.lines.join('\n')));
        QCOMPARE(approvals_->requests.size(), size_t(1));
        QVERIFY(approvals_->requests[0].second.startsWith(fingerprint + "\n"));
        QTRY_COMPARE(host->peers().size(), size_t(1));
        QCOMPARE(host->peers()[0].fingerprint, fingerprint);
        // Newest first: the approval request, the viewer's key proven by the handshake, the
        // connection, the listener.
        QStringList kinds;
        for (const auto& e : host->activity()) kinds << QString::number(e.kind.index());
        const auto& activity = host->activity();
        const qsizetype approval = newest<HostEvent::ApprovalRequested>(activity),
                        authenticated = newest<HostEvent::PeerAuthenticated>(activity),
                        connected = newest<HostEvent::PeerConnected>(activity),
                        listening = newest<HostEvent::Listening>(activity);
        QVERIFY2(approval >= 0 && authenticated > approval && connected > authenticated && listening > connected,
                 qPrintable(kinds.join(' ')));
        viewer.goodbye();
        QVERIFY(viewer.saw("end "));
        QTRY_VERIFY_WITH_TIMEOUT(host->peers().empty(), 20000);
    }

    void deniedViewerIsRefused() {
        HC* host = model_->host();
        approvals_->answer = false;
        approvals_->requests.clear();
        Viewer viewer;
        viewer.start(std::get<HC::Listening>(host->state()).port);
        QVERIFY2(viewer.saw("auth denied"), qPrintable(viewer.lines.join('\n')));
        QVERIFY(viewer.saw("end "));
        QCOMPARE(approvals_->requests.size(), size_t(1));
        QVERIFY(!viewer.lines.contains("started"));
        QTest::qWait(200);
        QVERIFY(host->peers().empty());
    }
};

APP_TEST(HostEndToEndTest)
#include "test_host_e2e.moc"
