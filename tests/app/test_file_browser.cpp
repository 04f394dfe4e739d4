// The file manager's models: the remote listing reader, path joining, the remote browser's
// requests over the fake C library, the transfer list and its model, and the local browser on
// real temporary folders (the trash in the private XDG_DATA_HOME).
#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/models/local_files.h"
#include "app/models/session_files.h"
#include "app/models/transfer_model.h"
#include "app/models/viewer_session.h"
#include "fake_ql/fake_ql.h"
#include "test_registry.h"

using namespace quenlaris::app;
using namespace std::chrono_literals;

namespace {

const QString kSlow = QStringLiteral("La operación tarda más de lo previsto; puede que aún esté en curso.");

void drain() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

QlSession* lastHandle() { return fake::sessions().back().handle; }

std::unique_ptr<ViewerSession> running(std::shared_ptr<Core> core) {
    auto s = std::make_unique<ViewerSession>(core, "192.0.2.5:7777", ViewerSession::Mode::Files);
    s->connect(ConnectionTarget::Direct{"192.0.2.5:7777", ""}, std::nullopt);
    fake::fireViewer(lastHandle(), QL_VIEWER_CONNECTED, 2, "oficina\nlinux");
    fake::fireViewer(lastHandle(), QL_VIEWER_STARTED, 0, nullptr);
    drain();
    return s;
}

// The request id and path of each fs_list call so far.
std::vector<std::pair<uint32_t, std::string>> listCalls() {
    std::vector<std::pair<uint32_t, std::string>> out;
    for (const auto& c : fake::callsOf("ql_session_fs_list")) {
        out.emplace_back(static_cast<uint32_t>(std::stoul(c.args.at(0))), c.args.size() > 1 ? c.args[1] : "");
    }
    return out;
}

void answer(uint32_t kind, uint32_t id, bool ok, const QByteArray& text) {
    QlViewerEvent e{};
    e.kind = kind;
    e.code = id;
    e.arg = ok ? 1 : 0;
    e.text = text.constData();
    fake::fireViewerEvent(lastHandle(), e);
    drain();
}

QByteArray listing(const QString& path, const QStringList& names) {
    QByteArray out = "{\"path\":\"" + path.toUtf8() + "\",\"parent\":\"/\",\"entries\":[";
    for (int i = 0; i < names.size(); ++i) {
        if (i) out += ",";
        out += "{\"name\":\"" + names[i].toUtf8() + "\",\"is_dir\":false,\"size\":1,\"modified\":5}";
    }
    return out + "]}";
}

bool writeFile(const QString& path, const QByteArray& bytes = "x") {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QStringList names(const std::vector<PaneItem>& items) {
    QStringList out;
    for (const auto& i : items) out.append(i.name);
    return out;
}

// Waits until the browser has no job left.
bool settle(LocalFileBrowser& b) {
    return QTest::qWaitFor([&] { return !b.busy(); }, 10000);
}

}  // namespace

class FileBrowserTest : public QObject {
    Q_OBJECT
    std::shared_ptr<Core> core_;

private slots:
    void init() {
        fake::reset();
        core_ = Core::create();
        QVERIFY(core_);
    }

    void listingJson() {
        const QByteArray entry = R"({"name":"a","is_dir":false,"size":3,"modified":7})";
        struct Case {
            const char* what;
            QByteArray text;
            bool ok;
        };
        const std::vector<Case> cases{
            {"valid", R"({"path":"/h","parent":"/","entries":[)" + entry + "]}", true},
            {"parent null", R"({"path":"/","parent":null,"entries":[]})", true},
            {"parent absent", R"({"path":"/","entries":[]})", true},
            {"extra keys", R"({"path":"/","x":1,"entries":[{"name":"a","is_dir":true,"size":0,"modified":0,"y":[]}]})",
             true},
            {"largest size", R"({"path":"/","entries":[{"name":"a","is_dir":false,"size":18446744073709551615,"modified":0}]})",
             true},
            {"missing is_dir", R"({"path":"/","entries":[{"name":"a","size":1,"modified":0}]})", false},
            {"negative size", R"({"path":"/","entries":[{"name":"a","is_dir":false,"size":-1,"modified":0}]})", false},
            {"size 2^64", R"({"path":"/","entries":[{"name":"a","is_dir":false,"size":18446744073709551616,"modified":0}]})",
             false},
            {"fractional", R"({"path":"/","entries":[{"name":"a","is_dir":false,"size":1.5,"modified":0}]})", false},
            {"null name", R"({"path":"/","entries":[{"name":null,"is_dir":false,"size":1,"modified":0}]})", false},
            {"parent number", R"({"path":"/","parent":3,"entries":[]})", false},
            {"no entries", R"({"path":"/"})", false},
            {"no path", R"({"entries":[]})", false},
            {"not JSON", "{no", false},
            {"an array", "[]", false},
        };
        for (const auto& c : cases) {
            const auto parsed = parseRemoteListing(c.text);
            QVERIFY2(parsed.has_value() == c.ok, c.what);
        }
        const auto valid = parseRemoteListing(cases[0].text);
        QCOMPARE(valid->path, QStringLiteral("/h"));
        QCOMPARE(valid->parent, std::optional(QStringLiteral("/")));
        QCOMPARE(valid->items.size(), size_t(1));
        QCOMPARE(valid->items[0].id, QStringLiteral("/h/a"));
        QCOMPARE(valid->items[0].modified, std::optional<int64_t>(7));
        QVERIFY(!parseRemoteListing(cases[3].text)->items[0].modified.has_value());
        QVERIFY(!parseRemoteListing(cases[1].text)->parent.has_value());
        QCOMPARE(PaneItemModel::sizeText(~uint64_t(0)), PaneItemModel::sizeText(uint64_t(INT64_MAX)));
    }

    void joining() {
        const std::vector<std::tuple<QString, QString, QString>> cases{
            {"", "a", "a"},
            {"/", "a", "/a"},
            {"/home", "a", "/home/a"},
            {"/home/", "a", "/home/a"},
            {"C:\\Users", "a", "C:\\Users\\a"},
            {"C:\\", "a", "C:\\a"},
            {"C:/x\\y", "a", "C:/x\\y/a"},
            {"/home", "..", "/home/.."},
            {"/home", "x/y", "/home/x/y"},
        };
        for (const auto& [path, name, joined] : cases) QCOMPARE(RemoteFileBrowser::joinRemote(path, name), joined);
    }

    void remoteRequests() {
        auto s = running(core_);
        RemoteFileBrowser& b = s->remoteFiles();
        b.start();
        b.start();
        QCOMPARE(listCalls().size(), size_t(1));
        const uint32_t first = listCalls()[0].first;
        QCOMPARE(first, 1u);
        QVERIFY(b.isLoading());
        // Two loads: only the later answer counts.
        b.load("/b");
        answer(QL_VIEWER_FS_LISTING, first, true, listing("/a", {"uno"}));
        QVERIFY(b.items().empty());
        QVERIFY(b.isLoading());
        // Dot-files are left out, as the local pane leaves them out (the host's ".quenlaris").
        answer(QL_VIEWER_FS_LISTING, listCalls().back().first, true, listing("/b", {".quenlaris", "dos", ".x", "tres"}));
        QCOMPARE(b.path(), QStringLiteral("/b"));
        QCOMPARE(names(b.items()), (QStringList{"dos", "tres"}));
        QVERIFY(!b.isLoading());

        // A failed operation neither reloads nor ends a pending listing; a repeated done id counts once.
        b.setSelection({"/b/dos"});
        b.rename("/b/dos", "cuatro");
        const uint32_t op = static_cast<uint32_t>(std::stoul(fake::callsOf("ql_session_fs_rename").back().args.at(0)));
        b.load("/b/sub");
        const size_t lists = listCalls().size();
        answer(QL_VIEWER_FS_DONE, op, false, "Ya existe.");
        QCOMPARE(b.error(), std::optional(QStringLiteral("Ya existe.")));
        QCOMPARE(listCalls().size(), lists);
        QVERIFY(b.isLoading());
        answer(QL_VIEWER_FS_DONE, op, true, "");
        QCOMPARE(listCalls().size(), lists);
        // A success while a sub-folder's listing is awaited asks for that sub-folder again.
        b.makeDir("nueva");
        const auto mk = fake::callsOf("ql_session_fs_mkdir").back().args;
        QCOMPARE(mk.at(1), std::string("/b"));
        QCOMPARE(mk.at(2), std::string("nueva"));
        answer(QL_VIEWER_FS_DONE, static_cast<uint32_t>(std::stoul(mk.at(0))), true, "");
        QCOMPARE(listCalls().size(), lists + 1);
        QCOMPARE(listCalls().back().second, std::string("/b/sub"));
        answer(QL_VIEWER_FS_LISTING, listCalls().back().first, true, listing("/b/sub", {"x"}));
        QCOMPARE(b.path(), QStringLiteral("/b/sub"));
        QVERIFY(b.selection().isEmpty());  // another folder

        // Deleting sends one request per item, with consecutive ids.
        b.remove(QStringList{"/b/sub/x", "/b/sub/y"});
        const auto deletes = fake::callsOf("ql_session_fs_delete");
        QCOMPARE(deletes.size(), size_t(2));
        QCOMPARE(std::stoul(deletes[1].args[0]), std::stoul(deletes[0].args[0]) + 1);
        QCOMPARE(b.pendingOps().size(), size_t(2));

        // The ids wrap past 2^32 - 1 to 1, never 0.
        b.resumeIdsAt(4294967295u);
        b.load("/w");
        b.load("/w2");
        QCOMPARE(listCalls()[listCalls().size() - 2].first, 4294967295u);
        QCOMPARE(listCalls().back().first, 1u);
    }

    void unansweredRequestsEnd() {
        // No session: the state changes, nothing is sent, and the limit ends the wait.
        RemoteFileBrowser b;
        b.setAnswerLimit(50ms);
        b.load("/x");
        QVERIFY(b.isLoading());
        b.makeDir("n");
        QCOMPARE(fake::count("ql_session_fs_list") + fake::count("ql_session_fs_mkdir"), 0);
        QTRY_VERIFY(!b.isLoading());
        QTRY_VERIFY(b.pendingOps().empty());
        QCOMPARE(b.error(), std::optional(kSlow));
        // A late listing changes nothing.
        b.handleListing(1, true, QString::fromUtf8(listing("/x", {"a"})));
        QVERIFY(b.items().empty());

        RemoteFileBrowser c;
        c.setAnswerLimit(50ms);
        c.load("/y");
        QTRY_COMPARE(c.error(), std::optional(QStringLiteral("No se pudo listar la carpeta.")));
    }

    // Operations that outlast the limit are slow, not failed: their answer, when it comes, counts.
    void lateOperationAnswersCount() {
        auto s = running(core_);
        RemoteFileBrowser& b = s->remoteFiles();
        b.start();
        answer(QL_VIEWER_FS_LISTING, listCalls().back().first, true, listing("/h", {"grande", "otra"}));
        b.setAnswerLimit(1ms);
        b.remove(QStringList{"/h/grande", "/h/otra"});
        const auto deletes = fake::callsOf("ql_session_fs_delete");
        QCOMPARE(deletes.size(), size_t(2));
        const uint32_t big = static_cast<uint32_t>(std::stoul(deletes[0].args.at(0)));
        const uint32_t other = static_cast<uint32_t>(std::stoul(deletes[1].args.at(0)));
        QTRY_VERIFY(b.pendingOps().empty());
        QCOMPARE(b.error(), std::optional(kSlow));
        QVERIFY(!b.isLoading());
        b.setAnswerLimit(1h);  // the reload below is answered at once

        // The late success reloads the folder and clears the notice.
        const size_t lists = listCalls().size();
        answer(QL_VIEWER_FS_DONE, big, true, "");
        QCOMPARE(listCalls().size(), lists + 1);
        QCOMPARE(listCalls().back().second, std::string("/h"));
        QVERIFY(!b.error());
        answer(QL_VIEWER_FS_LISTING, listCalls().back().first, true, listing("/h", {"otra"}));
        QCOMPARE(names(b.items()), QStringList{"otra"});
        // A late failure says why; an answer repeated after either changes nothing.
        answer(QL_VIEWER_FS_DONE, other, false, "Permiso denegado");
        QCOMPARE(b.error(), std::optional(QStringLiteral("Permiso denegado")));
        answer(QL_VIEWER_FS_DONE, big, true, "");
        answer(QL_VIEWER_FS_DONE, other, true, "");
        QCOMPARE(listCalls().size(), lists + 1);
        QCOMPARE(b.error(), std::optional(QStringLiteral("Permiso denegado")));
    }

    void transferList() {
        TransferList list;
        TransferListModel model(&list);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QVERIFY(!list.activeFraction());
        list.startSending(1, "a", 200);
        list.startReceiving(2, "b", 200);
        list.progress(1, 150, 999);
        list.progress(2, 250, 0);  // past the total: counted as the total
        QCOMPARE(*list.activeFraction(), 350.0 / 400.0);
        QCOMPARE(list.items()[1].total, uint64_t(200));
        // A duplicate id keeps the first entry, whatever its name or direction.
        list.startReceiving(1, "otro", 5);
        QCOMPARE(list.items().size(), size_t(2));
        QCOMPARE(list.items()[1].name, QStringLiteral("a"));
        QVERIFY(list.items()[1].sending);
        // Unknown ids change nothing.
        list.progress(9, 1, 1);
        list.complete(9, QString("/x"));
        list.fail(9, "no");
        QCOMPARE(list.items().size(), size_t(2));
        list.complete(1, std::nullopt);
        QCOMPARE(list.items()[1].transferred, uint64_t(200));
        QCOMPARE(list.items()[1].state(), Transfer::State::Completed);
        list.fail(2, "se cortó");
        QVERIFY(!list.activeFraction());  // only finished ones
        // Totals of 0: nothing to measure yet.
        list.startSending(3, "c", 0);
        QCOMPARE(*list.activeFraction(), 0.0);
        QCOMPARE(list.items()[0].fraction(), 0.0);
        // A refused start is a failed entry that no event matches.
        list.addRefused("d", false, "cola llena");
        QCOMPARE(list.items()[0].state(), Transfer::State::Failed);
        list.complete(0, QString("/y"));
        QCOMPARE(list.items()[0].state(), Transfer::State::Failed);
        QCOMPARE(model.rowCount(), 4);
        QCOMPARE(model.index(0).data(TransferListModel::ReasonRole).toString(), QStringLiteral("cola llena"));
        // Clearing keeps the running ones in order.
        list.startSending(4, "e", 10);
        list.clearFinished();
        QCOMPARE(names([&] {
                     std::vector<PaneItem> v;
                     for (const auto& t : list.items()) v.push_back({{}, t.name, false, 0, {}});
                     return v;
                 }()),
                 (QStringList{"e", "c"}));
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(model.index(1).data(TransferListModel::SubtitleRole).toString(),
                 QStringLiteral("%1 de %2").arg(PaneItemModel::sizeText(0), PaneItemModel::sizeText(0)));
    }

    void localListing() {
        QTemporaryDir dir;
        const QString root = dir.path();
        QVERIFY(QDir(root).mkdir("Zeta") && QDir(root).mkdir("alpha"));
        QVERIFY(writeFile(root + "/b.txt") && writeFile(root + "/A.txt", "12345") && writeFile(root + "/.oculto"));
        QVERIFY(QDir(root).mkdir(".carpeta-oculta"));
        for (const char* name : {".oculto", ".quenlaris", "..", "a.b"}) QCOMPARE(isHiddenEntry(name), name[0] == '.');
        LocalFileBrowser b(root);
        QVERIFY(settle(b));
        QCOMPARE(names(b.items()), (QStringList{"alpha", "Zeta", "A.txt", "b.txt"}));
        QCOMPARE(b.items()[2].size, uint64_t(5));
        QCOMPARE(b.items()[2].id, root + "/A.txt");
        QVERIFY(b.items()[0].isDir);
        QVERIFY(b.canGoUp());
        // A folder that cannot be listed keeps the previous listing and tells why, in Spanish.
        b.load(root + "/no-existe");
        QVERIFY(settle(b));
        QCOMPARE(b.url(), root);
        QCOMPARE(b.items().size(), size_t(4));
        QCOMPARE(b.error(), std::optional(QStringLiteral("No existe el fichero o el directorio")));
        b.load(root + "/b.txt");
        QVERIFY(settle(b));
        QCOMPARE(b.error(), std::optional(QStringLiteral("No es un directorio")));
        LocalFileBrowser top(QStringLiteral("/"));
        QVERIFY(!top.canGoUp());
        QVERIFY(!top.parent());
        QVERIFY(settle(top));
    }

    void localChanges() {
        QTemporaryDir dir;
        const QString root = dir.path();
        QVERIFY(QDir(root).mkdir("vacia"));
        QVERIFY(writeFile(root + "/uno.txt", "1") && writeFile(root + "/dos.txt", "2"));
        LocalFileBrowser b(root);
        QVERIFY(settle(b));
        QSignalSpy changes(&b, &LocalFileBrowser::changed);

        // An existing name fails and nothing is listed again.
        b.makeDir("vacia");
        QVERIFY(settle(b));
        QCOMPARE(b.error(), std::optional(QStringLiteral("El fichero ya existe")));
        QCOMPARE(changes.size(), 1);
        // Names that would leave the folder are refused before anything happens.
        for (const QString& bad : {QStringLiteral("a/b"), QStringLiteral(".."), QStringLiteral(".")}) {
            b.makeDir(bad);
            QCOMPARE(b.error(), std::optional(QStringLiteral("nombre no válido")));
            b.rename(root + "/uno.txt", bad);
            QCOMPARE(b.error(), std::optional(QStringLiteral("nombre no válido")));
        }
        QVERIFY(settle(b));
        QCOMPARE(QDir(root).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), 3);

        // Renaming onto an existing file or an existing empty folder fails; both stay.
        b.rename(root + "/uno.txt", "dos.txt");
        QVERIFY(settle(b));
        QVERIFY(b.error().has_value());
        b.rename(root + "/uno.txt", "vacia");
        QVERIFY(settle(b));
        QVERIFY(b.error().has_value());
        QVERIFY(QFileInfo(root + "/vacia").isDir());
        QFile two(root + "/dos.txt");
        QVERIFY(two.open(QIODevice::ReadOnly));
        QCOMPARE(two.readAll(), QByteArray("2"));
        QVERIFY(QFile::exists(root + "/uno.txt"));

        // A free name: renamed, listed again, the old id out of the selection.
        b.setSelection({root + "/uno.txt", root + "/dos.txt"});
        b.rename(root + "/uno.txt", "tres.txt");
        QVERIFY(settle(b));
        QVERIFY(!b.error());
        QVERIFY(QFile::exists(root + "/tres.txt"));
        QCOMPARE(b.selection(), QSet<QString>{root + "/dos.txt"});
        QCOMPARE(names(b.items()), (QStringList{"vacia", "dos.txt", "tres.txt"}));

        // Two to the trash, one of which vanished: the other goes, with its record, and the
        // failure is counted on the error line after the one reload.
        QVERIFY(QFile::remove(root + "/tres.txt"));
        const int before = changes.size();
        b.remove({root + "/dos.txt", root + "/tres.txt"});
        QVERIFY(settle(b));
        QCOMPARE(changes.size(), before + 1);
        QCOMPARE(b.error(), std::optional(QStringLiteral("1 elemento no se pudo mover a la papelera.")));
        const QString trash = qEnvironmentVariable("XDG_DATA_HOME") + "/Trash";
        QVERIFY(QFile::exists(trash + "/files/dos.txt"));
        QFile info(trash + "/info/dos.txt.trashinfo");
        QVERIFY(info.open(QIODevice::ReadOnly));
        QVERIFY(info.readAll().contains("Path=" + QUrl::toPercentEncoding(root + "/dos.txt", "/")));
        QCOMPARE(names(b.items()), (QStringList{"vacia"}));
        // An empty list still reloads.
        b.remove({});
        QVERIFY(settle(b));
        QCOMPARE(changes.size(), before + 2);
        QVERIFY(!b.error());
    }
};

APP_TEST(FileBrowserTest)
#include "test_file_browser.moc"
