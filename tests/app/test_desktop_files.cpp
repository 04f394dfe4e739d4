// Showing a received file with the desktop's tools, on a private session bus: the file manager's
// ShowItems when a service answers, else the folder through the first xdg-open on PATH (here a
// script that records its argument); opening a file reports a failing opener.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "app/desktop/desktop_files.h"
#include "test_registry.h"

using namespace quenlaris::app;

// A stand-in for the desktop's file manager: records what it is asked to show.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;
    QString startup;
public slots:
    void ShowItems(const QStringList& uris, const QString& startupId) {
        shown += uris;
        startup = startupId;
    }
};

namespace {

// An opener that writes its one argument to `record` and exits with `code`.
QString recordingOpener(const QString& folder, const QString& record, int code) {
    const QString path = folder + "/xdg-open";
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly)) return {};
    script.write(QStringLiteral("#!/bin/sh\nprintf '%s' \"$1\" > '%1'\nexit %2\n").arg(record).arg(code).toUtf8());
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

QString readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace

class DesktopFilesTest : public QObject {
    Q_OBJECT

private slots:
    void revealAsksTheFileManagerElseOpensTheFolder() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) QSKIP("no session bus");
        QTemporaryDir dir;
        const QString file = dir.path() + "/recibido uno.txt";
        QVERIFY(QFile(file).open(QIODevice::WriteOnly));
        const QString record = dir.path() + "/abierto";
        recordingOpener(dir.path(), record, 0);
        qputenv("PATH", (dir.path() + ":" + qEnvironmentVariable("PATH")).toUtf8());

        FakeFileManager manager;
        QVERIFY(bus.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService("org.freedesktop.FileManager1"));
        desktop::revealFile(file);
        QTRY_COMPARE(manager.shown, QStringList{QUrl::fromLocalFile(file).toString()});
        QCOMPARE(manager.startup, QString());
        QTest::qWait(300);
        QVERIFY(!QFile::exists(record));

        // Without the service the folder opens instead.
        QVERIFY(bus.unregisterService("org.freedesktop.FileManager1"));
        bus.unregisterObject("/org/freedesktop/FileManager1");
        desktop::revealFile(file);
        QTRY_COMPARE(readAll(record), dir.path());
    }

    void openingReportsTheOpener() {
        QTemporaryDir dir;
        const QString record = dir.path() + "/abierto";
        desktop::DesktopFilesOptions good;
        good.opener = recordingOpener(dir.path(), record, 0);
        std::optional<bool> result;
        desktop::openFile(dir.path() + "/a.txt", [&](bool ok) { result = ok; }, good);
        QTRY_VERIFY(result.has_value());
        QVERIFY(*result);
        QCOMPARE(readAll(record), dir.path() + "/a.txt");

        QTemporaryDir other;
        desktop::DesktopFilesOptions failing;
        failing.opener = recordingOpener(other.path(), other.path() + "/x", 4);
        result.reset();
        desktop::openFile(dir.path() + "/a.txt", [&](bool ok) { result = ok; }, failing);
        QTRY_VERIFY(result.has_value());
        QVERIFY(!*result);
        desktop::DesktopFilesOptions missing;
        missing.opener = dir.path() + "/no-existe";
        result.reset();
        desktop::openFile(dir.path() + "/a.txt", [&](bool ok) { result = ok; }, missing);
        QTRY_VERIFY(result.has_value());
        QVERIFY(!*result);
    }
};

APP_TEST(DesktopFilesTest)
#include "test_desktop_files.moc"
