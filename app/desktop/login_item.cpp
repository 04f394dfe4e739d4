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

static void initDesktopFiles() { Q_INIT_RESOURCE(desktop); }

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

QString readSmall(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.read(1 << 16)) : QString();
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

QString userIconPath() {
    return xdgDir("XDG_DATA_HOME", "/.local/share") + QStringLiteral("/icons/hicolor/scalable/apps/quenlaris.svg");
}

namespace {

constexpr auto kMarker = "X-Quenlaris-Generated=true";
const QString kSchemeType = QStringLiteral("x-scheme-handler/quenlaris");
const QString kEntryId = QStringLiteral("quenlaris.desktop");

// The entry as earlier versions wrote it for every program, the packaged one included, with no
// mark of its own: `exec` is its Exec line's raw value.
QString legacyEntryText(const QString& exec) {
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
        .arg(exec);
}

// Written by this app (now or by an earlier version), not by the person or anyone else.
bool writtenByUs(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > (1 << 16)) return false;
    const QString text = QString::fromUtf8(file.readAll());
    if (text.split(QLatin1Char('\n')).contains(QLatin1String(kMarker))) return true;
    QString exec;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("Exec="))) exec = line.mid(5);
    }
    return text == legacyEntryText(exec);
}

// Drops quenlaris.desktop as the handler of quenlaris: links from the user's mimeapps.list; the
// package's own entry names itself a handler through the system's lists.
void forgetSchemeHandler() {
    const QString path = xdgDir("XDG_CONFIG_HOME", "/.config") + QStringLiteral("/mimeapps.list");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > (1 << 20)) return;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    file.close();
    QStringList kept;
    QString group;
    bool changed = false;
    for (const QString& line : lines) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1Char('['))) group = trimmed;
        const qsizetype eq = trimmed.indexOf(QLatin1Char('='));
        const bool handlerLine = (group == QLatin1String("[Default Applications]") ||
                                  group == QLatin1String("[Added Associations]")) &&
                                 eq > 0 && trimmed.left(eq).trimmed() == kSchemeType;
        if (!handlerLine) {
            kept << line;
            continue;
        }
        QStringList ids = trimmed.mid(eq + 1).split(QLatin1Char(';'), Qt::SkipEmptyParts);
        if (ids.removeAll(kEntryId) == 0) {
            kept << line;
            continue;
        }
        changed = true;
        if (!ids.isEmpty()) kept << kSchemeType + QLatin1Char('=') + ids.join(QLatin1Char(';')) + QLatin1Char(';');
    }
    if (!changed) return;
    QString error;
    if (!writeAtomically(path, kept.join(QLatin1Char('\n')).toUtf8(), &error)) {
        qWarning("no se pudo escribir %s: %s", qPrintable(path), qPrintable(error));
    }
}

constexpr auto kIconMarker = "<!-- Written by Quenlaris for a copy that is not the installed package's -->";

// The app's icon as the package installs it, marked as ours.
QByteArray userIconBytes() {
    static const bool loaded = (initDesktopFiles(), true);
    (void)loaded;
    QFile icon(QStringLiteral(":/desktop/quenlaris.svg"));
    if (!icon.open(QIODevice::ReadOnly)) return {};
    return QByteArray(kIconMarker) + '\n' + icon.readAll();
}

bool userIconIsOurs(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.size() < (1 << 20) && file.readLine().trimmed() == kIconMarker;
}

void removeUserIcon() {
    const QString path = userIconPath();
    if (!QFile::exists(path) || !userIconIsOurs(path)) return;
    QFile file(path);
    if (!file.remove()) {
        qWarning("no se pudo borrar %s: %s", qPrintable(path), qPrintable(file.errorString()));
        return;
    }
    qInfo("se quitó %s: vale el icono del paquete", qPrintable(path));
}

void registerIfUnset() {
    auto* query = new QProcess(QCoreApplication::instance());
    QObject::connect(query, &QProcess::finished, query, [query](int code, QProcess::ExitStatus) {
        const QByteArray current = query->readAllStandardOutput().trimmed();
        query->deleteLater();
        if (code != 0 || !current.isEmpty()) return;
        auto* set = new QProcess(QCoreApplication::instance());
        QObject::connect(set, &QProcess::finished, set, &QObject::deleteLater);
        QObject::connect(set, &QProcess::errorOccurred, set, &QObject::deleteLater);
        set->start(QStringLiteral("xdg-mime"), {QStringLiteral("default"), kEntryId, kSchemeType});
    });
    QObject::connect(query, &QProcess::errorOccurred, query, &QObject::deleteLater);
    query->start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), kSchemeType});
}

}  // namespace

QString schemeEntryText(const QString& program) {
    return QStringLiteral(
               "[Desktop Entry]\n"
               "# Written by Quenlaris for a copy that is not the installed package's; the package's\n"
               "# own program removes it.\n"
               "Type=Application\n"
               "Name=Quenlaris\n"
               "Comment=Acceso remoto a este equipo y a otros\n"
               "Exec=%1\n"
               "Icon=quenlaris\n"
               "Terminal=false\n"
               "Categories=Network;RemoteAccess;\n"
               "MimeType=x-scheme-handler/quenlaris;\n"
               "%2\n")
        .arg(execValue(program, QStringLiteral("%u")), QLatin1String(kMarker));
}

bool ensureUserIcon() {
    const QString path = userIconPath();
    const QByteArray bytes = userIconBytes();
    if (bytes.isEmpty()) return false;
    QFile current(path);
    if (current.open(QIODevice::ReadOnly) && current.size() == bytes.size() && current.readAll() == bytes) return true;
    current.close();
    // An icon of that name the person put there is theirs to keep.
    if (QFile::exists(path) && !userIconIsOurs(path)) return true;
    QString error;
    if (!writeAtomically(path, bytes, &error)) {
        qWarning("no se pudo escribir %s: %s", qPrintable(path), qPrintable(error));
        return false;
    }
    return true;
}

SchemeHandler ensureSchemeHandler(const QString& programArg, const QString& packageFiles) {
    const QString program = programArg.isEmpty() ? thisProgram() : programArg;
    const QString path = schemeEntryPath();
    if (SoftwareUpdater::listedIn(packageFiles, program)) {
        // The package's entry and icon are the ones: a user entry or icon of the same name would
        // hide them, and would outlive the package.
        removeUserIcon();
        if (!QFile::exists(path) || !writtenByUs(path)) return SchemeHandler::Package;
        QFile file(path);
        if (!file.remove()) {
            qWarning("no se pudo borrar %s: %s", qPrintable(path), qPrintable(file.errorString()));
            return SchemeHandler::Package;
        }
        qInfo("se quitó %s: vale la entrada del paquete", qPrintable(path));
        forgetSchemeHandler();
        return SchemeHandler::Package;
    }
    // Icon=quenlaris names the package's icon, which only an installed package brings.
    ensureUserIcon();
    const QString wantedExec = execValue(program, QStringLiteral("%u"));
    const QString text = schemeEntryText(program);
    // Another program's entry is replaced, as is one of ours in an older form.
    if (!QFile::exists(path) || value(path, QStringLiteral("Exec")) != wantedExec ||
        (writtenByUs(path) && readSmall(path) != text)) {
        QString error;
        if (!writeAtomically(path, text.toUtf8(), &error)) {
            qWarning("no se pudo escribir %s: %s", qPrintable(path), qPrintable(error));
            return SchemeHandler::Own;
        }
    }
    registerIfUnset();
    return SchemeHandler::Own;
}

}  // namespace DesktopEntry

namespace LoginItem {

QString entryPath() { return xdgDir("XDG_CONFIG_HOME", "/.config") + QStringLiteral("/autostart/quenlaris.desktop"); }

namespace {

QString entryText(const QString& program, const QString& icon) {
    return QStringLiteral(
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Quenlaris\n"
               "Exec=%1\n"
               "Icon=%2\n"
               "Terminal=false\n"
               "X-GNOME-Autostart-enabled=true\n")
        .arg(DesktopEntry::execValue(program, QStringLiteral("--autostart")), icon);
}

}  // namespace

bool enabled() {
    const QString path = entryPath();
    if (!QFile::exists(path)) return false;
    if (DesktopEntry::value(path, QStringLiteral("Hidden")) == QLatin1String("true")) return false;
    if (DesktopEntry::value(path, QStringLiteral("X-GNOME-Autostart-enabled")) == QLatin1String("false")) return false;
    return true;
}

bool set(bool enable, const QString& programArg, const QString& packageFiles) {
    const QString path = entryPath();
    QString error;
    bool ok = true;
    if (enable) {
        const QString program = programArg.isEmpty() ? thisProgram() : programArg;
        // A copy other than the package's brings the icon the entry names.
        if (!SoftwareUpdater::listedIn(packageFiles, program)) DesktopEntry::ensureUserIcon();
        ok = writeAtomically(path, entryText(program, QStringLiteral("quenlaris")).toUtf8(), &error);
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

void renew(const QString& programArg, const QString& packageFiles) {
    const QString program = programArg.isEmpty() ? thisProgram() : programArg;
    // Only the entry exactly as an earlier version wrote it for this program: anything the
    // person changed (Hidden=true among them) stays theirs.
    if (readSmall(entryPath()) == entryText(program, QStringLiteral("video-display"))) set(true, program, packageFiles);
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
