// The main window on two real cores in this process, on loopback, on a private X server: A's host
// panel shows what its core offers; A's copied connection info pasted on B connects B to A, A
// lists B, a second "Conectar" only brings the session forward; a pasted key that is not A's
// makes the connection fail before any password reaches A. Requests without password: A's
// prompt is answered by a click, by its own countdown, and never by Return. The copied info is
// never offered by the clipboard service a host shares.
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QTest>

#include "app/ql/text.h"
#include "platform/clipboard.h"
#include "app/ui/settings/access_settings.h"
#include "app/ui/connect_logic.h"
#include "app/ui/root_view.h"
#include "screens.h"
#include "test_registry.h"
#include "two_instances.h"

using namespace quenlaris::app;
using VS = ViewerSession;
using apptest::child;
using apptest::ended;
using apptest::shown;

namespace {

// The prompts count 100 ms ticks, 100 of them: long enough for a click on a loaded machine,
// short enough to watch one deny by itself.
Timing promptTiming() {
    Timing t = apptest::fastTiming();
    t.tick = std::chrono::milliseconds(100);
    t.approvalSeconds = 100;
    return t;
}

// The text a session ended with, empty while it has not failed.
QString failure(const VS* s) {
    const auto* f = std::get_if<VS::Failed>(&s->phase());
    return f ? f->message : QString();
}

const QString kNobodyAccepted = QStringLiteral(
    "Nadie aceptó la conexión en el otro equipo. Escribe la contraseña de ese equipo para entrar sin que nadie tenga que "
    "aceptar.");
const QString kRefused = QStringLiteral(
    "En el otro equipo rechazaron la conexión. Si tienes la contraseña de ese equipo, escríbela para entrar sin que "
    "nadie tenga que aceptar.");

QString peerFingerprints(HostPanel* panel) {
    QStringList out;
    for (QLabel* l : panel->findChildren<QLabel*>(QStringLiteral("huellaConectado"))) out << l->text();
    return out.join('\n');
}

}  // namespace

class MainWindowEndToEndTest : public QObject {
    Q_OBJECT
    // C is a third viewer: the core asks no more for a while about a viewer just turned down.
    apptest::Instance a_, b_, c_;

    void closeSessions() {
        for (auto* m : {b_.model.get(), c_.model.get()}) {
            for (VS* s : std::vector<VS*>(m->sessions())) m->closeSession(s->id());
        }
        QTRY_VERIFY_WITH_TIMEOUT(a_.model->host()->peers().empty(), 30000);
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w != a_.window.get() && w != b_.window.get()) w->close();
        }
    }

private slots:
    void initTestCase() {
        qputenv("QUENLARIS_CAPTURE", "synthetic");
        QVERIFY2(a_.start(promptTiming(), false), qPrintable(ql::lastError()));
        QVERIFY2(b_.start(promptTiming(), true), qPrintable(ql::lastError()));
        QVERIFY2(c_.start(promptTiming(), false), qPrintable(ql::lastError()));
        a_.window->setWindowTitle(QStringLiteral("A"));
        b_.window->setWindowTitle(QStringLiteral("B"));
        a_.window->show();
        b_.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(a_.window.get()));
        QVERIFY(QTest::qWaitForWindowExposed(b_.window.get()));
        QTRY_VERIFY_WITH_TIMEOUT(a_.port() != 0, 30000);
    }
    void cleanupTestCase() {
        c_.stop();
        b_.stop();
        a_.stop();
    }

    void hostPanelShowsTheCore() {
        HostPanel* panel = a_.hostPanel();
        QVERIFY(panel);
        const QString address = QStringLiteral("127.0.0.1:%1").arg(a_.port());
        QCOMPARE(panel->address(), address);
        QCOMPARE(child<LabeledField>(panel, "campoDireccion")->value()->text(), address);
        const QString password = ql::take(ql_host_session_password(a_.model->core()->raw()));
        QCOMPARE(child<QLabel>(panel, "contrasenaSesion")->text(), password);
        QCOMPARE(child<LabeledField>(panel, "campoHuella")->value()->text(), a_.model->core()->fingerprint());
        QCOMPARE(child<QLabel>(panel, "clavePublica")->text(), a_.model->core()->publicKey());
        QCOMPARE(child<QLabel>(panel, "estadoEquipo")->text(), QStringLiteral("Esperando a que alguien conecte."));
        // Under an X server with XTEST both checks pass: no permission card.
        QTRY_VERIFY(panel->permissions()->screenRecording() && panel->permissions()->accessibility());
        QVERIFY(!panel->findChild<QWidget*>("tarjetaPantalla"));
        QVERIFY(!panel->findChild<QWidget*>("tarjetaControl"));
        QVERIFY(apptest::screenshot(a_.window.get(), "A-principal"));
    }

    void copyPasteConnectAndReuse() {
        HostPanel* panel = a_.hostPanel();
        auto* copy = child<QPushButton>(panel, "copiarDireccion");
        child<QWidget>(panel, "conexionDirecta")->findChild<QToolButton*>()->click();
        QVERIFY(shown(copy));
        apptest::click(copy);
        const QMimeData* copied = QApplication::clipboard()->mimeData();
        QVERIFY(copied);
        QCOMPARE(copied->data("x-kde-passwordManagerHint"), QByteArray("secret"));
        const QString password = a_.model->host()->sessionPassword();
        QCOMPARE(copied->text(), QStringLiteral("127.0.0.1:%1\n%2\n%3").arg(a_.port()).arg(password, a_.model->core()->publicKey()));

        ConnectPanel* connect = b_.connectPanel();
        QVERIFY(connect);
        apptest::click(child<QPushButton>(connect, "pegar"));
        QCOMPARE(connect->form().mode, ConnectLogic::Mode::Direct);
        QCOMPARE(child<QLineEdit>(connect, "direccion")->text(), QStringLiteral("127.0.0.1:%1").arg(a_.port()));
        QCOMPARE(child<QLineEdit>(connect, "contrasena")->text(), password);
        QVERIFY(apptest::screenshot(b_.window.get(), "B-pegado"));
        auto* go = child<QPushButton>(connect, "conectar");
        QVERIFY(go->isEnabled());
        apptest::click(go);
        QCOMPARE(b_.model->sessions().size(), size_t(1));
        VS* s = b_.model->sessions().front();
        QTRY_VERIFY_WITH_TIMEOUT(std::holds_alternative<VS::Running>(s->phase()), 30000);
        QVERIFY(b_.shell->windows()->find(WindowManager::sessionKey(s->id())));
        // A lists B by its fingerprint with a running time, and by the name B's greeting gave,
        // though the password let it in without a prompt.
        QTRY_COMPARE_WITH_TIMEOUT(peerFingerprints(panel), b_.model->core()->fingerprint(), 30000);
        auto* time = child<QLabel>(panel, "tiempoConectado");
        QTRY_VERIFY(time && time->text().contains(':'));
        const QString bName = ql::take(ql_core_device_name(b_.model->core()->raw()));
        QVERIFY(!bName.isEmpty());
        auto* named = child<QLabel>(panel, "nombreConectado");
        QVERIFY(named);
        QVERIFY2(named->text().startsWith(bName), qPrintable(named->text()));
        QCOMPARE(child<QPushButton>(panel, "desconectarConectado")->toolTip(),
                 "Desconectar a " + named->text() + " (" + b_.model->core()->fingerprint() + ")");
        QVERIFY(apptest::screenshot(a_.window.get(), "A-conectado"));
        // B's recent for A keeps A's key.
        bool keyed = false;
        for (const auto& r : b_.model->connections()->recents()) {
            if (const auto* d = r.target.asDirect()) keyed |= d->key == a_.model->core()->publicKey();
        }
        QVERIFY(keyed);

        // A second "Conectar": the same session comes forward, no second one.
        apptest::click(go);
        QCOMPARE(b_.model->sessions().size(), size_t(1));
        QVERIFY(child<QLabel>(connect, "mensaje")->text().startsWith(QStringLiteral("Ya hay una sesión abierta con ")));
        QVERIFY(apptest::screenshot(b_.window.get(), "B-reutilizada"));
        closeSessions();
    }

    // A viewer let in by the password is named in the tray's "Conectados ahora" as one let in at
    // a prompt: A connects to B (the instance with a shell) with B's password.
    void trayNamesAViewerLetInByPassword() {
        QTRY_VERIFY_WITH_TIMEOUT(b_.port() != 0, 30000);
        const auto target = ConnectionTarget::direct(QStringLiteral("127.0.0.1:%1").arg(b_.port()), b_.model->core()->publicKey());
        VS* s = a_.model->openSession(target, b_.model->host()->sessionPassword(), VS::Mode::Control);
        QVERIFY(s);
        QTRY_VERIFY_WITH_TIMEOUT(std::holds_alternative<VS::Running>(s->phase()), 30000);
        const QString aPrint = a_.model->core()->fingerprint();
        const QString aName = ql::take(ql_core_device_name(a_.model->core()->raw()));
        QTRY_COMPARE_WITH_TIMEOUT(b_.model->host()->peers().size(), size_t(1), 30000);
        // The tray's hooks, as the shell's main window sets them when it is made and shown.
        auto* root = qobject_cast<RootView*>(b_.shell->windows()->mainWindow()->centralWidget());
        QVERIFY(root);
        root->installHooks();
        QMenu menu;
        b_.shell->menus()->rellenar(&menu, true);
        QString entry;
        for (QAction* a : menu.actions()) {
            if (a->objectName() == QStringLiteral("desconectar")) entry = a->text();
        }
        QVERIFY2(entry.startsWith("Desconectar a " + QString(aName).replace('&', "&&")), qPrintable(entry));
        QVERIFY2(entry.endsWith(" (" + aPrint + ")"), qPrintable(entry));
        auto* named = child<QLabel>(b_.hostPanel(), "nombreConectado");
        QTRY_VERIFY(named && named->text().startsWith(aName));
        QVERIFY(apptest::screenshot(b_.window.get(), "B-conectado-por-contrasena"));
        a_.model->closeSession(s->id());
        QTRY_VERIFY_WITH_TIMEOUT(b_.model->host()->peers().empty(), 30000);
    }

    // The clipboard service a host shares with its viewers: the copied connection info (marked
    // secret) is never offered for sharing; the same text without the mark is.
    void copiedSecretIsNotShared() {
        namespace cb = quenlaris::platform::clipboard;
        auto service = cb::open_clipboard(qgetenv("DISPLAY").toStdString());
        QVERIFY(service);
        QTest::qWait(300);
        apptest::click(child<QPushButton>(a_.hostPanel(), "copiarDireccion"));
        const QString text = QApplication::clipboard()->text();
        QVERIFY(!text.isEmpty());
        for (int i = 0; i < 20; ++i) {
            QTest::qWait(100);
            QVERIFY(!service->poll_external_change().has_value());
        }
        QApplication::clipboard()->setText(text);
        std::optional<cb::ClipboardContent> seen;
        QVERIFY(QTest::qWaitFor([&] { return (seen = service->poll_external_change()).has_value(); }, 20000));
        QCOMPARE(*seen, cb::ClipboardContent(cb::ClipboardContent::Text{text.toStdString()}));
    }

    void aForeignKeyIsRefused() {
        // The address form with B's own key instead of A's: the core refuses the host before a
        // password is sent, so A never sees an attempt.
        const size_t before = a_.model->host()->activity().size();
        const QString text = QStringLiteral("127.0.0.1:%1\n%2\n%3")
                                 .arg(a_.port())
                                 .arg(a_.model->host()->sessionPassword(), b_.model->core()->publicKey());
        QApplication::clipboard()->setText(text);
        b_.window->select(MainWindow::Panel::Connect);
        ConnectPanel* connect = b_.connectPanel();
        apptest::click(child<QPushButton>(connect, "pegar"));
        QCOMPARE(connect->form().key, b_.model->core()->publicKey());
        apptest::click(child<QPushButton>(connect, "conectar"));
        QCOMPARE(b_.model->sessions().size(), size_t(1));
        VS* s = b_.model->sessions().front();
        QTRY_VERIFY_WITH_TIMEOUT(ended(s), 30000);
        QVERIFY(!std::holds_alternative<VS::Running>(s->phase()));
        QTest::qWait(300);
        for (size_t i = 0; i + before < a_.model->host()->activity().size(); ++i) {
            QVERIFY(!std::holds_alternative<HostEvent::PeerAuthenticated>(a_.model->host()->activity()[i].kind));
        }
        QVERIFY(a_.model->host()->peers().empty());
        closeSessions();
    }

    void promptsForRequestsWithoutPassword() {
        QVERIFY(!a_.model->host()->setAllowPasswordless(true).has_value());
        const auto target = ConnectionTarget::direct(QStringLiteral("127.0.0.1:%1").arg(a_.port()), a_.model->core()->publicKey());
        const QString bPrint = b_.model->core()->fingerprint();

        // Accepted with a click.
        VS* first = b_.model->openSession(target, std::nullopt, VS::Mode::Control);
        QTRY_COMPARE_WITH_TIMEOUT(a_.approvals->openCount(), 1, 30000);
        ApprovalDialog* prompt = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* d = qobject_cast<ApprovalDialog*>(w); d && d->isVisible()) prompt = d;
        }
        QVERIFY(prompt);
        bool showsPrint = false;
        for (QLabel* l : prompt->findChildren<QLabel*>()) showsPrint |= l->text() == bPrint;
        QVERIFY(showsPrint);
        QVERIFY(apptest::screenshot(prompt, "A-peticion"));
        // Nobody is listed while the person has not answered.
        QTest::qWait(300);
        QVERIFY(a_.model->host()->peers().empty());
        QTest::mouseClick(prompt->acceptButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(std::holds_alternative<VS::Running>(first->phase()), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(peerFingerprints(a_.hostPanel()), bPrint, 30000);
        closeSessions();

        // Left alone (C asking): the countdown denies, C's attempt ends, A lists nobody.
        VS* second = c_.model->openSession(target, std::nullopt, VS::Mode::Control);
        // The host's wait for its person, shortened here as its prompt's countdown is.
        second->approvalWait = promptTiming().tick * promptTiming().approvalSeconds;
        QTRY_COMPARE_WITH_TIMEOUT(a_.approvals->openCount(), 1, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(a_.approvals->openCount(), 0, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(ended(second), 30000);
        QVERIFY2(failure(second) == kNobodyAccepted, qPrintable(apptest::endDescription(second)));
        // The host hears of the denied peer's departure after the viewer does.
        QTRY_VERIFY_WITH_TIMEOUT(a_.model->host()->peers().empty(), 30000);
        closeSessions();

        // Return does nothing; Escape denies. The core holds off prompts from a source it just
        // turned down (loopback here, as C was) for a few seconds: B asks again until it is let through.
        VS* third = nullptr;
        QVERIFY(QTest::qWaitFor([&] {
            if (a_.approvals->openCount() == 1) return true;
            if (third == nullptr || ended(third)) {
                if (third != nullptr) b_.model->closeSession(third->id());
                QTest::qWait(1000);
                third = b_.model->openSession(target, std::nullopt, VS::Mode::Control);
            }
            return false;
        }, 60000));
        prompt = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* d = qobject_cast<ApprovalDialog*>(w); d && d->isVisible()) prompt = d;
        }
        QVERIFY(prompt);
        QTest::keyClick(prompt, Qt::Key_Return);
        QTest::qWait(300);
        QVERIFY(!prompt->answered());
        QCOMPARE(a_.approvals->openCount(), 1);
        QVERIFY(!std::holds_alternative<VS::Running>(third->phase()));
        QTest::keyClick(prompt, Qt::Key_Escape);
        QTRY_COMPARE(a_.approvals->openCount(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(ended(third), 30000);
        // The person there said no: not the same as nobody answering.
        QCOMPARE(failure(third), kRefused);
        // The host hears of the refused peer's departure after the viewer does.
        QTRY_VERIFY_WITH_TIMEOUT(a_.model->host()->peers().empty(), 30000);
        closeSessions();

        // A caller who asks and leaves takes its prompt with it, unanswered, before the countdown.
        VS* leaving = nullptr;
        QVERIFY(QTest::qWaitFor([&] {
            if (a_.approvals->openCount() == 1) return true;
            if (leaving == nullptr || ended(leaving)) {
                if (leaving != nullptr) c_.model->closeSession(leaving->id());
                QTest::qWait(1000);
                leaving = c_.model->openSession(target, std::nullopt, VS::Mode::Control);
            }
            return false;
        }, 60000));
        prompt = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* d = qobject_cast<ApprovalDialog*>(w); d && d->isVisible()) prompt = d;
        }
        QVERIFY(prompt);
        bool withdrawn = false;
        connect(prompt, &ApprovalDialog::withdrawn, this, [&withdrawn] { withdrawn = true; });
        c_.model->closeSession(leaving->id());
        QTRY_VERIFY_WITH_TIMEOUT(withdrawn, 20000);
        QCOMPARE(a_.approvals->openCount(), 0);
        QVERIFY(a_.model->host()->peers().empty());
        closeSessions();

        // Requests without password turned off in A's access pane: no prompt, the attempt fails.
        ViewContext context;
        context.model = a_.model.get();
        context.timing = promptTiming();
        UnattendedSettings pane(context);
        pane.resize(600, 700);
        pane.show();
        auto* allow = child<QCheckBox>(&pane, "sinContrasena");
        QVERIFY(allow->isChecked());
        apptest::click(allow);
        QVERIFY(!allow->isChecked());
        QVERIFY(!a_.model->host()->allowPasswordless());
        VS* fourth = b_.model->openSession(target, std::nullopt, VS::Mode::Control);
        QTRY_VERIFY_WITH_TIMEOUT(ended(fourth) || std::holds_alternative<VS::WaitingApproval>(fourth->phase()), 30000);
        QTest::qWait(500);
        QCOMPARE(a_.approvals->openCount(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(failure(fourth), QStringLiteral("Ese equipo pide una contraseña para entrar."), 30000);
        closeSessions();
    }
};

APP_TEST(MainWindowEndToEndTest)
#include "test_mainwindow_e2e.moc"
