// The address book's views and dialogs as a person uses them: the toolbar, the list and the
// grid with their buttons, menus and dots, the editor, the prompt and the alerts, over the fake
// C library, with a picture of each state.
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QPointer>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "app/ui/address_book/address_book_view.h"
#include "app/ui/address_book/texts.h"
#include "app/ui/main_window.h"
#include "book_fixture.h"
#include "screens.h"
#include "test_registry.h"

using namespace quenlaris::app;
using namespace quenlaris::app::book;
using Part = BookCanvas::Part;

namespace {

QStringList menuTexts(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) out.append(a->isSeparator() ? QStringLiteral("—") : a->text());
    return out;
}

int rowOf(const BookCanvas* c, BookRow::Kind kind, int nth = 0) {
    for (int i = 0; i < static_cast<int>(c->rows().size()); ++i) {
        if (c->rows()[i].kind == kind && nth-- == 0) return i;
    }
    return -1;
}

void click(BookCanvas* c, int row, Part part, int item = -1) {
    c->reveal(row);
    const auto r = c->partRect(row, part, item);
    QVERIFY2(r.has_value(), "no such part");
    QTest::mouseClick(c->viewport(), Qt::LeftButton, {}, r->center());
}

}  // namespace

class AddressBookViewTest : public QObject {
    Q_OBJECT
    apptest::BookFixture f;
    std::unique_ptr<AddressBookView> view;

    void show(int width = 640, int height = 520) {
        ViewContext context;
        context.model = f.model.get();
        context.timing.presenceIdle = std::chrono::milliseconds(20);
        context.timing.presenceAnswer = std::chrono::milliseconds(30);
        context.timing.presenceKnown = std::chrono::milliseconds(200);
        context.timing.presenceRetry = std::chrono::milliseconds(20);
        view = std::make_unique<AddressBookView>(context);
        view->resize(width, height);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
    }
    std::unique_ptr<QMenu> menuAt(int row, int item = -1) {
        return std::unique_ptr<QMenu>(view->canvas()->menuFor({row, Part::Body, item}));
    }

private slots:
    void init() { f.start(); }
    void cleanup() {
        view.reset();
        f.model.reset();
    }

    // The main window's "Libreta" segment holds the book; leaving it stops the poller.
    void inTheMainWindow() {
        f.byID("Oficina", 123456789, QStringLiteral("Clientes"), QStringLiteral("x"));
        f.store().recordRecent(ConnectionTarget::byID(555666777), "555 666 777");
        ViewContext context;
        context.model = f.model.get();
        MainWindow window(context);
        window.resize(1100, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.select(MainWindow::Panel::Book);
        auto* book = qobject_cast<AddressBookView*>(window.currentPanel());
        QVERIFY(book);
        QTRY_VERIFY(book->poller()->state() != PresencePoller::State::Stopped);
        apptest::screenshot(&window, "ventana_principal_libreta");
        QPointer<AddressBookView> gone(book);
        window.select(MainWindow::Panel::Connect);
        QTRY_VERIFY(!gone);
    }

    void vistaFromSettings_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("grid");
        QTest::newRow("sin valor") << QString() << false;
        QTest::newRow("lista") << "lista" << false;
        QTest::newRow("cuadricula") << "cuadricula" << true;
        QTest::newRow("otro texto") << "xyz" << false;
    }
    void vistaFromSettings() {
        QFETCH(QString, stored);
        QFETCH(bool, grid);
        if (!stored.isNull()) f.settings->setValue(AddressBookView::kVistaKey, stored);
        show();
        QCOMPARE(view->canvas()->layoutKind() == Layout::Grid, grid);
        QCOMPARE(view->gridButton()->isChecked(), grid);
    }

    void vistaChoiceSurvives() {
        f.byID("Oficina", 123456789, QStringLiteral("Clientes"));
        show();
        QTest::mouseClick(view->gridButton(), Qt::LeftButton);
        QCOMPARE(view->canvas()->layoutKind(), Layout::Grid);
        QSettings again(f.settingsPath(), QSettings::IniFormat);
        QCOMPARE(again.value(AddressBookView::kVistaKey).toString(), QStringLiteral("cuadricula"));
        QTest::mouseClick(view->listButton(), Qt::LeftButton);
        QSettings third(f.settingsPath(), QSettings::IniFormat);
        QCOMPARE(third.value(AddressBookView::kVistaKey).toString(), QStringLiteral("lista"));
    }

    void loggedOut_data() {
        QTest::addColumn<QByteArray>("status");
        QTest::newRow("sin sesión")
            << QByteArray(R"({"ok":true,"logged_in":false,"email":"","name":"","must_change_password":false,"server":"s"})");
        QTest::newRow("cambio pendiente") << QByteArray(apptest::kMustChange);
    }
    void loggedOut() {
        QFETCH(QByteArray, status);
        f.start(status.constData());
        f.store().recordRecent(ConnectionTarget::byID(123456789), "123 456 789");
        show();
        QVERIFY(!view->addButton()->isEnabled());
        QVERIFY(!view->newGroupButton()->isEnabled());
        QCOMPARE(view->addButton()->toolTip(), QStringLiteral("Inicia sesión con tu cuenta para guardar equipos"));
        QCOMPARE(view->newGroupButton()->toolTip(), QStringLiteral("Inicia sesión con tu cuenta para organizar la libreta"));
        BookCanvas* c = view->canvas();
        QVERIFY(rowOf(c, BookRow::Kind::Invitation) >= 0);
        const int recent = rowOf(c, BookRow::Kind::Recent);
        QVERIFY(recent >= 0);
        QCOMPARE(menuTexts(menuAt(recent).get()), (QStringList{"Conectar", "—", "Quitar de recientes"}));
        int settingsOpened = 0;
        view->openSettings = [&] { ++settingsOpened; };
        click(c, rowOf(c, BookRow::Kind::Invitation), Part::Settings);
        QCOMPARE(settingsOpened, 1);
        if (QTest::currentDataTag() == QByteArray("sin sesión")) {
            apptest::screenshot(view.get(), "libreta_lista_sin_sesion");
            QTest::mouseClick(view->gridButton(), Qt::LeftButton);
            apptest::screenshot(view.get(), "libreta_cuadricula_sin_sesion");
        }
    }

    void emptyBookAndEmptyGroup() {
        show();
        BookCanvas* c = view->canvas();
        QCOMPARE(c->rows().back().text, kAddHint);
        apptest::screenshot(view.get(), "libreta_lista_vacia");
        f.store().createGroup(QStringLiteral("Clientes"));
        const int header = rowOf(c, BookRow::Kind::GroupHeader);
        QVERIFY(header >= 0);
        QCOMPARE(c->rows()[header + 1].text, kEmptyGroup);
        QCOMPARE(c->toolTipFor({header, Part::Trash, -1}), QStringLiteral("Borrar este grupo vacío"));
        apptest::screenshot(view.get(), "libreta_lista_grupo_vacio");
        click(c, header, Part::Trash);
        QVERIFY(f.store().extraGroups().empty());
        QCOMPARE(c->rows().back().text, kAddHint);
    }

    void searchingHidesClearAndExtraGroups() {
        f.byID("Oficina", 123456789, QStringLiteral("Clientes"), QStringLiteral("x"));
        f.byID("Casa", 987654321);
        f.store().createGroup(QStringLiteral("Bodega"));
        f.store().recordRecent(ConnectionTarget::byID(123456789), "123 456 789");
        show();
        BookCanvas* c = view->canvas();
        const int header = rowOf(c, BookRow::Kind::RecentsHeader);
        QVERIFY(c->partRect(header, Part::Clear));
        QTest::keyClicks(view->searchField(), "clien");
        QVERIFY(!c->partRect(rowOf(c, BookRow::Kind::RecentsHeader), Part::Clear) ||
                rowOf(c, BookRow::Kind::RecentsHeader) < 0);
        QCOMPARE(rowOf(c, BookRow::Kind::GroupHeader, 1), -1);  // only "Clientes"
        QCOMPARE(*view->presenter()->groupedSaved()[0].name, QStringLiteral("Clientes"));
        apptest::screenshot(view.get(), "libreta_lista_buscando");
        view->searchField()->clear();
        QTest::keyClicks(view->searchField(), "zzz");
        QCOMPARE(c->rows().back().text, kNoResults);
        apptest::screenshot(view.get(), "libreta_lista_sin_resultados");
        view->searchField()->clear();
        // "Vaciar" empties the recents.
        click(c, rowOf(c, BookRow::Kind::RecentsHeader), Part::Clear);
        QVERIFY(f.store().recents().empty());
    }

    void listAndGridWithGroups() {
        const auto a = f.byID("Oficina central", 123456789, QStringLiteral("Clientes"), QStringLiteral("secreto"));
        f.byID("Portátil de Ana", 987654321, QStringLiteral("Clientes"));
        f.byID("Servidor de copias", 111222333, QStringLiteral("Casa"));
        auto withIP = f.byID("Estudio", 222333444);
        withIP.lastIP = QStringLiteral("203.0.113.7");
        withIP.lastIPSeen = QDateTime::currentDateTime().addDays(-1);
        (void)f.store().upsert(withIP, std::nullopt);
        f.add("Impresora", ConnectionTarget::direct("192.168.1.40:7777", "k"));
        f.store().recordRecent(ConnectionTarget::byID(555666777), "555 666 777");
        f.store().recordRecent(ConnectionTarget::direct("10.0.0.9:7777", ""), "10.0.0.9:7777");
        f.store().setOnlineIDs({123456789});
        f.store().setPresenceKnown(true);
        show(720, 640);
        view->poller()->stop();
        BookCanvas* c = view->canvas();
        QCOMPARE(c->dotShown(a.id), std::optional<bool>(true));
        const auto row = c->locateSaved(a.id);
        QCOMPARE(c->toolTipFor({row->first, Part::Dot, row->second}), QStringLiteral("Conectado"));
        QCOMPARE(c->toolTipFor({row->first, Part::Key, row->second}), QStringLiteral("Con contraseña guardada: conecta de un clic"));
        apptest::screenshot(view.get(), "libreta_lista_grupos");
        QTest::mouseClick(view->gridButton(), Qt::LeftButton);
        QVERIFY(rowOf(c, BookRow::Kind::ChipStrip) >= 0);
        QCOMPARE(c->columns(), gridColumns(c->viewport()->width() - 28));
        apptest::screenshot(view.get(), "libreta_cuadricula_grupos");
        QTest::keyClicks(view->searchField(), "clien");
        apptest::screenshot(view.get(), "libreta_cuadricula_buscando");
        view->searchField()->clear();
        QTest::keyClicks(view->searchField(), "nada de esto");
        QCOMPARE(c->rows().back().text, kNoResults);
    }

    void presenceDotsFollowThePoller() {
        const auto a = f.byID("Oficina", 123456789);
        const auto d = f.add("Directo", ConnectionTarget::direct("10.0.0.2", ""));
        fake::setDefault("ql_rendezvous_is_online", fake::Answer::ofNumber(1));
        show();
        QTRY_COMPARE_WITH_TIMEOUT(view->canvas()->dotShown(a.id), std::optional<bool>(true), 5000);
        QCOMPARE(view->canvas()->dotShown(d.id), std::optional<bool>());
        fake::setDefault("ql_rendezvous_is_online", fake::Answer::ofNumber(0));
        QTRY_COMPARE_WITH_TIMEOUT(view->canvas()->dotShown(a.id), std::optional<bool>(false), 5000);
        view->hide();
        QCOMPARE(view->poller()->state(), PresencePoller::State::Stopped);
    }

    void contextMenusPerKind() {
        const auto s = f.byID("Oficina", 123456789);
        f.store().recordRecent(ConnectionTarget::byID(555666777), "555 666 777");
        f.store().recordRecent(ConnectionTarget::byID(123456789), "123 456 789");
        show();
        BookCanvas* c = view->canvas();
        const auto at = c->locateSaved(s.id);
        QCOMPARE(menuTexts(menuAt(at->first).get()),
                 (QStringList{"Conectar", "Sólo transferir archivos", "Editar", "—", "Eliminar"}));
        // The recent of a saved machine offers no save; the other one does.
        QCOMPARE(menuTexts(menuAt(rowOf(c, BookRow::Kind::Recent, 0)).get()), (QStringList{"Conectar", "—", "Quitar de recientes"}));
        QCOMPARE(menuTexts(menuAt(rowOf(c, BookRow::Kind::Recent, 1)).get()),
                 (QStringList{"Conectar", "Guardar en la libreta", "—", "Quitar de recientes"}));
        // The real right click goes through the hook before anything is shown.
        QStringList seen;
        c->menuHook = [&](QMenu* m) {
            seen = menuTexts(m);
            m->deleteLater();
            return true;
        };
        const QRect r = c->rowRect(rowOf(c, BookRow::Kind::Recent, 1));
        QContextMenuEvent event(QContextMenuEvent::Mouse, r.center(), c->viewport()->mapToGlobal(r.center()));
        QApplication::sendEvent(c->viewport(), &event);
        QCOMPARE(seen.size(), 4);
        QTest::mouseClick(view->gridButton(), Qt::LeftButton);
        const int strip = rowOf(c, BookRow::Kind::ChipStrip);
        QCOMPARE(menuTexts(menuAt(strip, 1).get()), (QStringList{"Conectar", "Guardar en la libreta", "—", "Quitar de recientes"}));
        QCOMPARE(c->toolTipFor({strip, Part::Connect, 0}), QStringLiteral("Conectar"));
    }

    // A sync that reorders the book while a menu is open: what is chosen acts on the machine the
    // menu was opened for.
    void menuActsOnItsMachineAfterAReorderingSync() {
        f.byID("Alfa", 111111111, std::nullopt, QStringLiteral("a"));
        const auto beta = f.byID("Beta", 222222222, std::nullopt, QStringLiteral("b"));
        f.byID("Gamma", 333333333, std::nullopt, QStringLiteral("c"));
        show();
        BookCanvas* c = view->canvas();
        const auto reorder = [&] {
            fake::script("ql_account_sync", fake::Answer::ofText(
                R"({"ok":true,"entries":[)"
                R"({"destino":"id:222222222","alias":"Beta","grupo":null,"clave_publica":null},)"
                R"({"destino":"id:333333333","alias":"Gamma","grupo":null,"clave_publica":null},)"
                R"({"destino":"id:111111111","alias":"Alfa","grupo":null,"clave_publica":null}],"changed":true,"version":7})"));
            const int before = fake::count("ql_account_sync");
            f.model->account()->syncNow();
            QTRY_COMPARE(fake::count("ql_account_sync"), before + 1);
            QTRY_VERIFY(!f.model->account()->syncing());
        };
        const auto choose = [](QMenu* menu, const QString& text) {
            for (QAction* a : menu->actions()) {
                if (a->text() == text) return a->trigger();
            }
            QFAIL(qPrintable(text));
        };
        const auto ordered = [&] {
            QStringList out;
            for (const auto& e : f.store().saved()) out << e.alias;
            return out;
        };
        QCOMPARE(ordered(), (QStringList{"Alfa", "Beta", "Gamma"}));

        auto menu = menuAt(c->locateSaved(beta.id)->first);
        reorder();
        QCOMPARE(ordered(), (QStringList{"Beta", "Gamma", "Alfa"}));
        QVERIFY(c->locateSaved(beta.id)->first != -1);
        choose(menu.get(), QStringLiteral("Conectar"));
        QCOMPARE(fake::count("ql_session_connect_by_id"), 1);
        QCOMPARE(fake::callsOf("ql_session_connect_by_id")[0].args[0], std::string("222222222"));
        f.model->closeSession(f.model->sessions().back()->id());

        // Back to the first order, and the same for "Editar" and "Eliminar".
        menu = menuAt(c->locateSaved(beta.id)->first);
        fake::script("ql_account_sync", fake::Answer::ofText(
            R"({"ok":true,"entries":[)"
            R"({"destino":"id:111111111","alias":"Alfa","grupo":null,"clave_publica":null},)"
            R"({"destino":"id:222222222","alias":"Beta","grupo":null,"clave_publica":null},)"
            R"({"destino":"id:333333333","alias":"Gamma","grupo":null,"clave_publica":null}],"changed":true,"version":8})"));
        f.model->account()->syncNow();
        QTRY_COMPARE(ordered(), (QStringList{"Alfa", "Beta", "Gamma"}));
        QTRY_VERIFY(!f.model->account()->syncing());
        auto edit = menuAt(c->locateSaved(beta.id)->first);
        auto remove = menuAt(c->locateSaved(beta.id)->first);
        reorder();
        choose(edit.get(), QStringLiteral("Editar"));
        QVERIFY(view->editor());
        QCOMPARE(view->editor()->aliasField()->text(), QStringLiteral("Beta"));
        QCOMPARE(view->editor()->idField()->text(), QStringLiteral("222 222 222"));
        view->editor()->close();
        QTRY_VERIFY(!view->editor());
        choose(remove.get(), QStringLiteral("Eliminar"));
        QVERIFY(view->deleteQuestion());
        QCOMPARE(view->deleteQuestion()->text(), QStringLiteral("¿Eliminar «Beta» de la libreta?"));

        // A machine the sync removed: its open menu does nothing.
        view->deleteQuestion()->reject();
        QTRY_VERIFY(!view->deleteQuestion());
        menu = menuAt(c->locateSaved(beta.id)->first);
        fake::script("ql_account_sync", fake::Answer::ofText(
            R"({"ok":true,"entries":[{"destino":"id:111111111","alias":"Alfa","grupo":null,"clave_publica":null}],"changed":true,"version":9})"));
        f.model->account()->syncNow();
        QTRY_COMPARE(ordered(), (QStringList{"Alfa"}));
        QTRY_VERIFY(!f.model->account()->syncing());
        choose(menu.get(), QStringLiteral("Conectar"));
        QCOMPARE(fake::count("ql_session_connect_by_id"), 1);
    }

    // From the keyboard alone: Tab reaches the machines, the arrows move, Return connects, the
    // menu key opens the menu and Delete asks before removing.
    void keyboardAlone() {
        f.byID("Alfa", 111111111, std::nullopt, QStringLiteral("a"));
        const auto beta = f.byID("Beta", 222222222, std::nullopt, QStringLiteral("b"));
        f.byID("Gamma", 333333333, std::nullopt, QStringLiteral("c"));
        show();
        BookCanvas* c = view->canvas();
        view->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(view.get()));
        view->searchField()->setFocus();
        for (int i = 0; i < 8 && !c->hasFocus(); ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY(c->hasFocus());
        QVERIFY(c->currentItem().has_value());
        QCOMPARE(c->accessibleName(*c->currentItem()), QStringLiteral("Alfa"));
        QTest::keyClick(c, Qt::Key_Down);
        QCOMPARE(c->currentItem()->id, beta.id);
        apptest::screenshot(view.get(), "libreta_teclado");
        QTest::keyClick(c, Qt::Key_Return);
        QCOMPARE(fake::count("ql_session_connect_by_id"), 1);
        QCOMPARE(fake::callsOf("ql_session_connect_by_id")[0].args[0], std::string("222222222"));
        fake::fireViewer(fake::sessions().back().handle, QL_VIEWER_STARTED, 0, nullptr);  // reached: a recent
        QTRY_COMPARE(f.store().recents().size(), size_t(1));
        f.model->closeSession(f.model->sessions().back()->id());

        // Past the last one it stays; Home goes to the first: the recent just made.
        QTest::keyClick(c, Qt::Key_Down);
        QTest::keyClick(c, Qt::Key_Down);
        QCOMPARE(c->accessibleName(*c->currentItem()), QStringLiteral("Gamma"));
        QTest::keyClick(c, Qt::Key_Home);
        QCOMPARE(c->accessibleName(*c->currentItem()), QStringLiteral("222 222 222"));
        QVERIFY(!c->currentItem()->saved);
        QTest::keyClick(c, Qt::Key_Down);
        QTest::keyClick(c, Qt::Key_Down);
        QCOMPARE(c->currentItem()->id, beta.id);

        QStringList seen;
        c->menuHook = [&](QMenu* m) {
            seen = menuTexts(m);
            m->deleteLater();
            return true;
        };
        QTest::keyClick(c, Qt::Key_Menu);
        QCOMPARE(seen, (QStringList{"Conectar", "Sólo transferir archivos", "Editar", "—", "Eliminar"}));
        seen.clear();
        QContextMenuEvent fromKeyboard(QContextMenuEvent::Keyboard, QPoint(1, 1), c->mapToGlobal(QPoint(1, 1)));
        QApplication::sendEvent(c, &fromKeyboard);  // Shift+F10 and the like
        QCOMPARE(seen.size(), 5);

        QTest::keyClick(c, Qt::Key_Delete);
        QVERIFY(view->deleteQuestion());
        QCOMPARE(view->deleteQuestion()->text(), QStringLiteral("¿Eliminar «Beta» de la libreta?"));
        view->deleteQuestion()->reject();
        QTRY_VERIFY(!view->deleteQuestion());
        QCOMPARE(f.store().saved().size(), size_t(3));

        // From the search field, Down goes on to what it found.
        view->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(view.get()));
        view->searchField()->setFocus();
        QTest::keyClicks(view->searchField(), "gam");
        QTest::keyClick(view->searchField(), Qt::Key_Down);
        QVERIFY(c->hasFocus());
        QCOMPARE(c->accessibleName(*c->currentItem()), QStringLiteral("Gamma"));
        view->searchField()->clear();

        // In the grid, right goes to the next card and down a row of cards.
        QTest::mouseClick(view->gridButton(), Qt::LeftButton);
        c->setFocus();
        QTest::keyClick(c, Qt::Key_Home);
        QTest::keyClick(c, Qt::Key_Right);
        QTest::keyClick(c, Qt::Key_Right);
        QCOMPARE(c->currentItem()->id, beta.id);
        QCOMPARE(c->currentItem()->item, 1);
        apptest::screenshot(view.get(), "libreta_cuadricula_teclado");
        QTest::keyClick(c, Qt::Key_Return);
        QCOMPARE(fake::count("ql_session_connect_by_id"), 2);
        QCOMPARE(fake::callsOf("ql_session_connect_by_id")[1].args[0], std::string("222222222"));
    }

    // A screen reader sees a list of the machines, each named, with its ID and a press action
    // that connects; an item keeps naming its machine when a sync reorders the book.
    void accessibleList() {
        const auto alfa = f.byID("Alfa", 111111111, QStringLiteral("Casa"), QStringLiteral("a"));
        f.byID("Beta", 222222222, std::nullopt, QStringLiteral("b"));
        f.store().recordRecent(ConnectionTarget::byID(555666777), "555 666 777");
        show();
        BookCanvas* c = view->canvas();
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(c);
        QVERIFY(list != nullptr);
        QCOMPARE(list->role(), QAccessible::List);
        QCOMPARE(list->text(QAccessible::Name), QStringLiteral("Equipos de la libreta"));
        QStringList names, descriptions;
        for (int i = 0; i < list->childCount(); ++i) {
            QAccessibleInterface* item = list->child(i);
            QVERIFY(item != nullptr && item->isValid());
            QCOMPARE(item->role(), QAccessible::ListItem);
            QCOMPARE(list->indexOfChild(item), i);
            QCOMPARE(item->parent()->object(), c);
            names << item->text(QAccessible::Name);
            descriptions << item->text(QAccessible::Description);
        }
        QCOMPARE(names, (QStringList{"555 666 777", "Alfa", "Beta"}));
        QCOMPARE(descriptions[0], QStringLiteral("reciente, 555 666 777"));
        QCOMPARE(descriptions[1], QStringLiteral("111 111 111, grupo Casa"));
        QCOMPARE(descriptions[2], QStringLiteral("222 222 222"));
        QAccessibleInterface* alfaItem = list->child(1);
        QVERIFY(c->viewport()->rect().contains(c->viewport()->mapFromGlobal(alfaItem->rect().center())));
        QCOMPARE(list->childAt(alfaItem->rect().center().x(), alfaItem->rect().center().y()), alfaItem);

        // Its press action connects that machine.
        QAccessibleActionInterface* actions = alfaItem->actionInterface();
        QVERIFY(actions != nullptr);
        QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
        actions->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(fake::count("ql_session_connect_by_id"), 1);
        QCOMPARE(fake::callsOf("ql_session_connect_by_id")[0].args[0], std::string("111111111"));
        fake::fireViewer(fake::sessions().back().handle, QL_VIEWER_STARTED, 0, nullptr);  // reached: a recent
        QTRY_COMPARE(f.store().recents().size(), size_t(2));
        f.model->closeSession(f.model->sessions().back()->id());

        // Renamed by a sync: the same interface names the same machine.
        auto renamed = alfa;
        renamed.alias = QStringLiteral("Aaron");
        renamed.group.reset();
        (void)f.store().upsert(renamed, std::nullopt);
        QCOMPARE(list->indexOfChild(alfaItem), 2);  // after the recent the connection made
        QCOMPARE(alfaItem->text(QAccessible::Name), QStringLiteral("Aaron"));
        // Gone from the book: no longer valid.
        f.store().remove(renamed);
        QVERIFY(!alfaItem->isValid());
        QCOMPARE(list->childCount(), 3);
    }

    void savingARecent() {
        f.store().recordRecent(ConnectionTarget::byID(555666777), "555 666 777");
        show();
        BookCanvas* c = view->canvas();
        auto menu = menuAt(rowOf(c, BookRow::Kind::Recent));
        menu->actions()[1]->trigger();
        QVERIFY(view->editor());
        QCOMPARE(view->editor()->windowTitle(), QStringLiteral("Editar equipo"));
        QCOMPARE(view->editor()->aliasField()->text(), QStringLiteral("555 666 777"));
        QCOMPARE(view->editor()->idField()->text(), QStringLiteral("555 666 777"));
        apptest::screenshot(view->editor(), "libreta_editor_desde_reciente");
        QTest::mouseClick(view->editor()->saveButton(), Qt::LeftButton);
        QTRY_VERIFY(!view->editor());
        QCOMPARE(f.store().saved().size(), size_t(1));
        QCOMPARE(f.store().saved()[0].target, ConnectionTarget::byID(555666777));
        QVERIFY(f.store().saved()[0].id != f.store().recents()[0].id);
    }

    void ipLine() {
        auto four = f.byID("Cuatro", 123456789);
        four.lastIP = QStringLiteral("203.0.113.7");
        (void)f.store().upsert(four, std::nullopt);
        auto six = f.byID("Seis", 987654321);
        six.lastIP = QStringLiteral("2001:db8::1");
        six.lastIPSeen = QDateTime::currentDateTime().addSecs(-3 * 3600);
        (void)f.store().upsert(six, std::nullopt);
        const auto none = f.byID("Ninguna", 111222333);
        show();
        BookCanvas* c = view->canvas();
        const int r4 = c->locateSaved(four.id)->first, r6 = c->locateSaved(six.id)->first, r0 = c->locateSaved(none.id)->first;
        QVERIFY(!c->partRect(r0, Part::IPLine));
        QCOMPARE(c->shownIP(four.id), QStringLiteral("•••.•••.•••.•••"));
        QCOMPARE(c->shownIP(six.id), QStringLiteral("•••.•••.•••.•••"));
        QCOMPARE(c->toolTipFor({r4, Part::IPLine, -1}), QStringLiteral("IP pública vista en la última conexión"));
        QCOMPARE(c->toolTipFor({r6, Part::IPLine, -1}), QStringLiteral("IP pública vista en la última conexión, hace 3 horas"));
        QCOMPARE(c->toolTipFor({r4, Part::Reveal, -1}), QStringLiteral("Ver la IP pública"));
        QVERIFY(!c->partRect(r4, Part::Copy));
        click(c, r4, Part::Reveal);
        QCOMPARE(c->shownIP(four.id), QStringLiteral("203.0.113.7"));
        QCOMPARE(c->shownIP(six.id), QStringLiteral("•••.•••.•••.•••"));
        QCOMPARE(c->toolTipFor({r4, Part::Reveal, -1}), QStringLiteral("Ocultar la IP pública"));
        QVERIFY(c->partRect(r4, Part::Copy));
        QVERIFY(!c->partRect(r6, Part::Copy));
        apptest::screenshot(view.get(), "libreta_ip_visible");
        click(c, r4, Part::Copy);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("203.0.113.7"));
        click(c, r4, Part::Reveal);
        QVERIFY(!c->ipRevealed(four.id));
    }

    void longTextsAreElided() {
        const QString longAlias = QString(120, QChar(u'M')) + QStringLiteral(" fin");
        const QString longAddress = QStringLiteral("2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff:") + QString(120, QChar(u'a')) + QStringLiteral(":5555");
        const auto a = f.byID(longAlias, 123456789);
        const auto d = f.add(QStringLiteral("Línea\nrota"), ConnectionTarget::direct(longAddress, ""));
        show(520, 480);
        BookCanvas* c = view->canvas();
        QVERIFY(c->shownAlias(a.id).endsWith(QChar(0x2026)));
        QVERIFY(!c->shownAlias(d.id).contains(u'\n'));
        const QString target = c->shownTarget(d.id);
        QVERIFY(target.contains(QChar(0x2026)));
        QVERIFY(target.startsWith(QStringLiteral("2001")) && target.endsWith(QStringLiteral("5555")));
        QCOMPARE(c->horizontalScrollBar()->maximum(), 0);
        apptest::screenshot(view.get(), "libreta_lista_textos_largos");
        QTest::mouseClick(view->gridButton(), Qt::LeftButton);
        const QStringList lines = c->shownAlias(a.id).split(u'\n');
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[1].endsWith(QChar(0x2026)));
        QVERIFY(c->shownTarget(d.id).contains(QChar(0x2026)));
        apptest::screenshot(view.get(), "libreta_cuadricula_textos_largos");
    }

    void doubleClickAndButtonsConnect() {
        const auto s = f.byID("Oficina", 123456789, std::nullopt, QStringLiteral("secreto"));
        show();
        BookCanvas* c = view->canvas();
        const auto at = c->locateSaved(s.id);
        const QRect body = c->rowRect(at->first);
        QTest::mouseDClick(c->viewport(), Qt::LeftButton, {}, QPoint(body.left() + 120, body.center().y()));
        QCOMPARE(fake::count("ql_session_connect_by_id"), 1);
        QCOMPARE(fake::callsOf("ql_session_connect_by_id")[0].args[2], std::string("0"));
        f.model->closeSession(f.model->sessions().back()->id());
        click(c, c->locateSaved(s.id)->first, Part::Files);
        QCOMPARE(fake::count("ql_session_connect_by_id"), 2);
        QCOMPARE(fake::callsOf("ql_session_connect_by_id")[1].args[2], std::string("2"));
    }

    void deleteAsksFirst() {
        const auto s = f.byID("Oficina", 123456789, std::nullopt, QStringLiteral("secreto"));
        show();
        BookCanvas* c = view->canvas();
        menuAt(c->locateSaved(s.id)->first)->actions().last()->trigger();
        QMessageBox* box = view->deleteQuestion();
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("¿Eliminar «Oficina» de la libreta?"));
        QCOMPARE(box->informativeText(),
                 QStringLiteral("Se borra también su contraseña guardada, y desaparece de la libreta en todos tus equipos."));
        QCOMPARE(box->defaultButton()->text(), QStringLiteral("Cancelar"));
        apptest::screenshot(box, "libreta_pregunta_eliminar");
        QTest::keyClick(box, Qt::Key_Return);
        QTRY_VERIFY(!view->deleteQuestion());
        QCOMPARE(f.store().saved().size(), size_t(1));
        QVERIFY(f.secrets->items.contains(records::uuidText(s.id)));
        menuAt(c->locateSaved(s.id)->first)->actions().last()->trigger();
        for (QAbstractButton* b : view->deleteQuestion()->buttons()) {
            if (b->text() == QStringLiteral("Eliminar")) b->click();
        }
        QVERIFY(f.store().saved().empty());
        QVERIFY(!f.secrets->items.contains(records::uuidText(s.id)));
    }

    void newGroupAlert() {
        f.byID("Oficina", 123456789, QStringLiteral("Clientes"));
        show();
        QTest::mouseClick(view->newGroupButton(), Qt::LeftButton);
        NewGroupDialog* d = view->newGroupDialog();
        QVERIFY(d);
        apptest::screenshot(d, "libreta_nuevo_grupo");
        QTest::keyClicks(d->nameField(), "  clientes ");
        QTest::mouseClick(d->createButton(), Qt::LeftButton);
        QTRY_VERIFY(!view->newGroupDialog());
        QVERIFY(f.store().extraGroups().empty());
        QTest::mouseClick(view->newGroupButton(), Qt::LeftButton);
        QTest::keyClicks(view->newGroupDialog()->nameField(), "   ");
        QTest::mouseClick(view->newGroupDialog()->createButton(), Qt::LeftButton);
        QTRY_VERIFY(!view->newGroupDialog());
        QVERIFY(f.store().extraGroups().empty());
        QTest::mouseClick(view->newGroupButton(), Qt::LeftButton);
        QTest::keyClicks(view->newGroupDialog()->nameField(), "Bodega");
        QTest::mouseClick(view->newGroupDialog()->cancelButton(), Qt::LeftButton);
        QTRY_VERIFY(!view->newGroupDialog());
        QVERIFY(f.store().extraGroups().empty());
        QTest::mouseClick(view->newGroupButton(), Qt::LeftButton);
        QTest::keyClicks(view->newGroupDialog()->nameField(), "Bodega");
        QTest::mouseClick(view->newGroupDialog()->createButton(), Qt::LeftButton);
        QCOMPARE(f.store().extraGroups(), std::vector<QString>{"Bodega"});
    }
};
APP_TEST(AddressBookViewTest)

class SavedEditorTest : public QObject {
    Q_OBJECT
    apptest::BookFixture f;
    std::unique_ptr<AddressBookView> view;

    // The editor as the view opens it: for a new machine, or for `s`.
    SavedEditor* open(const std::optional<SavedConnection>& s = std::nullopt) {
        ViewContext context;
        context.model = f.model.get();
        view = std::make_unique<AddressBookView>(context);
        view->resize(600, 480);
        view->show();
        if (s) view->openEdit(*s);
        else view->openAdd();
        return view->editor();
    }
    SavedEditor* openAdd() { return open(); }
    SavedEditor* openEdit(const SavedConnection& s) { return open(s); }

private slots:
    void init() { f.start(); }
    void cleanup() {
        view.reset();
        f.model.reset();
    }

    void addTable_data() {
        QTest::addColumn<QString>("alias");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("group");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("savedAlias");
        QTest::addColumn<uint>("savedID");
        QTest::addColumn<QString>("savedGroup");  // null: none
        QTest::newRow("nombre con blancos") << "\t Oficina  " << "123456789" << "" << true << "Oficina" << 123456789u << QString();
        QTest::newRow("ID con guiones") << "A" << "123-456-789" << "Clientes " << true << "A" << 123456789u << "Clientes";
        QTest::newRow("ID con blancos") << "A" << " 123 456 789 " << "   " << true << "A" << 123456789u << QString();
        QTest::newRow("ID corto") << "A" << "12345678" << "" << false << "" << 0u << QString();
        QTest::newRow("sin nombre") << "  \t" << "123456789" << "" << false << "" << 0u << QString();
    }
    void addTable() {
        QFETCH(QString, alias);
        QFETCH(QString, id);
        QFETCH(QString, group);
        QFETCH(bool, valid);
        SavedEditor* e = openAdd();
        QVERIFY(e);
        QCOMPARE(e->windowTitle(), QStringLiteral("Añadir equipo"));
        e->aliasField()->setText(alias);
        e->idField()->setText(id);
        e->groupField()->setText(group);
        QCOMPARE(e->saveButton()->isEnabled(), valid);
        if (!valid) return;
        QFETCH(QString, savedAlias);
        QFETCH(uint, savedID);
        QFETCH(QString, savedGroup);
        QTest::mouseClick(e->saveButton(), Qt::LeftButton);
        QCOMPARE(f.store().saved().size(), size_t(1));
        const SavedConnection& s = f.store().saved()[0];
        QCOMPARE(s.alias, savedAlias);
        QCOMPARE(s.target, ConnectionTarget::byID(savedID));
        QCOMPARE(s.group, savedGroup.isNull() ? std::nullopt : std::optional<QString>(savedGroup));
    }

    void duplicateIsRefused() {
        f.byID("Oficina", 123456789);
        SavedEditor* e = openAdd();
        e->aliasField()->setText("Otra");
        e->idField()->setText("123 456 789");
        QTest::mouseClick(e->saveButton(), Qt::LeftButton);
        QVERIFY(e->duplicateAlert());
        QCOMPARE(e->duplicateAlert()->informativeText(),
                 QStringLiteral("Ya tienes un equipo guardado con ese ID. No puede haber dos equipos con el mismo ID."));
        QCOMPARE(e->duplicateAlert()->buttons()[0]->text(), QStringLiteral("Entendido"));
        apptest::screenshot(e->duplicateAlert(), "libreta_id_duplicado");
        e->duplicateAlert()->buttons()[0]->click();
        QCOMPARE(f.store().saved().size(), size_t(1));
        QVERIFY(view->editor());
        QVERIFY(e->isVisible());
        QCOMPARE(e->aliasField()->text(), QStringLiteral("Otra"));
    }

    void editingKeepsItsOwnID() {
        const auto s = f.byID("Oficina", 123456789, QStringLiteral("Clientes"), QStringLiteral("secreto"));
        SavedEditor* e = openEdit(s);
        QCOMPARE(e->windowTitle(), QStringLiteral("Editar equipo"));
        QCOMPARE(e->idField()->text(), QStringLiteral("123 456 789"));
        QCOMPARE(e->passwordField()->text(), QStringLiteral("secreto"));
        QCOMPARE(e->groupField()->text(), QStringLiteral("Clientes"));
        apptest::screenshot(e, "libreta_editor_editar");
        e->aliasField()->setText("Oficina nueva");
        QTest::mouseClick(e->saveButton(), Qt::LeftButton);
        QVERIFY(!e->duplicateAlert());
        QCOMPARE(f.store().saved()[0].alias, QStringLiteral("Oficina nueva"));
        QCOMPARE(f.secrets->items.value(records::uuidText(s.id)), QStringLiteral("secreto"));
        QVERIFY(f.store().saved()[0].hasPassword);
    }

    void emptyPasswordRemovesTheStoredOne() {
        const auto s = f.byID("Oficina", 123456789, std::nullopt, QStringLiteral("secreto"));
        SavedEditor* e = openEdit(s);
        e->passwordField()->clear();
        QTest::mouseClick(e->saveButton(), Qt::LeftButton);
        QVERIFY(!f.store().saved()[0].hasPassword);
        QVERIFY(!f.secrets->items.contains(records::uuidText(s.id)));
    }

    void directShowsDestinoWithoutDuplicateCheck() {
        f.byID("Oficina", 123456789);
        const auto d = f.add("Impresora", ConnectionTarget::direct("192.168.1.40:7777", "clave"));
        SavedEditor* e = openEdit(d);
        QVERIFY(!e->idField());
        auto* destino = e->findChild<QLabel*>(QStringLiteral("destino"));
        QVERIFY(destino);
        QCOMPARE(destino->text(), QStringLiteral("192.168.1.40:7777"));
        QCOMPARE(destino->textFormat(), Qt::PlainText);
        apptest::screenshot(e, "libreta_editor_directo");
        e->aliasField()->setText("Impresora 2");
        QTest::mouseClick(e->saveButton(), Qt::LeftButton);
        QCOMPARE(f.store().saved()[1].target, ConnectionTarget::direct("192.168.1.40:7777", "clave"));
        QCOMPARE(f.store().saved()[1].alias, QStringLiteral("Impresora 2"));
    }

    void groupSuggestionsAndMenu() {
        f.byID("Oficina", 123456789, QStringLiteral("Clientes"));
        f.store().createGroup(QStringLiteral("Casa"));
        SavedEditor* e = openAdd();
        QCOMPARE(e->groupMatches("cli"), QStringList{"Clientes"});
        QCOMPARE(e->groupMatches("clientes"), QStringList{});
        QCOMPARE(e->groupMatches(""), QStringList{});
        QTest::keyClicks(e->groupField(), "cli");
        QCOMPARE(e->suggestionButtons().size(), 1);
        apptest::screenshot(e, "libreta_editor_sugerencias");
        e->suggestionButtons()[0]->click();
        QCOMPARE(e->groupField()->text(), QStringLiteral("Clientes"));
        QVERIFY(e->suggestionButtons().isEmpty());
        // The folder menu: every group, and "Quitar del grupo" only while the field holds text.
        QMenu* menu = e->groupMenuButton()->menu();
        emit menu->aboutToShow();
        QCOMPARE(menuTexts(menu), (QStringList{"Casa", "Clientes", "—", "Quitar del grupo"}));
        menu->actions().last()->trigger();
        QCOMPARE(e->groupField()->text(), QString());
        emit menu->aboutToShow();
        QCOMPARE(menuTexts(menu), (QStringList{"Casa", "Clientes"}));
    }

    void unreadableKeyringKeepsThePassword() {
        const auto s = f.byID("Oficina", 123456789, std::nullopt, QStringLiteral("secreto"));
        f.secrets->readFails = true;
        SavedEditor* e = openEdit(s);
        QCOMPARE(e->passwordField()->text(), QString());
        QVERIFY(e->readNote()->isVisible());
        QCOMPARE(e->readNote()->text(),
                 QStringLiteral("No se pudo leer la contraseña guardada; si no escribes otra, se conserva."));
        apptest::screenshot(e, "libreta_editor_llavero_ilegible");
        e->aliasField()->setText("Oficina renombrada");
        QTest::mouseClick(e->saveButton(), Qt::LeftButton);
        QCOMPARE(f.store().saved()[0].alias, QStringLiteral("Oficina renombrada"));
        QVERIFY(f.store().saved()[0].hasPassword);
        QCOMPARE(f.secrets->items.value(records::uuidText(s.id)), QStringLiteral("secreto"));
    }

    void failedKeyringWriteKeepsTheEditorOpen() {
        SavedEditor* e = openAdd();
        f.secrets->failing = true;
        e->aliasField()->setText("Oficina");
        e->idField()->setText("123456789");
        e->passwordField()->setText("secreto");
        QTest::mouseClick(e->saveButton(), Qt::LeftButton);
        QVERIFY(view->editor());
        QVERIFY(e->errorLabel()->isVisible());
        QCOMPARE(e->errorLabel()->text(), QStringLiteral("No se pudo guardar la contraseña en el llavero."));
        apptest::screenshot(e, "libreta_editor_fallo_llavero");
        // A second try keeps the same identity: still one machine.
        f.secrets->failing = false;
        QTest::mouseClick(e->saveButton(), Qt::LeftButton);
        QTRY_VERIFY(!view->editor());
        QCOMPARE(f.store().saved().size(), size_t(1));
        QVERIFY(f.store().saved()[0].hasPassword);
    }
};
APP_TEST(SavedEditorTest)

class PasswordPromptTest : public QObject {
    Q_OBJECT
    apptest::BookFixture f;

private slots:
    void init() { f.start(); }
    void cleanup() { f.model.reset(); }

    void emptyFieldAndOneReturn() {
        PasswordPrompt p(QStringLiteral("Oficina"), QStringLiteral("123 456 789"), false);
        std::vector<std::pair<std::optional<QString>, bool>> calls;
        p.onConnect = [&](const std::optional<QString>& pw, bool control) { calls.emplace_back(pw, control); };
        p.show();
        QVERIFY(QTest::qWaitForWindowExposed(&p));
        QCOMPARE(p.windowTitle(), QStringLiteral("Conectar con Oficina"));
        QVERIFY(p.controlSwitch()->isChecked());
        apptest::screenshot(&p, "libreta_pedir_contrasena");
        p.passwordField()->setFocus();
        QTest::keyClick(p.passwordField(), Qt::Key_Return);
        QCOMPARE(calls.size(), size_t(1));
        QCOMPARE(calls[0].first, std::optional<QString>());
        QVERIFY(calls[0].second);
        QTest::keyClicks(p.passwordField(), "clave");
        p.controlSwitch()->setChecked(false);
        QTest::keyClick(p.passwordField(), Qt::Key_Enter);
        QCOMPARE(calls.size(), size_t(2));
        QCOMPARE(calls[1].first, std::optional<QString>("clave"));
        QVERIFY(!calls[1].second);
    }

    void filesOnly() {
        PasswordPrompt p(QStringLiteral("Oficina"), QStringLiteral("123 456 789"), true);
        bool control = false;
        p.onConnect = [&](const std::optional<QString>&, bool c) { control = c; };
        p.show();
        QVERIFY(!p.controlSwitch());
        QCOMPARE(p.connectButton()->text(), QStringLiteral("Abrir archivos"));
        QVERIFY(p.findChild<QLabel*>(QStringLiteral("soloArchivos")));
        apptest::screenshot(&p, "libreta_pedir_contrasena_archivos");
        QTest::mouseClick(p.connectButton(), Qt::LeftButton);
        QVERIFY(control);
    }

    void promptFromTheViewConnectsOrCancels() {
        const auto s = f.byID("Oficina", 123456789);
        ViewContext context;
        context.model = f.model.get();
        AddressBookView view(context);
        view.show();
        view.connector()->connectSaved(s, false);
        QVERIFY(view.prompt());
        QTest::mouseClick(view.prompt()->cancelButton(), Qt::LeftButton);
        QTRY_VERIFY(!view.prompt());
        QVERIFY(!view.connector()->pending());
        QVERIFY(f.model->sessions().empty());
        QVERIFY(f.store().recents().empty());
        view.connector()->connectSaved(s, false);
        QTest::keyClicks(view.prompt()->passwordField(), "clave");
        QTest::keyClick(view.prompt()->passwordField(), Qt::Key_Return);
        QTRY_VERIFY(!view.prompt());
        QCOMPARE(fake::count("ql_session_connect_by_id"), 1);
        QCOMPARE(fake::callsOf("ql_session_connect_by_id")[0].args,
                 (std::vector<std::string>{"123456789", "<texto>", "0"}));
    }
};
APP_TEST(PasswordPromptTest)

#include "test_address_book_views.moc"
