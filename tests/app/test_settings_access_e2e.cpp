// The settings window on two real cores in this process, on loopback, on a private X server: the
// lock with the build's factory code, wrong codes and the back-off; a password of one's own set
// and put back in the security pane; the access pane's unattended password (stored as a
// verifier only, then B gets in with it, then no more), the direct listener turned off and on
// again while its port is taken, and turned off while B is in both directly and by ID (only the
// direct session ends).
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTest>
#include <QProcess>
#include <QToolButton>
#include <QUdpSocket>

#include "app/ql/text.h"
#include "app/ui/settings/access_settings.h"
#include "app/ui/permission_card.h"
#include "app/ui/password_form.h"
#include "app/ui/settings/security_settings.h"
#include "app/ui/settings_lock.h"
#include "app/ui/settings_window.h"
#include "app/ui/view_parts.h"
#include "rendezvous_server.h"
#include "screens.h"
#include "support/xvfb.h"
#include "test_registry.h"
#include "two_instances.h"

using namespace quenlaris::app;
using VS = ViewerSession;
using apptest::child;
using apptest::ended;
using apptest::shown;

namespace {

void typeInto(QLineEdit* field, const QString& text) {
    field->clear();
    QTest::keyClicks(field, text);
}

// Set in the child process that reads the permissions on a given X server: "missing" or "granted".
QString probe() { return qEnvironmentVariable("QL_PERMISSION_PROBE"); }

// Runs this program's permission probe on `display`; true when it passed.
bool probeOn(const QString& display, const QString& expect) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    env.insert("QL_PERMISSION_PROBE", expect);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {"permissionProbe"});
    if (!child.waitForFinished(180000)) {
        child.kill();
        child.waitForFinished(5000);
        return false;
    }
    return child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

// A loopback UDP port free a moment ago.
uint16_t freePort() {
    QUdpSocket socket;
    socket.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress);
    return socket.localPort();
}

}  // namespace

class SettingsAccessEndToEndTest : public QObject {
    Q_OBJECT
    apptest::Instance a_, b_;
    uint16_t directPort_ = 0;
    std::unique_ptr<SettingsWindow> settings_;

    // Opens the settings anew (locked) and types `code` into the lock; true when the tabs open.
    bool openWith(const QString& code) {
        settings_->hide();
        settings_->show();
        if (!QTest::qWaitForWindowExposed(settings_.get()) || settings_->unlocked()) return false;
        typeInto(settings_->lockView()->field(), code);
        QTest::keyClick(settings_->lockView()->field(), Qt::Key_Return);
        return settings_->unlocked();
    }
    template <class Pane>
    Pane* pane(const char* name) {
        for (int i = 0; i < settings_->tabs()->count(); ++i) {
            if (settings_->pane(i)->objectName() == QLatin1String(name)) settings_->tabs()->setCurrentIndex(i);
        }
        return settings_->tabs()->findChild<Pane*>();
    }
    void closeSessions() {
        for (VS* s : std::vector<VS*>(b_.model->sessions())) b_.model->closeSession(s->id());
        QTRY_VERIFY_WITH_TIMEOUT(a_.model->host()->peers().empty(), 30000);
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w != a_.window.get() && w != b_.window.get() && w != settings_.get()) w->close();
        }
    }

private slots:
    void initTestCase() {
        if (!probe().isEmpty()) return;
        qputenv("QUENLARIS_CAPTURE", "synthetic");
        LockThrottle::shared().recordSuccess();
        directPort_ = freePort();
        QVERIFY(directPort_ != 0);
        QVERIFY2(a_.start(apptest::fastTiming(), false, directPort_), qPrintable(ql::lastError()));
        QVERIFY2(b_.start(apptest::fastTiming(), true), qPrintable(ql::lastError()));
        a_.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(a_.window.get()));
        QTRY_VERIFY_WITH_TIMEOUT(a_.port() != 0, 30000);
        ViewContext context;
        context.model = a_.model.get();
        context.timing = apptest::fastTiming();
        settings_ = std::make_unique<SettingsWindow>(context);
    }
    void cleanupTestCase() {
        if (!probe().isEmpty()) return;
        settings_.reset();
        b_.stop();
        a_.stop();
    }

    void lockFactoryCodeWrongCodesAndBackoff() {
        settings_->show();
        QVERIFY(QTest::qWaitForWindowExposed(settings_.get()));
        SettingsLock* lock = settings_->lockView();
        QVERIFY(shown(child<QLabel>(lock, "pista")));
        QVERIFY(child<QLabel>(lock, "pista")->text().contains(factoryLockCode()));
        QVERIFY(apptest::screenshot(settings_.get(), "A-cerrojo"));
        // A wrong code: refused, field emptied.
        const QString wrong = factoryLockCode() == QStringLiteral("0000") ? QStringLiteral("1111") : QStringLiteral("0000");
        typeInto(lock->field(), wrong);
        QTest::keyClick(lock->field(), Qt::Key_Return);
        QVERIFY(!settings_->unlocked());
        QVERIFY(shown(child<QWidget>(lock, "incorrectaFila")));
        QCOMPARE(child<QLabel>(lock, "incorrecta")->text(), QStringLiteral("Contraseña incorrecta."));
        QCOMPARE(lock->field()->text(), QString());
        QVERIFY(apptest::screenshot(settings_.get(), "A-cerrojo-incorrecta"));
        // Two more: the back-off starts, field and "Abrir" disabled with the countdown line.
        for (int i = 0; i < 2; ++i) {
            typeInto(lock->field(), wrong);
            QTest::keyClick(lock->field(), Qt::Key_Return);
        }
        QVERIFY(!lock->field()->isEnabled());
        QVERIFY(!lock->openButton()->isEnabled());
        QVERIFY(child<QLabel>(lock, "espera")->text().startsWith(QStringLiteral("Demasiados intentos")));
        QVERIFY(apptest::screenshot(settings_.get(), "A-cerrojo-espera"));
        QTRY_VERIFY_WITH_TIMEOUT(lock->field()->isEnabled(), 10000);
        // Then the factory code opens, on "Acceso".
        typeInto(lock->field(), factoryLockCode());
        QTest::keyClick(lock->field(), Qt::Key_Return);
        QVERIFY(settings_->unlocked());
        QCOMPARE(settings_->currentPane()->objectName(), QStringLiteral("panelAcceso"));
    }

    void ownPasswordThenFactoryAgain() {
        QVERIFY(openWith(factoryLockCode()));
        auto* security = pane<SecuritySettings>("panelSeguridad");
        QVERIFY(security);
        QVERIFY(shown(child<QWidget>(security, "avisoFabrica")));
        const QString mine = QStringLiteral("ajustes-propios-1");
        typeInto(security->form()->password(), mine);
        typeInto(security->form()->confirmation(), mine);
        apptest::click(security->form()->saveButton());
        QCOMPARE(child<QLabel>(security, "resultado")->text(), QStringLiteral("Contraseña guardada."));
        QVERIFY(shown(child<QWidget>(security, "contrasenaPropia")));
        QVERIFY(settings_->unlocked());
        QVERIFY(apptest::screenshot(settings_.get(), "A-seguridad-propia"));

        // Closed and reopened: the factory code no longer opens, no hint, the own one does.
        QVERIFY(!openWith(factoryLockCode()));
        QVERIFY(settings_->lockView());
        QVERIFY(!shown(child<QLabel>(settings_->lockView(), "pista")));
        QVERIFY(openWith(mine));
        security = pane<SecuritySettings>("panelSeguridad");
        apptest::click(child<QPushButton>(security, "volverFabrica"));
        QVERIFY(shown(child<QWidget>(security, "avisoFabrica")));
        // Back on the factory code: the lock shows its hint again and the code opens.
        settings_->hide();
        settings_->show();
        QVERIFY(QTest::qWaitForWindowExposed(settings_.get()));
        QVERIFY(shown(child<QLabel>(settings_->lockView(), "pista")));
        QVERIFY(!openWith(mine));
        QVERIFY(openWith(factoryLockCode()));
    }

    void unattendedPassword() {
        QVERIFY(openWith(factoryLockCode()));
        auto* access = pane<UnattendedSettings>("panelAcceso");
        QVERIFY(access);
        const QString unattended = QStringLiteral("desatendida-7");
        typeInto(access->form()->password(), unattended);
        typeInto(access->form()->confirmation(), unattended);
        apptest::click(access->form()->saveButton());
        QCOMPARE(access->result()->text(), QStringLiteral("Contraseña guardada."));
        QVERIFY(apptest::screenshot(settings_.get(), "A-acceso-desatendido"));
        const QString file = a_.settingsFile();
        QVERIFY(!file.contains(unattended));
        QVERIFY2(QRegularExpression(QStringLiteral("\"unattended_verifier\": \"[0-9a-fA-F]{96}\"")).match(file).hasMatch(),
                 qPrintable(file));
        QVERIFY(shown(child<QWidget>(a_.hostPanel(), "desatendido")));
        QVERIFY(apptest::screenshot(a_.window.get(), "A-principal-desatendido"));

        // B gets in with it, no prompt.
        const auto target = ConnectionTarget::direct(QStringLiteral("127.0.0.1:%1").arg(a_.port()), a_.model->core()->publicKey());
        VS* in = b_.model->openSession(target, unattended, VS::Mode::Control);
        QTRY_VERIFY_WITH_TIMEOUT(std::holds_alternative<VS::Running>(in->phase()), 30000);
        QCOMPARE(a_.approvals->openCount(), 0);
        closeSessions();

        // Removed: the same password is refused.
        apptest::click(child<QPushButton>(access, "quitar"));
        QCOMPARE(access->result()->text(), QStringLiteral("Acceso desatendido desactivado."));
        QVERIFY(!shown(child<QWidget>(a_.hostPanel(), "desatendido")));
        VS* refused = b_.model->openSession(target, unattended, VS::Mode::Control);
        QTRY_VERIFY_WITH_TIMEOUT(ended(refused), 30000);
        QCOMPARE(std::get<VS::Failed>(refused->phase()).message, QStringLiteral("Contraseña incorrecta."));
        QVERIFY(a_.model->host()->peers().empty());
        closeSessions();
    }

    void directListenerOffAndOnAgain() {
        QVERIFY(openWith(factoryLockCode()));
        auto* access = pane<UnattendedSettings>("panelAcceso");
        auto* direct = child<QCheckBox>(access, "directa");
        QVERIFY(direct->isChecked());
        const QString oldAddress = QStringLiteral("127.0.0.1:%1").arg(a_.port());
        QCOMPARE(a_.port(), directPort_);
        apptest::click(direct);
        QVERIFY(!direct->isChecked());
        HostPanel* panel = a_.hostPanel();
        QTRY_COMPARE(child<LabeledField>(panel, "campoDireccion")->value()->text(),
                     QStringLiteral("— (desactivada en Ajustes › Acceso)"));
        QCOMPARE(child<QLabel>(panel, "estadoEquipo")->text(), QStringLiteral("No estás aceptando conexiones."));
        QVERIFY(a_.settingsFile().contains(QStringLiteral("\"direct_listen\": false")));
        if (auto* toggle = child<QWidget>(panel, "conexionDirecta")->findChild<QToolButton*>(); !toggle->isChecked()) {
            toggle->click();
        }
        QVERIFY(apptest::screenshot(a_.window.get(), "A-principal-sin-directa"));
        VS* s = b_.model->openSession(ConnectionTarget::direct(oldAddress, a_.model->core()->publicKey()),
                                      a_.model->host()->sessionPassword(), VS::Mode::Control);
        QTRY_VERIFY_WITH_TIMEOUT(ended(s), 60000);
        closeSessions();

        // Its port taken by someone else: on again, it listens on another one.
        QUdpSocket squatter;
        QVERIFY(squatter.bind(QHostAddress::AnyIPv4, directPort_, QAbstractSocket::DontShareAddress));
        apptest::click(direct);
        QVERIFY(direct->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(a_.port() != 0, 30000);
        QVERIFY(a_.port() != directPort_);
        QCOMPARE(child<LabeledField>(panel, "campoDireccion")->value()->text(), QStringLiteral("127.0.0.1:%1").arg(a_.port()));
        QVERIFY(a_.settingsFile().contains(QStringLiteral("\"direct_listen\": true")));
        QVERIFY(apptest::screenshot(settings_.get(), "A-acceso-directa"));
    }

    // B is in twice, by ID and directly. Turning direct connections off ends the direct session
    // only: the one by ID goes on and stays in "Conectados ahora", where it can still be put out.
    void directOffKeepsTheSessionByID() {
        apptest::RendezvousServer rendezvous;
        QVERIFY(rendezvous.start());
        HostController* host = a_.model->host();
        QVERIFY(!host->setRendezvousServer(rendezvous.address));
        QVERIFY(!b_.model->host()->setRendezvousServer(rendezvous.address));
        QTRY_VERIFY_WITH_TIMEOUT(std::holds_alternative<HostController::Registered>(host->rendezvous()), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(std::holds_alternative<HostController::Registered>(b_.model->host()->rendezvous()), 30000);
        const uint32_t id = std::get<HostController::Registered>(host->rendezvous()).id;

        VS* byID = b_.model->openSession(ConnectionTarget::byID(id), host->sessionPassword(), VS::Mode::Control);
        // B has never met A by this ID: the session waits for the person to trust A's key.
        QTRY_VERIFY2_WITH_TIMEOUT(std::holds_alternative<VS::ConfirmingHost>(byID->phase()),
                                  qPrintable(apptest::endDescription(byID)), 60000);
        QCOMPARE(byID->firstContactFingerprint(), a_.model->core()->fingerprint());
        byID->confirmHost(true);
        QTRY_VERIFY2_WITH_TIMEOUT(std::holds_alternative<VS::Running>(byID->phase()), qPrintable(apptest::endDescription(byID)),
                                  60000);
        QTRY_COMPARE_WITH_TIMEOUT(host->peers().size(), size_t(1), 30000);
        const uint32_t byIDConnection = host->peers()[0].connection;
        const auto target = ConnectionTarget::direct(QStringLiteral("127.0.0.1:%1").arg(a_.port()), a_.model->core()->publicKey());
        VS* direct = b_.model->openSession(target, host->sessionPassword(), VS::Mode::Control);
        QTRY_VERIFY2_WITH_TIMEOUT(std::holds_alternative<VS::Running>(direct->phase()),
                                  qPrintable(apptest::endDescription(direct)), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(host->peers().size(), size_t(2), 30000);

        QVERIFY(openWith(factoryLockCode()));
        auto* switchBox = child<QCheckBox>(pane<UnattendedSettings>("panelAcceso"), "directa");
        QVERIFY(switchBox->isChecked());
        apptest::click(switchBox);
        QVERIFY(!switchBox->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(ended(direct), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(host->peers().size(), size_t(1), 30000);
        QCOMPARE(host->peers()[0].connection, byIDConnection);
        QVERIFY(std::holds_alternative<VS::Running>(byID->phase()));
        HostPanel* panel = a_.hostPanel();
        QCOMPARE(panel->findChildren<QLabel*>("huellaConectado").size(), 1);
        QCOMPARE(panel->findChildren<QLabel*>("huellaConectado")[0]->text(), b_.model->core()->fingerprint());
        QVERIFY(apptest::screenshot(a_.window.get(), "A-principal-sin-directa-con-sesion-por-id"));
        // Its row still puts it out.
        const auto ends = panel->findChildren<QPushButton*>("desconectarConectado");
        QCOMPARE(ends.size(), 1);
        apptest::click(ends[0]);
        QTRY_VERIFY_WITH_TIMEOUT(ended(byID), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(host->peers().empty(), 30000);
        closeSessions();

        // Back as it was: listening, no server.
        apptest::click(switchBox);
        QTRY_VERIFY_WITH_TIMEOUT(a_.port() != 0, 30000);
        QVERIFY(!host->setRendezvousServer(QString()));
        QVERIFY(!b_.model->host()->setRendezvousServer(QString()));
    }

    // The core keeps its display connection for the life of the process, so each X server gets
    // a process of its own: on one started without XTEST the control card shows and the readings
    // say no; on the tests' usual server no card shows.
    void permissionCardsFollowTheServer() {
        if (!probe().isEmpty()) QSKIP("the probe's own process");
        quenlaris::test::Xvfb noXTest("1280x800x24", {"-extension", "XTEST"});
        QVERIFY(noXTest.ok());
        QVERIFY(probeOn(QString::fromStdString(noXTest.display()), QStringLiteral("missing")));
        QVERIFY(probeOn(qEnvironmentVariable("DISPLAY"), QStringLiteral("granted")));
    }
    void permissionProbe() {
        if (probe().isEmpty()) QSKIP("run by permissionCardsFollowTheServer in a process of its own");
        apptest::Instance a;
        QVERIFY2(a.start(apptest::fastTiming(), false), qPrintable(ql::lastError()));
        a.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(a.window.get()));
        HostPanel* panel = a.hostPanel();
        if (probe() == QStringLiteral("missing")) {
            QTRY_VERIFY_WITH_TIMEOUT(panel->findChild<PermissionCard*>("tarjetaControl"), 30000);
            QVERIFY(!ql_permission_accessibility());
            QVERIFY(!panel->permissions()->accessibility());
            QVERIFY(apptest::screenshot(a.window.get(), "A-sin-xtest"));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(panel->permissions()->screenRecording() && panel->permissions()->accessibility(), 30000);
            QTest::qWait(200);
            QVERIFY(ql_permission_accessibility());
            QVERIFY(!panel->findChild<PermissionCard*>("tarjetaControl"));
            QVERIFY(!panel->findChild<PermissionCard*>("tarjetaPantalla"));
        }
        a.stop();
    }
};

APP_TEST(SettingsAccessEndToEndTest)
#include "test_settings_access_e2e.moc"
