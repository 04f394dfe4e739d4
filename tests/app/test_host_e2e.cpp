// The app's models on a real core, with a real viewer (the C tests' direct viewer) connecting on
// loopback, the rendezvous server program and the account test server on loopback: the listener,
// the registration and a wake, the approval hook, the connected peers and the activity list; the
// account's login, sync and logout; a signed provisioning link confirmed and applied.
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "app/models/app_model.h"
#include "app/ql/text.h"
#include "app/ui/approval_prompt.h"
#include "loopback_servers.h"
#include "support.h"
#include "test_registry.h"

using namespace quenlaris::app;
using HC = HostController;

namespace {

// The viewer child: prints one line per step ("fingerprint F", "auth …", "started", "end …").
struct Viewer {
    QProcess process;
    QStringList lines;
    void start(uint16_t port, const QStringList& given = {"--no-password", "--name", "Visor <b>de</b> prueba"}) {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            while (process.canReadLine()) lines << QString::fromUtf8(process.readLine()).trimmed();
        });
        process.start(QStringLiteral(QL_TEST_PEER), QStringList{"--port", QString::number(port)} + given);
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
    std::shared_ptr<apptest::FakeSystemEvents> systemEvents_ = std::make_shared<apptest::FakeSystemEvents>();
    std::shared_ptr<apptest::RecordingAlerts> alerts_ = std::make_shared<apptest::RecordingAlerts>();
    std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
    QString settingsPath_;
    apptest::RendezvousServer rendezvous_;
    apptest::AccountServer accounts_;
    std::unique_ptr<AppModel> model_;

private slots:
    void initTestCase() {
        apptest::privateHome();
        qputenv("QUENLARIS_CAPTURE", "synthetic");
        QVERIFY2(rendezvous_.start(), "the rendezvous server did not start");
        qputenv("QUENLARIS_RENDEZVOUS", rendezvous_.address.toUtf8());
        QVERIFY2(accounts_.start({"ana@example.org:clave-ana:Ana"}), "the account server did not start");
        settingsPath_ = qEnvironmentVariable("XDG_CONFIG_HOME") + "/e2e.conf";
        AppModelOptions o;
        o.directPort = 0;  // any free port: the test depends on no fixed one
        o.configDirectory = coreDir_.path();
        o.settings = std::make_shared<QSettings>(settingsPath_, QSettings::IniFormat);
        o.secrets = secrets_;
        o.systemEvents = systemEvents_;
        o.alerts = alerts_;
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
        QCOMPARE(host->knownID(), std::optional<uint32_t>(id));
    }

    void wakeRegistersAgain() {
        HC* host = model_->host();
        QTRY_VERIFY_WITH_TIMEOUT(std::holds_alternative<HC::Registered>(host->rendezvous()), 30000);
        const uint32_t id = std::get<HC::Registered>(host->rendezvous()).id;
        const auto count = [host] {
            return std::count_if(host->activity().begin(), host->activity().end(), [](const HostEvent& e) {
                return std::holds_alternative<HostEvent::RendezvousRegistered>(e.kind);
            });
        };
        const auto before = count();
        systemEvents_->wake();
        // The reconnection announces itself, then registers again under the same ID.
        QTRY_VERIFY_WITH_TIMEOUT(count() == before + 1, 30000);
        QVERIFY(newest<HostEvent::RendezvousConnecting>(host->activity()) > newest<HostEvent::RendezvousRegistered>(host->activity()));
        QCOMPARE(std::get<HC::Registered>(host->rendezvous()).id, id);
    }

    // Another computer of the same account (a second core on its own folder) saved one machine;
    // logging in here sends this one's saved computer and adopts the merged list into the
    // settings file; logging out clears the list and its keyring items.
    void accountLoginSyncAndLogout() {
        QTemporaryDir otherDir;
        QlCore* other = ql_core_new(otherDir.path().toUtf8().constData());
        QVERIFY(other != nullptr);
        QString reply = ql::take(ql_account_login(other, "ana@example.org", "clave-ana"));
        QVERIFY2(!AccountModel::errorOf(reply), qPrintable(reply));
        reply = ql::take(ql_account_sync(other, R"([{"destino":"id:123456789","alias":"Oficina","grupo":"Trabajo","clave_publica":null}])"));
        QVERIFY2(!AccountModel::errorOf(reply), qPrintable(reply));

        ConnectionsStore* store = model_->connections();
        SavedConnection home;
        home.id = QUuid::createUuid();
        home.alias = QStringLiteral("Casa");
        home.target = ConnectionTarget::byID(987654321);
        QVERIFY(store->upsert(home, QStringLiteral("contraseña de casa")).has_value());
        QCOMPARE(secrets_->password(records::uuidText(home.id)), std::optional<QString>(QStringLiteral("contraseña de casa")));

        AccountModel* account = model_->account();
        std::optional<std::optional<QString>> loggedIn;
        account->login(QStringLiteral(" ana@example.org "), QStringLiteral("clave-ana"), [&](std::optional<QString> e) { loggedIn = e; });
        QTRY_VERIFY_WITH_TIMEOUT(loggedIn.has_value(), 30000);
        QCOMPARE(*loggedIn, std::nullopt);
        QVERIFY(account->status().loggedIn);
        QCOMPARE(account->status().email, QStringLiteral("ana@example.org"));
        QCOMPARE(account->status().name, QStringLiteral("Ana"));
        QVERIFY(account->lastSync().has_value());

        // The merged list, in the server's order; the local entry keeps its id and password.
        QStringList aliases;
        for (const auto& s : store->saved()) aliases << s.alias;
        QCOMPARE(aliases, QStringList({"Oficina", "Casa"}));
        QCOMPARE(store->saved()[0].group, std::optional<QString>(QStringLiteral("Trabajo")));
        QCOMPARE(store->saved()[1].id, home.id);
        QVERIFY(store->saved()[1].hasPassword);
        // ... and in the settings file, as a fresh reader sees it.
        {
            QSettings file(settingsPath_, QSettings::IniFormat);
            const QByteArray saved = file.value(ConnectionsStore::kSavedKey).toByteArray();
            QVERIFY2(saved.contains("\"Oficina\"") && saved.contains("\"Casa\""), saved.constData());
        }
        // The other computer receives this one's machine.
        reply = ql::take(ql_account_sync(other, R"([{"destino":"id:123456789","alias":"Oficina","grupo":"Trabajo","clave_publica":null}])"));
        QVERIFY2(reply.contains("\"destino\":\"id:987654321\""), qPrintable(reply));
        ql_account_logout(other);
        ql_core_free(other);

        std::optional<std::optional<QString>> loggedOut;
        account->logout([&](std::optional<QString> e) { loggedOut = e; });
        QTRY_VERIFY_WITH_TIMEOUT(loggedOut.has_value(), 30000);
        QCOMPARE(*loggedOut, std::nullopt);
        QVERIFY(!account->status().loggedIn);
        QVERIFY(store->saved().empty());
        QCOMPARE(secrets_->password(records::uuidText(home.id)), std::nullopt);
        QVERIFY(!QFile::exists(coreDir_.filePath("account.json")));
        QVERIFY(!QFile::exists(coreDir_.filePath("account-book.json")));
        QSettings file(settingsPath_, QSettings::IniFormat);
        QCOMPARE(file.value(ConnectionsStore::kSavedKey).toByteArray(), QByteArray("[]"));
        QCOMPARE(accounts_.command("count DELETE /sesion"), QStringLiteral("count=2"));
    }

    // A signed link opened from outside is applied only once the person confirms: the profile
    // is in force, the alert says so, and rendezvous registers again through the profile's server.
    void confirmedProfileLinkRestartsRendezvous() {
        HC* host = model_->host();
        QTRY_VERIFY_WITH_TIMEOUT(std::holds_alternative<HC::Registered>(host->rendezvous()), 30000);
        const QString link = apptest::signedLink(rendezvous_.address, QStringLiteral("Oficina central"), true);
        QVERIFY2(link.startsWith("quenlaris:"), qPrintable(link));

        alerts_->asked.clear();
        alerts_->shown.clear();
        alerts_->answer = false;
        emit model_->profileLinkOpened(link);
        QCOMPARE(alerts_->asked.size(), size_t(1));
        QCOMPARE(alerts_->asked[0].text, QStringLiteral("¿Configurar Quenlaris con este enlace?"));
        QVERIFY(alerts_->shown.empty());
        QCOMPARE(host->profile(), std::nullopt);

        const auto registrations = [host] {
            return std::count_if(host->activity().begin(), host->activity().end(), [](const HostEvent& e) {
                return std::holds_alternative<HostEvent::RendezvousRegistered>(e.kind);
            });
        };
        const auto before = registrations();
        alerts_->answer = true;
        emit model_->profileLinkOpened(link);
        QCOMPARE(alerts_->asked.size(), size_t(2));
        QCOMPARE(alerts_->shown.size(), size_t(1));
        QCOMPARE(alerts_->shown[0].text, QStringLiteral("Quenlaris configurado para Oficina central"));
        QCOMPARE(alerts_->shown[0].informativeText, "Se conecta por el servidor " + rendezvous_.address + ".");
        const auto profile = host->profile();
        QVERIFY(profile.has_value());
        QCOMPARE(profile->name, QStringLiteral("Oficina central"));
        QVERIFY(profile->locked);
        QCOMPARE(host->serverAddress(), rendezvous_.address);
        // Stopped by the core, started again by the controller: a new registration.
        QTRY_VERIFY_WITH_TIMEOUT(registrations() == before + 1, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(std::holds_alternative<HC::Registered>(host->rendezvous()), 30000);
        // The lock holds.
        QCOMPARE(host->setRendezvousServer(QStringLiteral("otro.example:9000")),
                 std::optional<QString>(QStringLiteral(
                     "El servidor de conexión de este equipo lo fija su configuración y no se puede cambiar.")));

        // The same link again: already so.
        emit model_->profileLinkOpened(link);
        QCOMPARE(alerts_->shown.size(), size_t(2));
        QCOMPARE(alerts_->shown[1].text, QStringLiteral("Quenlaris ya estaba configurado así"));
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
        // Newest first: the viewer let in, the approval request that let it in, the connection,
        // the listener.
        QStringList kinds;
        for (const auto& e : host->activity()) kinds << QString::number(e.kind.index());
        const auto& activity = host->activity();
        const qsizetype approval = newest<HostEvent::ApprovalRequested>(activity),
                        authenticated = newest<HostEvent::PeerAuthenticated>(activity),
                        connected = newest<HostEvent::PeerConnected>(activity),
                        listening = newest<HostEvent::Listening>(activity);
        QVERIFY2(authenticated >= 0 && approval > authenticated && connected > approval && listening > connected,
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
        for (const auto& e : host->activity()) {
            const auto* in = std::get_if<HostEvent::PeerAuthenticated>(&e.kind);
            QVERIFY(in == nullptr || in->fingerprint != viewer.line("fingerprint "));
        }
    }

    // A viewer let in by the session password, with no prompt, is named in the connected list as
    // one let in at a prompt: by the name and ID its greeting gave, beside its fingerprint.
    void passwordViewerIsNamed() {
        HC* host = model_->host();
        approvals_->requests.clear();
        Viewer viewer;
        viewer.start(std::get<HC::Listening>(host->state()).port,
                     {"--password", host->sessionPassword(), "--name", "Quenlaris/0.4.4 (Portátil de Ana; id=523189144)"});
        QVERIFY2(viewer.saw("fingerprint "), qPrintable(viewer.lines.join('\n')));
        const QString fingerprint = viewer.line("fingerprint ");
        QVERIFY2(viewer.saw("started"), qPrintable(viewer.lines.join('\n')));
        QTRY_COMPARE(host->peers().size(), size_t(1));
        const ConnectedPeer& peer = host->peers()[0];
        QCOMPARE(peer.fingerprint, fingerprint);
        QCOMPARE(peer.request, fingerprint + QStringLiteral("\nPortátil de Ana (ID 523 189 144)"));
        QCOMPARE(ApprovalRequestText::viewerLabel(peer.request, peer.fingerprint),
                 QStringLiteral("Portátil de Ana (ID 523 189 144) (") + fingerprint + ")");
        QVERIFY(approvals_->requests.empty());
        // The name came just before the admission, on the same attempt.
        const auto& activity = host->activity();
        const qsizetype named = newest<HostEvent::PeerNamed>(activity),
                        authenticated = newest<HostEvent::PeerAuthenticated>(activity);
        QVERIFY(named >= 0 && named == authenticated + 1);
        QCOMPARE(activity[size_t(named)].connection, peer.connection);
        viewer.goodbye();
        QVERIFY(viewer.saw("end "));
        QTRY_VERIFY_WITH_TIMEOUT(host->peers().empty(), 20000);
    }
};

APP_TEST(HostEndToEndTest)
#include "test_host_e2e.moc"
