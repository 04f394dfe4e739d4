// Every window a person meets, at its default and its minimum size, on a private X server: the
// main window on both panels, every settings pane, the session window, its file manager and the
// address book as list and grid. Nothing may be cut off or piled on another widget; a picture
// of each goes under the build folder.
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QToolButton>
#include <QTest>

#include "app/ui/address_book/address_book_view.h"
#include "app/ui/main_window.h"
#include "app/ui/session/session_window.h"
#include "app/ui/session/tab_host.h"
#include "app/ui/settings_lock.h"
#include "app/ui/settings_window.h"
#include "app/ui/shell.h"
#include "book_fixture.h"
#include "layout_check.h"
#include "screens.h"
#include "session_window_support.h"
#include "test_registry.h"

using namespace quenlaris::app;

namespace {

// The size a window can be made smallest: its minimum, or what its layout needs.
QSize smallest(QWidget* window) {
    const QSize set = window->minimumSize();
    return set.isEmpty() ? window->minimumSizeHint().expandedTo(set) : set;
}

// Checks the window as it is now, with a picture named after it.
void check(QWidget* window, const QString& name) {
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QTest::qWait(120);
    QVERIFY(apptest::screenshot(window, name));
    const QStringList found = apptest::layout::problems(window);
    QVERIFY2(found.isEmpty(), qPrintable(name + ":\n" + found.join('\n')));
}

// At its default size, then at its minimum.
void checkBoth(QWidget* window, const QString& name) {
    check(window, name + "-normal");
    if (QTest::currentTestFailed()) return;
    const QSize normal = window->size();
    window->resize(smallest(window));
    QTRY_VERIFY(window->size() != normal || smallest(window) == normal);
    check(window, name + "-minima");
    window->resize(normal);
}

}  // namespace

class LayoutTest : public QObject {
    Q_OBJECT
    apptest::BookFixture book_;

private slots:
    void init() { book_.start(); }
    void cleanup() {
        for (QWidget* w : QApplication::topLevelWidgets()) w->close();
        apptest::drain();
        book_.model.reset();
    }

    void mainWindowAndAddressBook() {
        book_.byID("Oficina de Ana", 123456789, QStringLiteral("Clientes"), QStringLiteral("x"));
        book_.byID("Portátil", 987654321);
        auto d = book_.add("Servidor de copias con un nombre largo", ConnectionTarget::direct("192.168.1.20:7777", ""),
                           QStringLiteral("Casa"));
        d.lastIP = QStringLiteral("203.0.113.7");
        (void)book_.store().upsert(d, std::nullopt);
        book_.store().recordRecent(ConnectionTarget::byID(555666777), "555 666 777");
        Shell shell(book_.model.get());
        shell.start(false, false);
        QMainWindow* main = shell.windows()->mainWindow();
        QWidget* host = TabHostWindow::hostOf(main);
        auto* panels = main->findChild<MainWindow*>();
        QVERIFY(panels != nullptr);
        checkBoth(host, "conectar");
        panels->select(MainWindow::Panel::Book);
        auto* view = main->findChild<book::AddressBookView*>();
        QVERIFY(view != nullptr);
        checkBoth(host, "libreta-lista");
        QTest::mouseClick(view->gridButton(), Qt::LeftButton);
        checkBoth(host, "libreta-cuadricula");
    }

    void everySettingsPane() {
        fake::setDefault("ql_settings_password_is_default", fake::Answer::ofBool(true));
        fake::setDefault("ql_settings_verify_password", fake::Answer::ofBool(true));
        LockThrottle::shared().recordSuccess();
        ViewContext context;
        context.model = book_.model.get();
        SettingsWindow window(context);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        check(&window, "cerrojo");
        QTest::keyClicks(window.lockView()->field(), factoryLockCode());
        QTest::keyClick(window.lockView()->field(), Qt::Key_Return);
        QTRY_VERIFY(window.unlocked());
        QCOMPARE(window.size(), QSize(700, 600));
        for (int i = 0; i < window.tabs()->count(); ++i) {
            window.tabs()->setCurrentIndex(i);
            checkBoth(&window, QStringLiteral("ajustes-") + window.pane(i)->objectName());
        }
    }

    void sessionWindowAndFileManager() {
        apptest::SessionFixture fixture(QStringLiteral("ajuste-sesion.conf"));
        ViewerSession* s = fixture.open();
        apptest::SessionFixture::run(apptest::lastHandle());
        SessionWindow* page = fixture.page(s);
        QVERIFY(page != nullptr);
        QWidget* window = page->window();
        window->show();
        checkBoth(window, "sesion");
        page->showFiles();
        QDialog* sheet = page->filesSheet();
        QVERIFY(sheet != nullptr);
        checkBoth(sheet, "archivos");
    }
};
APP_TEST(LayoutTest)

#include "test_layout.moc"
