// The main window's right side: the segment switch, the connect panel as a person uses it, and
// the connection info grammar it reads.
#include <QCheckBox>
#include <QClipboard>
#include <QIcon>
#include <QImage>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSplitter>
#include <QToolButton>

#include "app/ui/connect_logic.h"
#include "app/ui/connect_panel.h"
#include "app/ui/main_window.h"
#include "app/ui/session/host_identity.h"
#include "app/ui/session/session_overlays.h"
#include "app/ui/session/session_window.h"
#include "app/ui/session/tab_host.h"
#include "app/ui/shell.h"
#include "app/ui/window_manager.h"
#include "app/ui/symbols.h"
#include "screens.h"
#include "test_registry.h"
#include "views_support.h"

using namespace quenlaris::app;
using apptest::child;
using apptest::shown;
using Mode = ConnectLogic::Mode;

Q_DECLARE_METATYPE(ConnectLogic::Mode)

namespace {

const QString kKey = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRST");

void putClipboard(const QString& text) { QGuiApplication::clipboard()->setText(text); }

void registerID(uint32_t id) {
    fake::fireHost(QL_HOST_RENDEZVOUS_REGISTERED, nullptr, id);
}

}  // namespace

class ConnectLogicTest : public QObject {
    Q_OBJECT
private slots:
    void paste_data() {
        QTest::addColumn<QString>("typedAddress");
        QTest::addColumn<QString>("text");
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<QString>("deviceID");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("key");
        QTest::newRow("forma de ID") << "" << "123 456 789\nclave-1" << Mode::ByID << "123 456 789" << "" << "clave-1" << "";
        QTest::newRow("ID con dirección escrita") << "10.0.0.2:7777" << "123 456 789\nclave-1" << Mode::Direct
                                                  << "123 456 789" << "10.0.0.2:7777" << "clave-1" << "";
        QTest::newRow("forma de dirección") << "" << "192.168.1.20:7777\nclave-1" << Mode::Direct << "" << "192.168.1.20:7777"
                                            << "clave-1" << "";
        QTest::newRow("dirección con clave") << "" << "192.168.1.20:7777\nclave-1\n" + kKey << Mode::Direct << ""
                                             << "192.168.1.20:7777" << "clave-1" << kKey;
        QTest::newRow("escucha desactivada") << "" << "— (desactivada en Ajustes › Acceso)\nclave-1" << Mode::ByID << ""
                                             << "" << "clave-1" << "";
        QTest::newRow("nombre sin puerto") << "" << "portatil.local" << Mode::ByID << "" << "" << "portatil.local" << "";
        QTest::newRow("IPv6 sin punto") << "" << "[fe80::1]:7777" << Mode::ByID << "" << "" << "[fe80::1]:7777" << "";
        QTest::newRow("nueve cifras con letras") << "" << "id123456789x" << Mode::ByID << "id123456789x" << "" << "" << "";
        QTest::newRow("sólo la clave") << "" << kKey << Mode::Direct << "" << "" << "" << kKey;
        QTest::newRow("saltos y blancos") << "" << QString("\r\n\t 123-456-789 \r\r\n\u2028 clave \u2029\u0085\v\f") << Mode::ByID
                                          << "123-456-789" << "" << "clave" << "";
        QTest::newRow("la última gana") << "" << "111111111\nuno\n222222222\ndos" << Mode::ByID << "222222222" << ""
                                        << "dos" << "";
        QTest::newRow("línea larga ignorada") << "" << QString(33, 'x') << Mode::ByID << "" << "" << "" << "";
        QTest::newRow("vacío") << "" << "" << Mode::ByID << "" << "" << "" << "";
    }
    void paste() {
        QFETCH(QString, typedAddress);
        QFETCH(QString, text);
        ConnectLogic::Form form;
        form.address = typedAddress;
        form.alias = "queda";
        form.control = false;
        ConnectLogic::paste(form, text);
        QTEST(form.mode, "mode");
        QTEST(form.deviceID, "deviceID");
        QTEST(form.address, "address");
        QTEST(form.password, "password");
        QTEST(form.key, "key");
        // Nothing outside the fields the lines fill changes.
        QCOMPARE(form.alias, QStringLiteral("queda"));
        QCOMPARE(form.control, false);
    }

    void validity() {
        ConnectLogic::Form form;
        for (const char* id : {"123456789", "123 456 789", "123-456-789", "ID 123456789"}) {
            form.deviceID = QString::fromLatin1(id);
            QVERIFY2(ConnectLogic::isValid(form, true), id);
            QVERIFY2(!ConnectLogic::isValid(form, false), id);
        }
        form.deviceID = "1234567890";
        QVERIFY(!ConnectLogic::isValid(form, true));
        form.mode = Mode::Direct;
        form.address = " \t ";
        QVERIFY(!ConnectLogic::isValid(form, true));
        form.address = " 10.0.0.2:7777 ";
        QVERIFY(ConnectLogic::isValid(form, false));
    }

    void sessionMode() {
        ConnectLogic::Form form;
        QCOMPARE(ConnectLogic::sessionMode(form), ViewerSession::Mode::Control);
        form.control = false;
        QCOMPARE(ConnectLogic::sessionMode(form), ViewerSession::Mode::View);
        form.filesOnly = true;
        QCOMPARE(ConnectLogic::sessionMode(form), ViewerSession::Mode::Files);
        form.control = true;
        QCOMPARE(ConnectLogic::sessionMode(form), ViewerSession::Mode::Files);
    }

    void writersReadBack() {
        ConnectLogic::Form form;
        QCOMPARE(ConnectLogic::idForm(42, "clave-1"), QStringLiteral("000 000 042\nclave-1"));
        ConnectLogic::paste(form, ConnectLogic::idForm(123456789, "clave-1"));
        QCOMPARE(form.deviceID, QStringLiteral("123 456 789"));
        QCOMPARE(form.password, QStringLiteral("clave-1"));
        ConnectLogic::Form direct;
        ConnectLogic::paste(direct, ConnectLogic::addressForm("127.0.0.1:7777", "clave-1", kKey));
        QCOMPARE(direct.address, QStringLiteral("127.0.0.1:7777"));
        QCOMPARE(direct.key, kKey);
        QCOMPARE(direct.mode, Mode::Direct);
    }
};
APP_TEST(ConnectLogicTest)

class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    void init() { fake::reset(); }
    void cleanup() { apptest::closeAll(); }

    void startsOnConnectAndRebuildsPanels() {
        AppModel model(apptest::viewOptions("principal"));
        MainWindow window(apptest::context(&model));
        window.resize(900, 620);
        window.show();
        QCOMPARE(window.selection(), MainWindow::Panel::Connect);
        QVERIFY(qobject_cast<ConnectPanel*>(window.currentPanel()));
        auto* connectSegment = child<QToolButton>(&window, "segmento-connect");
        auto* bookSegment = child<QToolButton>(&window, "segmento-book");
        QCOMPARE(connectSegment->text(), QStringLiteral("Conectar"));
        QCOMPARE(connectSegment->property("symbol").toString(), QStringLiteral("arrow.right.circle"));
        QCOMPARE(bookSegment->text(), QStringLiteral("Libreta"));
        QCOMPARE(bookSegment->property("symbol").toString(), QStringLiteral("person.2"));
        QVERIFY(connectSegment->isChecked());
        QVERIFY(apptest::screenshot(&window, "ventana-principal"));

        QTest::keyClicks(child<QLineEdit>(&window, "idEquipo"), "123 456 789");
        apptest::click(child<QCheckBox>(&window, "controlar"));
        apptest::click(bookSegment);
        QCOMPARE(window.selection(), MainWindow::Panel::Book);
        QCOMPARE(window.currentPanel()->objectName(), QStringLiteral("libreta"));
        QVERIFY(window.findChild<ConnectPanel*>() == nullptr);
        apptest::click(connectSegment);
        auto* panel = qobject_cast<ConnectPanel*>(window.currentPanel());
        QVERIFY(panel);
        // Back from the address book, the form holds what was typed.
        QCOMPARE(panel->form().deviceID, QStringLiteral("123 456 789"));
        QCOMPARE(child<QLineEdit>(&window, "idEquipo")->text(), QStringLiteral("123 456 789"));
        QCOMPARE(panel->form().mode, Mode::ByID);
        QVERIFY(!child<QCheckBox>(&window, "controlar")->isChecked());
        QVERIFY(apptest::screenshot(&window, "ventana-principal-vuelta"));
        QCOMPARE(MainWindow::panel("book"), std::optional(MainWindow::Panel::Book));
        QCOMPARE(MainWindow::panel("otro"), std::nullopt);

        // The "Conectar" button's tinted symbol keeps its light arrow inside the coloured disc.
        (void)symbols::icon(QStringLiteral("arrow.right.circle.fill"));  // loads the bundled pictures
        const QImage bundled = QIcon(QStringLiteral(":/icons/arrow.right.circle.fill.svg")).pixmap(40, 40).toImage();
        const QImage tinted = symbols::tinted(bundled, QColor(0x0a, 0x84, 0xff));
        int light = 0, ink = 0;
        for (int x = 0; x < tinted.width(); ++x) {
            const QColor c = tinted.pixelColor(x, tinted.height() / 2);
            if (c.alpha() < 250) continue;
            if (c.red() > 220 && c.green() > 220 && c.blue() > 220) ++light;
            if (c.blue() > 200 && c.red() < 60) ++ink;
        }
        QVERIFY2(light >= 6, qPrintable(QString::number(light)));
        QVERIFY(ink >= 6);

        // The divider keeps both sides within their bounds.
        window.splitter()->setSizes({10, 5000});
        QTest::qWait(20);
        QVERIFY(window.hostPanel()->width() >= MainWindow::kHostMin);
        window.splitter()->setSizes({5000, 10});
        QTest::qWait(20);
        QVERIFY(window.hostPanel()->width() <= MainWindow::kHostMax);
        QVERIFY(window.splitter()->widget(1)->width() >= MainWindow::kRightMin);
    }
};
APP_TEST(MainWindowTest)

class ConnectPanelTest : public QObject {
    Q_OBJECT

    // The app's windows as a person sees them: the main page in its tab host.
    struct ShellFixture {
        AppModel model;
        Shell shell;
        explicit ShellFixture(AppModelOptions options) : model(std::move(options)), shell(&model) {
            shell.windows()->showMain();
        }
        ~ShellFixture() { apptest::closeAll(); }
        QMainWindow* main() { return shell.windows()->mainWindow(); }
        TabHostWindow* host() { return TabHostWindow::hostOf(main()); }
        ConnectPanel* panel() { return main()->findChild<ConnectPanel*>(); }
        SessionWindow* page(const ViewerSession* s) {
            return qobject_cast<SessionWindow*>(shell.windows()->find(WindowManager::sessionKey(s->id())));
        }
    };

    struct Fixture {
        AppModel model;
        ConnectPanel panel;
        explicit Fixture(AppModelOptions options) : model(std::move(options)), panel(apptest::context(&model)) {
            panel.resize(520, 640);
            panel.show();
        }
        QLineEdit* id() { return panel.findChild<QLineEdit*>("idEquipo"); }
        QLineEdit* address() { return panel.findChild<QLineEdit*>("direccion"); }
        QLineEdit* password() { return panel.findChild<QLineEdit*>("contrasena"); }
        QPushButton* connectButton() { return panel.findChild<QPushButton*>("conectar"); }
        QString message() { return shown(panel.findChild<QWidget*>("mensajeFila")) ? panel.findChild<QLabel*>("mensaje")->text() : QString(); }
    };

    static void logIn() {
        fake::setDefault("ql_account_status",
                         fake::Answer::ofText("{\"ok\":true,\"logged_in\":true,\"email\":\"ana@prueba\",\"name\":\"Ana\","
                                              "\"must_change_password\":false,\"server\":\"cuentas.prueba\",\"other_server\":null}"));
    }

private slots:
    void init() { fake::reset(); }
    void cleanup() { apptest::closeAll(); }

    void byIDNeedsTheRendezvous() {
        Fixture f(apptest::viewOptions("conectar"));
        QTest::keyClicks(f.id(), "123 456 789");
        QVERIFY(!f.connectButton()->isEnabled());
        QVERIFY(shown(f.panel.findChild<QWidget*>("notaEncuentroFila")));
        // A server is set: nothing to set in the settings, the connection is under way.
        QCOMPARE(f.panel.findChild<QLabel*>("notaEncuentro")->text(),
                 QStringLiteral("Aún no hay conexión con el servidor de encuentro; conectar por ID funcionará en cuanto la haya."));
        QVERIFY(apptest::screenshot(&f.panel, "sin-encuentro"));
        // Return while disabled does nothing.
        QTest::keyClick(f.id(), Qt::Key_Return);
        QCOMPARE(fake::count("ql_session_connect_by_id"), 0);
        registerID(42);
        QTRY_VERIFY(f.connectButton()->isEnabled());
        QVERIFY(!shown(f.panel.findChild<QWidget*>("notaEncuentroFila")));
        // By address, the note goes and the button follows the address alone.
        apptest::click(f.panel.findChild<QToolButton*>("modoPorDireccion"));
        QVERIFY(!f.connectButton()->isEnabled());
        QTest::keyClicks(f.address(), "   ");
        QVERIFY(!f.connectButton()->isEnabled());
    }

    // With no server at all, the note says where to set one.
    void byIDWithoutAServer() {
        fake::setDefault("ql_rendezvous_has_server", fake::Answer::ofBool(false));
        Fixture f(apptest::viewOptions("conectar"));
        QTest::keyClicks(f.id(), "123 456 789");
        QVERIFY(shown(f.panel.findChild<QWidget*>("notaEncuentroFila")));
        QCOMPARE(f.panel.findChild<QLabel*>("notaEncuentro")->text(),
                 QStringLiteral("Aún no hay conexión con el servidor de encuentro. Configúralo en Ajustes para poder conectar por ID."));
        QVERIFY(apptest::screenshot(&f.panel, "sin-servidor"));
    }

    void returnConnectsOnceAndOpensNoSecond() {
        Fixture f(apptest::viewOptions("conectar"));
        registerID(42);
        QTRY_VERIFY(f.panel.rendezvousReady());
        QTest::keyClicks(f.id(), "987654321");
        QTest::keyClicks(f.password(), "secreto");
        QTest::keyClick(f.password(), Qt::Key_Return);
        QCOMPARE(fake::count("ql_session_connect_by_id"), 1);
        QCOMPARE(fake::callsOf("ql_session_connect_by_id")[0].args,
                 (std::vector<std::string>{"987654321", "<texto>", "0"}));
        QCOMPARE(f.model.sessions().size(), size_t(1));
        QCOMPARE(f.message(), QString());
        // The same machine again: the open session is brought forward, nothing new is made.
        apptest::click(f.connectButton());
        QCOMPARE(f.model.sessions().size(), size_t(1));
        QCOMPARE(fake::count("ql_session_connect_by_id"), 1);
        QCOMPARE(f.message(), QStringLiteral("Ya hay una sesión abierta con 987 654 321; se ha traído al frente."));
        QVERIFY(apptest::screenshot(&f.panel, "sesion-abierta"));
    }

    void filesOnlyWinsAndViewOnly() {
        Fixture f(apptest::viewOptions("conectar"));
        registerID(42);
        QTRY_VERIFY(f.panel.rendezvousReady());
        auto* control = f.panel.findChild<QCheckBox*>("controlar");
        apptest::click(f.panel.findChild<QCheckBox*>("soloArchivos"));
        QVERIFY(!control->isEnabled());
        QVERIFY(control->isChecked());
        QTest::keyClicks(f.id(), "111 111 111");
        QTest::keyClick(f.id(), Qt::Key_Return);
        QCOMPARE(fake::callsOf("ql_session_connect_by_id").back().args.back(), std::string("2"));
        apptest::click(f.panel.findChild<QCheckBox*>("soloArchivos"));
        apptest::click(control);
        f.id()->setText("222 222 222");
        QTest::keyClick(f.id(), Qt::Key_Return);
        QCOMPARE(fake::callsOf("ql_session_connect_by_id").back().args.back(), std::string("1"));
    }

    void pastedKeyIsPinnedAndKept() {
        Fixture f(apptest::viewOptions("conectar"));
        logIn();
        putClipboard("127.0.0.1:7777\nclave-1\n" + kKey);
        apptest::click(f.panel.findChild<QPushButton*>("pegar"));
        QCOMPARE(f.panel.form().mode, Mode::Direct);
        QCOMPARE(f.address()->text(), QStringLiteral("127.0.0.1:7777"));
        QVERIFY(shown(f.address()));
        QVERIFY(!shown(f.id()));
        apptest::click(f.connectButton());
        QCOMPARE(fake::count("ql_session_connect"), 1);
        QCOMPARE(fake::callsOf("ql_session_connect")[0].args[0], std::string("127.0.0.1:7777"));
        QCOMPARE(fake::callsOf("ql_session_connect")[0].args[1], kKey.toStdString());
        // Once the session is reached it is a recent connection, with the pinned key.
        QVERIFY(f.model.connections()->recents().empty());
        fake::fireViewer(fake::sessions().back().handle, QL_VIEWER_STARTED, 0, nullptr);
        QTRY_VERIFY(!f.model.connections()->recents().empty());
        const auto recents = f.model.connections()->recents();
        QCOMPARE(recents.front().target, ConnectionTarget::direct("127.0.0.1:7777", kKey));

        // An address typed over the pasted one loses the key.
        putClipboard("127.0.0.1:7777\nclave-1\n" + kKey);
        apptest::click(f.panel.findChild<QPushButton*>("pegar"));
        f.address()->clear();
        QTest::keyClicks(f.address(), "127.0.0.1:7778");
        QCOMPARE(f.panel.form().key, QString());
        QTest::keyClick(f.address(), Qt::Key_Return);
        QCOMPARE(fake::count("ql_session_connect"), 2);
        QCOMPARE(fake::callsOf("ql_session_connect").back().args[1], std::string("<null>"));
    }

    void pasteIgnoresWhatIsNotText() {
        Fixture f(apptest::viewOptions("conectar"));
        f.id()->setText("tecleado");
        auto* data = new QMimeData();
        data->setData("image/png", QByteArray("\x89PNG", 4));
        QGuiApplication::clipboard()->setMimeData(data);
        f.panel.pasteConnectionInfo();
        QCOMPARE(f.id()->text(), QStringLiteral("tecleado"));
        // Only the first 64 KiB of a huge text is read.
        putClipboard("123 456 789\n" + QString(200000, 'x') + "\nclave-final");
        f.panel.pasteConnectionInfo();
        QCOMPARE(f.id()->text(), QStringLiteral("123 456 789"));
        QCOMPARE(f.password()->text(), QString());
    }

    void savingFollowsTheAccount() {
        {
            Fixture f(apptest::viewOptions("libreta-fuera"));
            auto* remember = f.panel.findChild<QCheckBox*>("guardar");
            QVERIFY(!remember->isEnabled());
            QVERIFY(shown(f.panel.findChild<QLabel*>("notaCuenta")));
            QVERIFY(!shown(f.panel.findChild<QLineEdit*>("nombre")));
            QVERIFY(apptest::screenshot(&f.panel, "sin-cuenta"));
        }
        logIn();
        Fixture f(apptest::viewOptions("libreta-dentro"));
        QTRY_VERIFY(f.panel.puedeGuardar());
        registerID(42);
        QTRY_VERIFY(f.panel.rendezvousReady());
        QVERIFY(!shown(f.panel.findChild<QLabel*>("notaCuenta")));
        apptest::click(f.panel.findChild<QCheckBox*>("guardar"));
        QVERIFY(shown(f.panel.findChild<QLineEdit*>("nombre")));
        QTest::keyClicks(f.id(), "123456789");
        QTest::keyClick(f.id(), Qt::Key_Return);
        // Saved once the host is known to be the one: here, a known host answering the password.
        QVERIFY(!f.model.connections()->savedWithDeviceID(123456789));
        fake::fireViewer(fake::sessions().back().handle, QL_VIEWER_CONNECTED, 1, "casa\nlinux");
        fake::fireViewer(fake::sessions().back().handle, QL_VIEWER_AUTH, QL_AUTH_ACCEPTED, nullptr);
        QTRY_VERIFY(f.model.connections()->savedWithDeviceID(123456789));
        auto saved = f.model.connections()->savedWithDeviceID(123456789);
        QCOMPARE(saved->alias, QStringLiteral("123 456 789"));
        QVERIFY(!saved->hasPassword);
        // The same ID again (a new panel, no live session needed): the duplicate notice, still opened.
        f.model.closeSession(f.model.sessions().front()->id());
        QTest::keyClick(f.id(), Qt::Key_Return);
        QCOMPARE(f.message(), QStringLiteral("Ese ID ya está guardado como «123 456 789»; no se ha añadido otra vez."));
        QCOMPARE(f.model.sessions().size(), size_t(1));
        QVERIFY(apptest::screenshot(&f.panel, "duplicado"));
    }

    // The connect form by address with "Guardar en la libreta" ticked, as a person fills it.
    static void fillSaveForm(ConnectPanel* panel, const char* name, const char* address, const char* password) {
        apptest::click(panel->findChild<QToolButton*>("modoPorDireccion"));
        apptest::click(panel->findChild<QCheckBox*>("guardar"));
        QTest::keyClicks(panel->findChild<QLineEdit*>("nombre"), name);
        QTest::keyClicks(panel->findChild<QLineEdit*>("direccion"), address);
        QTest::keyClicks(panel->findChild<QLineEdit*>("contrasena"), password);
    }

    // A host met for the first time with "Guardar en la libreta" ticked: turned away at the
    // fingerprint question, nothing is kept (nor its password); trusted, it is saved with its
    // name and password.
    void firstContactIsSavedOnlyOnceTrusted() {
        logIn();
        auto options = apptest::viewOptions("libreta-huella");
        auto secrets = std::make_shared<MemorySecretStore>();
        options.secrets = secrets;
        ShellFixture f(std::move(options));
        ConnectPanel* panel = f.panel();
        QVERIFY(panel);
        QTRY_VERIFY(panel->puedeGuardar());
        fillSaveForm(panel, "Casa", "192.0.2.40:7777", "secreto");
        auto* address = panel->findChild<QLineEdit*>("direccion");

        for (bool trust : {false, true}) {
            f.host()->setCurrentPage(f.main());
            QTest::keyClick(address, Qt::Key_Return);
            ViewerSession* s = f.model.sessions().back();
            SessionWindow* page = f.page(s);
            QVERIFY(page);
            QCOMPARE(f.host()->currentPage(), page);
            fake::fireViewer(fake::sessions().back().handle, QL_VIEWER_CONNECTED, 1, "casa\nlinux");
            fake::fireViewer(fake::sessions().back().handle, QL_VIEWER_CONFIRM_HOST, 0, "AB12-CD34-EF56-GH78-JK90");
            QTRY_COMPARE(page->screen(), SessionWindow::Screen::NewHost);
            QTest::qWait(50);
            QVERIFY(f.model.connections()->saved().empty());
            apptest::click(trust ? page->newHostView()->trustButton() : page->newHostView()->cancelButton());
            if (!trust) {
                QTRY_VERIFY(std::holds_alternative<ViewerSession::Closed>(s->phase()));
                QTest::qWait(50);
                QVERIFY(f.model.connections()->saved().empty());
                QVERIFY(secrets->items.isEmpty());
            }
        }
        QTRY_COMPARE(f.model.connections()->saved().size(), size_t(1));
        const SavedConnection saved = f.model.connections()->saved().front();
        QCOMPARE(saved.alias, QStringLiteral("Casa"));
        QCOMPARE(saved.target, ConnectionTarget::direct("192.0.2.40:7777", ""));
        QVERIFY(saved.hasPassword);
        QCOMPARE(secrets->items.values(), QStringList{"secreto"});
    }

    // A keyring that refuses the password: the machine is saved without it, and the person is
    // told on the session page that came to the front, until they dismiss it; going to another
    // pane or tab and back does not lose it.
    void keyringRefusalIsSaid() {
        logIn();
        auto options = apptest::viewOptions("llavero-roto");
        auto secrets = std::make_shared<MemorySecretStore>();
        secrets->failing = true;
        options.secrets = secrets;
        ShellFixture f(std::move(options));
        ConnectPanel* panel = f.panel();
        QVERIFY(panel);
        QTRY_VERIFY(panel->puedeGuardar());
        fillSaveForm(panel, "Oficina", "127.0.0.1:7777", "secreto");
        QTest::keyClick(panel->findChild<QLineEdit*>("direccion"), Qt::Key_Return);
        QCOMPARE(fake::count("ql_session_connect"), 1);
        QCOMPARE(f.model.sessions().size(), size_t(1));
        ViewerSession* s = f.model.sessions().front();
        SessionWindow* page = f.page(s);
        QVERIFY(page);
        QCOMPARE(f.host()->currentPage(), page);
        // A known host: it answers the password, and the machine is saved then.
        QlSession* h = fake::sessions().back().handle;
        fake::fireViewer(h, QL_VIEWER_CONNECTED, 1, "oficina\nlinux");
        fake::fireViewer(h, QL_VIEWER_AUTH, QL_AUTH_ACCEPTED, nullptr);
        fake::fireViewer(h, QL_VIEWER_STARTED, 0, nullptr);
        QTRY_COMPARE(f.model.connections()->saved().size(), size_t(1));
        const auto& saved = f.model.connections()->saved();
        QCOMPARE(saved[0].alias, QStringLiteral("Oficina"));
        QVERIFY(!saved[0].hasPassword);
        const QString said = QStringLiteral("No se pudo guardar la contraseña en el llavero. «Oficina» se guardó en la "
                                            "libreta sin ella.");
        NoticeBar* bar = page->noticeBar();
        QTRY_VERIFY(bar->isVisibleTo(page));
        QCOMPARE(bar->text()->text(), said);
        QVERIFY(QTest::qWaitForWindowExposed(f.host()));
        QVERIFY(apptest::screenshot(f.host(), "llavero-rechaza"));

        // Elsewhere and back: the main page, its other pane, its first pane again.
        f.host()->setCurrentPage(f.main());
        auto* view = f.main()->findChild<MainWindow*>();
        view->select(MainWindow::Panel::Book);
        view->select(MainWindow::Panel::Connect);
        f.host()->setCurrentPage(page);
        QVERIFY(bar->isVisibleTo(page));
        QCOMPARE(bar->text()->text(), said);
        apptest::click(bar->dismissButton());
        QVERIFY(!bar->isVisibleTo(page));
        QVERIFY(!s->notice());
    }

    void noCore() {
        fake::setDefault("ql_core_new", fake::Answer::failing("sin núcleo"));
        AppModel model(apptest::viewOptions("sin-nucleo"));
        ConnectPanel panel(apptest::context(&model));
        panel.show();
        apptest::click(panel.findChild<QToolButton*>("modoPorDireccion"));
        QTest::keyClicks(panel.findChild<QLineEdit*>("direccion"), "<b>10.0.0.9:7777</b>");
        apptest::click(panel.findChild<QPushButton*>("conectar"));
        QCOMPARE(panel.error(), std::optional<QString>(QStringLiteral("No se pudo iniciar la sesión.")));
        QCOMPARE(panel.findChild<QLabel*>("mensaje")->textFormat(), Qt::PlainText);
    }
};
APP_TEST(ConnectPanelTest)

#include "test_connect.moc"
