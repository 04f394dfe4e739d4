#include "app/desktop/desktop_files.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>
#include <QUrl>
#include <memory>

namespace quenlaris::app::desktop {

namespace {

void openFolderOf(const QString& path, const QString& opener) {
    QProcess::startDetached(opener, {QFileInfo(path).absolutePath()});
}

}  // namespace

void revealFile(const QString& path, const DesktopFilesOptions& options) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openFolderOf(path, options.opener);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, static_cast<int>(options.answerLimit.count())),
                                                QCoreApplication::instance());
    const QString opener = options.opener;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, path, opener] {
        watcher->deleteLater();
        // No file manager on the bus, an error or no answer in time: the folder opens instead.
        if (watcher->isError()) openFolderOf(path, opener);
    });
}

void openFile(const QString& path, std::function<void(bool)> done, const DesktopFilesOptions& options) {
    auto* process = new QProcess(QCoreApplication::instance());
    auto reported = std::make_shared<bool>(false);
    auto report = [process, done = std::move(done), reported](bool ok) {
        if (*reported) return;
        *reported = true;
        process->deleteLater();
        if (done) done(ok);
    };
    QObject::connect(process, &QProcess::errorOccurred, process, [report](QProcess::ProcessError) { report(false); });
    QObject::connect(process, &QProcess::finished, process, [report](int code, QProcess::ExitStatus status) {
        report(status == QProcess::NormalExit && code == 0);
    });
    process->start(options.opener, {path});
}

}  // namespace quenlaris::app::desktop
