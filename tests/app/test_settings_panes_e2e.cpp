// The settings panes on a real core (built with the tests' publisher key) on a private X server,
// with two rendezvous servers and the account test server on loopback: the server pane's
// registration, removal, extra servers and a locked profile; the account pane's temporary
// password, sync and sign-out; the about pane's preferences reaching the core and its settings
// files, the diagnostics report and the log viewer; the permission rows under X.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QTcpServer>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QUrl>

#include "app/desktop/login_item.h"
#include "app/models/app_model.h"
#include "app/ql/text.h"
#include "app/ui/settings/about_settings.h"
#include "app/ui/settings/account_settings.h"
#include "app/ui/settings/permission_settings.h"
#include "app/ui/settings/rendezvous_settings.h"
#include "loopback_servers.h"
#include "support.h"
#include "test_registry.h"

using namespace quenlaris::app;
using HC = HostController;

namespace {

void picture(QWidget* pane, const QString& name) {
    QDir().mkpath(QStringLiteral(QL_SCREENSHOT_DIR));
    QVERIFY(pane->grab().save(QStringLiteral(QL_SCREENSHOT_DIR "/ajustes-real-") + name + ".png"));
}

QString readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// A loopback UDP port nothing answers on.
uint16_t closedPort() {
    QUdpSocket socket;
    socket.bind(QHostAddress::LocalHost, 0);
    return socket.localPort();
}

}  // namespace

class SettingsPanesEndToEndTest : public QObject {
    Q_OBJECT
    QTemporaryDir coreDir_;
    apptest::RendezvousServer main_, extra_;
    apptest::AccountServer accounts_;
    std::shared_ptr<apptest::RecordingAlerts> alerts_ = std::make_shared<apptest::RecordingAlerts>();
    std::shared_ptr<QSettings> settings_;
    std::unique_ptr<AppModel> model_;

private slots:
    void initTestCase() {
        apptest::privateHome();
        qputenv("QUENLARIS_CAPTURE", "synthetic");
        // Loopback only: without a stored server the core would try the built-in one.
        qputenv("QUENLARIS_RENDEZVOUS", "127.0.0.1:9");
        QVERIFY(main_.start());
        QVERIFY(extra_.start());
        QVERIFY(accounts_.start({"tomas@example.org:temporal-1:Tomás:must_change"}));
        AppModelOptions o;
        o.directPort = 0;
        o.configDirectory = coreDir_.path();
        settings_ = std::make_shared<QSettings>(qEnvironmentVariable("XDG_CONFIG_HOME") + "/ajustes.conf", QSettings::IniFormat);
        o.settings = settings_;
        o.secrets = std::make_shared<MemorySecretStore>();
        o.systemEvents = std::make_shared<apptest::FakeSystemEvents>();
        o.alerts = alerts_;
        o.approvals = std::make_shared<apptest::ScriptedApprovals>();
        model_ = std::make_unique<AppModel>(std::move(o));
        QVERIFY2(model_->core(), qPrintable(model_->startupError().value_or("")));
    }
    void cleanupTestCase() {
        model_->shutdown();
        model_.reset();
    }

    void permissionsUnderX() {
        PermissionSettings pane;
        pane.resize(560, 300);
        pane.show();
        QTRY_VERIFY(pane.read());
        QVERIFY(pane.screenRow()->granted());
        QVERIFY(pane.controlRow()->granted());
        QVERIFY(!pane.screenRow()->grantButton()->isVisible());
        picture(&pane, "permisos");
    }

    void serverRegistersAndIsRemoved() {
        HC* host = model_->host();
        RendezvousSettings pane(host, model_->account(), Core::defaultRendezvousServer());
        pane.resize(600, 720);
        pane.show();
        // Only the built-in server so far, where nothing answers here.
        QVERIFY(!std::holds_alternative<HC::Registered>(host->rendezvous()));
        pane.address()->setText(main_.address);
        pane.saveButton()->click();
        QCOMPARE(pane.message()->text(), QStringLiteral("Guardado. Conectando…"));
        QTRY_VERIFY_WITH_TIMEOUT(std::holds_alternative<HC::Registered>(host->rendezvous()), 30000);
        const uint32_t id = std::get<HC::Registered>(host->rendezvous()).id;
        QCOMPARE(pane.status()->text(), "Conectado — tu ID es " + DeviceID::format(id));
        // Connected: the saving note does not stay behind.
        QCOMPARE(pane.message()->text(), QString());
        QCOMPARE(host->knownID(), std::optional<uint32_t>(id));
        QVERIFY(readFile(coreDir_.filePath("settings.json")).contains("\"rendezvous_addr\": \"" + main_.address + "\""));

        // Extra servers: one that answers, one that does not, then a line the core refuses.
        const QString silent = QStringLiteral("127.0.0.1:%1").arg(closedPort());
        pane.extrasEditor()->setPlainText(extra_.address + "\n" + silent);
        pane.saveExtrasButton()->click();
        QVERIFY(!pane.extrasError()->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(pane.extraRows().size() == 2 && pane.extraRows()[0]->text().startsWith("Conectado"), 30000);
        const QString second = pane.extraRows()[1]->text();
        QVERIFY2(second == QStringLiteral("Conectando…") || second.startsWith("Sin conexión"), qPrintable(second));
        picture(&pane, "servidor-registrado");
        pane.extrasEditor()->setPlainText(QStringLiteral("sin-puerto"));
        pane.saveExtrasButton()->click();
        QVERIFY(pane.extrasError()->text().startsWith("«sin-puerto» no es un servidor válido"));
        QCOMPARE(pane.extrasEditor()->toPlainText(), QStringLiteral("sin-puerto"));
        pane.extrasEditor()->clear();
        pane.saveExtrasButton()->click();

        pane.address()->clear();
        pane.saveButton()->click();
        QCOMPARE(pane.message()->text(), QStringLiteral("Servidor quitado."));
        // Back to the built-in server (here the silent loopback stand-in).
        QTRY_VERIFY(!std::holds_alternative<HC::Registered>(host->rendezvous()));
        QVERIFY2(pane.status()->text() == QStringLiteral("Conectando…") || pane.status()->text().startsWith("Sin conexión"),
                 qPrintable(pane.status()->text()));
        QVERIFY(!readFile(coreDir_.filePath("settings.json")).contains(main_.address));
    }

    // A pin the server does not match: once the refusal is in, it alone is said, in red; no
    // green "connecting" note beside it.
    void refusedPinSaysOneThing() {
        HC* host = model_->host();
        RendezvousSettings pane(host, model_->account(), Core::defaultRendezvousServer());
        pane.resize(600, 720);
        pane.show();
        pane.address()->setText(main_.address + QStringLiteral(" ") + QString(64, QLatin1Char('a')));
        pane.saveButton()->click();
        QCOMPARE(pane.message()->text(), QStringLiteral("Guardado. Conectando…"));
        QTRY_VERIFY_WITH_TIMEOUT(pane.status()->text().startsWith(QStringLiteral("No se conecta: el servidor de encuentro "
                                                                                 "presentó otra clave")),
                                 30000);
        QCOMPARE(pane.message()->text(), QString());
        QVERIFY(!pane.message()->isVisible());
        picture(&pane, "servidor-pin-rechazado");
        pane.address()->clear();
        pane.saveButton()->click();
        QCOMPARE(pane.message()->text(), QStringLiteral("Servidor quitado."));
    }

    void accountTemporaryPasswordSyncAndSignOut() {
        AccountModel* account = model_->account();
        AccountSettings pane(account, alerts_.get());
        pane.resize(600, 520);
        pane.show();
        QCOMPARE(pane.page(), AccountSettings::Page::SignIn);
        pane.email()->setText(QStringLiteral("tomas@example.org"));
        pane.password()->setText(QStringLiteral("temporal-1"));
        pane.signInButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!pane.working(), 30000);
        QCOMPARE(pane.page(), AccountSettings::Page::ChangePassword);
        picture(&pane, "cuenta-temporal");
        pane.temporary()->setText(QStringLiteral("temporal-1"));
        pane.nueva()->setText(QStringLiteral("una clave nueva"));
        pane.repetir()->setText(QStringLiteral("una clave nueva."));
        pane.changeButton()->click();
        QCOMPARE(pane.error()->text(), QStringLiteral("Las dos contraseñas nuevas no coinciden."));
        pane.repetir()->setText(QStringLiteral("una clave nueva"));
        pane.changeButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!pane.working(), 30000);
        QCOMPARE(pane.page(), AccountSettings::Page::SignedIn);
        QCOMPARE(pane.accountRow()->text(), QStringLiteral("Tomás (tomas@example.org)"));
        // The server in use, as the account calls reach it.
        const QUrl accounts(qEnvironmentVariable("QUENLARIS_ACCOUNTS_URL"));
        QCOMPARE(pane.serverRow()->text(), QStringLiteral("127.0.0.1:%1").arg(accounts.port()));

        // A saved machine goes up with the sync and leaves this computer with the sign-out.
        SavedConnection office;
        office.id = QUuid::createUuid();
        office.alias = QStringLiteral("Oficina");
        office.target = ConnectionTarget::byID(123456789);
        QVERIFY(model_->connections()->upsert(office, std::nullopt).has_value());
        QSignalSpy synced(account, &AccountModel::synced);
        pane.syncButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!synced.isEmpty(), 30000);
        QCOMPARE(account->syncError(), std::nullopt);
        QVERIFY(pane.syncLine()->text().startsWith("Libreta sincronizada "));
        picture(&pane, "cuenta-iniciada");
        QCOMPARE(accounts_.command("fail /libreta empty_500"), QStringLiteral("ok"));
        pane.syncButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(pane.syncLine()->text(), QStringLiteral("El servidor respondió con un error: HTTP 500"), 30000);
        QVERIFY(pane.syncLine()->tone() == panekit::Tone::Orange);

        // The final sync fails: asked again, and signed out only when the person insists.
        alerts_->asked.clear();
        alerts_->answer = true;
        pane.signOutButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(alerts_->asked.size(), size_t(2), 30000);
        QCOMPARE(alerts_->asked[1].acceptButton, QStringLiteral("Cerrar sesión igualmente"));
        QTRY_VERIFY_WITH_TIMEOUT(!pane.working(), 30000);
        QCOMPARE(pane.page(), AccountSettings::Page::SignIn);
        QVERIFY(!pane.syncLine()->isVisible());
        QVERIFY(model_->connections()->saved().empty());

        // Again, with the server answering: one question, and the book cleared.
        QCOMPARE(accounts_.command("clear"), QStringLiteral("ok"));
        pane.password()->setText(QStringLiteral("una clave nueva"));
        pane.signInButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!pane.working(), 30000);
        QCOMPARE(pane.page(), AccountSettings::Page::SignedIn);
        QTRY_VERIFY_WITH_TIMEOUT(!model_->connections()->saved().empty(), 30000);  // the book came back down
        alerts_->asked.clear();
        pane.signOutButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!pane.working(), 30000);
        QCOMPARE(alerts_->asked.size(), size_t(1));
        QCOMPARE(pane.page(), AccountSettings::Page::SignIn);
        QVERIFY(model_->connections()->saved().empty());
    }

    void aboutReachesTheCoreAndTheFiles() {
        HC* host = model_->host();
        QCOMPARE(host->setUnattendedPassword(QStringLiteral("desatendida-secreta-7")), std::nullopt);
        // A log viewer that fails: the file is asked for, then its folder is shown.
        QTemporaryDir bin;
        const QString record = bin.filePath("abiertos");
        {
            QFile script(bin.filePath("xdg-open"));
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write(("#!/bin/sh\necho \"$1\" >> '" + record + "'\nexit 1\n").toUtf8());
            script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", bin.path().toUtf8() + ":" + path);

        AboutSettings pane(model_->core(), settings_.get());
        pane.resize(600, 900);
        pane.show();
        picture(&pane, "acerca-de");
        pane.quality()->setCurrentIndex(2);
        emit pane.quality()->activated(2);
        if (pane.adaptShortcuts()->isChecked()) pane.adaptShortcuts()->click();
        QCOMPARE(ql_viewer_default_quality(model_->core()->raw()), uint32_t(QL_QUALITY_QUALITY));
        const QString core = readFile(coreDir_.filePath("settings.json"));
        QVERIFY2(core.contains("\"default_quality\": \"quality\""), qPrintable(core));
        QVERIFY2(core.contains("\"adapt_shortcuts\": false"), qPrintable(core));
        // A session opened now starts with the stored preset.
        ViewerSession* fresh = model_->openSession(ConnectionTarget::direct(QStringLiteral("127.0.0.1:%1").arg(closedPort()), ""),
                                                   std::nullopt, ViewerSession::Mode::Control);
        QVERIFY(fresh != nullptr);
        QCOMPARE(fresh->quality(), QualityPreset::Quality);
        model_->closeSession(fresh->id());

        pane.launchAtLogin()->click();
        QVERIFY(pane.launchAtLogin()->isChecked());
        QVERIFY(DesktopEntry::value(LoginItem::entryPath(), "Exec").endsWith(" --autostart"));
        pane.startHidden()->click();
        pane.sessionTabs()->click();
        settings_->sync();
        QSettings file(settings_->fileName(), QSettings::IniFormat);
        QCOMPARE(file.value("inicio.minimizado").toString(), QStringLiteral("true"));
        QCOMPARE(file.value("sesiones.pestanas").toString(), QStringLiteral("false"));
        pane.launchAtLogin()->click();
        QVERIFY(!QFile::exists(LoginItem::entryPath()));

        pane.copyButton()->click();
        const QString report = QApplication::clipboard()->text();
        QVERIFY(report.contains(model_->core()->fingerprint()));
        QVERIFY(!report.contains(host->sessionPassword()));
        QVERIFY(!report.contains("desatendida-secreta-7"));

        pane.showLogButton()->click();
        const QString log = *model_->core()->logPath();
        QTRY_VERIFY_WITH_TIMEOUT(readFile(record).split('\n', Qt::SkipEmptyParts).size() == 2, 20000);
        const QStringList opened = readFile(record).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(opened[0], log);
        QVERIFY(opened[1].startsWith(QStringLiteral("file://") + QFileInfo(log).absolutePath()) ||
                opened[1] == QFileInfo(log).absolutePath());
        qputenv("PATH", path);
    }

    // Last: the profile stays in force.
    void aLockedProfileFixesTheServerAndTheExtras() {
        HC* host = model_->host();
        const QString link = apptest::signedLink(main_.address, QStringLiteral("Oficina <b>central</b>"), true);
        QVERIFY(link.startsWith("quenlaris:"));
        host->applyProfile(link);
        RendezvousSettings pane(host, model_->account(), Core::defaultRendezvousServer());
        pane.resize(600, 600);
        pane.show();
        QVERIFY(pane.locked());
        QCOMPARE(pane.findChild<QLabel*>("direccionFijada")->text(), main_.address);
        QCOMPARE(pane.findChild<QLabel*>("fijadaPor")->text(),
                 QStringLiteral("La fija la configuración de Oficina <b>central</b> y no se puede cambiar."));
        QVERIFY(!pane.extrasEditor()->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(std::holds_alternative<HC::Registered>(host->rendezvous()), 30000);
        picture(&pane, "servidor-fijado");
        QVERIFY(!ql_rendezvous_set_extra_servers(model_->core()->raw(), "otro.example:9000"));
        QCOMPARE(ql::lastError(),
                 QStringLiteral("El servidor de conexión de este equipo lo fija su configuración y no se puede cambiar."));
    }
};

APP_TEST(SettingsPanesEndToEndTest)
#include "test_settings_panes_e2e.moc"
