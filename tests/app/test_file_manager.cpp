// The file manager and the transfers popover as a person uses them, on a private X server over
// the fake C library: real windows, clicks and keys, the calls the fake recorded, and a picture
// of each state under the build folder.
#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>
#include <condition_variable>
#include <mutex>

#include "app/models/viewer_session.h"
#include "app/ui/files/file_manager_view.h"
#include "app/ui/files/file_pane.h"
#include "app/ui/files/transfers_view.h"
#include "session_window_support.h"
#include "fake_ql/fake_ql.h"
#include "support.h"
#include "test_registry.h"

using namespace quenlaris::app;
using namespace quenlaris::app::files;
using namespace std::chrono_literals;

namespace {

void drain() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

QlSession* lastHandle() { return fake::sessions().back().handle; }

std::unique_ptr<ViewerSession> running(std::shared_ptr<Core> core, bool named = true) {
    auto s = std::make_unique<ViewerSession>(core, "192.0.2.5:7777", ViewerSession::Mode::Files);
    s->connect(ConnectionTarget::Direct{"192.0.2.5:7777", ""}, std::nullopt);
    if (named) fake::fireViewer(lastHandle(), QL_VIEWER_CONNECTED, 2, "oficina\nlinux");
    fake::fireViewer(lastHandle(), QL_VIEWER_STARTED, 0, nullptr);
    drain();
    return s;
}

void screenshot(QWidget* window, const QString& name) {
    QDir().mkpath(QStringLiteral(QL_SCREENSHOT_DIR));
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QTest::qWait(150);
    QVERIFY(window->grab().save(QStringLiteral(QL_SCREENSHOT_DIR "/") + name + ".png"));
}

std::vector<std::vector<std::string>> argsOf(const std::string& f) {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : fake::callsOf(f)) out.push_back(c.args);
    return out;
}

// Answers the pending remote listing with a fixed folder.
void answerListing(const QByteArray& json) {
    const auto lists = argsOf("ql_session_fs_list");
    QVERIFY(!lists.empty());
    QlViewerEvent e{};
    e.kind = QL_VIEWER_FS_LISTING;
    e.code = static_cast<uint32_t>(std::stoul(lists.back().at(0)));
    e.arg = 1;
    e.text = json.constData();
    fake::fireViewerEvent(lastHandle(), e);
    drain();
}

const QByteArray kRemote =
    R"({"path":"/srv/compartido","parent":"/srv","entries":[)"
    R"({"name":"Fotos","is_dir":true,"size":0,"modified":0},)"
    R"({"name":"informe.pdf","is_dir":false,"size":2400000,"modified":1700000000},)"
    R"({"name":"notas.txt","is_dir":false,"size":512,"modified":1700000000},)"
    R"({"name":"raro)" "\u202E" R"(txt.exe","is_dir":false,"size":7,"modified":0}]})";

bool writeFile(const QString& path, const QByteArray& bytes = "x") {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Selects the rows of `pane` whose names are given, as ctrl-clicks would.
void select(FilePane* pane, const QStringList& names) {
    QItemSelection wanted;
    for (const QString& name : names) {
        for (int row = 0; row < pane->list()->model()->rowCount(); ++row) {
            const QModelIndex index = pane->list()->model()->index(row, 0);
            if (index.data().toString() == name) wanted.select(index, index);
        }
    }
    pane->list()->selectionModel()->select(wanted, QItemSelectionModel::ClearAndSelect);
    drain();
}

QModelIndex rowNamed(FilePane* pane, const QString& name) {
    for (int row = 0; row < pane->list()->model()->rowCount(); ++row) {
        const QModelIndex index = pane->list()->model()->index(row, 0);
        if (index.data().toString() == name) return index;
    }
    return {};
}

QStringList texts(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) out << a->text();
    return out;
}

// The local fixture in the private home: two folders and two files.
QString localFixture() {
    const QString home = QDir::homePath();
    QDir(home).mkpath("aqui/Documentos");
    QDir(home).mkpath("aqui/Música");
    writeFile(home + "/aqui/carta.txt", "hola");
    writeFile(home + "/aqui/zeta.bin", QByteArray(3000, 'z'));
    return home + "/aqui";
}

}  // namespace

class FileManagerTest : public QObject {
    Q_OBJECT
    std::shared_ptr<Core> core_;

private slots:
    void init() {
        fake::reset();
        LocalFileBrowser::setLister({});
        fake::setDefault("ql_session_fs_list", fake::Answer::ofBool(true));
        core_ = Core::create();
        QVERIFY(core_);
    }

    void panesAndArrows() {
        auto s = running(core_);
        const QString here = localFixture();
        QMainWindow window;
        window.setWindowTitle(QStringLiteral("Archivos de oficina"));
        auto* view = new FileManagerView(s.get(), [&window] { window.close(); }, &window);
        window.setCentralWidget(view);
        window.resize(900, 520);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Shown: the remote default folder is asked for once.
        QCOMPARE(argsOf("ql_session_fs_list").size(), size_t(1));
        QCOMPARE(argsOf("ql_session_fs_list")[0][1], std::string("<null>"));
        QCOMPARE(view->remotePane()->title(), QStringLiteral("oficina"));
        QCOMPARE(view->localPane()->title(), QStringLiteral("Este equipo"));
        answerListing(kRemote);
        QCOMPARE(view->remotePane()->list()->model()->rowCount(), 4);
        // A name with a bidirectional control shows it, so it cannot pass for another.
        QVERIFY(rowNamed(view->remotePane(), QStringLiteral("raro<U+202E>txt.exe")).isValid());

        view->local().load(here);
        QTRY_COMPARE(view->localPane()->list()->model()->rowCount(), 4);
        QVERIFY(!view->uploadButton()->isEnabled());
        QVERIFY(!view->downloadButton()->isEnabled());
        screenshot(&window, "gestor-archivos-contenido");

        // Folders only: the arrow stays off. A mixed selection sends only its files, in order.
        select(view->localPane(), {"Documentos", "Música"});
        QVERIFY(!view->uploadButton()->isEnabled());
        QVERIFY(!view->localPane()->renameButton()->isEnabled());
        QVERIFY(view->localPane()->deleteButton()->isEnabled());
        select(view->localPane(), {"zeta.bin", "Documentos", "carta.txt"});
        QVERIFY(view->uploadButton()->isEnabled());
        QTest::mouseClick(view->uploadButton(), Qt::LeftButton);
        const auto uploads = argsOf("ql_session_fs_upload");
        QCOMPARE(uploads.size(), size_t(2));
        QCOMPARE(uploads[0], (std::vector<std::string>{(here + "/carta.txt").toStdString(), "/srv/compartido"}));
        QCOMPARE(uploads[1][0], (here + "/zeta.bin").toStdString());

        // Download: the remote files into the local folder at the click, by their joined path.
        select(view->remotePane(), {"Fotos", "notas.txt"});
        QVERIFY(view->downloadButton()->isEnabled());
        QTest::mouseClick(view->downloadButton(), Qt::LeftButton);
        const auto downloads = argsOf("ql_session_fs_download");
        QCOMPARE(downloads.size(), size_t(1));
        QCOMPARE(downloads[0], (std::vector<std::string>{"/srv/compartido/notas.txt", here.toStdString()}));
        screenshot(&window, "gestor-archivos-seleccion");

        // Two selected: rename off, the menu offers only deleting.
        select(view->remotePane(), {"notas.txt", "informe.pdf"});
        QVERIFY(!view->remotePane()->renameButton()->isEnabled());
        const QModelIndex notes = rowNamed(view->remotePane(), "notas.txt");
        std::unique_ptr<QMenu> two(view->remotePane()->buildMenu(view->remotePane()->menuSet(notes.row()), nullptr));
        QCOMPARE(texts(two.get()), QStringList{"Eliminar…"});
        // One file (not in the selection): rename and delete, no "Abrir"; a folder can open.
        const QModelIndex photos = rowNamed(view->remotePane(), "Fotos");
        std::unique_ptr<QMenu> folder(view->remotePane()->buildMenu(view->remotePane()->menuSet(photos.row()), nullptr));
        QCOMPARE(texts(folder.get()), (QStringList{"Abrir", "Renombrar…", "Eliminar…"}));
        select(view->remotePane(), {});
        std::unique_ptr<QMenu> one(view->remotePane()->buildMenu(view->remotePane()->menuSet(notes.row()), nullptr));
        QCOMPARE(texts(one.get()), (QStringList{"Renombrar…", "Eliminar…"}));
        QVERIFY(view->remotePane()->menuSet(-1).isEmpty());

        // The primary action (Return, or a double click) opens folders only.
        QListView* remoteList = view->remotePane()->list();
        remoteList->setFocus();
        const size_t lists = argsOf("ql_session_fs_list").size();
        select(view->remotePane(), {"notas.txt"});
        remoteList->setCurrentIndex(rowNamed(view->remotePane(), "notas.txt"));
        QTest::keyClick(remoteList, Qt::Key_Return);
        QCOMPARE(argsOf("ql_session_fs_list").size(), lists);
        select(view->remotePane(), {"Fotos"});
        remoteList->setCurrentIndex(rowNamed(view->remotePane(), "Fotos"));
        QTest::keyClick(remoteList, Qt::Key_Return);
        QCOMPARE(argsOf("ql_session_fs_list").size(), lists + 1);
        QCOMPARE(argsOf("ql_session_fs_list").back()[1], std::string("/srv/compartido/Fotos"));
        answerListing(R"({"path":"/srv/compartido/Fotos","parent":"/srv/compartido","entries":[]})");
        QCOMPARE(view->remotePane()->pathLabel()->path(), QStringLiteral("/srv/compartido/Fotos"));
        QVERIFY(view->remotePane()->upButton()->isEnabled());
        QListView* localList = view->localPane()->list();
        const QRect localDir = localList->visualRect(rowNamed(view->localPane(), "Documentos"));
        QTest::mouseClick(localList->viewport(), Qt::LeftButton, {}, localDir.center());
        QTest::mouseDClick(localList->viewport(), Qt::LeftButton, {}, localDir.center());
        QTRY_COMPARE(view->local().url(), here + "/Documentos");
        QTest::mouseClick(view->localPane()->upButton(), Qt::LeftButton);
        QTRY_COMPARE(view->local().url(), here);

        // "Cerrar" (Escape) dismisses.
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTest::keyClick(view, Qt::Key_Escape);
        QTRY_VERIFY(!window.isVisible());
    }

    // The sheet the session window opens from its toolbar, and the file manager's dialogs in it.
    void sheetOfTheSessionWindowAndDialogs() {
        apptest::SessionFixture fixture(QStringLiteral("hoja-archivos.conf"));
        ViewerSession* s = fixture.open();
        apptest::SessionFixture::run(lastHandle());
        SessionWindow* page = fixture.page(s);
        QVERIFY(page != nullptr);
        QWidget* window = page->window();
        window->resize(900, 560);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const QString here = localFixture();
        page->showFiles();
        QPointer<QDialog> sheet = page->filesSheet();
        QVERIFY(sheet != nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(sheet));
        QCOMPARE(sheet->windowTitle(), QStringLiteral("Archivos de oficina"));
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);
        QCOMPARE(sheet->parentWidget(), page);
        // A second press raises the open sheet instead of opening another.
        page->showFiles();
        QCOMPARE(page->filesSheet(), sheet.data());
        QCOMPARE(window->findChildren<QDialog*>(QStringLiteral("filesSheet")).size(), 1);
        auto* view = sheet->findChild<FileManagerView*>();
        QVERIFY(view != nullptr);
        answerListing(kRemote);
        view->local().load(here);
        QTRY_COMPARE(view->localPane()->list()->model()->rowCount(), 4);
        screenshot(sheet, "gestor-archivos-hoja");

        // New folder: blanks only create nothing; a trimmed name goes to the current folder.
        QTest::mouseClick(view->remotePane()->newFolderButton(), Qt::LeftButton);
        auto* dialog = qobject_cast<NameDialog*>(view->openDialog());
        QVERIFY(dialog != nullptr);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Nueva carpeta"));
        QCOMPARE(dialog->field()->placeholderText(), QStringLiteral("Nombre"));
        screenshot(dialog, "gestor-archivos-nueva-carpeta");
        QTest::keyClicks(dialog->field(), "   ");
        QTest::mouseClick(dialog->actionButton(), Qt::LeftButton);
        QCOMPARE(fake::count("ql_session_fs_mkdir"), 0);
        QTest::mouseClick(view->remotePane()->newFolderButton(), Qt::LeftButton);
        dialog = qobject_cast<NameDialog*>(view->openDialog());
        QTest::keyClicks(dialog->field(), "  Viajes  ");
        QTest::mouseClick(dialog->actionButton(), Qt::LeftButton);
        QCOMPARE(argsOf("ql_session_fs_mkdir").back(),
                 (std::vector<std::string>{argsOf("ql_session_fs_mkdir").back()[0], "/srv/compartido", "Viajes"}));

        // Rename: the item is the one selected when the dialog opened, whatever arrives meanwhile.
        select(view->remotePane(), {"notas.txt"});
        QTest::mouseClick(view->remotePane()->renameButton(), Qt::LeftButton);
        dialog = qobject_cast<NameDialog*>(view->openDialog());
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Renombrar «notas.txt»"));
        QCOMPARE(dialog->field()->text(), QStringLiteral("notas.txt"));
        screenshot(dialog, "gestor-archivos-renombrar");
        s->remoteFiles().setSelection({"/srv/compartido/informe.pdf"});
        dialog->field()->setText(QStringLiteral("notas.txt "));
        QTest::mouseClick(dialog->actionButton(), Qt::LeftButton);
        QCOMPARE(fake::count("ql_session_fs_rename"), 0);  // unchanged once trimmed
        select(view->remotePane(), {"notas.txt"});
        QTest::mouseClick(view->remotePane()->renameButton(), Qt::LeftButton);
        dialog = qobject_cast<NameDialog*>(view->openDialog());
        s->remoteFiles().setSelection({"/srv/compartido/informe.pdf"});
        dialog->field()->setText(QStringLiteral("apuntes.txt"));
        QTest::mouseClick(dialog->actionButton(), Qt::LeftButton);
        const auto renames = argsOf("ql_session_fs_rename");
        QCOMPARE(renames.size(), size_t(1));
        QCOMPARE(renames[0][1], std::string("/srv/compartido/notas.txt"));
        QCOMPARE(renames[0][2], std::string("apuntes.txt"));

        // Delete: the message says where things go; the items are those selected at the start.
        select(view->remotePane(), {"notas.txt", "informe.pdf"});
        QTest::mouseClick(view->remotePane()->deleteButton(), Qt::LeftButton);
        auto* box = qobject_cast<QMessageBox*>(view->openDialog());
        QVERIFY(box != nullptr);
        QCOMPARE(box->text(), QStringLiteral("¿Eliminar los elementos seleccionados?"));
        QCOMPARE(box->informativeText(), QStringLiteral("En el equipo remoto se eliminarán de forma permanente."));
        screenshot(box, "gestor-archivos-eliminar-remoto");
        s->remoteFiles().setSelection({});
        QAbstractButton* remove = nullptr;
        for (QAbstractButton* b : box->buttons()) {
            if (b->text() == QStringLiteral("Eliminar")) remove = b;
        }
        QVERIFY(remove != nullptr);
        QTest::mouseClick(remove, Qt::LeftButton);
        const auto deletes = argsOf("ql_session_fs_delete");
        QCOMPARE(deletes.size(), size_t(2));
        QCOMPARE(deletes[0][1], std::string("/srv/compartido/informe.pdf"));
        QCOMPARE(deletes[1][1], std::string("/srv/compartido/notas.txt"));

        select(view->localPane(), {"carta.txt"});
        QTest::mouseClick(view->localPane()->deleteButton(), Qt::LeftButton);
        box = qobject_cast<QMessageBox*>(view->openDialog());
        QCOMPARE(box->informativeText(), QStringLiteral("En este equipo irán a la papelera."));
        for (QAbstractButton* b : box->buttons()) {
            if (b->text() == QStringLiteral("Eliminar")) QTest::mouseClick(b, Qt::LeftButton);
        }
        QTRY_VERIFY(!QFile::exists(here + "/carta.txt"));
        QTRY_COMPARE(view->localPane()->list()->model()->rowCount(), 3);
        QVERIFY(QFile::exists(qEnvironmentVariable("XDG_DATA_HOME") + "/Trash/files/carta.txt"));

        // Closing and opening again: the remote folder stays, the local pane is home again.
        QTest::mouseClick(view->closeButton(), Qt::LeftButton);
        QTRY_VERIFY(sheet == nullptr || !sheet->isVisible());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(sheet == nullptr);
        const size_t lists = argsOf("ql_session_fs_list").size();
        page->showFiles();
        QPointer<QDialog> again = page->filesSheet();
        QVERIFY(again != nullptr);
        auto* second = again->findChild<FileManagerView*>();
        QVERIFY(QTest::qWaitForWindowExposed(again));
        QCOMPARE(argsOf("ql_session_fs_list").size(), lists);
        QCOMPARE(second->remotePane()->pathLabel()->path(), QStringLiteral("/srv/compartido"));
        QCOMPARE(second->local().url(), QDir::homePath());

        // One completion: each pane loads once, the local one first.
        QTRY_VERIFY(!second->local().busy());
        QSignalSpy localLoads(&second->local(), &LocalFileBrowser::settled);
        QlViewerEvent done{};
        done.kind = QL_VIEWER_FILE_COMPLETE;
        done.code = 5;
        done.text = "";
        s->transfers().startSending(5, "a", 1);
        fake::fireViewerEvent(lastHandle(), done);
        drain();
        QCOMPARE(argsOf("ql_session_fs_list").size(), lists + 1);
        QTRY_COMPARE(localLoads.size(), 1);
        // The sheet closes with its page.
        page->disconnectSession();
        QTRY_VERIFY(again == nullptr || !again->isVisible());
    }

    // A local listing that hangs (a dead network mount) does not hold up closing the sheet: it
    // goes at once, and the listing finishes later with nobody to tell.
    void closingWhileTheLocalListingHangs() {
        struct Gate {
            std::mutex mutex;
            std::condition_variable cv;
            bool held = false, released = false, returned = false;
            bool is(bool Gate::*flag) {
                std::lock_guard lock(mutex);
                return this->*flag;
            }
        };
        auto gate = std::make_shared<Gate>();
        LocalFileBrowser::setLister([gate](const QString& folder) {
            std::unique_lock lock(gate->mutex);
            const bool first = !gate->held;
            gate->held = true;
            gate->cv.wait(lock, [&] { return gate->released; });
            lock.unlock();
            auto listing = LocalFileBrowser::list(folder);
            lock.lock();
            if (first) gate->returned = true;
            return listing;
        });
        apptest::SessionFixture fixture(QStringLiteral("hoja-colgada.conf"));
        ViewerSession* s = fixture.open();
        apptest::SessionFixture::run(lastHandle());
        SessionWindow* page = fixture.page(s);
        QWidget* window = page->window();
        window->resize(900, 560);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        page->showFiles();
        QPointer<QDialog> sheet = page->filesSheet();
        QVERIFY(sheet != nullptr);
        auto* view = sheet->findChild<FileManagerView*>();
        QTRY_VERIFY(gate->is(&Gate::held));
        QVERIFY(view->local().busy());
        screenshot(sheet, "gestor-archivos-listado-colgado");

        QTest::mouseClick(view->closeButton(), Qt::LeftButton);
        QTRY_VERIFY(sheet == nullptr || !sheet->isVisible());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(sheet == nullptr);
        QVERIFY(!gate->is(&Gate::returned));

        // Let go, the listing ends on its thread; its result has nowhere to go and is dropped.
        {
            std::lock_guard lock(gate->mutex);
            gate->released = true;
        }
        gate->cv.notify_all();
        QTRY_VERIFY(gate->is(&Gate::returned));
        drain();
        // The next file manager lists as usual.
        page->showFiles();
        QPointer<QDialog> again = page->filesSheet();
        QVERIFY(again != nullptr);
        auto* second = again->findChild<FileManagerView*>();
        QTRY_VERIFY(!second->local().busy());
        QCOMPARE(second->local().url(), QDir::homePath());
        QVERIFY(!second->local().error());
        LocalFileBrowser::setLister({});
        page->disconnectSession();
    }

    void unnamedAndFooter() {
        auto s = running(core_, false);
        FileManagerView view(s.get(), {});
        view.resize(900, 520);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(view.remotePane()->title(), QStringLiteral("Equipo remoto"));
        QCOMPARE(view.remotePane()->pathLabel()->text(), QStringLiteral("…"));
        QCOMPARE(view.footerRows(), 0);
        for (uint32_t id = 1; id <= 5; ++id) s->transfers().startSending(id, QStringLiteral("archivo-%1.bin").arg(id), 100);
        s->transfers().progress(5, 40, 100);
        s->transfers().complete(4, std::nullopt);
        drain();
        QCOMPARE(view.footerRows(), 3);
        screenshot(&view, "gestor-archivos-pie");
    }

    void transfersPopover() {
        QCOMPARE(transfersHelp(0, std::nullopt), QStringLiteral("Enviar archivos y ver las transferencias"));
        QCOMPARE(transfersHelp(2, 0.429), QStringLiteral("2 transferencia(s) en marcha: 42 %"));
        QCOMPARE(transfersHelp(1, 0.999), QStringLiteral("1 transferencia(s) en marcha: 99 %"));

        auto s = running(core_);
        QWidget window;
        window.resize(420, 460);
        auto* button = new TransfersButton(s.get(), &window);
        button->move(20, 10);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(button->accessibleName(), QStringLiteral("Archivos"));
        QVERIFY(!button->ringShown());
        QTest::mouseClick(button, Qt::LeftButton);
        TransfersPopover* popover = button->popover();
        QVERIFY(popover != nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(popover));
        QCOMPARE(popover->size(), QSize(340, 380));
        TransfersPanel* panel = popover->panel();
        QCOMPARE(panel->stack()->currentWidget(), panel->placeholder());
        screenshot(popover, "transferencias-vacia");

        // Cancelling the chooser sends nothing; three files go in order.
        panel->setChooser([](QWidget*) { return QStringList(); });
        QTest::mouseClick(panel->sendButton(), Qt::LeftButton);
        QCOMPARE(fake::count("ql_session_send_file"), 0);
        QTemporaryDir dir;
        QStringList chosen;
        for (const char* n : {"uno.txt", "dos.txt", "tres.txt"}) {
            chosen << dir.path() + "/" + n;
            QVERIFY(writeFile(chosen.back(), QByteArray(400, 'a')));
        }
        panel->setChooser([&](QWidget*) { return chosen; });
        fake::script("ql_session_send_file", fake::Answer::ofNumber(10));
        fake::script("ql_session_send_file", fake::Answer::ofNumber(11));
        fake::script("ql_session_send_file", fake::Answer::ofNumber(12));
        QTest::mouseClick(panel->sendButton(), Qt::LeftButton);
        const auto sends = argsOf("ql_session_send_file");
        QCOMPARE(sends.size(), size_t(3));
        for (int i = 0; i < 3; ++i) QCOMPARE(sends[static_cast<size_t>(i)][0], chosen[i].toStdString());
        QVERIFY(popover->isVisible());
        QCOMPARE(panel->rows().size(), 3);
        // Only running entries: clearing is offered but off. The ring starts at its least.
        QVERIFY(panel->clearButton()->isVisible());
        QVERIFY(!panel->clearButton()->isEnabled());
        QVERIFY(button->ringShown());
        QCOMPARE(button->targetSpan(), 0.02);
        s->transfers().progress(10, 400, 400);
        s->transfers().progress(11, 114, 400);
        s->transfers().complete(12, QString(dir.path() + "/tres.txt"));
        drain();
        QCOMPARE(button->toolTip(), QStringLiteral("2 transferencia(s) en marcha: 64 %"));
        QTRY_COMPARE(button->span(), 514.0 / 800.0);
        {
            QPixmap shot = button->grab();
            QVERIFY(shot.scaled(shot.size() * 4).save(QStringLiteral(QL_SCREENSHOT_DIR "/transferencias-boton-anillo.png")));
        }
        // A long failure reason stays on one line; a received file can be shown in its folder.
        s->transfers().startReceiving(13, "muy-largo.iso", 10);
        fake::fireViewer(lastHandle(), QL_VIEWER_FILE_FAILED, 13,
                         "la conexión se cortó mientras se recibía el archivo y no se pudo recuperar ni volver a "
                         "intentar la transferencia");
        s->transfers().startReceiving(14, "foto.jpg", 10);
        s->transfers().complete(14, QString(dir.path() + "/foto.jpg"));
        drain();
        TransferRow* failed = panel->rows()[1];
        QVERIFY(failed->status()->text().endsWith(QStringLiteral("…")));
        QVERIFY(!failed->status()->text().contains('\n'));
        QStringList revealed;
        panel->setRevealer([&](const QString& path) { revealed << path; });
        TransferRow* received = panel->rows()[0];
        QCOMPARE(received->status()->text(), QStringLiteral("Recibido"));
        QVERIFY(received->reveal()->isVisible());
        QTest::mouseClick(received->reveal(), Qt::LeftButton);
        QCOMPARE(revealed, QStringList{dir.path() + "/foto.jpg"});
        // A sent file is "Enviado", even with a path.
        QCOMPARE(panel->rows()[2]->status()->text(), QStringLiteral("Enviado"));
        QVERIFY(panel->clearButton()->isEnabled());
        screenshot(popover, "transferencias-llena");

        QTest::mouseClick(panel->clearButton(), Qt::LeftButton);
        QCOMPARE(panel->rows().size(), 2);
        QCOMPARE(s->transfers().items().front().id, 11u);
        QCOMPARE(s->transfers().items().back().id, 10u);

        // A click outside closes it (an open popup takes every click, and one outside its frame
        // closes it).
        QTest::mouseClick(popover, Qt::LeftButton, {}, QPoint(-30, popover->height() + 30));
        QTRY_VERIFY(!popover->isVisible());
    }
};

APP_TEST(FileManagerTest)
#include "test_file_manager.moc"
