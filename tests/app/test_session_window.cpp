// The session page as a person meets it, over the fake C library: one screen per phase with its
// texts, the overlays, the toolbar per phase, mode and host, the quality and privacy menus and
// the password form, each checked by what the page shows and what reached the C interface.
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QScopeGuard>
#include <QProgressBar>
#include <QSignalSpy>
#include <QToolButton>

#include "app/screen/remote_screen.h"
#include "app/screen/zoom_status.h"
#include "app/ui/session/host_identity.h"
#include "app/ui/session/password_retry.h"
#include "app/ui/session/session_menus.h"
#include "app/ui/session/session_overlays.h"
#include "app/ui/session/session_toolbar.h"
#include "app/ui/session/tab_host.h"
#include "app/ui/symbols.h"
#include "session_window_support.h"
#include "app/ui/session/host_platform_texts.h"
#include "test_registry.h"

using namespace quenlaris::app;
using namespace apptest;
using VS = ViewerSession;
using namespace std::chrono_literals;

namespace {

QString titleOf(SessionWindow* page) { return page->screenTitle() ? page->screenTitle()->text() : QString(); }
QString detailOf(SessionWindow* page) { return page->screenDetail() ? page->screenDetail()->text() : QString(); }

// Phases the core cannot reach from here (an end with any reason): set as the session would.
void forcePhase(VS* s, VS::Phase phase) {
    const_cast<VS::Phase&>(s->phase()) = std::move(phase);
    emit s->phaseChanged();
}

}  // namespace

class SessionWindowTest : public QObject {
    Q_OBJECT

private slots:
    void init() { fake::reset(); }

    void phaseScreens() {
        SessionFixture f;
        VS* s = f.open();
        SessionWindow* page = f.page(s);
        QVERIFY(page);
        QWidget* host = page->window();
        QVERIFY(host->isVisible());
        QCOMPARE(host->size(), QSize(1280, 800));
        QCOMPARE(page->minimumSize(), QSize(0, 0));
        QCOMPARE(page->screen(), SessionWindow::Screen::Progress);
        QCOMPARE(titleOf(page), QStringLiteral("Conectando…"));
        QCOMPARE(detailOf(page), QStringLiteral("192.0.2.5:7777"));
        QVERIFY(page->stack()->currentWidget()->findChild<QProgressBar*>());
        savePicture(host, "sesion-conectando");

        // Authenticating: the target until the host's name is known, then the name.
        QlSession* h = lastHandle();
        s->handle(viewer_event::Connected{QString(), QStringLiteral("linux"), 1});  // a host without a name
        QCOMPARE(titleOf(page), QStringLiteral("Autenticando…"));
        QCOMPARE(detailOf(page), QStringLiteral("192.0.2.5:7777"));
        fake::fireViewer(h, QL_VIEWER_DISCONNECTED, QL_DISCONNECT_USER_CLOSED, "x");  // ends this attempt
        drain();

        VS* named = f.open(VS::Mode::Control, "192.0.2.6:7777");
        SessionWindow* namedPage = f.page(named);
        fire(lastHandle(), QL_VIEWER_CONNECTED, 1, "oficina\nlinux");
        QCOMPARE(detailOf(namedPage), QStringLiteral("oficina"));
        QCOMPARE(namedPage->windowTitle(), named->title());

        // Waiting for approval: the column names the host and the form has the focus.
        fire(lastHandle(), QL_VIEWER_AUTH, QL_AUTH_PENDING_APPROVAL);
        QCOMPARE(namedPage->screen(), SessionWindow::Screen::Approval);
        QCOMPARE(titleOf(namedPage), QStringLiteral("Esperando a que acepten en el otro equipo…"));
        QCOMPARE(detailOf(namedPage),
                 QStringLiteral("Has conectado sin contraseña, así que oficina está pidiendo permiso en su pantalla. Si "
                                "no hay nadie delante, escribe su contraseña:"));
        QApplication::setActiveWindow(namedPage->window());
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(namedPage->approvalForm()->field()));
        savePicture(namedPage->window(), "sesion-esperando-permiso");
    }

    // The name the person saved for the machine titles its page and tab, not the host's own.
    void savedNameTitlesThePage() {
        SessionFixture f;
        SavedConnection saved;
        saved.id = QUuid::createUuid();
        saved.alias = QStringLiteral("Portátil de Ana");
        saved.target = ConnectionTarget::direct(QStringLiteral("192.0.2.7:7777"), QString());
        f.model->connections()->upsert(saved, std::nullopt);
        VS* s = f.open(VS::Mode::Control, QStringLiteral("192.0.2.7:7777"));
        SessionWindow* page = f.page(s);
        QVERIFY(page);
        SessionFixture::run(lastHandle());
        QCOMPARE(s->hostName(), QStringLiteral("oficina"));
        QCOMPARE(page->windowTitle(), QStringLiteral("Portátil de Ana"));
        QCOMPARE(page->window()->windowTitle(), QStringLiteral("Portátil de Ana"));
        // Reached: now among the recent connections.
        QCOMPARE(f.model->connections()->recents().size(), size_t(1));
        savePicture(page->window(), "sesion-nombre-guardado");
    }

    void failureScreens_data() {
        QTest::addColumn<bool>("asksPassword");
        QTest::addColumn<uint>("reason");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("screen");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("picture");
        const QString changed = QStringLiteral("LA IDENTIDAD DE ESE EQUIPO NO COINCIDE con la guardada");
        QTest::newRow("identidad en mayúsculas, con contraseña pedida")
            << true << uint(QL_DISCONNECT_CONNECT_FAILED) << changed << int(SessionWindow::Screen::Identity)
            << "La identidad del equipo ha cambiado" << changed << "sesion-identidad-cambiada";
        QTest::newRow("la clave cambió") << false << uint(QL_DISCONNECT_CONNECT_FAILED) << "la clave del equipo cambió"
                                         << int(SessionWindow::Screen::Identity) << "La identidad del equipo ha cambiado"
                                         << "la clave del equipo cambió" << "";
        QTest::newRow("contraseña") << true << uint(QL_DISCONNECT_AUTH_FAILED) << "auth"
                                    << int(SessionWindow::Screen::Password) << "Contraseña de oficina"
                                    << "Ese equipo pide una contraseña para entrar." << "sesion-contrasena";
        QTest::newRow("otro fallo") << false << uint(QL_DISCONNECT_CONNECT_FAILED) << "no responde"
                                    << int(SessionWindow::Screen::Empty) << "No se pudo conectar" << "no responde"
                                    << "sesion-fallo";
    }

    void failureScreens() {
        QFETCH(bool, asksPassword);
        QFETCH(uint, reason);
        QFETCH(QString, text);
        QFETCH(int, screen);
        QFETCH(QString, title);
        QFETCH(QString, message);
        QFETCH(QString, picture);
        SessionFixture f;
        VS* s = f.open();
        SessionWindow* page = f.page(s);
        QlSession* h = lastHandle();
        fire(h, QL_VIEWER_CONNECTED, 1, "oficina\nlinux");
        if (asksPassword) fire(h, QL_VIEWER_AUTH, QL_AUTH_PASSWORD);
        fire(h, QL_VIEWER_DISCONNECTED, reason, text.toUtf8().constData());
        QCOMPARE(s->asksPassword(), asksPassword);
        QCOMPARE(int(page->screen()), screen);
        QCOMPARE(titleOf(page), title);
        QVERIFY(detailOf(page).endsWith(message));
        if (screen == int(SessionWindow::Screen::Identity)) {
            // The fixture's session is to an address: the key it is held to is the one proved there.
            QVERIFY(detailOf(page).startsWith("La clave del equipo en esa dirección no coincide con la que demostró"));
            QVERIFY(detailOf(page).endsWith("controlas.\n\n" + message));
            // Nothing to retry with, and nothing to trust without a key the core named.
            for (QPushButton* b : page->stack()->currentWidget()->findChildren<QPushButton*>()) QVERIFY(!b->isVisible());
            QVERIFY(page->stack()->currentWidget()->findChildren<QLineEdit*>().isEmpty());
            QCOMPARE(page->screenTitle()->palette().color(QPalette::WindowText), QColor(0xd7, 0x26, 0x1e));
        }
        if (!picture.isEmpty()) savePicture(page->window(), picture);
    }

    // A first contact by ID shows the host's fingerprint where the password is typed; a direct
    // session, whose key the person gave or checks otherwise, does not.
    void firstContactFingerprint() {
        SessionFixture f;
        fake::setDefault("ql_session_first_contact", fake::Answer::ofBool(true));
        fake::setDefault("ql_session_host_fingerprint", fake::Answer::ofText("AB12-CD34-EF56-GH78-JK90"));
        VS* s = f.model->openSession(ConnectionTarget::byID(123456789), std::nullopt, VS::Mode::Control);
        SessionWindow* page = f.page(s);
        QlSession* h = lastHandle();
        fire(h, QL_VIEWER_CONNECTED, 1, "oficina\nlinux");
        QCOMPARE(s->firstContactFingerprint(), QStringLiteral("AB12-CD34-EF56-GH78-JK90"));
        fire(h, QL_VIEWER_AUTH, QL_AUTH_PASSWORD);
        fire(h, QL_VIEWER_DISCONNECTED, QL_DISCONNECT_AUTH_FAILED, "auth");
        QCOMPARE(page->screen(), SessionWindow::Screen::Password);
        auto* note = page->stack()->currentWidget()->findChild<QLabel*>("firstContact");
        QVERIFY(note && note->isVisible());
        QCOMPARE(note->text(), QStringLiteral("Primera conexión con este equipo: compara la huella con quien te lo comparte.\n"
                                              "Huella: AB12-CD34-EF56-GH78-JK90"));
        savePicture(page->window(), "sesion-primera-conexion");

        VS* direct = f.open(VS::Mode::Control, "192.0.2.8:7777");
        SessionWindow* directPage = f.page(direct);
        fire(lastHandle(), QL_VIEWER_CONNECTED, 1, "casa\nlinux");
        fire(lastHandle(), QL_VIEWER_AUTH, QL_AUTH_PASSWORD);
        fire(lastHandle(), QL_VIEWER_DISCONNECTED, QL_DISCONNECT_AUTH_FAILED, "auth");
        QCOMPARE(directPage->screen(), SessionWindow::Screen::Password);
        QVERIFY(!directPage->stack()->currentWidget()->findChild<QLabel*>("firstContact")->isVisible());
    }

    // A changed identity: both fingerprints, and trust only through a confirmation whose default
    // is no; confirmed, the offered key replaces the remembered one and the session connects again.
    void changedIdentityTrustedOnlyWhenConfirmed() {
        SessionFixture f;
        fake::setDefault("ql_session_offered_host_key", fake::Answer::ofText("clave-nueva"));
        VS* s = f.model->openSession(ConnectionTarget::byID(123456780), std::nullopt, VS::Mode::Control);
        SessionWindow* page = f.page(s);
        const char* refusal =
            "La identidad de ese equipo no coincide con la de la primera vez (conocida AAAA-BBBB-CCCC-DDDD-EEEE, "
            "ofrecida FFFF-GGGG-HHHH-JJJJ-KKKK). Puede ser una suplantación, o que en ese equipo se reinstalara la app.";
        fire(lastHandle(), QL_VIEWER_DISCONNECTED, QL_DISCONNECT_CONNECT_FAILED, refusal);
        QCOMPARE(page->screen(), SessionWindow::Screen::Identity);
        auto* view = page->findChild<IdentityChangedView*>();
        QVERIFY(view);
        QCOMPARE(view->knownFingerprint()->text(), QStringLiteral("AAAA-BBBB-CCCC-DDDD-EEEE"));
        QCOMPARE(view->offeredFingerprint()->text(), QStringLiteral("FFFF-GGGG-HHHH-JJJJ-KKKK"));
        QVERIFY(view->knownFingerprint()->isVisible() && view->offeredFingerprint()->isVisible());
        QVERIFY(view->trustButton()->isVisible());
        QVERIFY(!view->trustButton()->isDefault() && !view->trustButton()->autoDefault());
        savePicture(page->window(), "sesion-identidad-cambiada-huellas");
        const int connects = fake::count("ql_session_connect_by_id");

        // The confirmation opens on "no": Return and Escape both leave everything as it was.
        for (int key : {int(Qt::Key_Return), int(Qt::Key_Escape)}) {
            view->trustButton()->click();
            QTRY_VERIFY(view->confirmation() && view->confirmation()->isVisible());
            QMessageBox* box = view->confirmation();
            QCOMPARE(box->defaultButton()->objectName(), QStringLiteral("confirmTrustNo"));
            QVERIFY(box->text().contains(QStringLiteral("Huella recordada: AAAA-BBBB-CCCC-DDDD-EEEE")));
            QVERIFY(box->text().contains(QStringLiteral("Huella nueva: FFFF-GGGG-HHHH-JJJJ-KKKK")));
            if (key == Qt::Key_Return) savePicture(box, "sesion-confirmar-identidad");
            QTest::keyClick(box, Qt::Key(key));
            QTRY_VERIFY(!view->confirmation());
            QCOMPARE(fake::count("ql_known_host_replace"), 0);
            QCOMPARE(page->screen(), SessionWindow::Screen::Identity);
        }

        view->trustButton()->click();
        QTRY_VERIFY(view->confirmation() && view->confirmation()->isVisible());
        view->confirmation()->findChild<QPushButton*>("confirmTrustYes")->click();
        QTRY_COMPARE(fake::count("ql_known_host_replace"), 1);
        QCOMPARE(argsOf("ql_known_host_replace").back(), (std::vector<std::string>{"123456780", "clave-nueva"}));
        QTRY_COMPARE(fake::count("ql_session_connect_by_id"), connects + 1);
        QCOMPARE(page->screen(), SessionWindow::Screen::Progress);
    }

    // A host met for the first time: its fingerprint and the first-contact text, nothing sent
    // before "Conectar"; Return, Enter and Escape cancel (the session closes, no word reaches the
    // host). Trusted, the session insists on that key in every later attempt.
    void newHostAskedBeforeThePassword() {
        SessionFixture f;
        fake::setDefault("ql_session_host_key", fake::Answer::ofText("clave-de-casa"));
        const QString detail = kFirstContactText + QStringLiteral("\nHuella: AB12-CD34-EF56-GH78-JK90\n\nTodavía no se le "
                                                                  "ha enviado nada. Conecta sólo si la huella coincide.");
        auto asked = [&f](const QString& address) {
            VS* s = f.model->openSession(ConnectionTarget::direct(address, ""), QStringLiteral("secreta"),
                                         VS::Mode::Control);
            fire(lastHandle(), QL_VIEWER_CONNECTED, 1, "casa\nlinux");
            fire(lastHandle(), QL_VIEWER_CONFIRM_HOST, 0, "AB12-CD34-EF56-GH78-JK90");
            return s;
        };
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
            VS* s = asked(QStringLiteral("192.0.2.%1:7777").arg(int(key) & 0xff));
            SessionWindow* page = f.page(s);
            QCOMPARE(page->screen(), SessionWindow::Screen::NewHost);
            QCOMPARE(s->estadoParaMenu(), QStringLiteral("esperando tu confirmación"));
            QCOMPARE(titleOf(page), QStringLiteral("¿Es el equipo al que quieres conectar?"));
            QCOMPARE(detailOf(page), detail);
            QApplication::setActiveWindow(page->window());
            QVERIFY(QTest::qWaitForWindowActive(page->window()));
            QTRY_VERIFY(page->newHostView()->cancelButton()->hasFocus());
            if (key == Qt::Key_Return) savePicture(page->window(), "sesion-equipo-nuevo");
            QTest::keyClick(page->window(), key);
            drain();
            QCOMPARE(s->phase(), VS::Phase(VS::Closed{QL_DISCONNECT_USER_CLOSED, ""}));
            QCOMPARE(fake::count("ql_session_confirm_host"), 0);
        }

        VS* s = asked(QStringLiteral("192.0.2.30:7777"));
        s->reconnectDelays = {};
        SessionWindow* page = f.page(s);
        page->newHostView()->trustButton()->click();
        QCOMPARE(argsOf("ql_session_confirm_host").back(), (std::vector<std::string>{"true"}));
        QCOMPARE(page->screen(), SessionWindow::Screen::Progress);
        QCOMPARE(titleOf(page), QStringLiteral("Autenticando…"));
        QCOMPARE(s->provenHostKey(), QStringLiteral("clave-de-casa"));
        fire(lastHandle(), QL_VIEWER_STARTED);
        fire(lastHandle(), QL_VIEWER_DISCONNECTED, QL_DISCONNECT_IDLE_TIMEOUT, "perdida");
        QCOMPARE(page->screen(), SessionWindow::Screen::Lost);
        page->reconnectButton()->click();
        QCOMPARE(argsOf("ql_session_connect").back()[1], std::string("clave-de-casa"));
    }

    // The host lets go of a viewer that does not identify itself in time: left open that long,
    // the question ends with the host's idle goodbye (no text). The page says the other machine
    // stopped waiting, not that the link was lost; "Reconectar" asks again.
    void unansweredQuestionRunsOut() {
        SessionFixture f;
        VS* s = f.model->openSessionByID(123456789, QStringLiteral("secreta"), VS::Mode::Control);
        SessionWindow* page = f.page(s);
        QVERIFY(page);
        for (int round = 0; round < 2; ++round) {
            fire(lastHandle(), QL_VIEWER_CONNECTED, 1, "casa\nlinux");
            fire(lastHandle(), QL_VIEWER_CONFIRM_HOST, 0, "AB12-CD34-EF56-GH78-JK90");
            QCOMPARE(page->screen(), SessionWindow::Screen::NewHost);
            if (round == 1) break;
            fire(lastHandle(), QL_VIEWER_DISCONNECTED, QL_DISCONNECT_IDLE_TIMEOUT, nullptr);
            QCOMPARE(page->screen(), SessionWindow::Screen::Lost);
            QVERIFY(s->questionExpired());
            QCOMPARE(titleOf(page), QStringLiteral("Se acabó el tiempo para responder"));
            QCOMPARE(detailOf(page), QStringLiteral("El otro equipo dejó de esperar la respuesta. Pulsa «Reconectar» y se "
                                                    "te volverá a preguntar si es el equipo al que quieres conectar."));
            QVERIFY(page->reconnectButton()->isVisibleTo(page));
            QCOMPARE(fake::count("ql_session_confirm_host"), 0);
            savePicture(page->window(), "sesion-pregunta-agotada");
            const int connects = fake::count("ql_session_connect_by_id");
            page->reconnectButton()->click();
            QCOMPARE(fake::count("ql_session_connect_by_id"), connects + 1);
            QVERIFY(!s->questionExpired());
        }
        // A link lost after the answer is a lost link again.
        page->newHostView()->trustButton()->click();
        fire(lastHandle(), QL_VIEWER_DISCONNECTED, QL_DISCONNECT_IDLE_TIMEOUT, nullptr);
        QCOMPARE(page->screen(), SessionWindow::Screen::Lost);
        QCOMPARE(titleOf(page), QStringLiteral("Se perdió la conexión"));
    }

    // A reconnection that meets another identity at the address: the changed-identity screen for
    // an address, no further automatic attempt, and trust only for this session (nothing stored).
    void directIdentityChangeStopsReconnecting() {
        SessionFixture f;
        fake::setDefault("ql_session_host_key", fake::Answer::ofText("clave-vieja"));
        VS* s = f.open(VS::Mode::Control, "192.0.2.31:7777");
        s->reconnectDelays = {0ms, 0ms, 0ms};
        SessionWindow* page = f.page(s);
        SessionFixture::run(lastHandle());
        fire(lastHandle(), QL_VIEWER_DISCONNECTED, QL_DISCONNECT_IDLE_TIMEOUT, "perdida");
        QTRY_COMPARE(fake::count("ql_session_connect"), 2);
        QCOMPARE(argsOf("ql_session_connect").back()[1], std::string("clave-vieja"));
        fake::setDefault("ql_session_offered_host_key", fake::Answer::ofText("clave-nueva"));
        fire(lastHandle(), QL_VIEWER_DISCONNECTED, QL_DISCONNECT_CONNECT_FAILED,
             "La identidad de ese equipo no coincide con la esperada (conocida AAAA-BBBB, ofrecida FFFF-GGGG). No se "
             "le ha enviado nada, tampoco la contraseña.");
        QCOMPARE(page->screen(), SessionWindow::Screen::Identity);
        QCOMPARE(s->reconnectAttempt(), 0);
        drain();
        QCOMPARE(fake::count("ql_session_connect"), 2);
        auto* view = page->findChild<IdentityChangedView*>();
        QVERIFY(view->description()->text().endsWith(QStringLiteral("No se le ha enviado nada, tampoco la contraseña.")));
        // An address has no remembered key: the page speaks of the key the host proved.
        QVERIFY(view->description()->text().startsWith(QStringLiteral("La clave del equipo en esa dirección")));
        QCOMPARE(view->knownFingerprint()->text(), QStringLiteral("AAAA-BBBB"));
        QCOMPARE(view->offeredFingerprint()->text(), QStringLiteral("FFFF-GGGG"));
        savePicture(page->window(), "sesion-identidad-cambiada-direccion");
        view->trustButton()->click();
        QTRY_VERIFY(view->confirmation() && view->confirmation()->isVisible());
        fake::setDefault("ql_session_offered_host_key", fake::Answer::ofText(""));
        view->confirmation()->findChild<QPushButton*>("confirmTrustYes")->click();
        QTRY_COMPARE(fake::count("ql_session_connect"), 3);
        QCOMPARE(argsOf("ql_session_connect").back()[1], std::string("clave-nueva"));
        QCOMPARE(fake::count("ql_known_host_replace"), 0);
    }

    // The automatic reconnection to a host that took the password before and refuses it now: its
    // password changed, and the page asks for the new one.
    void changedPasswordAskedAfterReconnecting() {
        SessionFixture f;
        VS* s = f.model->openSession(ConnectionTarget::direct("192.0.2.32:7777", "clave"), QStringLiteral("vieja"),
                                     VS::Mode::Control);
        s->reconnectDelays = {0ms};
        SessionWindow* page = f.page(s);
        SessionFixture::run(lastHandle());
        fire(lastHandle(), QL_VIEWER_DISCONNECTED, QL_DISCONNECT_IDLE_TIMEOUT, "perdida");
        QTRY_COMPARE(fake::count("ql_session_connect"), 2);
        fire(lastHandle(), QL_VIEWER_CONNECTED, 1, "oficina\nlinux");
        fire(lastHandle(), QL_VIEWER_AUTH, QL_AUTH_PASSWORD);
        fire(lastHandle(), QL_VIEWER_DISCONNECTED, QL_DISCONNECT_AUTH_FAILED, "auth");
        QCOMPARE(page->screen(), SessionWindow::Screen::Password);
        QCOMPARE(titleOf(page), QStringLiteral("Contraseña de oficina"));
        QCOMPARE(detailOf(page), QStringLiteral("La contraseña de ese equipo ha cambiado desde que te conectaste. "
                                                "Escribe la nueva para volver a entrar."));
        QCOMPARE(s->reconnectAttempt(), 0);
        savePicture(page->window(), "sesion-contrasena-cambiada");
        // A new password typed and refused is a wrong one, as ever.
        s->retry(QStringLiteral("otra"));
        fire(lastHandle(), QL_VIEWER_CONNECTED, 1, "oficina\nlinux");
        fire(lastHandle(), QL_VIEWER_AUTH, QL_AUTH_PASSWORD);
        QCOMPARE(detailOf(page), QStringLiteral("Contraseña incorrecta."));
    }

    // The ended session's title follows the host's reason: only a link that went is "lost".
    void endTitleFollowsTheReason() {
        const std::vector<std::pair<uint32_t, QString>> table{
            {QL_DISCONNECT_HOST_REVOKED, "El otro equipo cerró la sesión"},
            {QL_DISCONNECT_VERSION_MISMATCH, "Versiones incompatibles"},
            {QL_DISCONNECT_AUTH_FAILED, "No se aceptaron las credenciales"},
            {QL_DISCONNECT_BUSY, "El otro equipo está ocupado"},
            {QL_DISCONNECT_INTERNAL, "La sesión terminó por un error"},
            {QL_DISCONNECT_IDLE_TIMEOUT, "Se perdió la conexión"},
            {QL_DISCONNECT_NO_DISPLAY, "No hay ninguna pantalla que mostrar"},
            {12, "Se perdió la conexión"}};
        SessionFixture f;
        VS* s = f.open();
        s->reconnectDelays = {};
        SessionWindow* page = f.page(s);
        SessionFixture::run(lastHandle());
        fire(lastHandle(), QL_VIEWER_DISCONNECTED, QL_DISCONNECT_HOST_REVOKED);
        QCOMPARE(page->screen(), SessionWindow::Screen::Lost);
        QCOMPARE(titleOf(page), QStringLiteral("El otro equipo cerró la sesión"));
        QCOMPARE(detailOf(page), QStringLiteral("El otro equipo cerró la sesión."));
        savePicture(page->window(), "sesion-cerrada-por-el-otro");
        for (const auto& [reason, title] : table) {
            forcePhase(s, VS::ConnectionLost{reason, QString()});
            QCOMPARE(titleOf(page), title);
        }
    }

    void closedReasons() {
        const QString internal = QStringLiteral("Se cerró por un error interno.");
        const std::vector<std::pair<uint32_t, QString>> table{
            {0, "La cerraste tú."},
            {1, "El otro equipo cerró la sesión."},
            {2, "El otro equipo tiene una versión de Quenlaris que no admite esto. Actualízalo e inténtalo de nuevo."},
            {3, "No se aceptaron las credenciales."},
            {4, "El otro equipo ya tenía una sesión abierta."},
            {5, internal},
            {6, "Se perdió la conexión con el otro equipo."},
            {7, internal},
            {8, "El otro equipo no puede compartir su pantalla: no tiene ninguna encendida (¿monitor apagado o "
                "desconectado?) o no está en una sesión gráfica. Enciéndela o ábrela allí e inténtalo de nuevo; para "
                "pasar archivos, usa «Sólo transferir archivos», que no necesita pantalla."},
            {12, internal}};
        SessionFixture f;
        VS* s = f.open();
        SessionWindow* page = f.page(s);
        // The one end the core gives from here: closed by this side, with its text.
        SessionFixture::run(lastHandle());
        fire(lastHandle(), QL_VIEWER_DISCONNECTED, QL_DISCONNECT_USER_CLOSED, "hasta luego");
        QCOMPARE(page->screen(), SessionWindow::Screen::Empty);
        QCOMPARE(titleOf(page), QStringLiteral("Sesión terminada"));
        QCOMPARE(detailOf(page), QStringLiteral("La cerraste tú.\nhasta luego"));
        savePicture(page->window(), "sesion-terminada");
        // Every reason, with and without a message.
        for (const auto& [reason, text] : table) {
            for (const QString& message : {QString(), QStringLiteral("<b>adiós</b>")}) {
                forcePhase(s, VS::Closed{reason, message});
                QCOMPARE(page->screen(), SessionWindow::Screen::Empty);
                QCOMPARE(titleOf(page), QStringLiteral("Sesión terminada"));
                QCOMPARE(detailOf(page), message.isEmpty() ? text : text + "\n" + message);
                QCOMPARE(page->screenDetail()->textFormat(), Qt::PlainText);
            }
        }
    }

    void lostConnection() {
        SessionFixture f;
        VS* s = f.open();
        s->reconnectDelays = {0ms, 0ms, 0ms, 0ms, 0ms, 0ms};
        SessionWindow* page = f.page(s);
        SessionFixture::run(lastHandle());
        // Reconnecting: after two failed attempts the page counts the third.
        fire(lastHandle(), QL_VIEWER_DISCONNECTED, QL_DISCONNECT_IDLE_TIMEOUT, "perdida");
        for (int attempt = 1; attempt < 3; ++attempt) {
            QTRY_COMPARE(s->reconnectAttempt(), attempt);
            QTRY_VERIFY(s->hasHandle());
            fire(lastHandle(), QL_VIEWER_DISCONNECTED, QL_DISCONNECT_CONNECT_FAILED, "no");
        }
        QTRY_COMPARE(s->reconnectAttempt(), 3);
        QCOMPARE(titleOf(page), QStringLiteral("Reconectando…"));
        QCOMPARE(detailOf(page), QStringLiteral("Se perdió la conexión con oficina. Intento 3 de 6."));
        // No figures of the link that went.
        QCOMPARE(page->findChild<StatusBar*>()->fps()->text(), QStringLiteral("—"));
        savePicture(page->window(), "sesion-reconectando");
        // The series runs out: the screen says why, as the core last said it.
        for (int attempt = 3; attempt <= 6; ++attempt) {
            QTRY_COMPARE(s->reconnectAttempt(), attempt);
            QTRY_VERIFY(s->hasHandle());
            fire(lastHandle(), QL_VIEWER_DISCONNECTED, QL_DISCONNECT_CONNECT_FAILED,
                 attempt == 6 ? "la conexión se cerró: tiempo de espera agotado" : "");
        }
        QTRY_COMPARE(page->screen(), SessionWindow::Screen::Lost);
        QCOMPARE(detailOf(page), QStringLiteral("Se perdió la conexión con el otro equipo.\nNo se pudo recuperar la "
                                                "conexión tras varios intentos. Último intento: la conexión se cerró: "
                                                "tiempo de espera agotado"));
        savePicture(page->window(), "sesion-no-se-recupero");

        // The lost screen: one Return, one reconnect; none once the page shows something else.
        VS* lost = f.open(VS::Mode::Control, "192.0.2.40:7777");
        lost->reconnectDelays = {};
        SessionWindow* lostPage = f.page(lost);
        SessionFixture::run(lastHandle());
        fire(lastHandle(), QL_VIEWER_DISCONNECTED, QL_DISCONNECT_IDLE_TIMEOUT, "perdida");
        QCOMPARE(lostPage->screen(), SessionWindow::Screen::Lost);
        QCOMPARE(titleOf(lostPage), QStringLiteral("Se perdió la conexión"));
        QCOMPARE(detailOf(lostPage), QStringLiteral("Se perdió la conexión con el otro equipo.\nperdida"));
        QCOMPARE(lostPage->reconnectButton()->property("symbol").toString(), QStringLiteral("arrow.clockwise"));
        savePicture(lostPage->window(), "sesion-conexion-perdida");
        QApplication::setActiveWindow(lostPage->window());
        QVERIFY(QTest::qWaitForWindowActive(lostPage->window()));
        const int before = fake::count("ql_session_connect");
        QTest::keyClick(lostPage->window(), Qt::Key_Return);
        drain();
        QCOMPARE(fake::count("ql_session_connect"), before + 1);
        QCOMPARE(lostPage->screen(), SessionWindow::Screen::Progress);
        QTest::keyClick(lostPage->window(), Qt::Key_Return);
        drain();
        QCOMPARE(fake::count("ql_session_connect"), before + 1);

        // "Cerrar" closes the session and the page.
        SessionFixture::run(lastHandle());
        fire(lastHandle(), QL_VIEWER_DISCONNECTED, QL_DISCONNECT_IDLE_TIMEOUT, "perdida");
        QCOMPARE(lostPage->screen(), SessionWindow::Screen::Lost);
        const QUuid id = lost->id();
        QPointer<SessionWindow> guard(lostPage);
        lostPage->closeButton()->click();
        drain();
        QVERIFY(f.model->session(id) == nullptr);
        QTRY_VERIFY(guard.isNull());
    }

    void filesModeAndMissingSession() {
        SessionFixture f;
        VS* s = f.open(VS::Mode::Files);
        SessionWindow* page = f.page(s);
        SessionFixture::run(lastHandle());
        QCOMPARE(page->screen(), SessionWindow::Screen::Running);
        QVERIFY(page->statusView() == nullptr);
        QVERIFY(page->findChild<StatusBar*>() == nullptr);
        QCOMPARE(page->windowTitle(), QStringLiteral("Archivos de oficina"));
        QCOMPARE(page->window()->windowTitle(), QStringLiteral("Archivos de oficina"));
        QVERIFY(page->findChild<QWidget*>("fileManagerView"));
        QVERIFY(page->remoteScreens().isEmpty());
        QCOMPARE(page->sessionToolbar()->visibleTexts(), (QStringList{"---", "transfersButton", "Desconectar"}));

        // A page for a session that is gone shows so and keeps no session.
        QMainWindow* missing = f.shell->windows()->openSession(QUuid::createUuid());
        auto* view = missing->findChild<MissingSessionView*>();
        QVERIFY(view);
        QCOMPARE(view->title()->text(), QStringLiteral("Esa sesión ya no está abierta"));
        QCOMPARE(view->description()->text(), QStringLiteral("Conecta de nuevo desde la ventana principal."));
        QCOMPARE(view->symbol()->property("symbol").toString(), QStringLiteral("display.trianglebadge.exclamationmark"));
        savePicture(missing->window(), "sesion-inexistente");
    }

    void closingThePageClosesTheSession() {
        SessionFixture f;
        VS* s = f.open();
        const QUuid id = s->id();
        QlSession* h = lastHandle();
        SessionWindow* page = f.page(s);
        page->window()->close();
        drain();
        QVERIFY(f.model->session(id) == nullptr);
        bool freed = false;
        for (const auto& fs : fake::sessions()) freed = freed || (fs.handle == h && fs.freed);
        QVERIFY(freed);

        // "Desconectar": the session, then the page; the page's own close finds nothing more.
        VS* other = f.open(VS::Mode::Control, "192.0.2.7:7777");
        QPointer<SessionWindow> second(f.page(other));
        const QUuid otherId = other->id();
        second->sessionToolbar()->disconnectAction()->trigger();
        drain();
        QVERIFY(f.model->session(otherId) == nullptr);
        QTRY_VERIFY(second.isNull());
    }

    void noImageNotice() {
        SessionFixture f;
        VS* s = f.open();
        SessionWindow* page = f.page(s);
        page->noImageDelay = 150ms;
        SessionFixture::run(lastHandle());
        QCOMPARE(page->remoteScreens().size(), 1);
        QVERIFY(!page->noImageNotice()->shown());
        QTRY_VERIFY(page->noImageNotice()->shown());
        QCOMPARE(page->noImageNotice()->title()->text(), QStringLiteral("Conectado, pero no llega imagen"));
        // A Linux host: what keeps it from reading its screen there, not a Mac's settings.
        QCOMPARE(page->noImageNotice()->text()->text(),
                 QStringLiteral("La sesión está establecida y cifrada con oficina, pero ese equipo no está enviando su "
                                "pantalla.\n\nLo habitual es que allí no se pueda leer la pantalla: Quenlaris la "
                                "comparte en una sesión X11 (Xorg), no en Wayland. También puede ser que tenga una "
                                "versión de Quenlaris distinta a la de este equipo."));
        QCOMPARE(noImageReasons(QStringLiteral("macOS 14")),
                 QStringLiteral("Lo habitual es que allí falte el permiso de grabación de pantalla (Ajustes del "
                                "sistema › Privacidad y seguridad › Grabación de pantalla), o que tenga una versión de "
                                "Quenlaris distinta a la de este equipo."));
        savePicture(page->window(), "sesion-sin-imagen");
        QlViewerEvent stats{};
        stats.kind = QL_VIEWER_STATS;
        stats.frames_received = 1;
        fake::fireViewerEvent(lastHandle(), stats);
        drain();
        QVERIFY(!page->noImageNotice()->shown());

        // A first composition that leaves early sets the flag: the next running view shows the
        // notice at once.
        VS* early = f.open(VS::Mode::Control, "192.0.2.8:7777");
        SessionWindow* earlyPage = f.page(early);
        earlyPage->noImageDelay = 1h;
        early->reconnectDelays = {0ms};
        SessionFixture::run(lastHandle());
        QVERIFY(!earlyPage->noImageFlag());
        fire(lastHandle(), QL_VIEWER_DISCONNECTED, QL_DISCONNECT_IDLE_TIMEOUT, "perdida");
        QVERIFY(earlyPage->noImageFlag());
        QTRY_VERIFY(early->hasHandle());
        fire(lastHandle(), QL_VIEWER_STARTED);
        QCOMPARE(earlyPage->screen(), SessionWindow::Screen::Running);
        QVERIFY(earlyPage->noImageNotice()->shown());
    }

    void bannerAndDropTexts() {
        SessionFixture f;
        VS* s = f.open();
        SessionWindow* page = f.page(s);
        SessionFixture::run(lastHandle());
        // Opening the same target again reuses the session and flashes the banner.
        s->noticeDuration = 100ms;
        QCOMPARE(f.open(), s);
        QVERIFY(page->banner()->shown());
        QCOMPARE(page->banner()->text()->text(), QStringLiteral("Ya tenías una sesión abierta con este equipo: es esta"));
        QCOMPARE(page->banner()->y(), 16);
        savePicture(page->window(), "sesion-ya-abierta");

        s->setDropTargeted(true);
        QVERIFY(page->dropHint()->shown());
        QCOMPARE(page->dropHint()->text()->text(), QStringLiteral("Suéltalos donde quieras pegarlos en el otro equipo"));
        QCOMPARE(page->dropHint()->symbol()->property("symbol").toString(), QStringLiteral("arrow.down.doc"));
        savePicture(page->window(), "sesion-soltar-archivos");
        s->setDropTargeted(false);
        QTRY_VERIFY(!page->dropHint()->isVisible());

        VS* view = f.open(VS::Mode::View, "192.0.2.9:7777");
        SessionWindow* viewPage = f.page(view);
        SessionFixture::run(lastHandle());
        view->setDropTargeted(true);
        QCOMPARE(viewPage->dropHint()->text()->text(), QStringLiteral("Suéltalos para enviarlos a Descargas del otro equipo"));
    }

    void toolbarFollowsTheSession() {
        SessionFixture f;
        VS* s = f.open();
        SessionWindow* page = f.page(s);
        SessionToolbar* bar = page->sessionToolbar();
        QCOMPARE(bar->visibleTexts(), QStringList{"Desconectar"});
        SessionFixture::run(lastHandle());
        QCOMPARE(bar->visibleTexts(), (QStringList{"---", "Archivos", "transfersButton", "zoomControl", "Equilibrado",
                                                   "Privacidad", "Controlando", "Desconectar"}));
        savePicture(page->window(), "sesion-en-marcha");

        // The Android keys by the host's system text.
        const std::vector<std::pair<const char*, bool>> systems{
            {"tablet\nAndroid 14", true}, {"tablet\nANDROID", true}, {"pc\nLinux (android)", false}};
        int n = 20;
        for (const auto& [hello, android] : systems) {
            VS* other = f.open(VS::Mode::Control, QStringLiteral("192.0.2.%1:7777").arg(n++));
            SessionFixture::run(lastHandle(), hello);
            QCOMPARE(f.page(other)->sessionToolbar()->visibleTexts().contains("Atrás"), android);
            if (android) {
                QCOMPARE(f.page(other)->sessionToolbar()->visibleTexts().mid(0, 3),
                         (QStringList{"Atrás", "Inicio", "Recientes"}));
            }
        }
        // A press and a release at the centre, only with input on.
        SessionToolbar* androidBar = f.page(f.model->sessions()[1])->sessionToolbar();
        fake::reset();
        QVERIFY(f.model->sessions()[1]->sendsInput());
        const std::vector<uint8_t> buttons{3, 2, 4};
        for (int i = 0; i < 3; ++i) androidBar->androidActions()[i]->trigger();
        std::vector<std::vector<std::string>> expected;
        for (uint8_t b : buttons) {
            expected.push_back({std::to_string(b), "true", "0", "0.500000", "0.500000"});
            expected.push_back({std::to_string(b), "false", "0", "0.500000", "0.500000"});
        }
        QCOMPARE(argsOf("ql_session_pointer_button"), expected);
        androidBar->inputAction()->trigger();  // "Sólo mirando"
        QVERIFY(!f.model->sessions()[1]->sendsInput());
        QCOMPARE(androidBar->inputAction()->text(), QStringLiteral("Sólo mirando"));
        QCOMPARE(androidBar->inputAction()->property("symbol").toString(), QStringLiteral("eye"));
        androidBar->androidActions()[0]->trigger();
        QCOMPARE(fake::count("ql_session_pointer_button"), 6);

        // A view-only session starts "Sólo mirando"; the switch may turn input on (the host is
        // the one that drops input in a view-only session).
        VS* view = f.open(VS::Mode::View, "192.0.2.50:7777");
        SessionFixture::run(lastHandle(), "tablet\nAndroid 14");
        SessionToolbar* viewBar = f.page(view)->sessionToolbar();
        QCOMPARE(viewBar->inputAction()->text(), QStringLiteral("Sólo mirando"));
        QVERIFY(!viewBar->inputAction()->isChecked());
        viewBar->inputAction()->trigger();
        QVERIFY(view->sendsInput());
        QCOMPARE(viewBar->inputAction()->text(), QStringLiteral("Controlando"));
        viewBar->androidActions()[1]->trigger();
        QCOMPARE(fake::count("ql_session_pointer_button"), 8);
    }

    void displayMenu() {
        SessionFixture f;
        VS* s = f.open();
        SessionWindow* page = f.page(s);
        SessionToolbar* bar = page->sessionToolbar();
        SessionFixture::run(lastHandle(), "oficina\nlinux", 2);
        QVERIFY(bar->visibleTexts().contains("Pantalla 1"));
        QCOMPARE(bar->displayButton()->property("symbol").toString(), QStringLiteral("display"));
        QCOMPARE(menuTexts(bar->displayMenu()),
                 (QStringList{"Pantalla", "Pantalla 1", "Pantalla 2", "---", "Ver todas a la vez", "---",
                              "Abrir la pantalla 1 en una pestaña nueva", "Abrir la pantalla 1 en otra ventana",
                              "Abrir la pantalla 2 en una pestaña nueva", "Abrir la pantalla 2 en otra ventana"}));
        auto entry = [&](const QString& text) -> QAction* {
            for (QAction* a : bar->displayMenu()->actions()) {
                if (a->text() == text) return a;
            }
            return nullptr;
        };
        // The shown display cannot open again; the other can.
        QVERIFY(entry("Pantalla 1")->isChecked());
        QVERIFY(!entry("Abrir la pantalla 1 en una pestaña nueva")->isEnabled());
        QVERIFY(entry("Abrir la pantalla 2 en otra ventana")->isEnabled());
        QTimer::singleShot(300, bar->displayMenu(), [&] {
            savePicture(bar->displayMenu(), "sesion-menu-pantallas");
            bar->displayMenu()->close();
        });
        bar->displayButton()->menu()->exec(QPoint(0, 0));

        entry("Ver todas a la vez")->trigger();
        drain();
        QVERIFY(s->showsAllDisplays());
        QCOMPARE(bar->displayButton()->text(), QStringLiteral("Todas"));
        QCOMPARE(bar->displayButton()->property("symbol").toString(), QStringLiteral("rectangle.split.2x1"));
        QCOMPARE(argsOf("ql_session_set_displays").back(), (std::vector<std::string>{"0", "1"}));
        // All displays: a row of two screens; only the first takes the focus, the input target
        // carries the border.
        QCOMPARE(page->remoteScreens().size(), 2);
        s->setInputTarget(1);
        auto border = [](RemoteScreen* r) {
            auto* b = r->findChild<AccentBorder*>();
            return b != nullptr && b->isVisibleTo(r);
        };
        QVERIFY(!border(page->remoteScreens()[0]));
        QVERIFY(border(page->remoteScreens()[1]));
        QVERIFY(!entry("Abrir la pantalla 2 en una pestaña nueva")->isEnabled());
        savePicture(page->window(), "sesion-todas-las-pantallas");

        // A host claiming 300 displays gets 255 entries per list.
        VS* many = f.open(VS::Mode::Control, "192.0.2.30:7777");
        SessionFixture::run(lastHandle(), "granja\nlinux", 300);
        QMenu* menu = f.page(many)->sessionToolbar()->displayMenu();
        int choices = 0, tabs = 0, windows = 0;
        for (QAction* a : menu->actions()) {
            if (a->text().startsWith("Pantalla ")) ++choices;
            if (a->text().endsWith("en una pestaña nueva")) ++tabs;
            if (a->text().endsWith("en otra ventana")) ++windows;
        }
        QCOMPARE(choices, 255);
        QCOMPARE(tabs, 255);
        QCOMPARE(windows, 255);
    }

    void qualityAndPrivacyMenus() {
        SessionFixture f;
        VS* s = f.open();
        SessionWindow* page = f.page(s);
        SessionFixture::run(lastHandle());
        auto* quality = page->findChild<QualityMenu*>();
        auto* privacy = page->findChild<PrivacyMenu*>();
        QCOMPARE(quality->text(), QStringLiteral("Equilibrado"));
        QCOMPARE(quality->description()->text(), QStringLiteral("Resolución completa a 60 fps."));
        QCOMPARE(menuTexts(quality->menu()).mid(0, 5),
                 (QStringList{"Calidad de imagen", "Velocidad", "Equilibrado", "Calidad", "---"}));
        quality->presetAction(QualityPreset::Speed)->trigger();
        quality->presetAction(QualityPreset::Speed)->trigger();
        QCOMPARE(argsOf("ql_session_set_quality"), (std::vector<std::vector<std::string>>{{"0"}}));
        QCOMPARE(quality->text(), QStringLiteral("Velocidad"));
        QCOMPARE(quality->property("symbol").toString(), QStringLiteral("hare"));
        QCOMPARE(quality->description()->text(), QStringLiteral("Menos píxeles y 30 fps. Para redes justas o pantallas 4K."));
        QVERIFY(quality->presetAction(QualityPreset::Speed)->isChecked());

        QCOMPARE(privacy->text(), QStringLiteral("Privacidad"));
        QCOMPARE(privacy->property("symbol").toString(), QStringLiteral("eye.slash"));
        QCOMPARE(menuTexts(privacy->menu()), (QStringList{"Pantalla del remoto en negro", "Bloquear su teclado y ratón"}));
        privacy->blockAction()->trigger();
        // The warning shows at once while the block is wished for and not confirmed.
        QVERIFY(privacy->warningAction()->isVisible());
        QCOMPARE(menuTexts(privacy->menu()).last(),
                 QStringLiteral("No se pudo bloquear la entrada: el otro equipo no dejó tomar su teclado y ratón (otro "
                                "programa los tiene tomados, o no es una sesión X11)."));
        QCOMPARE(inputBlockRefused(QStringLiteral("macOS 14")),
                 QStringLiteral("No se pudo bloquear la entrada: al otro equipo le falta el permiso de accesibilidad."));
        privacy->blankAction()->trigger();
        QCOMPARE(argsOf("ql_session_set_host_privacy"),
                 (std::vector<std::vector<std::string>>{{"false", "true"}, {"true", "true"}}));
        QVERIFY(privacy->blankAction()->isChecked());
        QVERIFY(privacy->blockAction()->isChecked());
        QCOMPARE(privacy->property("symbol").toString(), QStringLiteral("eye.slash"));
        fire(lastHandle(), QL_VIEWER_HOST_PRIVACY, 3);
        QVERIFY(!privacy->warningAction()->isVisible());
        QCOMPARE(privacy->property("symbol").toString(), QStringLiteral("eye.slash.fill"));
        QTimer::singleShot(300, privacy->menu(), [&] {
            savePicture(privacy->menu(), "sesion-menu-privacidad");
            privacy->menu()->close();
        });
        privacy->menu()->exec(QPoint(0, 0));
        QTimer::singleShot(300, quality->menu(), [&] {
            savePicture(quality->menu(), "sesion-menu-calidad");
            quality->menu()->close();
        });
        quality->menu()->exec(QPoint(0, 0));
    }

    void passwordRetry() {
        SessionFixture f;
        VS* s = f.open();
        SessionWindow* page = f.page(s);
        fire(lastHandle(), QL_VIEWER_CONNECTED, 1, "oficina\nlinux");
        fire(lastHandle(), QL_VIEWER_AUTH, QL_AUTH_PASSWORD);
        QCOMPARE(page->screen(), SessionWindow::Screen::Password);
        PasswordRetry* form = page->passwordForm();
        QCOMPARE(form->field()->echoMode(), QLineEdit::Password);
        QCOMPARE(form->field()->placeholderText(), QStringLiteral("Contraseña"));
        QCOMPARE(form->field()->width(), 220);
        QVERIFY(!form->button()->isEnabled());
        QApplication::setActiveWindow(page->window());
        QVERIFY(QTest::qWaitForWindowActive(page->window()));
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form->field()));
        // Return with nothing typed sends nothing.
        const int before = fake::count("ql_session_connect");
        QTest::keyClick(form->field(), Qt::Key_Return);
        QCOMPARE(fake::count("ql_session_connect"), before);
        // Blanks count, as typed; one Return is one retry.
        QTest::keyClicks(form->field(), " clave ");
        QVERIFY(form->button()->isEnabled());
        savePicture(page->window(), "sesion-contrasena-escrita");
        QTest::keyClick(form->field(), Qt::Key_Return);
        drain();
        QCOMPARE(fake::count("ql_session_connect"), before + 1);
        QCOMPARE(argsOf("ql_session_connect").back()[2], std::string("<texto>"));
        QCOMPARE(page->screen(), SessionWindow::Screen::Progress);
        // The text stays in the field alone.
        for (QObject* o : page->findChildren<QObject*>()) {
            for (const QByteArray& name : o->dynamicPropertyNames()) {
                QVERIFY(!o->property(name).toString().contains("clave"));
            }
        }
        // The host asks again: the form comes back empty.
        fire(lastHandle(), QL_VIEWER_AUTH, QL_AUTH_PASSWORD);
        QCOMPARE(page->screen(), SessionWindow::Screen::Password);
        QVERIFY(form->field()->text().isEmpty());
    }

    void symbolsWithoutAnIconTheme() {
        // A theme that does not exist, as on a bare X server: every symbol still draws something.
        const QString theme = QIcon::themeName(), fallback = QIcon::fallbackThemeName();
        QIcon::setThemeName(QStringLiteral("tema-que-no-existe"));
        QIcon::setFallbackThemeName(QStringLiteral("tema-que-no-existe"));
        const auto restore = qScopeGuard([&] {
            QIcon::setThemeName(theme);
            QIcon::setFallbackThemeName(fallback);
        });
        const QStringList used{"display.trianglebadge.exclamationmark", "exclamationmark.shield.fill", "lock.fill",
                               "wifi.exclamationmark", "arrow.clockwise", "rectangle.split.2x1", "display",
                               "plus.square.on.square", "macwindow.badge.plus", "folder", "cursorarrow.click", "eye",
                               "xmark.circle", "hare", "dial.medium", "sparkles", "eye.slash", "eye.slash.fill",
                               "rectangle.slash", "keyboard.badge.ellipsis", "exclamationmark.triangle", "info.circle",
                               "arrow.down.doc", "doc.on.clipboard", "checkmark.circle", "arrowtriangle.backward",
                               "circle", "square",
                               // the zoom control's
                               "plus.magnifyingglass", "minus.magnifyingglass"};
        // What a running page for an Android host with two displays carries, menus included, is
        // among them (the file views placed in it have their own fallback).
        SessionFixture f;
        VS* s = f.open();
        SessionFixture::run(lastHandle(), "tableta\nAndroid 14", 2);
        auto fileView = [](const QObject* o) {
            for (; o != nullptr; o = o->parent()) {
                if (QByteArray(o->metaObject()->className()).startsWith("quenlaris::app::files::")) return true;
            }
            return false;
        };
        QSet<QString> carried;
        for (QObject* o : f.page(s)->window()->findChildren<QObject*>()) {
            if (fileView(o)) continue;
            const QString symbol = o->property("symbol").toString();
            if (!symbol.isEmpty()) carried.insert(symbol);
        }
        for (const char* expected : {"arrowtriangle.backward", "rectangle.split.2x1", "plus.square.on.square", "hare",
                                     "eye.slash", "keyboard.badge.ellipsis", "wifi.exclamationmark"}) {
            QVERIFY2(carried.contains(QString::fromLatin1(expected)), expected);
        }
        for (const QString& symbol : carried) QVERIFY2(used.contains(symbol), qPrintable(symbol));

        // Each one is a picture with something drawn; all of them on one sheet to look at.
        const int cell = 48, columnWidth = 400, rows = int(used.size() + 1) / 2;
        QImage sheet(2 * columnWidth, rows * (cell + 8) + 8, QImage::Format_ARGB32);
        sheet.fill(Qt::white);
        QPainter painter(&sheet);
        for (int i = 0; i < used.size(); ++i) {
            const QPixmap picture = symbols::pixmap(used[i], cell);
            QVERIFY2(!picture.isNull(), qPrintable(used[i]));
            const QImage image = picture.toImage().convertToFormat(QImage::Format_ARGB32);
            bool drawn = false;
            for (int y = 0; y < image.height() && !drawn; ++y) {
                for (int x = 0; x < image.width() && !drawn; ++x) drawn = qAlpha(image.pixel(x, y)) > 0;
            }
            QVERIFY2(drawn, qPrintable(used[i]));
            const QPoint at((i % 2) * columnWidth + 8, (i / 2) * (cell + 8) + 8);
            painter.drawPixmap(at, picture);
            painter.drawText(QRect(at + QPoint(cell + 10, 0), QSize(columnWidth - cell - 20, cell)),
                             Qt::AlignVCenter, used[i]);
        }
        painter.end();
        QDir().mkpath(QStringLiteral(QL_SCREENSHOT_DIR));
        QVERIFY(sheet.save(QStringLiteral(QL_SCREENSHOT_DIR "/simbolos-sesion.png")));
    }

    void hostTextsArePlain() {
        SessionFixture f;
        VS* s = f.open();
        SessionWindow* page = f.page(s);
        fire(lastHandle(), QL_VIEWER_CONNECTED, 1, "<img src=\"/etc/passwd\"><b>x</b>\nlinux");
        fire(lastHandle(), QL_VIEWER_AUTH, QL_AUTH_PENDING_APPROVAL);
        for (QLabel* label : page->findChildren<QLabel*>()) {
            if (label->text().contains("<img")) QCOMPARE(label->textFormat(), Qt::PlainText);
        }
        QVERIFY(detailOf(page).contains("<img src=\"/etc/passwd\"><b>x</b>"));
    }
};

APP_TEST(SessionWindowTest)
#include "test_session_window.moc"
