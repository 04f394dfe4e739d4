// The file sheet of a session closed every way it can go: openbox's title-bar button, the
// WM_DELETE_WINDOW message that button sends, its X window destroyed by another client (as
// `xdotool windowclose` does), and its own "Cerrar". On a private X server with a real window
// manager, over the fake C library; every click is a real X click (XTest) that must land in the
// session window afterwards, and the screen is saved as pictures.
#include <QDialog>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include "app/ui/files/file_manager_view.h"
#include "app/ui/files/file_pane.h"
#include "app/ui/session/session_toolbar.h"
#include "screens.h"
#include "session_window_support.h"
#include "test_registry.h"
#include "xcb_names.h"
#include "xtest_input.h"

using namespace quenlaris::app;

namespace {

// openbox on this process's X server while it lives.
class Openbox {
public:
    Openbox() {
        process_.setProcessChannelMode(QProcess::ForwardedChannels);
        // No session manager to register with.
        process_.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    }
    ~Openbox() {
        process_.terminate();
        if (!process_.waitForFinished(10000)) process_.kill();
    }
    bool started() { return process_.waitForStarted(10000); }

private:
    QProcess process_;
};

// A connection of the test's own to the X server: what a window manager says and sends.
class XServer {
public:
    XServer() : c_(xcb_connect(nullptr, nullptr)) { root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }
    ~XServer() { xcb_disconnect(c_); }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // A window manager has announced itself (EWMH's check window on the root).
    bool managed() { return !apptest::windowProperty(c_, root_, atom("_NET_SUPPORTING_WM_CHECK")).isEmpty(); }
    // The window manager has framed the window (its frame's extents are set on it).
    bool framed(xcb_window_t window) { return !apptest::windowProperty(c_, window, atom("_NET_FRAME_EXTENTS")).isEmpty(); }
    // What a window manager sends when the window's close button is pressed.
    void askToClose(xcb_window_t window) { apptest::askToClose(c_, window); }
    // What `xdotool windowclose` does: another client destroys the window outright.
    void destroy(xcb_window_t window) {
        xcb_destroy_window(c_, window);
        free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // done on the server
    }

private:
    xcb_atom_t atom(const char* name) { return apptest::internAtom(c_, name); }
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
};

QPoint middleOf(const QWidget* widget) { return widget->mapToGlobal(widget->rect().center()); }

xcb_window_t xWindow(const QWidget* window) { return static_cast<xcb_window_t>(window->winId()); }

// How the window goes.
enum class Close {
    TitleBar,      // a click on the close button of openbox's title bar
    DeleteWindow,  // the WM_DELETE_WINDOW message that button sends
    Destroyed,     // its X window destroyed by another client
    OwnButton,     // its own "Cerrar"
};

// The whole screen as the window manager shows it: frames, and any window left over the others.
void saveScreen(const QString& name) {
    QDir().mkpath(QStringLiteral(QL_SCREENSHOT_DIR));
    QTest::qWait(80);
    QVERIFY(QGuiApplication::primaryScreen()->grabWindow(0).save(apptest::screenshotPath(name)));
}

}  // namespace

class FileSheetCloseTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        wm_ = std::make_unique<Openbox>();
        QVERIFY2(wm_->started(), "openbox no arranca (scripts/setup lo instala)");
        XServer x;
        QTRY_VERIFY_WITH_TIMEOUT(x.managed(), 15000);
    }
    void cleanupTestCase() { wm_.reset(); }

    // However the sheet goes, the app is left as it was: nothing modal, a real click on the
    // session window's "Archivos" lands and opens the sheet again.
    void aClickLandsAfterTheSheetCloses_data() {
        QTest::addColumn<Close>("how");
        QTest::newRow("barra_de_titulo") << Close::TitleBar;
        QTest::newRow("WM_DELETE_WINDOW") << Close::DeleteWindow;
        QTest::newRow("destruida") << Close::Destroyed;
        QTest::newRow("Cerrar") << Close::OwnButton;
    }
    void aClickLandsAfterTheSheetCloses() {
        QFETCH(Close, how);
        Running run;
        QVERIFY(run.ready());
        QPointer<QDialog> sheet = run.openSheet();
        QVERIFY2(sheet != nullptr, "el primer clic en «Archivos» no abre la hoja");
        saveScreen(QStringLiteral("con-hoja"));
        switch (how) {
            case Close::TitleBar: {
                // openbox's close button is the last one of the title bar, at its right end.
                const QRect frame = sheet->frameGeometry();
                const int title = sheet->geometry().top() - frame.top();
                QVERIFY(title > 0);
                run.input.moveTo(QPoint(frame.right() - title / 2 - 2, frame.top() + title / 2));
                run.input.click(1);
                break;
            }
            case Close::DeleteWindow: run.x.askToClose(xWindow(sheet)); break;
            case Close::Destroyed: run.x.destroy(xWindow(sheet)); break;
            case Close::OwnButton: {
                auto* view = sheet->findChild<files::FileManagerView*>();
                QVERIFY(view != nullptr);
                run.input.moveTo(middleOf(view->closeButton()));
                run.input.click(1);
                break;
            }
        }
        QTRY_VERIFY(sheet.isNull());
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        saveScreen(QStringLiteral("sin-hoja"));

        sheet = run.openSheet();
        QVERIFY2(sheet != nullptr, "tras cerrar la hoja, el clic en «Archivos» no llega");
        QVERIFY(apptest::screenshot(sheet, QStringLiteral("hoja-de-nuevo")));
        sheet->close();
        QTRY_VERIFY(sheet.isNull());
    }

    // A dialog of the sheet ("Nueva carpeta") whose X window another client destroys goes as
    // "Cancelar" would: the sheet takes clicks again, and its "Cerrar" leaves the session window
    // taking them too.
    void aDestroyedDialogOfTheSheetLetsItGo() {
        Running run;
        QVERIFY(run.ready());
        QPointer<QDialog> sheet = run.openSheet();
        QVERIFY(sheet != nullptr);
        auto* view = sheet->findChild<files::FileManagerView*>();
        QVERIFY(view != nullptr);
        run.input.moveTo(middleOf(view->localPane()->newFolderButton()));
        run.input.click(1);
        QTRY_VERIFY(view->openDialog() != nullptr);
        QPointer<QDialog> dialog = view->openDialog();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QTRY_VERIFY(run.x.framed(xWindow(dialog)));
        saveScreen(QStringLiteral("con-dialogo"));
        run.x.destroy(xWindow(dialog));
        QTRY_VERIFY(dialog.isNull());
        QCOMPARE(QApplication::activeModalWidget(), sheet.data());

        run.input.moveTo(middleOf(view->closeButton()));
        run.input.click(1);
        QTRY_VERIFY(sheet.isNull());
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        QVERIFY2(run.openSheet() != nullptr, "tras cerrar la hoja, el clic en «Archivos» no llega");
        saveScreen(QStringLiteral("hoja-de-nuevo"));
    }

private:
    // A running control session's window, shown and framed by the window manager, and the
    // "Archivos" button pressed with real clicks.
    struct Running {
        apptest::SessionFixture fixture{QStringLiteral("hoja-cerrada.conf")};
        SessionWindow* page = nullptr;
        XServer x;
        apptest::XTestInput input;
        QAction* files = nullptr;
        std::unique_ptr<QSignalSpy> pressed;

        Running() {
            ViewerSession* s = fixture.open();
            apptest::SessionFixture::run(apptest::lastHandle());
            page = fixture.page(s);
            if (page == nullptr || !input.ok()) return;
            QWidget* window = page->window();
            window->resize(1000, 640);
            window->show();
            if (!QTest::qWaitForWindowExposed(window) || !QTest::qWaitFor([&] { return x.framed(xWindow(window)); })) return;
            files = page->sessionToolbar()->filesAction();
            pressed = std::make_unique<QSignalSpy>(files, &QAction::triggered);
        }
        bool ready() const { return pressed != nullptr; }
        // The sheet a real click on "Archivos" opened, on screen and framed; null when the click
        // did not land.
        QDialog* openSheet() {
            QWidget* button = ready() ? page->sessionToolbar()->widgetForAction(files) : nullptr;
            if (!ready() || button == nullptr) return nullptr;
            const qsizetype before = pressed->size();
            input.moveTo(middleOf(button));
            input.click(1);
            if (!QTest::qWaitFor([&] { return pressed->size() > before; })) return nullptr;
            QDialog* sheet = page->filesSheet();
            if (sheet == nullptr || !QTest::qWaitForWindowExposed(sheet)) return nullptr;
            return QTest::qWaitFor([&] { return x.framed(xWindow(sheet)); }) ? sheet : nullptr;
        }
    };

    std::unique_ptr<Openbox> wm_;
};

APP_TEST(FileSheetCloseTest)
#include "test_file_sheet_close.moc"
