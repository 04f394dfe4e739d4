// The settings' "Permisos", "Servidor", "Cuenta" and "Acerca de" panes over the fake C library:
// what each shows in its states, what its buttons call, and a picture of each main state.
#include <QApplication>
#include <QRegularExpression>
#include <QClipboard>
#include <QDir>
#include <QTest>

#include "app/models/account_model.h"
#include "app/models/app_model.h"
#include "app/ui/panel_slots.h"
#include "app/models/host_controller.h"
#include "app/ui/settings/about_settings.h"
#include "app/ui/settings/account_settings.h"
#include "app/ui/settings/permission_settings.h"
#include "app/ui/settings/rendezvous_settings.h"
#include "fake_ql/fake_ql.h"
#include "support.h"
#include "test_registry.h"

using namespace quenlaris::app;
using panekit::Tone;

namespace {

void picture(QWidget* pane, const QString& name) {
    QDir().mkpath(QStringLiteral(QL_SCREENSHOT_DIR));
    pane->resize(560, pane->sizeHint().height());
    pane->show();
    QCoreApplication::processEvents();
    QVERIFY(pane->grab().save(QStringLiteral(QL_SCREENSHOT_DIR "/ajustes-") + name + ".png"));
}

const char* kLoggedIn =
    R"({"ok":true,"logged_in":true,"email":"ana@ejemplo.es","name":"Ana <b>Pérez</b>","must_change_password":false,"server":"cuentas.prueba","other_server":null})";
const char* kNameless =
    R"({"ok":true,"logged_in":true,"email":"ana@ejemplo.es","name":"","must_change_password":false,"server":"cuentas.prueba","other_server":null})";
const char* kMustChange =
    R"({"ok":true,"logged_in":true,"email":"ana@ejemplo.es","name":"Ana","must_change_password":true,"server":"cuentas.prueba","other_server":null})";
const char* kLoggedOut =
    R"({"ok":true,"logged_in":false,"email":"","name":"","must_change_password":false,"server":"cuentas.prueba","other_server":null})";

}  // namespace

class PermissionPaneTest : public QObject {
    Q_OBJECT
    std::vector<Permission::SettingsPane> opened_;

    std::unique_ptr<PermissionSettings> pane(int pollMs = 60000) {
        PermissionSettings::Options o;
        o.pollMs = pollMs;
        o.openSettings = [this](Permission::SettingsPane p) { opened_.push_back(p); };
        return std::make_unique<PermissionSettings>(o);
    }

private slots:
    void init() {
        fake::reset();
        opened_.clear();
    }

    void rowsFollowTheReadings_data() {
        QTest::addColumn<bool>("screen");
        QTest::addColumn<bool>("control");
        QTest::newRow("ambos") << true << true;
        QTest::newRow("sin pantalla") << false << true;
        QTest::newRow("sin control") << true << false;
        QTest::newRow("ninguno") << false << false;
    }
    void rowsFollowTheReadings() {
        QFETCH(bool, screen);
        QFETCH(bool, control);
        fake::setDefault("ql_permission_screen_recording", fake::Answer::ofBool(screen));
        fake::setDefault("ql_permission_accessibility", fake::Answer::ofBool(control));
        auto p = pane();
        QTRY_VERIFY(p->read());
        for (auto [row, granted] : {std::pair{p->screenRow(), screen}, std::pair{p->controlRow(), control}}) {
            QCOMPARE(row->symbol(), granted ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("exclamationmark.circle.fill"));
            QCOMPARE(row->grantButton()->isVisibleTo(p.get()), !granted);
        }
        if (screen && control) picture(p.get(), "permisos-concedidos");
        if (!screen && !control) picture(p.get(), "permisos-faltan");
    }

    void grantAsksBeforeExplaining() {
        fake::setDefault("ql_permission_screen_recording", fake::Answer::ofBool(false));
        fake::setDefault("ql_permission_accessibility", fake::Answer::ofBool(false));
        auto p = pane();
        QTRY_VERIFY(p->read());
        fake::script("ql_permission_request_screen_recording", fake::Answer::ofBool(true));
        p->screenRow()->grantButton()->click();
        QVERIFY(opened_.empty());
        fake::script("ql_permission_request_screen_recording", fake::Answer::ofBool(false));
        p->screenRow()->grantButton()->click();
        QCOMPARE(opened_, std::vector<Permission::SettingsPane>{Permission::SettingsPane::ScreenRecording});
        p->controlRow()->grantButton()->click();
        QCOMPARE(opened_.back(), Permission::SettingsPane::Accessibility);
        QCOMPARE(fake::count("ql_permission_request_screen_recording"), 2);
    }

    void aGrantTurnsGreenAtTheNextTickAndTheReadingsEndWithThePane() {
        fake::setDefault("ql_permission_screen_recording", fake::Answer::ofBool(false));
        fake::setDefault("ql_permission_accessibility", fake::Answer::ofBool(true));
        auto p = pane(50);
        QTRY_VERIFY(p->read());
        QVERIFY(!p->screenRow()->granted());
        fake::setDefault("ql_permission_screen_recording", fake::Answer::ofBool(true));
        QTRY_VERIFY(p->screenRow()->granted());
        QVERIFY(!p->screenRow()->grantButton()->isVisibleTo(p.get()));
        // The readings go on with both granted.
        const int before = fake::count("ql_permission_screen_recording");
        QTRY_VERIFY(fake::count("ql_permission_screen_recording") > before + 1);
        p.reset();  // the settings lock again
        QTest::qWait(100);
        const int after = fake::count("ql_permission_screen_recording");
        QTest::qWait(300);
        QCOMPARE(fake::count("ql_permission_screen_recording"), after);
    }
};

class ServerPaneTest : public QObject {
    Q_OBJECT
    std::shared_ptr<Core> core_;
    std::unique_ptr<HostController> host_;

    std::unique_ptr<RendezvousSettings> pane(std::optional<QString> builtIn = std::nullopt, int pollMs = 60000) {
        return std::make_unique<RendezvousSettings>(host_.get(), nullptr, builtIn, nullptr, pollMs);
    }

private slots:
    void init() {
        fake::reset();
        core_ = Core::create();
        host_ = std::make_unique<HostController>(core_, std::make_shared<apptest::RecordingAlerts>());
    }
    void cleanup() {
        host_.reset();
        core_.reset();
    }

    void statusRowTable() {
        using HC = HostController;
        const std::vector<std::pair<HC::RendezvousState, RendezvousSettings::Face>> table = {
            {HC::Registered{42}, {"checkmark.circle.fill", "Conectado — tu ID es 000 000 042", Tone::Green}},
            {HC::Starting{}, {"arrow.triangle.2.circlepath", "Conectando…", Tone::Secondary}},
            {HC::Disconnected{"tiempo agotado"},
             {"wifi.exclamationmark", "Sin conexión con el servidor; reintentando… (tiempo agotado)", Tone::Orange}},
            {HC::Failed{"<b>sin red</b>"}, {"exclamationmark.triangle.fill", "No se pudo arrancar: <b>sin red</b>", Tone::Orange}},
            {HC::Disconnected{"el servidor de encuentro presentó otra clave que la fijada (esperada a, presentada b)"},
             {"exclamationmark.shield.fill",
              "No se conecta: el servidor de encuentro presentó otra clave que la fijada (esperada a, presentada b)",
              Tone::Red}},
            {HC::Idle{}, {"circle.dashed", "Sin servidor configurado: no se puede conectar por ID hasta que pongas uno",
                          Tone::Secondary}},
        };
        for (const auto& [state, want] : table) {
            const auto got = RendezvousSettings::statusFace(state);
            QCOMPARE(got.symbol, want.symbol);
            QCOMPARE(got.text, want.text);
            QVERIFY(got.tone == want.tone);
        }
    }

    void extraRowTable() {
        using X = HostController::ExtraServer;
        struct Case {
            X extra;
            uint32_t main;
            QString text;
            Tone tone;
        };
        const std::vector<Case> table = {
            {X{"a:1", "registrado", 5u, std::nullopt}, 5, "Conectado", Tone::Green},
            {X{"a:1", "registrado", 42u, std::nullopt}, 5, "Conectado — aquí tu ID es 000 000 042", Tone::Green},
            {X{"a:1", "registrado", 42u, std::nullopt}, 0, "Conectado", Tone::Green},
            {X{"a:1", "conectando", std::nullopt, std::nullopt}, 5, "Conectando…", Tone::Secondary},
            {X{"a:1", "sin_conexion", std::nullopt, std::nullopt}, 5, "Sin conexión", Tone::Orange},
            {X{"a:1", "sin_conexion", std::nullopt, "tiempo agotado"}, 5, "Sin conexión (tiempo agotado)", Tone::Orange},
            {X{"a:1", "otra cosa", std::nullopt, std::nullopt}, 5, "Sin conexión", Tone::Orange},
        };
        for (const auto& c : table) {
            const auto got = RendezvousSettings::extraFace(c.extra, c.main);
            QCOMPARE(got.text, c.text);
            QVERIFY(got.tone == c.tone);
        }
    }

    void addressFormWithAndWithoutABuiltInServer() {
        // No server given and none built in: the pane says that connecting by ID needs one, and how.
        fake::setDefault("ql_rendezvous_has_server", fake::Answer::ofBool(false));
        auto none = pane();
        QCOMPARE(none->address()->placeholderText(), QStringLiteral("rendezvous.ejemplo.org:9000 huella"));
        QVERIFY(none->findChild<QLabel*>("pista")->text().startsWith(
            QStringLiteral("Host y puerto del servidor y, detrás, su huella: los 64 caracteres que muestra "
                           "quenlaris-rendezvous al arrancar.")));
        QVERIFY(none->findChild<QWidget*>("integradoFila") == nullptr);
        QVERIFY(none->findChild<QLabel*>("integrado") == nullptr);
        QVERIFY(none->noServerNotice() && none->noServerNotice()->isVisibleTo(none.get()));
        QVERIFY(none->noServerNotice()->text().startsWith(
            QStringLiteral("Conectar por ID necesita un servidor de encuentro, y esta app no trae ninguno.")));
        QCOMPARE(none->status()->text(),
                 QStringLiteral("Sin servidor configurado: no se puede conectar por ID hasta que pongas uno"));
        picture(none.get(), "servidor-sin-registrar");
        // A server given (here through the environment): the notice goes.
        fake::setDefault("ql_rendezvous_has_server", fake::Answer::ofBool(true));
        auto given = pane();
        QVERIFY(!given->noServerNotice()->isVisibleTo(given.get()));

        // A pinned server that shows another key: refused in red, both fingerprints said.
        const QString refusal = QStringLiteral(
            "el servidor de encuentro presentó otra clave que la fijada (esperada "
            "1111111111111111111111111111111111111111111111111111111111111111, presentada "
            "2222222222222222222222222222222222222222222222222222222222222222). Puede que alguien se haga pasar por él, "
            "o que el servidor cambiara de clave: comprueba la huella con quien lo administra.");
        host_->handle(HostEvent{HostEvent::RendezvousDisconnected{refusal, 1}, QDateTime::currentDateTime()});
        auto pinned = pane();
        QCOMPARE(pinned->status()->text(), QStringLiteral("No se conecta: ") + refusal);
        picture(pinned.get(), "servidor-otra-clave");

        auto builtIn = pane(QStringLiteral("rdv.quenlaris.example:9000"));
        QCOMPARE(builtIn->address()->placeholderText(), QStringLiteral("rdv.quenlaris.example:9000"));
        QCOMPARE(builtIn->findChild<QLabel*>("pista")->text(),
                 QStringLiteral("Déjalo vacío para usar el servidor integrado, o escribe otro para sustituirlo."));
        QCOMPARE(builtIn->findChild<panekit::StatusLabel*>("integradoFila") == nullptr, false);
        QVERIFY(builtIn->findChild<QLabel*>("integrado")->text().contains("(rdv.quenlaris.example:9000)"));
    }

    void saveReportsFromTheTrimmedText() {
        auto p = pane();
        p->address()->setText(QString());
        p->saveButton()->click();
        QCOMPARE(p->message()->text(), QStringLiteral("Servidor quitado."));
        QVERIFY(!p->message()->isError());
        p->address()->setText(QStringLiteral("  \t "));
        p->saveButton()->click();
        QCOMPARE(p->message()->text(), QStringLiteral("Servidor quitado."));
        QCOMPARE(fake::callsOf("ql_rendezvous_set_server").back().args[0], std::string("<null>"));
        p->address()->setText(QStringLiteral(" a.example:9000 "));
        p->saveButton()->click();
        QCOMPARE(p->message()->text(), QStringLiteral("Guardado. Conectando…"));
        QCOMPARE(fake::callsOf("ql_rendezvous_set_server").back().args[0], std::string("a.example:9000"));
        // A refusal keeps what was typed and shows the core's text.
        fake::script("ql_rendezvous_set_server", fake::Answer::failing("«x» no es un servidor válido"));
        p->address()->setText(QStringLiteral("x"));
        p->saveButton()->click();
        QCOMPARE(p->message()->text(), QStringLiteral("«x» no es un servidor válido"));
        QVERIFY(p->message()->isError());
        QCOMPARE(p->address()->text(), QStringLiteral("x"));
    }

    // Return in the address field is "Guardar y conectar"; the extra servers' editor keeps its
    // line ends.
    void returnSavesTheAddress() {
        auto p = pane();
        p->address()->setText(QStringLiteral("b.example:9000"));
        QTest::keyClick(p->address(), Qt::Key_Return);
        QCOMPARE(fake::count("ql_rendezvous_set_server"), 1);
        QCOMPARE(fake::callsOf("ql_rendezvous_set_server").back().args[0], std::string("b.example:9000"));
        QCOMPARE(p->message()->text(), QStringLiteral("Guardado. Conectando…"));
        QTest::keyClick(p->address(), Qt::Key_Enter);  // the keypad's
        QCOMPARE(fake::count("ql_rendezvous_set_server"), 2);
        auto* editor = p->findChild<QPlainTextEdit*>("editorAdicionales");
        QTest::keyClicks(editor, QStringLiteral("c.example:9000"));
        QTest::keyClick(editor, Qt::Key_Return);
        QCOMPARE(fake::count("ql_rendezvous_set_extra_servers"), 0);
        QCOMPARE(fake::count("ql_rendezvous_set_server"), 2);
        QCOMPARE(editor->toPlainText(), QStringLiteral("c.example:9000\n"));
    }

    void registeredWithExtraServers() {
        fake::setDefault("ql_rendezvous_extra_servers",
                         fake::Answer::ofText(R"([{"servidor":"b.example:9000","estado":"registrado","id":42,"error":null},)"
                                              R"({"servidor":"c.example:9000","estado":"sin_conexion","id":null,"error":"tiempo agotado"}])"));
        host_->handle(HostEvent{HostEvent::RendezvousRegistered{123456789}, QDateTime::currentDateTime()});
        auto p = pane();
        picture(p.get(), "servidor-registrado");
        QCOMPARE(p->status()->text(), QStringLiteral("Conectado — tu ID es 123 456 789"));
        const auto rows = p->extraRows();
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0]->text(), QStringLiteral("Conectado — aquí tu ID es 000 000 042"));
        QCOMPARE(rows[1]->text(), QStringLiteral("Sin conexión (tiempo agotado)"));
        QCOMPARE(p->extrasEditor()->toPlainText(), QStringLiteral("b.example:9000\nc.example:9000"));
        // Unchanged, or changed only by blanks and line ends at the ends: nothing to save.
        QVERIFY(!p->saveExtrasButton()->isEnabled());
        p->extrasEditor()->setPlainText(QStringLiteral("\n b.example:9000\nc.example:9000 \n\n"));
        QVERIFY(!p->saveExtrasButton()->isEnabled());
        p->extrasEditor()->setPlainText(QStringLiteral("b.example:9000\nc.example:9000\nd.example:9000"));
        QVERIFY(p->saveExtrasButton()->isEnabled());
        // A refusal keeps the text and shows the core's.
        fake::script("ql_rendezvous_set_extra_servers", fake::Answer::failing("«d» no es un servidor válido"));
        p->saveExtrasButton()->click();
        QCOMPARE(p->extrasError()->text(), QStringLiteral("«d» no es un servidor válido"));
        QVERIFY(p->extrasError()->isVisibleTo(p.get()));
        QCOMPARE(p->extrasEditor()->toPlainText(), QStringLiteral("b.example:9000\nc.example:9000\nd.example:9000"));
        QVERIFY(p->saveExtrasButton()->isEnabled());
        // Saved: the editor shows the list as the core holds it.
        fake::setDefault("ql_rendezvous_extra_servers",
                         fake::Answer::ofText(R"([{"servidor":"d.example:9000","estado":"conectando","id":null,"error":null}])"));
        p->saveExtrasButton()->click();
        QVERIFY(!p->extrasError()->isVisibleTo(p.get()));
        QCOMPARE(p->extrasEditor()->toPlainText(), QStringLiteral("d.example:9000"));
        QVERIFY(!p->saveExtrasButton()->isEnabled());
        QCOMPARE(p->extraRows().size(), 1);
        QCOMPARE(p->extraRows()[0]->text(), QStringLiteral("Conectando…"));
        // A text holding U+0000 never reaches the core cut short.
        const int calls = fake::count("ql_rendezvous_set_extra_servers");
        p->extrasEditor()->setPlainText(QStringLiteral("e.example:9000") + QChar(0) + QStringLiteral("f"));
        p->saveExtrasButton()->click();
        QCOMPARE(fake::count("ql_rendezvous_set_extra_servers"), calls);
        QCOMPARE(p->extrasError()->text(), QStringLiteral("error desconocido"));
    }

    void rowsFollowThePolling() {
        auto p = pane(std::nullopt, 50);
        p->show();
        QCOMPARE(p->extraRows().size(), 0);
        fake::setDefault("ql_rendezvous_extra_servers",
                         fake::Answer::ofText(R"([{"servidor":"b.example:9000","estado":"conectando","id":null,"error":null}])"));
        QTRY_COMPARE(p->extraRows().size(), 1);
        // Only the rows follow: the editor keeps what is being typed.
        QCOMPARE(p->extrasEditor()->toPlainText(), QString());
        // An unreadable list gives no rows.
        fake::setDefault("ql_rendezvous_extra_servers", fake::Answer::ofText(R"([{"servidor":1}])"));
        QTRY_COMPARE(p->extraRows().size(), 0);
    }

    void aLockedProfileFixesServerAndExtras() {
        fake::setDefault("ql_profile_status",
                         fake::Answer::ofText(R"({"ok":true,"locked":true,"name":"Empresa <b>S.A.</b>","server":"rdv.empresa:9000"})"));
        fake::setDefault("ql_rendezvous_extra_servers",
                         fake::Answer::ofText(R"([{"servidor":"b.example:9000","estado":"registrado","id":null,"error":null}])"));
        auto p = pane();
        picture(p.get(), "servidor-fijado");
        QVERIFY(p->locked());
        QCOMPARE(p->findChild<QLabel*>("direccionFijada")->text(), QStringLiteral("rdv.empresa:9000"));
        QCOMPARE(p->findChild<QLabel*>("fijadaPor")->text(),
                 QStringLiteral("La fija la configuración de Empresa <b>S.A.</b> y no se puede cambiar."));
        QCOMPARE(p->findChild<QLabel*>("fijadaPor")->textFormat(), Qt::PlainText);
        QVERIFY(!p->address()->isVisibleTo(p.get()));
        QVERIFY(!p->extrasEditor()->isVisibleTo(p.get()));
        QVERIFY(!p->saveExtrasButton()->isVisibleTo(p.get()));
        QCOMPARE(p->extraRows().size(), 1);
        // An unlocked profile changes nothing.
        fake::setDefault("ql_profile_status",
                         fake::Answer::ofText(R"({"ok":true,"locked":false,"name":"Libre","server":"rdv.libre:9000"})"));
        auto q = pane();
        QVERIFY(!q->locked());
        QVERIFY(q->extrasEditor()->isVisibleTo(q.get()));
    }
};

class AccountPaneTest : public QObject {
    Q_OBJECT
    std::shared_ptr<Core> core_;
    std::unique_ptr<ConnectionsStore> store_;
    std::unique_ptr<AccountModel> account_;
    std::shared_ptr<apptest::RecordingAlerts> alerts_;

    std::unique_ptr<AccountSettings> pane() { return std::make_unique<AccountSettings>(account_.get(), alerts_.get()); }

private slots:
    void init() {
        fake::reset();
        core_ = Core::create();
        QFile::remove(qEnvironmentVariable("XDG_CONFIG_HOME") + "/cuenta-panel.conf");
        store_ = std::make_unique<ConnectionsStore>(
            std::make_shared<QSettings>(qEnvironmentVariable("XDG_CONFIG_HOME") + "/cuenta-panel.conf", QSettings::IniFormat),
            std::make_shared<MemorySecretStore>());
        alerts_ = std::make_shared<apptest::RecordingAlerts>();
        fake::setDefault("ql_account_status", fake::Answer::ofText(kLoggedOut));
        account_ = std::make_unique<AccountModel>(core_, store_.get(), AccountTimings{60000, 600000});
    }
    void cleanup() {
        account_.reset();
        store_.reset();
        core_.reset();
    }

    void withoutACore() {
        AccountSettings p(nullptr, alerts_.get());
        QCOMPARE(p.page(), AccountSettings::Page::NoCore);
        QCOMPARE(p.findChild<QLabel*>("sinNucleo")->text(), QStringLiteral("El núcleo no arrancó."));
    }

    void signInKeepsTheEmailAndEmptiesThePassword_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("page");
        QTest::newRow("iniciada") << QString(kLoggedIn) << int(AccountSettings::Page::SignedIn);
        QTest::newRow("temporal") << QString(kMustChange) << int(AccountSettings::Page::ChangePassword);
    }
    void signInKeepsTheEmailAndEmptiesThePassword() {
        QFETCH(QString, status);
        QFETCH(int, page);
        auto p = pane();
        if (page == int(AccountSettings::Page::SignedIn)) picture(p.get(), "cuenta-iniciar");
        QCOMPARE(p->page(), AccountSettings::Page::SignIn);
        QVERIFY(!p->signInButton()->isEnabled());
        p->email()->setText(QStringLiteral("ana@ejemplo.es"));
        QVERIFY(!p->signInButton()->isEnabled());
        p->password()->setText(QStringLiteral(" "));  // blanks count
        QVERIFY(p->signInButton()->isEnabled());
        p->password()->setText(QStringLiteral("clave de Ana"));
        fake::script("ql_account_login", fake::Answer::ofText(R"({"ok":true})").after(100));
        fake::setDefault("ql_account_status", fake::Answer::ofText(status.toStdString()));
        p->signInButton()->click();
        QVERIFY(p->working());
        QVERIFY(!p->signInButton()->isEnabled());
        QTRY_VERIFY(!p->working());
        // The fake keeps no password; the e-mail goes as typed.
        QCOMPARE(fake::callsOf("ql_account_login").back().args, (std::vector<std::string>{"ana@ejemplo.es", "<texto>"}));
        QCOMPARE(int(p->page()), page);
        QCOMPARE(p->email()->text(), QStringLiteral("ana@ejemplo.es"));
        QCOMPARE(p->password()->text(), QString());
        QVERIFY(!p->error()->isVisibleTo(p.get()));
        if (page == int(AccountSettings::Page::SignedIn)) {
            QCOMPARE(p->accountRow()->text(), QStringLiteral("Ana <b>Pérez</b> (ana@ejemplo.es)"));
            QCOMPARE(p->accountRow()->textFormat(), Qt::PlainText);
            QCOMPARE(p->serverRow()->text(), QStringLiteral("cuentas.prueba"));
            QTRY_VERIFY(p->syncLine()->text().startsWith("Libreta sincronizada "));
            picture(p.get(), "cuenta-iniciada");
        } else {
            picture(p.get(), "cuenta-temporal");
        }
    }

    // Return in either field signs in once both are filled, and only once while it runs.
    void returnSignsIn() {
        auto p = pane();
        p->email()->setText(QStringLiteral("ana@ejemplo.es"));
        QTest::keyClick(p->email(), Qt::Key_Return);
        QTest::keyClick(p->password(), Qt::Key_Return);
        QCOMPARE(fake::count("ql_account_login"), 0);
        p->password()->setText(QStringLiteral("clave de Ana"));
        fake::script("ql_account_login", fake::Answer::ofText(
            R"({"ok":false,"error":"credenciales","mensaje":"Correo o contraseña incorrectos."})").after(200));
        QTest::keyClick(p->password(), Qt::Key_Return);
        QVERIFY(p->working());
        QTest::keyClick(p->password(), Qt::Key_Return);
        QTest::keyClick(p->email(), Qt::Key_Return);
        QTRY_VERIFY(!p->working());
        QCOMPARE(fake::count("ql_account_login"), 1);
        QCOMPARE(fake::callsOf("ql_account_login").back().args, (std::vector<std::string>{"ana@ejemplo.es", "<texto>"}));
        QCOMPARE(p->error()->text(), QStringLiteral("Correo o contraseña incorrectos."));
        // From the e-mail field too, with the password kept after the refusal.
        fake::script("ql_account_login", fake::Answer::ofText(R"({"ok":true})"));
        fake::setDefault("ql_account_status", fake::Answer::ofText(kLoggedIn));
        QTest::keyClick(p->email(), Qt::Key_Return);
        QTRY_COMPARE(p->page(), AccountSettings::Page::SignedIn);
        QCOMPARE(fake::count("ql_account_login"), 2);
    }

    void aFailedSignInKeepsBothAndShowsTheText() {
        auto p = pane();
        p->email()->setText(QStringLiteral("ana@ejemplo.es"));
        p->password()->setText(QStringLiteral("mala"));
        fake::script("ql_account_login",
                     fake::Answer::ofText(R"({"ok":false,"error":"credenciales","mensaje":"Correo o contraseña <i>incorrectos</i>."})"));
        p->signInButton()->click();
        QTRY_VERIFY(!p->working());
        QCOMPARE(p->error()->text(), QStringLiteral("Correo o contraseña <i>incorrectos</i>."));
        QCOMPARE(p->error()->label()->textFormat(), Qt::PlainText);
        QCOMPARE(p->password()->text(), QStringLiteral("mala"));
        QCOMPARE(p->email()->text(), QStringLiteral("ana@ejemplo.es"));
        QCOMPARE(p->page(), AccountSettings::Page::SignIn);
    }

    void passwordChangeChecksTheRepeatExactly() {
        fake::setDefault("ql_account_status", fake::Answer::ofText(kMustChange));
        account_->refresh();
        auto p = pane();
        QCOMPARE(p->page(), AccountSettings::Page::ChangePassword);
        p->temporary()->setText(QStringLiteral("temporal-1"));
        p->nueva()->setText(QStringLiteral("nueva-clave-larga"));
        QVERIFY(p->changeButton()->isEnabled());  // with the repeat still empty
        p->repetir()->setText(QStringLiteral("nueva-clave-larga "));
        p->changeButton()->click();
        QCOMPARE(p->error()->text(), QStringLiteral("Las dos contraseñas nuevas no coinciden."));
        QCOMPARE(fake::count("ql_account_change_password"), 0);
        QVERIFY(!p->working());
        p->repetir()->setText(QStringLiteral("nueva-clave-larga"));
        fake::setDefault("ql_account_status", fake::Answer::ofText(kLoggedIn));
        p->changeButton()->click();
        QTRY_VERIFY(!p->working());
        QCOMPARE(fake::count("ql_account_change_password"), 1);
        QCOMPARE(p->page(), AccountSettings::Page::SignedIn);
        QCOMPARE(p->nueva()->text(), QString());
    }

    void statusTexts() {
        fake::setDefault("ql_account_status", fake::Answer::ofText(kNameless));
        account_->refresh();
        auto p = pane();
        QCOMPARE(p->accountRow()->text(), QStringLiteral("ana@ejemplo.es"));
        fake::setDefault("ql_account_status",
                         fake::Answer::ofText(R"({"ok":true,"logged_in":false,"email":"","name":"","must_change_password":false,"server":"cuentas.prueba","other_server":"otro.example"})"));
        account_->refresh();
        QCOMPARE(p->page(), AccountSettings::Page::SignIn);
        QCOMPARE(p->otherServer()->text(), QStringLiteral("Tu sesión es del servidor otro.example, no de cuentas.prueba. Inicia "
                                                          "sesión aquí con una cuenta de este servidor."));
        fake::setDefault("ql_account_status",
                         fake::Answer::ofText(R"({"ok":true,"logged_in":false,"email":"","name":"","must_change_password":false,"server":"","other_server":"otro.example"})"));
        account_->refresh();
        QCOMPARE(p->otherServer()->text(), QStringLiteral("Tu sesión es del servidor otro.example, no de este. Inicia "
                                                          "sesión aquí con una cuenta de este servidor."));
    }

    void syncLine() {
        fake::setDefault("ql_account_status", fake::Answer::ofText(kLoggedIn));
        account_->refresh();
        auto p = pane();
        QVERIFY(!p->syncLine()->isVisibleTo(p.get()));
        fake::script("ql_account_sync", fake::Answer::ofText(R"({"ok":false,"error":"red","mensaje":"sin conexión"})").after(300));
        p->syncButton()->click();
        QTRY_VERIFY(account_->syncing());
        QCOMPARE(p->syncLine()->text(), QStringLiteral("Sincronizando…"));
        QVERIFY(!p->syncButton()->isEnabled());
        QTRY_VERIFY(!account_->syncing());
        QCOMPARE(p->syncLine()->text(), QStringLiteral("sin conexión"));
        QVERIFY(p->syncLine()->tone() == Tone::Orange);
        QVERIFY(!p->error()->isVisibleTo(p.get()));  // a failed sync is no action error
        p->syncButton()->click();
        QTRY_VERIFY(!account_->syncing() && account_->lastSync());
        QCOMPARE(p->syncLine()->text(),
                 "Libreta sincronizada " + QLocale().toString(account_->lastSync()->toLocalTime().time(), QLocale::ShortFormat));
        QVERIFY(p->syncLine()->tone() == Tone::Green);
    }

    void signOutAsksFirst() {
        fake::setDefault("ql_account_status", fake::Answer::ofText(kLoggedIn));
        account_->refresh();
        auto p = pane();
        alerts_->answer = false;
        p->signOutButton()->click();
        QCOMPARE(alerts_->asked.size(), size_t(1));
        QCOMPARE(alerts_->asked[0].text, QStringLiteral("¿Cerrar la sesión?"));
        QCOMPARE(alerts_->asked[0].informativeText,
                 QStringLiteral("Se quitan de este equipo los equipos guardados y sus contraseñas; siguen en tu cuenta."));
        QCOMPARE(alerts_->asked[0].acceptButton, QStringLiteral("Cerrar sesión"));
        QCOMPARE(alerts_->asked[0].cancelButton, QStringLiteral("Cancelar"));
        QVERIFY(alerts_->asked[0].destructive);
        QTest::qWait(50);
        QCOMPARE(fake::count("ql_account_logout"), 0);
        QCOMPARE(p->page(), AccountSettings::Page::SignedIn);

        alerts_->answer = true;
        fake::script("ql_account_sync", fake::Answer::ofText(R"({"ok":true,"entries":[],"changed":false,"version":1})").after(200));
        p->signOutButton()->click();
        // While it runs, no second sign-out.
        QVERIFY(p->working());
        QVERIFY(!p->signOutButton()->isEnabled());
        fake::setDefault("ql_account_status", fake::Answer::ofText(kLoggedOut));
        QTRY_VERIFY(!p->working());
        QCOMPARE(fake::count("ql_account_logout"), 1);
        QCOMPARE(p->page(), AccountSettings::Page::SignIn);
        QVERIFY(!account_->lastSync());
    }

    void aFailedFinalSyncAsksAgain() {
        fake::setDefault("ql_account_status", fake::Answer::ofText(kLoggedIn));
        account_->refresh();
        QTRY_VERIFY(!account_->syncing());
        auto p = pane();
        alerts_->answer = true;
        fake::script("ql_account_sync", fake::Answer::ofText(R"({"ok":false,"error":"red","mensaje":"sin conexión"})"));
        fake::setDefault("ql_account_status", fake::Answer::ofText(kLoggedOut));
        p->signOutButton()->click();
        QTRY_COMPARE(alerts_->asked.size(), size_t(2));
        QCOMPARE(alerts_->asked[1].informativeText,
                 QStringLiteral("No se pudo sincronizar la libreta antes de cerrar la sesión. Si la cierras igualmente, los "
                                "cambios que no se hayan subido se perderán."));
        QCOMPARE(alerts_->asked[1].acceptButton, QStringLiteral("Cerrar sesión igualmente"));
        QTRY_VERIFY(!p->working());
        QCOMPARE(fake::count("ql_account_logout"), 1);
        QCOMPARE(p->page(), AccountSettings::Page::SignIn);
    }
};

class AboutPaneTest : public QObject {
    Q_OBJECT
    std::shared_ptr<Core> core_;
    std::unique_ptr<QSettings> settings_;
    bool loginItem_ = false;
    bool refuse_ = false;
    QStringList opened_, revealed_;
    bool openWorks_ = true;

    std::unique_ptr<AboutSettings> pane(bool withCore = true, int noticeMs = 2000) {
        AboutSettings::Options o;
        o.loginItemEnabled = [this] { return loginItem_; };
        o.setLoginItem = [this](bool on) {
            if (!refuse_) loginItem_ = on;
            return loginItem_;
        };
        o.openFile = [this](const QString& path, std::function<void(bool)> done) {
            opened_ << path;
            done(openWorks_);
        };
        o.revealFile = [this](const QString& path) { revealed_ << path; };
        o.noticeMs = noticeMs;
        return std::make_unique<AboutSettings>(withCore ? core_ : nullptr, settings_.get(), o);
    }

private slots:
    void init() {
        fake::reset();
        core_ = Core::create();
        const QString path = qEnvironmentVariable("XDG_CONFIG_HOME") + "/acerca.conf";
        settings_.reset();  // the last test's object writes back when it goes
        QFile::remove(path);
        settings_ = std::make_unique<QSettings>(path, QSettings::IniFormat);
        loginItem_ = refuse_ = false;
        openWorks_ = true;
        opened_.clear();
        revealed_.clear();
    }
    void cleanup() { core_.reset(); }

    void startSwitches() {
        settings_->setValue("inicio.minimizado", true);
        auto p = pane();
        QVERIFY(!p->launchAtLogin()->isChecked());
        QVERIFY(!p->startHidden()->isEnabled());
        QVERIFY(p->startHidden()->isChecked());  // kept while disabled
        refuse_ = true;
        p->launchAtLogin()->click();
        QVERIFY(!p->launchAtLogin()->isChecked());
        QVERIFY(!p->startHidden()->isEnabled());
        refuse_ = false;
        p->launchAtLogin()->click();
        QVERIFY(p->launchAtLogin()->isChecked());
        QVERIFY(p->startHidden()->isEnabled());
        p->startHidden()->click();
        QCOMPARE(settings_->value("inicio.minimizado").toBool(), false);
        // Tabs: on when absent; a click writes it.
        QVERIFY(p->sessionTabs()->isChecked());
        p->sessionTabs()->click();
        QCOMPARE(settings_->value("sesiones.pestanas").toBool(), false);
    }

    void qualityAndShortcuts() {
        fake::setDefault("ql_viewer_default_quality", fake::Answer::ofNumber(7));
        fake::setDefault("ql_viewer_adapt_shortcuts", fake::Answer::ofBool(true));
        auto p = pane();
        picture(p.get(), "acerca-de");
        QCOMPARE(p->quality()->currentText(), QStringLiteral("Equilibrado"));
        QVERIFY(p->adaptShortcuts()->isChecked());
        fake::setDefault("ql_viewer_default_quality", fake::Answer::ofNumber(2));
        p->quality()->setCurrentIndex(2);
        emit p->quality()->activated(2);
        QCOMPARE(fake::callsOf("ql_viewer_set_default_quality").back().args, std::vector<std::string>{"2"});
        QCOMPARE(p->quality()->currentText(), QStringLiteral("Calidad"));
        QVERIFY(!p->sessionsError()->isVisibleTo(p.get()));
        // A refused save: the core's text and the value really in force.
        fake::script("ql_viewer_set_default_quality", fake::Answer::failing("no se pudo guardar la configuración"));
        p->quality()->setCurrentIndex(0);
        emit p->quality()->activated(0);
        QCOMPARE(p->quality()->currentText(), QStringLiteral("Calidad"));
        QCOMPARE(p->sessionsError()->text(), QStringLiteral("no se pudo guardar la configuración"));
        fake::script("ql_viewer_set_adapt_shortcuts", fake::Answer::failing(""));
        fake::script("ql_viewer_set_adapt_shortcuts", fake::Answer::failing(""));
        p->adaptShortcuts()->click();
        QVERIFY(p->adaptShortcuts()->isChecked());
        QVERIFY(!p->sessionsError()->text().isEmpty());
    }

    void copiedLastsTheFirstPressInterval() {
        auto p = pane(true, 400);
        p->copyButton()->click();
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("Quenlaris 0.4.4\nServidor: sin conexión por ID arrancada\n"));
        QCOMPARE(p->copyButton()->text(), QStringLiteral("Copiado"));
        QTest::qWait(250);
        p->copyButton()->click();  // copies again, without pushing the end back
        QCOMPARE(fake::count("ql_diagnostics_report"), 2);
        QTRY_COMPARE_WITH_TIMEOUT(p->copyButton()->text(), QStringLiteral("Copiar diagnóstico"), 350);
        // A null report copies "".
        fake::script("ql_diagnostics_report", fake::Answer::ofNull());
        p->copyButton()->click();
        QCOMPARE(QApplication::clipboard()->text(), QString());
    }

    void theLogIsRevealedWhenItCannotBeOpened() {
        auto p = pane();
        p->showLogButton()->click();
        QCOMPARE(opened_, QStringList{"/tmp/quenlaris-prueba.log"});
        QVERIFY(revealed_.isEmpty());
        openWorks_ = false;
        p->showLogButton()->click();
        QCOMPARE(revealed_, QStringList{"/tmp/quenlaris-prueba.log"});
    }

    void withoutACore() {
        auto p = pane(false);
        picture(p.get(), "acerca-de-sin-nucleo");
        for (const char* name : {"nombre", "sistema", "huella", "rutaRegistro"}) {
            QCOMPARE(p->findChild<QLabel*>(name)->text(), QStringLiteral("—"));
        }
        QCOMPARE(p->findChild<QLabel*>("clave")->text(), QString());
        // The program's version needs no core: the build's project version.
        QCOMPARE(p->findChild<QLabel*>("version")->text(), QStringLiteral(QL_APP_VERSION));
        QVERIFY(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$")).match(QStringLiteral(QL_APP_VERSION)).hasMatch());
        QVERIFY(p->quality() == nullptr && p->adaptShortcuts() == nullptr);
        QVERIFY(!p->showLogButton()->isEnabled());
        QVERIFY(!p->copyButton()->isEnabled());
        p->sessionTabs()->click();  // the switches still work
        QCOMPARE(settings_->value("sesiones.pestanas").toBool(), false);
    }
};

// The settings window's tabs build these panes from the app model.
class PaneSlotsTest : public QObject {
    Q_OBJECT

private slots:
    void slotsBuildThePanes() {
        fake::reset();
        AppModelOptions o;
        o.directPort = 40124;
        o.settings = std::make_shared<QSettings>(qEnvironmentVariable("XDG_CONFIG_HOME") + "/ranuras.conf", QSettings::IniFormat);
        o.secrets = std::make_shared<MemorySecretStore>();
        o.systemEvents = std::make_shared<apptest::FakeSystemEvents>();
        o.alerts = std::make_shared<apptest::RecordingAlerts>();
        AppModel model(std::move(o));
        ViewContext context;
        context.model = &model;
        QWidget parent;
        QVERIFY(qobject_cast<RendezvousSettings*>(makeServerPane(context, &parent)));
        auto* account = qobject_cast<AccountSettings*>(makeAccountPane(context, &parent));
        QVERIFY(account != nullptr);
        QCOMPARE(account->page(), AccountSettings::Page::SignIn);
        QVERIFY(qobject_cast<PermissionSettings*>(makePermissionsPane(context, &parent)));
        auto* about = qobject_cast<AboutSettings*>(makeAboutPane(context, &parent));
        QVERIFY(about != nullptr);
        QVERIFY(about->quality() != nullptr);
        about->sessionTabs()->click();
        QCOMPARE(model.connections()->sessionTabs(), false);  // the app's own settings file
        model.shutdown();
    }
};

APP_TEST(PaneSlotsTest)
APP_TEST(PermissionPaneTest)
APP_TEST(ServerPaneTest)
APP_TEST(AccountPaneTest)
APP_TEST(AboutPaneTest)
#include "test_settings_panes.moc"
