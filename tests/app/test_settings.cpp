// The settings window as a person meets it: the lock (with its attempt limit), the tabs, the
// security and access panes.
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QVBoxLayout>
#include <QPushButton>
#include <QTabBar>

#include "app/ui/alerts.h"
#include "app/ui/settings/access_settings.h"
#include "app/ui/settings/account_settings.h"
#include "app/ui/password_form.h"
#include "app/ui/settings/security_settings.h"
#include "app/ui/settings_lock.h"
#include "app/ui/settings_window.h"
#include "app/ui/view_parts.h"
#include "screens.h"
#include "test_registry.h"
#include "views_support.h"

using namespace quenlaris::app;
using apptest::shown;

namespace {

// The fake core's settings password: the factory code until one is stored.
struct FakeLock {
    QString stored;
    void install() {
        fake::setDefault("ql_settings_password_is_default", fake::Answer::ofBool(stored.isEmpty()));
    }
    // Answers the next verification the way the core would for `typed`.
    void expect(const QString& typed) {
        const QString accepted = stored.isEmpty() ? factoryLockCode() : stored;
        fake::script("ql_settings_verify_password", fake::Answer::ofBool(!typed.isEmpty() && typed == accepted));
    }
};

void typeInto(QLineEdit* field, const QString& text) {
    field->clear();
    QTest::keyClicks(field, text);
}

}  // namespace

class SettingsLockTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        fake::reset();
        fake::setDefault("ql_settings_verify_password", fake::Answer::ofBool(false));
        LockThrottle::shared().recordSuccess();
    }
    void cleanup() { apptest::closeAll(); }

    void factoryCodeOpensAndShowsTheHint() {
        FakeLock lock;
        lock.install();
        AppModel model(apptest::viewOptions("cerrojo"));
        SettingsWindow window(apptest::context(&model));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(!window.unlocked());
        QCOMPARE(window.width(), 460);
        SettingsLock* view = window.lockView();
        auto* hint = view->findChild<QLabel*>("pista");
        QVERIFY(shown(hint));
        QCOMPARE(hint->text(), QStringLiteral("De fábrica es %1. Conviene cambiarla dentro.").arg(factoryLockCode()));
        QVERIFY(!view->openButton()->isEnabled());
        QVERIFY(apptest::screenshot(&window, "cerrado"));
        // Return in the empty field runs the lock once: refused.
        lock.expect("");
        QTest::keyClick(view->field(), Qt::Key_Return);
        QCOMPARE(fake::count("ql_settings_verify_password"), 1);
        QVERIFY(shown(view->findChild<QWidget*>("incorrectaFila")));
        // A wrong code empties the field and says so.
        typeInto(view->field(), "0000");
        QVERIFY(view->openButton()->isEnabled());
        lock.expect("0000");
        apptest::click(view->openButton());
        QCOMPARE(view->field()->text(), QString());
        QCOMPARE(fake::count("ql_settings_verify_password"), 2);
        QVERIFY(apptest::screenshot(&window, "incorrecta"));
        // The factory code, from the build: one verification per Return, then the tabs on "Acceso".
        LockThrottle::shared().recordSuccess();
        typeInto(view->field(), factoryLockCode());
        lock.expect(factoryLockCode());
        QTest::keyClick(view->field(), Qt::Key_Return);
        QCOMPARE(fake::count("ql_settings_verify_password"), 3);
        QCOMPARE(fake::callsOf("ql_settings_verify_password").back().args[0], factoryLockCode().toStdString());
        QTRY_VERIFY(window.unlocked());
        QTabWidget* tabs = window.tabs();
        QStringList labels;
        for (int i = 0; i < tabs->count(); ++i) labels << tabs->tabText(i);
        QCOMPARE(labels, (QStringList{"Acceso", "Servidor", "Cuenta", "Seguridad", "Permisos", "Acerca de"}));
        QCOMPARE(tabs->tabBar()->tabData(3).toString(), QStringLiteral("key"));
        QCOMPARE(tabs->currentIndex(), 0);
        QVERIFY(window.currentPane()->inherits("quenlaris::app::UnattendedSettings"));
        QCOMPARE(window.pane(1)->objectName(), QStringLiteral("panelServidor"));
        QVERIFY(window.width() >= 660 && window.height() >= 540);
        QVERIFY(apptest::screenshot(&window, "acceso"));
        // Closing and opening again locks, with an empty field and no wrong-password line.
        window.close();
        window.show();
        QVERIFY(!window.unlocked());
        QCOMPARE(window.lockView()->field()->text(), QString());
        QVERIFY(!shown(window.lockView()->findChild<QWidget*>("incorrectaFila")));
        QCOMPARE(window.width(), 460);
    }

    void attemptsBackOff() {
        FakeLock lock;
        lock.install();
        AppModel model(apptest::viewOptions("cerrojo"));
        ViewContext context = apptest::context(&model);
        SettingsLock view(context, [] {});
        view.show();
        for (int i = 0; i < 3; ++i) {
            typeInto(view.field(), "1111");
            QTest::keyClick(view.field(), Qt::Key_Return);
        }
        QCOMPARE(fake::count("ql_settings_verify_password"), 3);
        auto* wait = view.findChild<QLabel*>("espera");
        QVERIFY(shown(wait));
        QVERIFY(wait->text().startsWith("Demasiados intentos: vuelve a probar dentro de "));
        QVERIFY(!view.field()->isEnabled());
        QVERIFY(!view.openButton()->isEnabled());
        QVERIFY(apptest::screenshot(&view, "espera"));
        view.unlock();  // refused without asking the core
        QCOMPARE(fake::count("ql_settings_verify_password"), 3);
        QTRY_VERIFY_WITH_TIMEOUT(view.field()->isEnabled(), 3000);
        QVERIFY(!shown(wait));
        // The fourth failure waits twice as long; the count lives across lock views.
        QCOMPARE(LockThrottle::waitAfter(4, context.timing), std::chrono::milliseconds(800));
        QCOMPARE(LockThrottle::waitAfter(40, Timing{}), std::chrono::milliseconds(300000));
        QCOMPARE(LockThrottle::waitAfter(2, Timing{}), std::chrono::milliseconds(0));
        SettingsLock again(context, [] {});
        typeInto(again.field(), "1111");
        QTest::keyClick(again.field(), Qt::Key_Return);
        QCOMPARE(LockThrottle::shared().failures(), 4);
        QVERIFY(!again.field()->isEnabled());
    }

    void withoutAHostNothingOpens() {
        fake::setDefault("ql_core_new", fake::Answer::failing("sin núcleo"));
        AppModel model(apptest::viewOptions("sin-nucleo"));
        bool opened = false;
        SettingsLock view(apptest::context(&model), [&] { opened = true; });
        view.show();
        QVERIFY(!shown(view.findChild<QLabel*>("pista")));
        typeInto(view.field(), factoryLockCode());
        QTest::keyClick(view.field(), Qt::Key_Return);
        QVERIFY(!opened);
        QVERIFY(view.wrong());
    }
};
APP_TEST(SettingsLockTest)

class SecurityPaneTest : public QObject {
    Q_OBJECT
private slots:
    void init() { fake::reset(); }
    void cleanup() { apptest::closeAll(); }

    void saveAndReset() {
        fake::setDefault("ql_settings_password_is_default", fake::Answer::ofBool(true));
        AppModel model(apptest::viewOptions("seguridad"));
        SecuritySettings pane(apptest::context(&model));
        pane.resize(700, 560);
        pane.show();
        auto* reset = pane.findChild<QPushButton*>("volverFabrica");
        auto* save = pane.form()->saveButton();
        auto* result = pane.findChild<ResultRow*>();
        QVERIFY(shown(pane.findChild<QWidget*>("avisoFabricaFila")));
        QVERIFY(pane.findChild<QLabel*>("avisoFabrica")->text().contains("(" + factoryLockCode() + ")"));
        QVERIFY(!reset->isEnabled());
        QVERIFY(!save->isEnabled());
        QVERIFY(apptest::screenshot(&pane, "fabrica"));
        // Different texts keep "Guardar" disabled; canonically equal ones do not.
        pane.form()->password()->setText(QStringLiteral("contrase\u00F1a"));
        pane.form()->confirmation()->setText(QStringLiteral("contrasena"));
        QVERIFY(!save->isEnabled());
        pane.form()->confirmation()->setText(QStringLiteral("contrasen\u0303a"));
        QVERIFY(save->isEnabled());
        // The core refuses: its text in red, the fields kept.
        typeInto(pane.form()->password(), "corta12");
        typeInto(pane.form()->confirmation(), "corta12");
        fake::script("ql_settings_set_password", fake::Answer::failing("la contraseña debe tener al menos 8 caracteres"));
        apptest::click(save);
        QCOMPARE(result->text(), QStringLiteral("la contraseña debe tener al menos 8 caracteres"));
        QVERIFY(result->isError());
        QCOMPARE(pane.form()->password()->text(), QStringLiteral("corta12"));
        QVERIFY(apptest::screenshot(&pane, "rechazada"));
        // Accepted: saved, fields emptied, the status turns.
        typeInto(pane.form()->password(), "larga-de-verdad");
        typeInto(pane.form()->confirmation(), "larga-de-verdad");
        fake::setDefault("ql_settings_password_is_default", fake::Answer::ofBool(false));
        apptest::click(save);
        QCOMPARE(result->text(), QStringLiteral("Contraseña guardada."));
        QVERIFY(!result->isError());
        QCOMPARE(pane.form()->password()->text(), QString());
        QVERIFY(shown(pane.findChild<QWidget*>("contrasenaPropiaFila")));
        QVERIFY(reset->isEnabled());
        QVERIFY(apptest::screenshot(&pane, "propia"));
        // Back to the factory code.
        fake::setDefault("ql_settings_password_is_default", fake::Answer::ofBool(true));
        apptest::click(reset);
        QCOMPARE(result->text(), QStringLiteral("Los ajustes vuelven a abrirse con %1.").arg(factoryLockCode()));
        QCOMPARE(fake::callsOf("ql_settings_set_password").back().args[0], std::string("<null>"));
        QVERIFY(!reset->isEnabled());
        // A text with U+0000 never reaches the core.
        const int calls = fake::count("ql_settings_set_password");
        pane.form()->password()->setText(QString("abcdefgh") + QChar(0) + "ij");
        pane.form()->confirmation()->setText(QString("abcdefgh") + QChar(0) + "ij");
        apptest::click(save);
        QCOMPARE(result->text(), QStringLiteral("la contraseña no es válida"));
        QCOMPARE(fake::count("ql_settings_set_password"), calls);
    }
};
APP_TEST(SecurityPaneTest)

// The question before signing out belongs to the settings window, not to the main window.
class SignOutQuestionTest : public QObject {
    Q_OBJECT
private slots:
    void init() { fake::reset(); }
    void cleanup() { apptest::closeAll(); }

    void askedOverTheSettingsWindow() {
        fake::setDefault("ql_account_status",
                         fake::Answer::ofText(R"({"ok":true,"logged_in":true,"email":"ana@ejemplo.es","name":"Ana",)"
                                              R"("must_change_password":false,"server":"cuentas.prueba","other_server":null})"));
        AppModel model(apptest::viewOptions("salir"));
        QWidget main;
        main.setWindowTitle(QStringLiteral("principal"));
        main.resize(400, 300);
        main.show();
        MessageBoxAlerts alerts([&main] { return &main; });
        QWidget settings;
        settings.setWindowTitle(QStringLiteral("Ajustes"));
        auto* layout = new QVBoxLayout(&settings);
        auto* pane = new AccountSettings(model.account(), &alerts, &settings);
        layout->addWidget(pane);
        settings.resize(700, 600);
        settings.show();
        QVERIFY(QTest::qWaitForWindowExposed(&settings));
        model.account()->refresh();
        QTRY_COMPARE(pane->page(), AccountSettings::Page::SignedIn);
        apptest::click(pane->signOutButton());
        QMessageBox* box = nullptr;
        QTRY_VERIFY((box = settings.findChild<QMessageBox*>(QStringLiteral("confirmacion"))) != nullptr);
        QCOMPARE(box->parentWidget(), &settings);
        QVERIFY(main.findChild<QMessageBox*>() == nullptr);
        QCOMPARE(box->text(), QStringLiteral("¿Cerrar la sesión?"));
        QTRY_VERIFY(box->isVisible());
        apptest::screenshot(&settings, "ajustes_pregunta_cerrar_sesion");
        box->reject();
        QCOMPARE(fake::count("ql_account_logout"), 0);
    }
};
APP_TEST(SignOutQuestionTest)

class AccessPaneTest : public QObject {
    Q_OBJECT
private slots:
    void init() { fake::reset(); }
    void cleanup() { apptest::closeAll(); }

    void unattendedPassword() {
        AppModel model(apptest::viewOptions("acceso"));
        UnattendedSettings pane(apptest::context(&model));
        pane.resize(700, 700);
        pane.show();
        auto* remove = pane.findChild<QPushButton*>("quitar");
        QVERIFY(!remove->isEnabled());
        QVERIFY(!shown(pane.findChild<QWidget*>("configuradaFila")));
        typeInto(pane.form()->password(), "una-clave-larga");
        typeInto(pane.form()->confirmation(), "una-clave-larga");
        // Return in a field does nothing beyond the field.
        QTest::keyClick(pane.form()->confirmation(), Qt::Key_Return);
        QCOMPARE(fake::count("ql_host_set_unattended_password"), 0);
        fake::setDefault("ql_host_has_unattended_password", fake::Answer::ofBool(true));
        apptest::click(pane.form()->saveButton());
        QCOMPARE(pane.result()->text(), QStringLiteral("Contraseña guardada."));
        QVERIFY(shown(pane.findChild<QWidget*>("configuradaFila")));
        QVERIFY(remove->isEnabled());
        QVERIFY(apptest::screenshot(&pane, "configurada"));
        fake::setDefault("ql_host_has_unattended_password", fake::Answer::ofBool(false));
        apptest::click(remove);
        QCOMPARE(pane.result()->text(), QStringLiteral("Acceso desatendido desactivado."));
        QVERIFY(!shown(pane.findChild<QWidget*>("configuradaFila")));
    }

    void togglesShowWhatTheCoreHolds() {
        fake::setDefault("ql_host_allow_passwordless", fake::Answer::ofBool(true));
        fake::setDefault("ql_host_direct_enabled", fake::Answer::ofBool(true));
        AppModel model(apptest::viewOptions("acceso"));
        UnattendedSettings pane(apptest::context(&model));
        pane.show();
        auto* passwordless = pane.findChild<QCheckBox*>("sinContrasena");
        auto* direct = pane.findChild<QCheckBox*>("directa");
        QVERIFY(passwordless->isChecked());
        QVERIFY(direct->isChecked());
        // The core keeps the old value: the toggle shows it, and the failure is said.
        fake::script("ql_host_set_allow_passwordless", fake::Answer::failing("no se pudo guardar la configuración"));
        apptest::click(passwordless);
        QVERIFY(passwordless->isChecked());
        QCOMPARE(pane.result()->text(), QStringLiteral("no se pudo guardar la configuración"));
        fake::setDefault("ql_host_allow_passwordless", fake::Answer::ofBool(false));
        apptest::click(passwordless);
        QVERIFY(!passwordless->isChecked());
        QCOMPARE(fake::callsOf("ql_host_set_allow_passwordless").back().args[0], std::string("false"));

        // Off: stored and the listener stopped.
        fake::setDefault("ql_host_direct_enabled", fake::Answer::ofBool(false));
        apptest::click(direct);
        QCOMPARE(fake::callsOf("ql_host_set_direct_enabled").back().args[0], std::string("false"));
        QVERIFY(std::holds_alternative<HostController::Stopped>(model.host()->state()));
        QVERIFY(!direct->isChecked());
        // On, but the listener cannot start: the toggle shows the stored setting and why it is
        // not listening.
        fake::setDefault("ql_host_direct_enabled", fake::Answer::ofBool(true));
        fake::setDefault("ql_host_start", fake::Answer::failing("<b>sin</b> puertos"));
        apptest::click(direct);
        QCOMPARE(fake::callsOf("ql_host_start").back().args[0], std::string("40131"));
        QVERIFY(direct->isChecked());
        QVERIFY(shown(pane.findChild<QWidget*>("errorEscuchaFila")));
        QCOMPARE(pane.findChild<QLabel*>("errorEscucha")->text(), QStringLiteral("No se pudo escuchar: <b>sin</b> puertos"));
        QVERIFY(apptest::screenshot(&pane, "sin-escucha"));
        // A failed save of the setting is reported.
        fake::script("ql_host_set_direct_enabled", fake::Answer::failing(""));
        apptest::click(direct);
        QVERIFY(pane.result()->isError());
    }
};
APP_TEST(AccessPaneTest)

#include "test_settings.moc"
