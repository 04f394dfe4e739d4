// The file manager on two real cores in this process, on loopback, on a private X server: a
// files-only session from this app to a hosting core that shares the test's private home, so the
// local side works in "aqui/" and the remote one in "alla/". Files go both ways through the
// panes' arrows and arrive whole; the remote folder operations change the host's disk and the
// pane follows; the host's refusal shows as its own text. Files sent from the transfers popover
// land in the host's download folder, and a remote name holding a separator downloads under the
// core's safe name inside the chosen folder.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QStatusBar>
#include <QTest>

#include "app/models/viewer_session.h"
#include "app/ql/text.h"
#include "app/ui/files/file_manager_view.h"
#include "app/ui/files/file_pane.h"
#include "app/ui/files/transfers_view.h"
#include "loopback_host.h"
#include "support.h"
#include "test_registry.h"

using namespace quenlaris::app;
using namespace quenlaris::app::files;
using VS = ViewerSession;

namespace {

QByteArray digest(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result();
}

QModelIndex rowNamed(FilePane* pane, const QString& name) {
    for (int row = 0; row < pane->list()->model()->rowCount(); ++row) {
        const QModelIndex index = pane->list()->model()->index(row, 0);
        if (index.data().toString() == name) return index;
    }
    return {};
}

void select(FilePane* pane, const QString& name) {
    const QModelIndex index = rowNamed(pane, name);
    pane->list()->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
}

bool writeFile(const QString& path, const QByteArray& content) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

// The session's transfers named `names` that have completed.
int completed(VS& session, const QStringList& names) {
    int n = 0;
    for (const Transfer& t : session.transfers().items()) n += names.contains(t.name) && t.state() == Transfer::State::Completed;
    return n;
}

}  // namespace

class FileManagerEndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void filesGoBothWays() {
        const QString home = QDir::homePath();
        const QString here = home + "/aqui", there = home + "/alla", back = home + "/vuelta";
        QVERIFY(QDir().mkpath(here) && QDir().mkpath(there) && QDir().mkpath(back));
        QByteArray content(3 * 1024 * 1024 + 17, '\0');
        for (int i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
        {
            QFile f(here + "/datos.bin");
            QVERIFY(f.open(QIODevice::WriteOnly));
            QCOMPARE(f.write(content), qint64(content.size()));
        }

        // The host's download folder: the XDG one of the shared home, with "Quenlaris" under it.
        QVERIFY(writeFile(qEnvironmentVariable("XDG_CONFIG_HOME") + "/user-dirs.dirs",
                          "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n"));
        const QString hostDownloads = home + "/Descargas/Quenlaris";

        apptest::LoopbackPair cores;
        QVERIFY2(cores.start(), qPrintable(ql::lastError()));
        auto session = cores.session(VS::Mode::Files);
        cores.connect(*session);
        QTRY_VERIFY_WITH_TIMEOUT(std::holds_alternative<VS::Running>(session->phase()), 30000);

        // The session window's files-only content.
        QMainWindow window;
        window.setWindowTitle(QStringLiteral("Archivos de ") + session->title());
        auto* view = new FileManagerView(session.get(), [&window] { window.close(); }, &window);
        auto* transfers = new TransfersButton(session.get(), &window);
        window.setCentralWidget(view);
        window.statusBar()->addPermanentWidget(transfers);
        window.resize(960, 560);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        RemoteFileBrowser& remote = session->remoteFiles();
        // The remote pane lists the host's default folder, the home the two cores share.
        QTRY_VERIFY_WITH_TIMEOUT(!remote.isLoading() && remote.path() == home, 15000);
        QVERIFY(rowNamed(view->remotePane(), "alla").isValid());
        QCOMPARE(view->remotePane()->title(), session->hostName());

        // Upload from aqui/ into alla/.
        remote.load(there);
        QTRY_VERIFY_WITH_TIMEOUT(!remote.isLoading() && remote.path() == there, 15000);
        view->local().load(here);
        QTRY_VERIFY_WITH_TIMEOUT(rowNamed(view->localPane(), "datos.bin").isValid(), 10000);
        select(view->localPane(), "datos.bin");
        QTest::mouseClick(view->uploadButton(), Qt::LeftButton);
        QCOMPARE(session->transfers().items().size(), size_t(1));
        QVERIFY(session->transfers().items().front().sending);
        QCOMPARE(view->footerRows(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(session->transfers().items().front().state() == Transfer::State::Completed, 30000);
        QVERIFY(!transfers->ringShown());
        // The remote pane reloads by itself and lists the file, whole on the host's disk.
        QTRY_VERIFY_WITH_TIMEOUT(rowNamed(view->remotePane(), "datos.bin").isValid(), 15000);
        QCOMPARE(digest(there + "/datos.bin"), digest(here + "/datos.bin"));
        QDir().mkpath(QL_SCREENSHOT_DIR);
        window.grab().save(QStringLiteral(QL_SCREENSHOT_DIR "/gestor-archivos-real.png"));

        // And back into another local folder.
        view->local().load(back);
        QTRY_VERIFY_WITH_TIMEOUT(view->local().url() == back, 10000);
        select(view->remotePane(), "datos.bin");
        QTest::mouseClick(view->downloadButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(session->transfers().items().front().state() == Transfer::State::Completed, 30000);
        QVERIFY(!session->transfers().items().front().sending);
        QCOMPARE(session->transfers().items().front().path, std::optional(back + "/datos.bin"));
        QCOMPARE(digest(back + "/datos.bin"), digest(here + "/datos.bin"));
        QTRY_VERIFY_WITH_TIMEOUT(rowNamed(view->localPane(), "datos.bin").isValid(), 10000);

        // Remote folder operations change the host's disk and the pane follows.
        remote.makeDir("Viajes");
        QTRY_VERIFY_WITH_TIMEOUT(rowNamed(view->remotePane(), "Viajes").isValid(), 15000);
        QVERIFY(QFileInfo(there + "/Viajes").isDir());
        remote.rename(there + "/Viajes", "datos.bin");
        QTRY_COMPARE_WITH_TIMEOUT(remote.error(), std::optional(QStringLiteral("Ya existe.")), 15000);
        QVERIFY(view->remotePane()->errorLabel()->isVisible());
        QVERIFY(view->remotePane()->errorLabel()->text().contains(QStringLiteral("Ya existe.")));
        window.grab().save(QStringLiteral(QL_SCREENSHOT_DIR "/gestor-archivos-real-error.png"));
        remote.rename(there + "/Viajes", "Vacaciones");
        QTRY_VERIFY_WITH_TIMEOUT(rowNamed(view->remotePane(), "Vacaciones").isValid(), 15000);
        QVERIFY(QFileInfo(there + "/Vacaciones").isDir());
        remote.remove(QStringList{there + "/Vacaciones"});
        QTRY_VERIFY_WITH_TIMEOUT(!rowNamed(view->remotePane(), "Vacaciones").isValid() && !remote.isLoading(), 15000);
        QVERIFY(!QFileInfo::exists(there + "/Vacaciones"));

        // "Enviar…" in the popover sends each chosen file, in order, into the host's downloads.
        const QStringList sent{"uno.txt", "dos.txt", "tres.txt"};
        QStringList chosen;
        for (const QString& name : sent) {
            QVERIFY(writeFile(here + "/" + name, name.toUtf8().repeated(1000)));
            chosen.append(here + "/" + name);
        }
        transfers->openPopover();
        TransfersPanel* panel = transfers->popover()->panel();
        panel->setChooser([chosen](QWidget*) { return chosen; });
        QTest::mouseClick(panel->sendButton(), Qt::LeftButton);
        QCOMPARE(session->transfers().items().size(), size_t(5));
        for (int i = 0; i < 3; ++i) {
            // Newest first: the last chosen on top.
            QCOMPARE(session->transfers().items()[i].name, sent[2 - i]);
            QVERIFY(session->transfers().items()[i].sending);
        }
        QTRY_COMPARE_WITH_TIMEOUT(completed(*session, sent), 3, 30000);
        for (const QString& name : sent) {
            QCOMPARE(digest(hostDownloads + "/" + name), digest(here + "/" + name));
        }
        transfers->popover()->grab().save(QStringLiteral(QL_SCREENSHOT_DIR "/transferencias-real.png"));
        transfers->popover()->close();

        // A host's name holding a backslash only names the file there: the copy here takes the
        // core's safe name inside the chosen folder.
        const QString odd = QStringLiteral("a\\b.txt"), safe = home + "/seguro";
        QVERIFY(QDir().mkpath(safe));
        QVERIFY(writeFile(there + "/" + odd, "contenido de a\\b"));
        remote.load(there);
        QTRY_VERIFY_WITH_TIMEOUT(rowNamed(view->remotePane(), odd).isValid(), 15000);
        view->local().load(safe);
        QTRY_VERIFY_WITH_TIMEOUT(view->local().url() == safe, 10000);
        select(view->remotePane(), odd);
        QTest::mouseClick(view->downloadButton(), Qt::LeftButton);
        QCOMPARE(session->transfers().items().front().name, odd);
        QTRY_VERIFY_WITH_TIMEOUT(session->transfers().items().front().state() == Transfer::State::Completed, 30000);
        QCOMPARE(session->transfers().items().front().path, std::optional(safe + "/b.txt"));
        QCOMPARE(digest(safe + "/b.txt"), digest(there + "/" + odd));
        QCOMPARE(QDir(safe).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"b.txt"});
        QTRY_VERIFY_WITH_TIMEOUT(rowNamed(view->localPane(), "b.txt").isValid(), 10000);

        // The host's dot-files stay out of its pane, as this machine's stay out of the local one.
        QVERIFY(writeFile(there + "/.oculto", "x"));
        QVERIFY(writeFile(there + "/visible.txt", "x"));
        remote.load(there);
        QTRY_VERIFY_WITH_TIMEOUT(rowNamed(view->remotePane(), "visible.txt").isValid(), 15000);
        QVERIFY(!rowNamed(view->remotePane(), ".oculto").isValid());

        // A file gone from the host before its download: the person is told why, in words.
        select(view->remotePane(), "visible.txt");
        QVERIFY(QFile::remove(there + "/visible.txt"));
        QTest::mouseClick(view->downloadButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(session->transfers().items().front().state() == Transfer::State::Failed, 30000);
        QCOMPARE(session->transfers().items().front().failure,
                 std::optional(QStringLiteral("no existe en el otro equipo")));
        transfers->openPopover();
        transfers->popover()->grab().save(QStringLiteral(QL_SCREENSHOT_DIR "/transferencias-real-fallo.png"));
        transfers->popover()->close();

        // Finished entries go; nothing runs, so nothing is left.
        transfers->openPopover();
        QVERIFY(panel->clearButton()->isEnabled());
        QTest::mouseClick(panel->clearButton(), Qt::LeftButton);
        QVERIFY(session->transfers().items().empty());
        transfers->popover()->close();

        session->close();
        session.reset();
        cores.stop();
    }
};

APP_TEST(FileManagerEndToEndTest)
#include "test_file_manager_e2e.moc"
