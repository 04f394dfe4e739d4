// The approval prompt: what it shows of a request, and that every request gets exactly one
// answer, never from a stray Return.
#include <QPushButton>
#include <QScreen>

#include "app/models/app_model.h"
#include "app/ui/approval_prompt.h"
#include "app/ui/view_style.h"
#include "screens.h"
#include "test_registry.h"
#include "views_support.h"

using namespace quenlaris::app;

namespace {

struct Answers {
    std::vector<bool> given;
    std::function<void(bool)> record() {
        return [this](bool allow) { given.push_back(allow); };
    }
};

}  // namespace

class ApprovalTest : public QObject {
    Q_OBJECT
    Timing slow() {
        Timing t = apptest::fastTiming();
        t.tick = std::chrono::milliseconds(60000);  // no countdown unless a test wants one
        return t;
    }

private slots:
    void cleanup() { apptest::closeAll(); }

    void requestText_data() {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("huella");
        QTest::addColumn<QString>("quien");
        QTest::newRow("huella y nombre") << "AAAA-BBBB\n \tSoporte Ana\t " << "AAAA-BBBB" << "Soporte Ana";
        QTest::newRow("sin salto") << "AAAA-BBBB" << "AAAA-BBBB" << "";
        QTest::newRow("salto al final") << "AAAA-BBBB\n" << "AAAA-BBBB" << "";
        QTest::newRow("nombre de blancos") << "AAAA-BBBB\n  \t" << "AAAA-BBBB" << "";
        QTest::newRow("vacío") << "" << "" << "";
        QTest::newRow("más líneas") << "AAAA\nAna\nresto" << "AAAA" << "Ana";
        QTest::newRow("marcas ocultas") << QString("AAAA\nAna\u202E\u2066gnp.exe\u2069\u200F\u0007") << "AAAA" << "Anagnp.exe";
        QTest::newRow("etiquetas") << "AAAA\n<b>Soporte</b><img src=\"file:x\">" << "AAAA"
                                   << "<b>Soporte</b><img src=\"file:x\">";
        QTest::newRow("largo") << "AAAA\n" + QString(100, QChar(0x00F1)) << "AAAA" << QString(64, QChar(0x00F1));
    }
    void requestText() {
        QFETCH(QString, request);
        const ApprovalRequestText text = ApprovalRequestText::parse(request);
        QTEST(text.huella, "huella");
        QTEST(text.quien, "quien");
    }

    void showsTheCallerAsPlainText() {
        Answers answers;
        ApprovalDialogPresenter presenter(slow());
        presenter.present(1, "AAAA-BBBB-CCCC-DDDD-EEEE\n<b>Soporte</b> técnico", answers.record());
        ApprovalDialog* dialog = presenter.window(1);
        QVERIFY(dialog);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Petición de conexión"));
        QCOMPARE(dialog->width(), 420);
        QVERIFY(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
        QVERIFY(!(dialog->windowFlags() & Qt::WindowCloseButtonHint));
        QVERIFY(!dialog->isModal());
        auto* who = dialog->findChild<QLabel*>("quien");
        QCOMPARE(who->text(), QStringLiteral("<b>Soporte</b> técnico"));
        QCOMPARE(who->textFormat(), Qt::PlainText);
        auto* print = dialog->findChild<QLabel*>("huella");
        QCOMPARE(print->text(), QStringLiteral("AAAA-BBBB-CCCC-DDDD-EEEE"));
        // The authenticated fingerprint keeps the body size whatever the name claims.
        QCOMPARE(print->font().pointSizeF(), FontRole::monospaced(FontRole::Body).pointSizeF());
        QCOMPARE(dialog->findChild<QLabel*>("pregunta")->text(),
                 QStringLiteral("quiere controlar este equipo sin contraseña. ¿Le dejas?"));
        QCOMPARE(dialog->findChild<QLabel*>("cuentaAtras")->text(), QStringLiteral("Se denegará sola en 60 s"));
        // Centred on the screen.
        const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
        QVERIFY((dialog->frameGeometry().center() - centre).manhattanLength() < 40);
        QVERIFY(apptest::screenshot(dialog, "peticion-con-nombre"));
        presenter.present(2, "", answers.record());
        QCOMPARE(presenter.window(2)->findChild<QLabel*>("huella")->text(), QStringLiteral("(desconocida)"));
        QCOMPARE(presenter.window(2)->findChild<QLabel*>("pregunta")->text(),
                 QStringLiteral("Un equipo quiere controlar éste sin contraseña. ¿Le dejas?"));
        QVERIFY(apptest::screenshot(presenter.window(2), "peticion-sin-nombre"));
        QVERIFY(answers.given.empty());
    }

    void returnNeverAccepts() {
        Answers answers;
        ApprovalDialogPresenter presenter(slow());
        presenter.present(7, "AAAA\nAna", answers.record());
        ApprovalDialog* dialog = presenter.window(7);
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        QVERIFY(!dialog->acceptButton()->isDefault() && !dialog->acceptButton()->autoDefault());
        QVERIFY(!dialog->denyButton()->isDefault() && !dialog->denyButton()->autoDefault());
        QVERIFY(QApplication::focusWidget() != dialog->acceptButton());
        QVERIFY(QApplication::focusWidget() != dialog->denyButton());
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : dialog, Qt::Key_Return);
        QTest::keyClick(dialog, Qt::Key_Enter);
        QTest::qWait(50);
        QVERIFY(answers.given.empty());
        QVERIFY(dialog->isVisible());
        // Even with the focus on "Aceptar", Return does nothing; Space after choosing it accepts.
        dialog->acceptButton()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(dialog->acceptButton(), Qt::Key_Return);
        QVERIFY(answers.given.empty());
        QTest::keyClick(dialog->acceptButton(), Qt::Key_Space);
        QCOMPARE(answers.given, std::vector<bool>{true});
        QTRY_VERIFY(presenter.window(7) == nullptr);
    }

    void escapeAndClosingDeny() {
        Answers answers;
        ApprovalDialogPresenter presenter(slow());
        presenter.present(1, "AAAA", answers.record());
        presenter.present(2, "BBBB", answers.record());
        QCOMPARE(presenter.openCount(), 2);
        QTest::keyClick(presenter.window(1), Qt::Key_Escape);
        QCOMPARE(answers.given, std::vector<bool>{false});
        // The other one keeps its own window and countdown.
        QVERIFY(presenter.window(2)->isVisible());
        presenter.window(2)->close();  // what a window manager's close does
        QCOMPARE(answers.given, (std::vector<bool>{false, false}));
        QTRY_COMPARE(presenter.openCount(), 0);
    }

    void onceOnly() {
        Answers first, second;
        ApprovalDialogPresenter presenter(slow());
        presenter.present(5, "AAAA\nAna", first.record());
        presenter.present(5, "BBBB\nOtro", second.record());
        QCOMPARE(presenter.openCount(), 1);
        QCOMPARE(presenter.window(5)->findChild<QLabel*>("quien")->text(), QStringLiteral("Ana"));
        ApprovalDialog* dialog = presenter.window(5);
        apptest::click(dialog->acceptButton());
        dialog->resolve(false);
        QCOMPARE(first.given, std::vector<bool>{true});
        QVERIFY(second.given.empty());
    }

    // Every prompt still open when the presenter goes is denied, once: each resolved prompt
    // leaves the presenter's table while it is being gone through (going through the table
    // itself skips prompts, or never ends, once it holds a few dozen).
    void presenterGoingDeniesEveryPrompt() {
        std::vector<Answers> answers(40);
        std::vector<QPointer<ApprovalDialog>> dialogs;
        {
            ApprovalDialogPresenter presenter(slow());
            for (uint32_t i = 0; i < answers.size(); ++i) {
                presenter.present(100 + i, QStringLiteral("AAAA%1\nVisita %1").arg(i), answers[i].record());
                dialogs.push_back(presenter.window(100 + i));
            }
            QCOMPARE(presenter.openCount(), int(answers.size()));
        }
        for (size_t i = 0; i < answers.size(); ++i) QCOMPARE(answers[i].given, std::vector<bool>{false});
        for (auto& d : dialogs) QTRY_VERIFY(d.isNull() || !d->isVisible());
    }

    // The core reports an attempt's end after the attempt itself is over, so the same viewer may
    // already be asking again from a new connection: only the attempt that asked takes its prompt.
    void lateEndOfAnOldAttemptKeepsTheNewPrompt() {
        fake::reset();
        auto presenter = std::make_shared<ApprovalDialogPresenter>(slow());
        AppModelOptions options = apptest::viewOptions("aprobaciones");
        options.approvals = presenter;
        AppModel model(std::move(options));
        const char* request = "AAAA-BBBB-CCCC-DDDD-EEEE\nAna";
        fake::fireHost(QL_HOST_PEER_CONNECTED, "127.0.0.1:5000", 0, 31);
        fake::fireHost(QL_HOST_APPROVAL_REQUESTED, request, 1, 31);
        QTRY_VERIFY(presenter->window(1) != nullptr);
        fake::fireHost(QL_HOST_PEER_CONNECTED, "127.0.0.1:5001", 0, 32);
        fake::fireHost(QL_HOST_APPROVAL_REQUESTED, request, 2, 32);
        QTRY_VERIFY(presenter->window(2) != nullptr);
        QPointer<ApprovalDialog> older = presenter->window(1), newer = presenter->window(2);
        bool newerWithdrawn = false;
        connect(newer, &ApprovalDialog::withdrawn, this, [&newerWithdrawn] { newerWithdrawn = true; });

        // The first attempt's caller left: its end, same fingerprint, takes the first prompt only.
        fake::fireHost(QL_HOST_PEER_DISCONNECTED, "AAAA-BBBB-CCCC-DDDD-EEEE", QL_DISCONNECT_USER_CLOSED, 31);
        QTRY_VERIFY(older.isNull());
        QCOMPARE(presenter->openCount(), 1);
        QVERIFY(newer && newer->isVisible() && !newer->answered() && !newerWithdrawn);
        QVERIFY(fake::callsOf("ql_host_resolve_approval").empty());
        // An attempt that fails without an end of its own takes its prompt too.
        fake::fireHost(QL_HOST_ERROR, "el visor mandó basura", 0, 32);
        QTRY_VERIFY(newer.isNull());
        QVERIFY(newerWithdrawn);
        QVERIFY(fake::callsOf("ql_host_resolve_approval").empty());
    }

    void countdownDenies() {
        Timing t = apptest::fastTiming();
        t.tick = std::chrono::milliseconds(10);
        Answers answers;
        ApprovalDialogPresenter presenter(t);
        presenter.present(9, "AAAA\nAna", answers.record());
        QPointer<ApprovalDialog> dialog = presenter.window(9);
        QTRY_VERIFY(dialog.isNull() || dialog->remaining() < 60);
        QTRY_COMPARE(answers.given, std::vector<bool>{false});
        QTRY_VERIFY(dialog.isNull());
        QCOMPARE(presenter.openCount(), 0);

        // Told apart when the caller wants to know: nobody answered, which is not a refusal.
        Answers second;
        int unanswered = 0;
        presenter.present(10, "BBBB\nBea", second.record(), [&unanswered] { ++unanswered; });
        QPointer<ApprovalDialog> timed = presenter.window(10);
        QTRY_COMPARE(unanswered, 1);
        QVERIFY(second.given.empty());
        QTRY_VERIFY(timed.isNull());
        QCOMPARE(presenter.openCount(), 0);
    }
};
APP_TEST(ApprovalTest)

#include "test_approval.moc"
