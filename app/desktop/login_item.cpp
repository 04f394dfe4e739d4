#include "app/desktop/login_item.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QSaveFile>
#include <sys/sysinfo.h>
#include <syslog.h>

namespace quenlaris::app {

namespace {

QString xdgDir(const char* variable, const char* fallback) {
    QString base = qEnvironmentVariable(variable);
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QLatin1String(fallback);
    return base;
}

QString thisProgram() { return QCoreApplication::applicationFilePath(); }

bool writeAtomically(const QString& path, const QByteArray& bytes, QString* error) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

}  // namespace

namespace DesktopEntry {

QString execValue(const QString& program, const QString& arguments) {
    QString quoted;
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\')) {
            quoted += QLatin1Char('\\');
        }
        quoted += c;
    }
    // The string type of desktop entries escapes each backslash once more.
    quoted.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    QString value = QLatin1Char('"') + quoted + QLatin1Char('"');
    if (!arguments.isEmpty()) value += QLatin1Char(' ') + arguments;
    return value;
}

QString value(const QString& path, const QString& key) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QString();
    bool inGroup = false;
    const QList<QByteArray> lines = file.read(1 << 20).split('\n');
    for (const QByteArray& raw : lines) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inGroup) continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq > 0 && line.left(eq).trimmed() == key) return line.mid(eq + 1).trimmed();
    }
    return QString();
}

QString schemeEntryPath() { return xdgDir("XDG_DATA_HOME", "/.local/share") + QStringLiteral("/applications/quenlaris.desktop"); }

QString schemeEntryText(const QString& program) {
    return QStringLiteral(
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Quenlaris\n"
               "Comment=Acceso remoto a este equipo y a otros\n"
               "Exec=%1\n"
               "Icon=video-display\n"
               "Terminal=false\n"
               "Categories=Network;RemoteAccess;\n"
               "MimeType=x-scheme-handler/quenlaris;\n")
        .arg(execValue(program, QStringLiteral("%u")));
}

void ensureSchemeHandler(const QString& programArg) {
    const QString program = programArg.isEmpty() ? thisProgram() : programArg;
    const QString path = schemeEntryPath();
    const QString wantedExec = execValue(program, QStringLiteral("%u"));
    if (!QFile::exists(path) || value(path, QStringLiteral("Exec")) != wantedExec) {
        QString error;
        if (!writeAtomically(path, schemeEntryText(program).toUtf8(), &error)) {
            qWarning("no se pudo escribir %s: %s", qPrintable(path), qPrintable(error));
            return;
        }
    }
    auto* query = new QProcess(QCoreApplication::instance());
    QObject::connect(query, &QProcess::finished, query, [query](int code, QProcess::ExitStatus) {
        const QByteArray current = query->readAllStandardOutput().trimmed();
        query->deleteLater();
        if (code != 0 || !current.isEmpty()) return;
        auto* set = new QProcess(QCoreApplication::instance());
        QObject::connect(set, &QProcess::finished, set, &QObject::deleteLater);
        QObject::connect(set, &QProcess::errorOccurred, set, &QObject::deleteLater);
        set->start(QStringLiteral("xdg-mime"),
                   {QStringLiteral("default"), QStringLiteral("quenlaris.desktop"), QStringLiteral("x-scheme-handler/quenlaris")});
    });
    QObject::connect(query, &QProcess::errorOccurred, query, &QObject::deleteLater);
    query->start(QStringLiteral("xdg-mime"),
                 {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/quenlaris")});
}

}  // namespace DesktopEntry

namespace LoginItem {

QString entryPath() { return xdgDir("XDG_CONFIG_HOME", "/.config") + QStringLiteral("/autostart/quenlaris.desktop"); }

bool enabled() {
    const QString path = entryPath();
    if (!QFile::exists(path)) return false;
    if (DesktopEntry::value(path, QStringLiteral("Hidden")) == QLatin1String("true")) return false;
    if (DesktopEntry::value(path, QStringLiteral("X-GNOME-Autostart-enabled")) == QLatin1String("false")) return false;
    return true;
}

bool set(bool enable, const QString& programArg) {
    const QString path = entryPath();
    QString error;
    bool ok = true;
    if (enable) {
        const QString program = programArg.isEmpty() ? thisProgram() : programArg;
        const QString text = QStringLiteral(
                                 "[Desktop Entry]\n"
                                 "Type=Application\n"
                                 "Name=Quenlaris\n"
                                 "Exec=%1\n"
                                 "Icon=video-display\n"
                                 "Terminal=false\n"
                                 "X-GNOME-Autostart-enabled=true\n")
                                 .arg(DesktopEntry::execValue(program, QStringLiteral("--autostart")));
        ok = writeAtomically(path, text.toUtf8(), &error);
    } else if (QFile::exists(path)) {
        QFile file(path);
        ok = file.remove();
        if (!ok) error = file.errorString();
    }
    if (!ok) {
        const QByteArray line = (QStringLiteral("Quenlaris: no se pudo cambiar el arranque al iniciar sesión: ") + error).toUtf8();
        ::syslog(LOG_USER | LOG_WARNING, "%s", line.constData());
    }
    return enabled();
}

long systemUptime() {
    struct sysinfo info{};
    if (::sysinfo(&info) != 0) return 1L << 30;
    return info.uptime;
}

bool launchedAtLogin(const QStringList& arguments, const std::function<long()>& uptimeSeconds) {
    if (arguments.contains(QStringLiteral("--autostart"))) return true;
    const long uptime = uptimeSeconds ? uptimeSeconds() : systemUptime();
    return uptime < 180;
}

}  // namespace LoginItem
}  // namespace quenlaris::app
