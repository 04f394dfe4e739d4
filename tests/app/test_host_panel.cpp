// The host panel as a person sees it: the ID box in each rendezvous state, the password, the
// direct address and what the copy buttons put on the clipboard, the connected viewers, and the
// permission cards.
#include <QClipboard>
#include <QDialog>
#include <QMimeData>
#include <QPushButton>
#include <QToolButton>

#include "app/ui/host_panel.h"
#include "app/ui/permission_help.h"
#include "app/ui/view_parts.h"
#include "app/ui/view_style.h"
#include "screens.h"
#include "test_registry.h"
#include "views_support.h"

using namespace quenlaris::app;
using apptest::shown;

namespace {

struct Fixture {
    AppModel model;
    HostPanel panel;
    explicit Fixture(AppModelOptions options = apptest::viewOptions("equipo"))
        : model(std::move(options)), panel(apptest::context(&model)) {
        panel.resize(400, 900);
        panel.show();
    }
    QLabel* label(const char* name) { return panel.findChild<QLabel*>(name); }
    QWidget* widget(const char* name) { return panel.findChild<QWidget*>(name); }
    void expandAll() {
        for (auto* d : panel.findChildren<DisclosureGroup*>()) d->setExpanded(true);
    }
};

QString clipboardText() { return QGuiApplication::clipboard()->text(); }

}  // namespace

class HostPanelTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        fake::reset();
        fake::setDefault("ql_permission_screen_recording", fake::Answer::ofBool(true));
        fake::setDefault("ql_permission_accessibility", fake::Answer::ofBool(true));
    }
    void cleanup() { apptest::closeAll(); }

    void idBoxFollowsTheRendezvous() {
        Fixture f;
        // Starting, with no ID known yet: only the progress row.
        QVERIFY(shown(f.widget("filaConectando")));
        QVERIFY(!shown(f.label("idAtenuado")));
        QVERIFY(apptest::screenshot(&f.panel, "conectando"));
        fake::fireHost(QL_HOST_RENDEZVOUS_REGISTERED, nullptr, 42);
        QTRY_VERIFY(shown(f.label("id")));
        QCOMPARE(f.label("id")->text(), QStringLiteral("000 000 042"));
        QVERIFY(shown(f.label("textoRegistrado")));
        QVERIFY(!shown(f.widget("filaConectando")));
        QVERIFY(apptest::screenshot(&f.panel, "registrado"));
        // Lost: the ID stays, dimmed, above the reason shown as plain text.
        fake::fireHost(QL_HOST_RENDEZVOUS_DISCONNECTED, "<b>tiempo agotado</b>", 1);
        QTRY_VERIFY(shown(f.label("idAtenuado")));
        QCOMPARE(f.label("idAtenuado")->text(), QStringLiteral("000 000 042"));
        QCOMPARE(f.label("sinEncuentro")->text(),
                 QStringLiteral("Sin conexión con el servidor de encuentro; reintentando… (<b>tiempo agotado</b>)"));
        QCOMPARE(f.label("sinEncuentro")->textFormat(), Qt::PlainText);
        QVERIFY(!shown(f.label("id")));
        QVERIFY(apptest::screenshot(&f.panel, "desconectado"));
        apptest::click(f.panel.findChild<QPushButton*>("reintentarAhora"));
        QCOMPARE(fake::count("ql_rendezvous_retry_now"), 1);
        fake::fireHost(QL_HOST_RENDEZVOUS_CONNECTING, nullptr, 0);
        QTRY_VERIFY(shown(f.widget("filaConectando")));
        QVERIFY(shown(f.label("idAtenuado")));
    }

    void failedAndIdle() {
        fake::setDefault("ql_rendezvous_start", fake::Answer::failing("servidor inalcanzable"));
        Fixture f;
        QVERIFY(shown(f.label("falloEncuentro")));
        QCOMPARE(f.label("falloEncuentro")->text(), QStringLiteral("No se pudo arrancar el rendezvous: servidor inalcanzable"));
        QVERIFY(apptest::screenshot(&f.panel, "fallo"));
        fake::setDefault("ql_rendezvous_start", fake::Answer::ofBool(true));
        apptest::click(f.panel.findChild<QPushButton*>("reintentar"));
        QVERIFY(shown(f.widget("filaConectando")));
        QCOMPARE(fake::count("ql_rendezvous_start"), 2);

        fake::reset();
        fake::setDefault("ql_rendezvous_default_server", fake::Answer::ofNull());
        fake::setDefault("ql_rendezvous_has_server", fake::Answer::ofBool(false));
        Fixture idle;
        idle.expandAll();
        QVERIFY(shown(idle.label("sinServidor")));
        QVERIFY(idle.label("sinServidor")->text().startsWith(
            QStringLiteral("Conectar por ID necesita un servidor de encuentro, y no hay ninguno configurado")));
        QCOMPARE(fake::count("ql_rendezvous_start"), 0);
        QVERIFY(apptest::screenshot(&idle.panel, "sin-servidor"));

        // A server that shows another key than the pinned one: refused, both fingerprints said.
        fake::reset();
        Fixture pinned;
        pinned.expandAll();
        const QString refusal = QStringLiteral(
            "el servidor de encuentro presentó otra clave que la fijada (esperada "
            "1111111111111111111111111111111111111111111111111111111111111111, presentada "
            "2222222222222222222222222222222222222222222222222222222222222222). Puede que alguien se haga pasar por él, "
            "o que el servidor cambiara de clave: comprueba la huella con quien lo administra.");
        fake::fireHost(QL_HOST_RENDEZVOUS_DISCONNECTED, refusal.toUtf8().constData(), 1);
        QTRY_VERIFY(shown(pinned.label("sinEncuentro")));
        QCOMPARE(pinned.label("sinEncuentro")->text().remove(QChar(0x200B)), QStringLiteral("No se conecta: ") + refusal);
        // The keys' long runs of digits wrap inside the panel instead of widening it past its window.
        QWidget* content = pinned.widget("contenidoEquipo");
        QLabel* refused = pinned.label("sinEncuentro");
        QVERIFY(refused->mapTo(content, QPoint(refused->width(), 0)).x() <= content->parentWidget()->width());
        QVERIFY(refused->minimumSizeHint().width() <= refused->width());
        QCOMPARE(refused->palette().color(QPalette::WindowText), Colors::red());
        QVERIFY(apptest::screenshot(&pinned.panel, "servidor-otra-clave"));
    }

    void copiesCarryThePasswordAndTheKey() {
        Fixture f;
        f.expandAll();
        // Not registered: copying the ID does nothing at all.
        QGuiApplication::clipboard()->setText("antes");
        f.panel.copyID();
        QCOMPARE(clipboardText(), QStringLiteral("antes"));
        fake::fireHost(QL_HOST_RENDEZVOUS_REGISTERED, nullptr, 42);
        QTRY_VERIFY(shown(f.label("id")));
        auto* copyID = f.panel.findChild<QToolButton*>("copiarID");
        apptest::click(copyID);
        QCOMPARE(clipboardText(), QStringLiteral("000 000 042\nclave-1"));
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        QCOMPARE(data->data("x-kde-passwordManagerHint"), QByteArray("secret"));
        QCOMPARE(copyID->property("symbol").toString(), QStringLiteral("checkmark"));
        // A second copy does not push the end back: the first reset wins.
        QTest::qWait(150);
        apptest::click(copyID);
        QTRY_COMPARE_WITH_TIMEOUT(copyID->property("symbol").toString(), QStringLiteral("doc.on.doc"), 2000);

        // The direct address: loopback only, the bound port; the key as a third line.
        QCOMPARE(f.panel.address(), QStringLiteral("127.0.0.1:7777"));
        auto* copyAddress = f.panel.findChild<QPushButton*>("copiarDireccion");
        QVERIFY(shown(copyAddress));
        apptest::click(f.panel.findChild<QToolButton*>("rotarContrasena"));
        QCOMPARE(f.label("contrasenaSesion")->text(), QStringLiteral("clave-2"));
        apptest::click(copyAddress);
        QCOMPARE(clipboardText(), QStringLiteral("127.0.0.1:7777\nclave-2\nCLAVEPUBLICADEPRUEBA"));
        QCOMPARE(copyAddress->text(), QStringLiteral("Copiado"));
        QCOMPARE(f.panel.findChild<LabeledField*>("campoHuella")->value()->text(), QStringLiteral("AAAA-BBBB-CCCC-DDDD-EEEE"));
        QVERIFY(apptest::screenshot(&f.panel, "directa"));
        QTRY_COMPARE(copyAddress->text(), QStringLiteral("Copiar dirección y contraseña"));
    }

    void statusAndPeers() {
        Fixture f;
        QCOMPARE(f.label("estadoEquipo")->text(), QStringLiteral("Esperando a que alguien conecte."));
        // The first was let in at the prompt, which showed its name: the row shows it too.
        fake::fireHost(QL_HOST_APPROVAL_REQUESTED, "AAAA-1111\n  Ana (123 456 789)", 4, 5);
        fake::fireHost(QL_HOST_PEER_AUTHENTICATED, "AAAA-1111", 0, 5);
        fake::fireHost(QL_HOST_PEER_AUTHENTICATED, "BBBB-2222", 0, 6);
        QTRY_COMPARE(f.panel.findChildren<QLabel*>("huellaConectado").size(), 2);
        const auto prints = f.panel.findChildren<QLabel*>("huellaConectado");
        QCOMPARE(prints[0]->text(), QStringLiteral("AAAA-1111"));
        QCOMPARE(prints[1]->text(), QStringLiteral("BBBB-2222"));
        const auto names = f.panel.findChildren<QLabel*>("nombreConectado");
        QCOMPARE(names.size(), 1);
        QCOMPARE(names[0]->text(), QStringLiteral("Ana (123 456 789)"));
        QCOMPARE(names[0]->textFormat(), Qt::PlainText);
        QVERIFY(!shown(f.label("estadoEquipo")));
        QTRY_VERIFY(f.panel.findChildren<QLabel*>("tiempoConectado")[0]->text().startsWith("0:0"));
        QVERIFY(apptest::screenshot(&f.panel, "conectados"));
        // Each row puts its own viewer out.
        const auto ends = f.panel.findChildren<QPushButton*>("desconectarConectado");
        QCOMPARE(ends.size(), 2);
        QCOMPARE(ends[1]->text(), QStringLiteral("Desconectar"));
        QCOMPARE(ends[0]->toolTip(), QStringLiteral("Desconectar a Ana (123 456 789) (AAAA-1111)"));
        QCOMPARE(ends[1]->toolTip(), QStringLiteral("Desconectar a BBBB-2222"));
        apptest::click(ends[1]);
        QCOMPARE(fake::callsOf("ql_host_disconnect").size(), size_t(1));
        QCOMPARE(fake::callsOf("ql_host_disconnect")[0].args, std::vector<std::string>{"BBBB-2222"});
        fake::fireHost(QL_HOST_PEER_DISCONNECTED, "AAAA-1111", 0, 5);
        fake::fireHost(QL_HOST_PEER_DISCONNECTED, "BBBB-2222", 0, 6);
        QTRY_VERIFY(shown(f.label("estadoEquipo")));
        QCOMPARE(HostPanel::elapsed(61), QStringLiteral("1:01"));
        QCOMPARE(HostPanel::elapsed(3 * 3600 + 62), QStringLiteral("3:01:02"));

        // Listener stopped: the text depends on the rendezvous.
        f.model.host()->stop();
        QCOMPARE(f.label("estadoEquipo")->text(), QStringLiteral("No estás aceptando conexiones."));
        QCOMPARE(f.panel.address(), QStringLiteral("— (desactivada en Ajustes › Acceso)"));
        QVERIFY(!shown(f.panel.findChild<QPushButton*>("copiarDireccion")));
        fake::fireHost(QL_HOST_RENDEZVOUS_REGISTERED, nullptr, 7);
        QTRY_COMPARE(f.label("estadoEquipo")->text(), QStringLiteral("Esperando a que alguien conecte por tu ID."));
        fake::setDefault("ql_host_start", fake::Answer::failing("<i>puerto</i> ocupado"));
        f.model.host()->start(40131);
        QCOMPARE(f.label("estadoEquipo")->text(), QStringLiteral("No se pudo escuchar: <i>puerto</i> ocupado"));
    }

    // A viewer who is in tries again from a second connection and is refused there: the row of
    // the session that is in stays until that session ends.
    void refusedSecondAttemptKeepsTheAdmittedRow() {
        Fixture f;
        const char* print = "AAAA-1111";
        QTest::qWait(50);
        const size_t before = f.model.host()->activity().size();
        fake::fireHost(QL_HOST_PEER_CONNECTED, "127.0.0.1:5000", 0, 11);
        fake::fireHost(QL_HOST_PEER_AUTHENTICATED, print, 0, 11);
        QTRY_COMPARE(f.panel.findChildren<QLabel*>("huellaConectado").size(), 1);
        fake::fireHost(QL_HOST_PEER_CONNECTED, "127.0.0.1:5001", 0, 12);
        fake::fireHost(QL_HOST_PEER_DISCONNECTED, print, QL_DISCONNECT_AUTH_FAILED, 12);
        QTRY_COMPARE(f.model.host()->activity().size(), before + 4);
        QCOMPARE(f.model.host()->peers().size(), size_t(1));
        QCOMPARE(f.model.host()->peers()[0].connection, 11u);
        QCOMPARE(f.panel.findChildren<QLabel*>("huellaConectado").size(), 1);
        QVERIFY(!shown(f.label("estadoEquipo")));
        // Its own end takes it.
        fake::fireHost(QL_HOST_PEER_DISCONNECTED, print, QL_DISCONNECT_USER_CLOSED, 11);
        QTRY_VERIFY(shown(f.label("estadoEquipo")));
        QVERIFY(f.model.host()->peers().empty());
        QCOMPARE(f.panel.findChildren<QLabel*>("huellaConectado").size(), 0);
    }

    void unattendedLine() {
        fake::setDefault("ql_host_has_unattended_password", fake::Answer::ofBool(true));
        Fixture f;
        f.model.host()->setUnattendedPassword(QStringLiteral("una-clave-larga"));
        QTRY_VERIFY(shown(f.widget("desatendidoFila")));
    }
};
APP_TEST(HostPanelTest)

class PermissionCardTest : public QObject {
    Q_OBJECT
private slots:
    void init() { fake::reset(); }
    void cleanup() { apptest::closeAll(); }

    void cards_data() {
        QTest::addColumn<bool>("screen");
        QTest::addColumn<bool>("access");
        QTest::newRow("ninguno") << false << false;
        QTest::newRow("sin pantalla") << false << true;
        QTest::newRow("sin control") << true << false;
        QTest::newRow("ambos") << true << true;
    }
    void cards() {
        QFETCH(bool, screen);
        QFETCH(bool, access);
        fake::setDefault("ql_permission_screen_recording", fake::Answer::ofBool(screen));
        fake::setDefault("ql_permission_accessibility", fake::Answer::ofBool(access));
        Fixture f;
        QTest::qWait(150);
        auto* screenCard = f.panel.findChild<PermissionCard*>("tarjetaPantalla");
        auto* accessCard = f.panel.findChild<PermissionCard*>("tarjetaControl");
        QCOMPARE(screenCard != nullptr, !screen);
        QCOMPARE(accessCard != nullptr, !access);
        if (!screen || !access) QVERIFY(apptest::screenshot(&f.panel, "tarjetas"));
        // Both granted: the polling stops by itself after a tick.
        if (screen && access) QTRY_VERIFY(!f.panel.permissions()->polling());
    }

    void checkOffersRestartOnlyOnTheScreenCard() {
        fake::setDefault("ql_permission_screen_recording", fake::Answer::ofBool(false));
        fake::setDefault("ql_permission_accessibility", fake::Answer::ofBool(false));
        Fixture f;
        QTRY_VERIFY(f.panel.findChild<PermissionCard*>("tarjetaControl"));
        auto* screenCard = f.panel.findChild<PermissionCard*>("tarjetaPantalla");
        auto* accessCard = f.panel.findChild<PermissionCard*>("tarjetaControl");
        apptest::click(accessCard->findChild<QPushButton*>("comprobar"));
        QVERIFY(!shown(accessCard->findChild<QPushButton*>("reiniciar")));
        apptest::click(screenCard->findChild<QPushButton*>("comprobar"));
        QVERIFY(shown(screenCard->findChild<QPushButton*>("reiniciar")));
        QVERIFY(apptest::screenshot(&f.panel, "reiniciar"));
        // Granted meanwhile: the next tick removes the card without a press.
        fake::setDefault("ql_permission_screen_recording", fake::Answer::ofBool(true));
        QTRY_VERIFY(f.panel.findChild<PermissionCard*>("tarjetaPantalla") == nullptr);
        QVERIFY(f.panel.findChild<PermissionCard*>("tarjetaControl") != nullptr);
    }

    void remedyOpensTheHelpOnlyWhenNeeded() {
        fake::setDefault("ql_permission_screen_recording", fake::Answer::ofBool(false));
        fake::setDefault("ql_permission_accessibility", fake::Answer::ofBool(true));
        fake::setDefault("ql_permission_request_screen_recording", fake::Answer::ofBool(true));
        Fixture f;
        QTRY_VERIFY(f.panel.findChild<PermissionCard*>("tarjetaPantalla"));
        auto* card = f.panel.findChild<PermissionCard*>("tarjetaPantalla");
        apptest::click(card->findChild<QPushButton*>("remedio"));
        QTest::qWait(50);
        QVERIFY(QApplication::activeModalWidget() == nullptr);
        for (QWidget* w : QApplication::topLevelWidgets()) QVERIFY(w->objectName() != "permisosLinux" || !w->isVisible());
        fake::setDefault("ql_permission_request_screen_recording", fake::Answer::ofBool(false));
        apptest::click(card->findChild<QPushButton*>("remedio"));
        QDialog* help = nullptr;
        QTRY_VERIFY((help = qobject_cast<QDialog*>(QApplication::activeModalWidget())) != nullptr ||
                    [&] {
                        for (QWidget* w : QApplication::topLevelWidgets())
                            if (w->objectName() == "permisosLinux" && w->isVisible()) help = qobject_cast<QDialog*>(w);
                        return help != nullptr;
                    }());
        QCOMPARE(help->windowTitle(), QStringLiteral("Permisos en Linux"));
        QCOMPARE(help->findChild<QLabel*>("explicacion")->text(),
                 PermissionHelpDialog::text(Permission::SettingsPane::ScreenRecording));
        QVERIFY(apptest::screenshot(help, "ayuda"));
        apptest::click(help->findChild<QPushButton*>("entendido"));
    }

    void oneTimerWhateverTheShows() {
        fake::setDefault("ql_permission_screen_recording", fake::Answer::ofBool(false));
        fake::setDefault("ql_permission_accessibility", fake::Answer::ofBool(true));
        Fixture f;
        QVERIFY(f.panel.permissions()->polling());
        f.panel.hide();
        QVERIFY(!f.panel.permissions()->polling());
        f.panel.show();
        f.panel.show();
        QVERIFY(f.panel.permissions()->polling());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(f.panel.permissions()->findChildren<QTimer*>().size(), 1);
    }
};
APP_TEST(PermissionCardTest)

#include "test_host_panel.moc"
