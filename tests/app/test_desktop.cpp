// The desktop integration: the autostart entry, the scheme handler, the icon they name, the single
// running copy with
// real processes of the app (also on a private X server, where a launch's startup id reaches the
// window and its launch feedback is ended), the relaunch, and logind's inhibitor and wake signal
// on a private bus; quitting with no tray.
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QTest>
#include <QXmlStreamReader>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "app/desktop/activation.h"
#include "app/desktop/login_item.h"
#include "app/desktop/single_instance.h"
#include "app/desktop/system_events.h"
#include "support.h"
#include "support/xvfb.h"
#include "test_registry.h"
#include "xcb_names.h"
#include "xtest_input.h"

using namespace quenlaris::app;

namespace {

// The file an entry's Icon= value names, looked up as the icon theme rules do for an application
// icon (an absolute path as it is; a name in the hicolor theme of each data folder, the user's
// first, or among the pixmaps); empty when none.
QString iconFile(const QString& icon) {
    if (QDir::isAbsolutePath(icon)) return QFileInfo(icon).isFile() ? icon : QString();
    QStringList bases{QDir::homePath() + "/.icons", qEnvironmentVariable("XDG_DATA_HOME") + "/icons"};
    QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dataDirs.isEmpty()) dataDirs = "/usr/local/share:/usr/share";
    for (const QString& dir : dataDirs.split(':', Qt::SkipEmptyParts)) bases << dir + "/icons";
    const QStringList kinds{"png", "svg", "xpm"};
    for (const QString& base : bases) {
        const QString theme = base + "/hicolor";
        for (const QString& size : QDir(theme).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            for (const QString& kind : kinds) {
                const QString file = theme + "/" + size + "/apps/" + icon + "." + kind;
                if (QFileInfo(file).isFile()) return file;
            }
        }
    }
    for (const QString& kind : kinds) {
        if (QFileInfo("/usr/share/pixmaps/" + icon + "." + kind).isFile()) return "/usr/share/pixmaps/" + icon + "." + kind;
    }
    return QString();
}

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An SVG document whose drawing is the app's own icon.
bool isTheAppsIcon(const QString& path) {
    const QByteArray bytes = fileBytes(path);
    QXmlStreamReader xml(bytes);
    while (!xml.atEnd() && !xml.isStartElement()) xml.readNext();
    if (xml.name() != QLatin1String("svg")) return false;
    while (!xml.atEnd()) xml.readNext();
    return !xml.hasError() && bytes.endsWith(fileBytes(QStringLiteral(QL_APP_ICON)));
}

// The handler xdg-mime names for quenlaris: links ("sin xdg-mime" where it is not installed).
QString schemeHandlerNow() {
    QProcess q;
    q.start("xdg-mime", {"query", "default", "x-scheme-handler/quenlaris"});
    if (!q.waitForFinished(10000) || q.exitStatus() != QProcess::NormalExit) return QStringLiteral("sin xdg-mime");
    return QString::fromUtf8(q.readAllStandardOutput()).trimmed();
}

bool writeFile(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

// One running copy of the app, its standard error collected.
struct AppProcess {
    QProcess process;
    QString err;

    void start(const QStringList& arguments, const QProcessEnvironment& env) {
        process.setProcessEnvironment(env);
        process.setProgram(QStringLiteral(QL_APP_PROGRAM));
        process.setArguments(arguments);
        QObject::connect(&process, &QProcess::readyReadStandardError, [this] {
            err += QString::fromUtf8(process.readAllStandardError());
        });
        process.start();
    }
    bool says(const QString& text, int ms = 15000) {
        return QTest::qWaitFor([&] { return err.contains(text); }, ms);
    }
    ~AppProcess() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
};

QProcessEnvironment appEnvironment(const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* sub : {"home", "config", "data", "run", "state"}) QDir().mkpath(home + "/" + sub);
    QFile::setPermissions(home + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert("HOME", home + "/home");
    env.insert("XDG_CONFIG_HOME", home + "/config");
    env.insert("XDG_DATA_HOME", home + "/data");
    env.insert("XDG_RUNTIME_DIR", home + "/run");
    env.insert("XDG_STATE_HOME", home + "/state");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quenlaris-test");
    return env;
}

// The bus daemons and their launchers that carry this home in their environment: started by a
// copy of the app that ran with it.
QList<int> busProcessesOf(const QString& home) {
    QList<int> out;
    const QByteArray mark = "HOME=" + home.toLocal8Bit() + "/home";
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const int pid = entry.toInt(&number);
        if (!number) continue;
        QFile comm("/proc/" + entry + "/comm");
        if (!comm.open(QIODevice::ReadOnly)) continue;
        const QByteArray name = comm.readAll().trimmed();
        if (name != "dbus-daemon" && name != "dbus-launch") continue;
        QFile environ("/proc/" + entry + "/environ");
        if (!environ.open(QIODevice::ReadOnly)) continue;
        if (environ.readAll().split('\0').contains(mark)) out << pid;
    }
    return out;
}

int runSecond(const QStringList& arguments, const QProcessEnvironment& env, QString* err = nullptr) {
    QProcess second;
    second.setProcessEnvironment(env);
    second.start(QStringLiteral(QL_APP_PROGRAM), arguments);
    if (!second.waitForFinished(20000)) return -1;
    if (err) *err = QString::fromUtf8(second.readAllStandardError());
    return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -2;
}

// The startup-notification messages broadcast on an X server's root window, as a launcher that
// shows launch feedback receives them.
class StartupMessages {
public:
    explicit StartupMessages(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(c_)) return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
        begin_ = atom("_NET_STARTUP_INFO_BEGIN");
        more_ = atom("_NET_STARTUP_INFO");
        startupId_ = atom("_NET_STARTUP_ID");
        xcb_flush(c_);
    }
    ~StartupMessages() { xcb_disconnect(c_); }
    bool ok() const { return root_ != 0; }

    // Waits until a whole message equal to `text` has arrived.
    bool saw(const QByteArray& text, int ms = 15000) {
        return QTest::qWaitFor([&] {
            while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
                if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                    const auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
                    if (m->type == begin_) pieces_[m->window].clear();
                    if (m->type == begin_ || m->type == more_) {
                        QByteArray& piece = pieces_[m->window];
                        piece.append(reinterpret_cast<const char*>(m->data.data8), 20);
                        if (piece.contains('\0')) {
                            messages_ << piece.left(piece.indexOf('\0'));
                            pieces_.remove(m->window);
                        }
                    }
                }
                std::free(e);
            }
            return messages_.contains(text);
        }, ms);
    }
    // The _NET_STARTUP_ID of the top-level windows that carry one.
    QList<QByteArray> windowStartupIds() {
        QList<QByteArray> ids;
        auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
        if (tree == nullptr) return ids;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            const QByteArray id = apptest::windowProperty(c_, children[i], startupId_);
            if (!id.isEmpty()) ids << id;
        }
        std::free(tree);
        return ids;
    }

private:
    xcb_atom_t atom(const char* name) { return apptest::internAtom(c_, name); }
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
    xcb_atom_t begin_ = 0, more_ = 0, startupId_ = 0;
    QHash<xcb_window_t, QByteArray> pieces_;
    QList<QByteArray> messages_;
};

// The top-level windows of an X server as a window manager sees them, from a connection of its own.
class TopLevels {
public:
    explicit TopLevels(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(c_)) return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~TopLevels() { xcb_disconnect(c_); }
    bool ok() const { return root_ != 0; }

    // A mapped top-level window titled `title` (0: none).
    xcb_window_t shown(const QByteArray& title) {
        xcb_window_t found = 0;
        auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
        if (tree == nullptr) return 0;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && found == 0; ++i) {
            auto* a = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, children[i]), nullptr);
            const bool mapped = a != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(a);
            if (mapped && apptest::windowProperty(c_, children[i], atom("_NET_WM_NAME")) == title) found = children[i];
        }
        std::free(tree);
        return found;
    }
    // Where the window's middle is on the screen.
    QPoint middle(xcb_window_t window) {
        auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr);
        if (g == nullptr) return {};
        auto* t = xcb_translate_coordinates_reply(
            c_, xcb_translate_coordinates(c_, window, root_, int16_t(g->width / 2), int16_t(g->height / 2)), nullptr);
        const QPoint p = t != nullptr ? QPoint(t->dst_x, t->dst_y) : QPoint();
        std::free(t);
        std::free(g);
        return p;
    }
    bool focused(xcb_window_t window) {
        auto* f = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
        const bool is = f != nullptr && f->focus == window;
        std::free(f);
        return is;
    }
    // What a window manager sends when the window's close button is pressed.
    void askToClose(xcb_window_t window) { apptest::askToClose(c_, window); }

private:
    xcb_atom_t atom(const char* name) { return apptest::internAtom(c_, name); }
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
};

}  // namespace

// A stand-in for logind's manager on a private bus.
class Login1Standin : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    QStringList inhibitArgs;
    int readEnd = -1;
public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode) {
        inhibitArgs = {what, who, why, mode};
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return {};
        readEnd = fds[0];
        QDBusUnixFileDescriptor handed(fds[1]);
        ::close(fds[1]);
        return handed;
    }
signals:
    void PrepareForSleep(bool start);
};

class DesktopTest : public QObject {
    Q_OBJECT

private slots:
    void init() { apptest::privateHome(); }

    void autostartEntry() {
        const QString program = "/opt/Mis programas/quenlaris \"beta\"";
        QVERIFY(LoginItem::set(true, program));
        const QString path = LoginItem::entryPath();
        QVERIFY(path.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart/"));
        const char* expectedExec = "\"/opt/Mis programas/quenlaris \\\\\"beta\\\\\"\" --autostart";
        QCOMPARE(DesktopEntry::value(path, "Exec"), QString::fromUtf8(expectedExec));
        QCOMPARE(DesktopEntry::value(path, "X-GNOME-Autostart-enabled"), QStringLiteral("true"));
        QCOMPARE(DesktopEntry::value(path, "Icon"), QStringLiteral("quenlaris"));
        QVERIFY(LoginItem::enabled());
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::Append));
            f.write("Hidden=true\n");
        }
        QVERIFY(!LoginItem::enabled());
        QVERIFY(LoginItem::set(true, program));  // rewritten whole
        QVERIFY(!LoginItem::set(false));
        QVERIFY(!QFile::exists(path));
        QVERIFY(!LoginItem::set(false));  // removing what is not there is fine
    }

    // Both entries name the app's icon, and it resolves to the app's icon file: a copy run from a
    // build folder puts it among the user's icons (never over one the person put there); the
    // package's program relies on the package's and removes the user's icon this app wrote, with
    // its entry; an autostart entry an earlier version wrote with the generic icon is renewed.
    void entriesNameTheAppsIcon() {
        QTemporaryDir package;
        const QString installed = package.filePath("usr/bin/quenlaris");
        QVERIFY(writeFile(installed, ""));
        const QString packageFiles = package.filePath("quenlaris.list");
        QVERIFY(writeFile(packageFiles, "/.\n/usr\n/usr/bin\n" + installed.toUtf8() + "\n"));
        const QString userIcon = qEnvironmentVariable("XDG_DATA_HOME") + "/icons/hicolor/scalable/apps/quenlaris.svg";
        QCOMPARE(DesktopEntry::userIconPath(), userIcon);
        QFile::remove(userIcon);
        const QString built = "/home/ana/quenlaris/build/bin/quenlaris";

        for (const bool autostart : {true, false}) {
            const QString entry = autostart ? LoginItem::entryPath() : DesktopEntry::schemeEntryPath();
            if (autostart) {
                QVERIFY(LoginItem::set(true, built, packageFiles));
            } else {
                QCOMPARE(DesktopEntry::ensureSchemeHandler(built, packageFiles), DesktopEntry::SchemeHandler::Own);
                // Its registration ends before the installed program's cleanup, as in use.
                QTRY_VERIFY_WITH_TIMEOUT(schemeHandlerNow() != QString(), 15000);
            }
            const QString icon = DesktopEntry::value(entry, "Icon");
            QCOMPARE(icon, QStringLiteral("quenlaris"));
            QCOMPARE(iconFile(icon), userIcon);
            QVERIFY(isTheAppsIcon(userIcon));
            // The installed program: its entries name the package's icon; the user's one goes.
            QVERIFY(LoginItem::set(true, installed, packageFiles));
            QCOMPARE(DesktopEntry::value(LoginItem::entryPath(), "Icon"), QStringLiteral("quenlaris"));
            QVERIFY(QFile::exists(userIcon));
            DesktopEntry::ensureSchemeHandler(installed, packageFiles);
            QVERIFY(!QFile::exists(userIcon));
            QVERIFY(!QFile::exists(DesktopEntry::schemeEntryPath()));
        }

        // The person's own icon of that name stays, whoever runs.
        QVERIFY(writeFile(userIcon, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n"));
        DesktopEntry::ensureSchemeHandler(built, packageFiles);
        QTRY_VERIFY_WITH_TIMEOUT(schemeHandlerNow() != QString(), 15000);
        LoginItem::set(true, built, packageFiles);
        DesktopEntry::ensureSchemeHandler(installed, packageFiles);
        QCOMPARE(fileBytes(userIcon), QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n"));
        QVERIFY(QFile::remove(userIcon));

        // The autostart entry as an earlier version wrote it: renewed; once changed by the person, kept.
        const QByteArray earlier = "[Desktop Entry]\nType=Application\nName=Quenlaris\nExec=\"" + installed.toUtf8() +
                                   "\" --autostart\nIcon=video-display\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
        QVERIFY(writeFile(LoginItem::entryPath(), earlier));
        LoginItem::renew(installed, packageFiles);
        QCOMPARE(DesktopEntry::value(LoginItem::entryPath(), "Icon"), QStringLiteral("quenlaris"));
        QCOMPARE(DesktopEntry::value(LoginItem::entryPath(), "Exec"), "\"" + installed + "\" --autostart");
        QVERIFY(LoginItem::enabled());
        QVERIFY(writeFile(LoginItem::entryPath(), earlier + "Hidden=true\n"));
        LoginItem::renew(installed, packageFiles);
        QCOMPARE(fileBytes(LoginItem::entryPath()), earlier + "Hidden=true\n");
        QVERIFY(!LoginItem::set(false));
    }

    void launchAtLogin() {
        QVERIFY(LoginItem::launchedAtLogin({}, [] { return 179L; }));
        QVERIFY(!LoginItem::launchedAtLogin({}, [] { return 180L; }));
        QVERIFY(LoginItem::launchedAtLogin({"--autostart"}, [] { return 5000L; }));
        QVERIFY(!LoginItem::launchedAtLogin({"--otra"}, [] { return 5000L; }));
    }

    // The handler entry of quenlaris: links, with real files in the private home: a copy from a
    // build folder writes and registers its own; the package's program removes what this app
    // wrote (in this form or an earlier one) with the registration naming it, and nothing else.
    void schemeHandler() {
        QProcess which;
        which.start("sh", {"-c", "command -v xdg-mime"});
        which.waitForFinished();
        if (which.exitCode() != 0) QSKIP("xdg-mime no está instalado");
        QTemporaryDir package;
        const QString installed = package.filePath("usr/bin/quenlaris");
        QVERIFY(QDir().mkpath(package.filePath("usr/bin")));
        {
            QFile program(installed);
            QVERIFY(program.open(QIODevice::WriteOnly));
            QFile list(package.filePath("quenlaris.list"));
            QVERIFY(list.open(QIODevice::WriteOnly));
            list.write("/.\n/usr\n/usr/bin\n" + installed.toUtf8() + "\n");
        }
        const QString packageFiles = package.filePath("quenlaris.list");
        const QString path = DesktopEntry::schemeEntryPath();
        QVERIFY(path.startsWith(qEnvironmentVariable("XDG_DATA_HOME")));
        const QString mimeapps = qEnvironmentVariable("XDG_CONFIG_HOME") + "/mimeapps.list";
        auto query = [] {
            QProcess q;
            q.start("xdg-mime", {"query", "default", "x-scheme-handler/quenlaris"});
            q.waitForFinished(10000);
            return QString::fromUtf8(q.readAllStandardOutput()).trimmed();
        };
        auto write = [](const QString& file, const QByteArray& text) {
            QFile f(file);
            return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
        };
        QVERIFY(write(mimeapps, "[Default Applications]\ntext/html=navegador.desktop\n"));

        const QString program = "/usr/local/bin/quenlaris";
        QCOMPARE(DesktopEntry::ensureSchemeHandler(program, packageFiles), DesktopEntry::SchemeHandler::Own);
        QCOMPARE(DesktopEntry::value(path, "Exec"), QStringLiteral("\"/usr/local/bin/quenlaris\" %u"));
        QCOMPARE(DesktopEntry::value(path, "MimeType"), QStringLiteral("x-scheme-handler/quenlaris;"));
        QTRY_COMPARE_WITH_TIMEOUT(query(), QStringLiteral("quenlaris.desktop"), 15000);
        // Another program file rewrites the entry.
        DesktopEntry::ensureSchemeHandler("/otro/quenlaris", packageFiles);
        QCOMPARE(DesktopEntry::value(path, "Exec"), QStringLiteral("\"/otro/quenlaris\" %u"));

        // The installed program: the entry and its registration go, the rest of the list stays.
        QCOMPARE(DesktopEntry::ensureSchemeHandler(installed, packageFiles), DesktopEntry::SchemeHandler::Package);
        QVERIFY(!QFile::exists(path));
        QCOMPARE(query(), QString());
        QFile list(mimeapps);
        QVERIFY(list.open(QIODevice::ReadOnly));
        QCOMPARE(list.readAll(), QByteArray("[Default Applications]\ntext/html=navegador.desktop\n"));
        list.close();

        // As an earlier version wrote it, for the installed program too.
        const QByteArray legacy =
            "[Desktop Entry]\nType=Application\nName=Quenlaris\nComment=Acceso remoto a este equipo y a otros\n"
            "Exec=\"/usr/bin/quenlaris\" %u\nIcon=video-display\nTerminal=false\nCategories=Network;RemoteAccess;\n"
            "MimeType=x-scheme-handler/quenlaris;\n";
        QVERIFY(write(path, legacy));
        QVERIFY(write(mimeapps, "[Default Applications]\nx-scheme-handler/quenlaris=quenlaris.desktop\n"
                                "[Added Associations]\nx-scheme-handler/quenlaris=otro.desktop;quenlaris.desktop;\n"));
        DesktopEntry::ensureSchemeHandler(installed, packageFiles);
        QVERIFY(!QFile::exists(path));
        QVERIFY(list.open(QIODevice::ReadOnly));
        QCOMPARE(list.readAll(), QByteArray("[Default Applications]\n[Added Associations]\n"
                                            "x-scheme-handler/quenlaris=otro.desktop;\n"));
        list.close();

        // An entry the person wrote, and the handler they chose, are theirs.
        QByteArray own = legacy;
        own.replace("Name=Quenlaris", "Name=Mi Quenlaris");
        QVERIFY(write(path, own));
        const QByteArray chosen = "[Default Applications]\nx-scheme-handler/quenlaris=quenlaris.desktop\n";
        QVERIFY(write(mimeapps, chosen));
        DesktopEntry::ensureSchemeHandler(installed, packageFiles);
        QFile kept(path);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), own);
        QVERIFY(list.open(QIODevice::ReadOnly));
        QCOMPARE(list.readAll(), chosen);
    }

    void instanceMessages() {
        const auto request = InstanceRequest::fromArguments({"--x", "quenlaris:a?d=1", "QUENLARIS:b", "quenlaris:"});
        QCOMPARE(request.links, (QStringList{"quenlaris:a?d=1", "quenlaris:"}));
        QVERIFY(!request.show);
        QVERIFY(InstanceRequest::fromArguments({"QUENLARIS:b"}).show);
        const QByteArray frame = request.encode();
        QCOMPARE(InstanceRequest::decode(frame.mid(4)), std::optional<InstanceRequest>(request));
        QVERIFY(!InstanceRequest::decode(QByteArray("\xff\xfe{}", 4)));
        const QByteArray missingKeys = "{\"show\":true}";
        const QByteArray otherScheme = "{\"show\":false,\"startup_id\":\"\",\"links\":[\"http://x\"]}";
        QVERIFY(!InstanceRequest::decode(missingKeys));
        QVERIFY(!InstanceRequest::decode(otherScheme));
        QStringList many;
        for (int i = 0; i < 17; ++i) many << "quenlaris:x";
        InstanceRequest tooMany;
        tooMany.links = many;
        QVERIFY(!InstanceRequest::decode(tooMany.encode().mid(4)));
    }

    void folderOfAnotherKindIsRefused() {
        QTemporaryDir dir;
        const QString link = dir.path() + "/enlace";
        QVERIFY(QFile::link(dir.path(), link));
        QString error;
        QVERIFY(!SingleInstance::prepareFolder(link, &error));
        QVERIFY(SingleInstance::prepareFolder(dir.path() + "/propia", &error));
        QCOMPARE(QFileInfo(dir.path() + "/propia").permissions() & 0x0077, QFileDevice::Permissions());
    }

    void secondLaunchForwards() {
        QTemporaryDir home;
        const auto env = appEnvironment(home.path());
        AppProcess first;
        first.start({}, env);
        QVERIFY2(first.says("Quenlaris en marcha"), qPrintable(first.err));
        // Run from the build folder, the app names itself the handler of quenlaris: links.
        const QString entry = home.path() + "/data/applications/quenlaris.desktop";
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(entry), 15000);
        QCOMPARE(DesktopEntry::value(entry, "Exec"), DesktopEntry::execValue(QL_APP_PROGRAM, "%u"));

        QCOMPARE(runSecond({}, env), 0);
        QVERIFY(first.says("otra copia pide la ventana principal"));

        QCOMPARE(runSecond({"quenlaris:perfil?d=AB12", "QUENLARIS:ignorado", "--otro", "quenlaris:segundo"}, env), 0);
        QVERIFY(first.says("enlace recibido: quenlaris:segundo"));
        QVERIFY(first.err.contains("enlace recibido: quenlaris:perfil?d=AB12"));
        QVERIFY(!first.err.contains("QUENLARIS:ignorado"));
        QCOMPARE(first.err.count("enlace recibido:"), 2);
        // A link asks first; it opens no window of its own.
        QVERIFY(first.says("¿Configurar Quenlaris con este enlace?"));

        // Junk on the socket is dropped and the copy keeps serving.
        QLocalSocket junk;
        junk.connectToServer(home.path() + "/run/quenlaris/instancia");
        QVERIFY(junk.waitForConnected(3000));
        junk.write(QByteArray("\x7f\xff\xff\xff", 4));
        junk.flush();
        QVERIFY(junk.waitForDisconnected(3000) || junk.state() == QLocalSocket::UnconnectedState);
        QCOMPARE(runSecond({}, env), 0);
        // A client that stays silent is let go after 2 s.
        QLocalSocket silent;
        silent.connectToServer(home.path() + "/run/quenlaris/instancia");
        QVERIFY(silent.waitForConnected(3000));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(silent.waitForDisconnected(6000));
        QVERIFY(clock.elapsed() >= 1500);

        // A copy killed outright leaves its socket; the next start takes it over.
        ::kill(static_cast<pid_t>(first.process.processId()), SIGKILL);
        first.process.waitForFinished(5000);
        QVERIFY(QFile::exists(home.path() + "/run/quenlaris/instancia"));
        AppProcess next;
        next.start({}, env);
        QVERIFY2(next.says("Quenlaris en marcha"), qPrintable(next.err));
        QCOMPARE(runSecond({}, env), 0);
        QVERIFY(next.says("otra copia pide la ventana principal"));
    }

    void removeMessageQuotesWhenNeeded() {
        QCOMPARE(Activation::removeMessage("kde-launch_TIME123"), QByteArray("remove: ID=kde-launch_TIME123"));
        QCOMPARE(Activation::removeMessage("a b\"c\\d_TIME1"), QByteArray("remove: ID=\"a b\\\"c\\\\d_TIME1\""));
        QCOMPARE(Activation::startupTime("a b_TIME4242"), 4242u);
        QCOMPARE(Activation::startupTime("sin tiempo"), 0u);
    }

    // On a real X server: a second launch's startup id reaches the main window and its launch
    // feedback is ended, with or without a window of its own; a start in the tray ends its own.
    void launchFeedbackOnX() {
        quenlaris::test::Xvfb x;
        if (!x.ok()) QSKIP("Xvfb no arranca");
        StartupMessages messages(x.display());
        QVERIFY(messages.ok());
        QTemporaryDir home;
        auto env = appEnvironment(home.path());
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", QString::fromStdString(x.display()));
        env.remove("DESKTOP_STARTUP_ID");
        env.remove("XDG_ACTIVATION_TOKEN");
        AppProcess first;
        first.start({}, env);
        QVERIFY2(first.says("Quenlaris en marcha"), qPrintable(first.err));

        auto launched = env;
        launched.insert("DESKTOP_STARTUP_ID", "lanzador prueba_TIME4242");
        QCOMPARE(runSecond({}, launched), 0);
        QVERIFY(first.says("otra copia pide la ventana principal"));
        QVERIFY(messages.saw("remove: ID=\"lanzador prueba_TIME4242\""));
        QVERIFY(messages.windowStartupIds().contains("lanzador prueba_TIME4242"));

        launched.insert("DESKTOP_STARTUP_ID", "enlace_TIME7");
        QCOMPARE(runSecond({"quenlaris:perfil?d=AB12"}, launched), 0);
        QVERIFY(first.says("enlace recibido: quenlaris:perfil?d=AB12"));
        QVERIFY(messages.saw("remove: ID=enlace_TIME7"));
        first.process.kill();
        first.process.waitForFinished(5000);

        // At login, with the autostart entry on and "start minimised": no window, feedback ended.
        QTemporaryDir home2;
        auto hidden = appEnvironment(home2.path());
        hidden.insert("QT_QPA_PLATFORM", "xcb");
        hidden.insert("DISPLAY", QString::fromStdString(x.display()));
        hidden.insert("DESKTOP_STARTUP_ID", "sesion_TIME9");
        QDir().mkpath(home2.path() + "/config/autostart");
        QDir().mkpath(home2.path() + "/config/quenlaris");
        {
            QFile entry(home2.path() + "/config/autostart/quenlaris.desktop");
            QVERIFY(entry.open(QIODevice::WriteOnly));
            entry.write("[Desktop Entry]\nType=Application\nName=Quenlaris\nExec=quenlaris --autostart\n");
            QFile conf(home2.path() + "/config/quenlaris/quenlaris.conf");
            QVERIFY(conf.open(QIODevice::WriteOnly));
            conf.write("[General]\ninicio.minimizado=true\n");
        }
        AppProcess tray;
        tray.start({"--autostart"}, hidden);
        QVERIFY2(tray.says("Quenlaris en marcha"), qPrintable(tray.err));
        QVERIFY(messages.saw("remove: ID=sesion_TIME9"));
    }

    // With no tray, closing the main window minimises it and the app goes on; Ctrl+Q quits all
    // the same: the process ends by itself, without being asked twice.
    void quitWithoutATrayEndsTheProcess() {
        quenlaris::test::Xvfb x;
        if (!x.ok()) QSKIP("Xvfb no arranca");
        TopLevels screen(x.display());
        QVERIFY(screen.ok());
        QTemporaryDir home;
        auto env = appEnvironment(home.path());
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", QString::fromStdString(x.display()));
        AppProcess app;
        app.start({}, env);
        QVERIFY2(app.says("Quenlaris en marcha"), qPrintable(app.err));
        xcb_window_t main = 0;
        QVERIFY(QTest::qWaitFor([&] { return (main = screen.shown("Quenlaris")) != 0; }, 15000));

        // Its close button: the window stays, minimised, and so does the app.
        screen.askToClose(main);
        QVERIFY2(app.says("no hay bandeja del sistema: la ventana principal se minimiza en vez de cerrarse"),
                 qPrintable(app.err));
        QCOMPARE(app.process.state(), QProcess::Running);
        // Brought back as a person would, by starting it again.
        QCOMPARE(runSecond({}, env), 0);
        QVERIFY(app.says("otra copia pide la ventana principal"));
        QVERIFY(QTest::qWaitFor([&] { return screen.focused(main); }, 15000));

        apptest::XTestInput keys(x.display().c_str());
        QVERIFY(keys.ok());
        constexpr uint8_t kLeftControl = 37, kQ = 24;
        keys.moveTo(screen.middle(main));
        keys.key(kLeftControl, true);
        keys.tap(kQ);
        keys.key(kLeftControl, false);
        // The keys wait for the server, so the exit may already have been seen by then.
        QVERIFY2(QTest::qWaitFor([&] { return app.process.state() == QProcess::NotRunning; }, 30000),
                 qPrintable(app.err));
        QCOMPARE(app.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.process.exitCode(), 0);
        QVERIFY(app.err.contains("Quenlaris se cierra"));
        QCOMPARE(app.err.count("la ventana principal se minimiza en vez de cerrarse"), 1);
    }

    // Started with an X display and no session bus, the app uses a bus of its own, which goes
    // when the app goes, however it goes.
    void noSessionBusLeavesNothingBehind() {
        quenlaris::test::Xvfb x;
        if (!x.ok()) QSKIP("Xvfb no arranca");
        QTemporaryDir home;
        auto env = appEnvironment(home.path());
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", QString::fromStdString(x.display()));
        for (int signal : {SIGTERM, SIGKILL}) {
            AppProcess app;
            app.start({}, env);
            QVERIFY2(app.says("Quenlaris en marcha"), qPrintable(app.err));
            QVERIFY2(app.err.contains("sin bus de sesión: se usa uno propio"), qPrintable(app.err));
            QVERIFY(!busProcessesOf(home.path()).isEmpty());
            ::kill(static_cast<pid_t>(app.process.processId()), signal);
            QVERIFY(app.process.waitForFinished(10000));
            QTRY_VERIFY_WITH_TIMEOUT(busProcessesOf(home.path()).isEmpty(), 10000);
        }
    }

    void restartLeavesOneCopy() {
        QTemporaryDir home;
        auto env = appEnvironment(home.path());
        env.insert("QUENLARIS_PRUEBA_DIR", home.path() + "/run/probe");
        AppProcess old;
        old.process.setProcessEnvironment(env);
        old.process.setProgram(QStringLiteral(QL_RESTART_PROBE));
        QObject::connect(&old.process, &QProcess::readyReadStandardError,
                         [&] { old.err += QString::fromUtf8(old.process.readAllStandardError()); });
        old.process.start();
        QVERIFY2(old.says("primera"), qPrintable(old.err));
        QVERIFY(old.process.waitForFinished(15000));
        QCOMPARE(old.process.exitCode(), 0);
        // The new copy wrote its pid once it held the single-instance socket.
        const QString pidFile = home.path() + "/run/probe/nueva";
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pidFile), 15000);
        QFile f(pidFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const pid_t pid = f.readAll().trimmed().toInt();
        QVERIFY(pid > 0);
        QVERIFY(::kill(pid, 0) == 0);
        // Exactly one copy: a further start is forwarded to it.
        QProcess third;
        third.setProcessEnvironment(env);
        third.start(QStringLiteral(QL_RESTART_PROBE), {"--solo-reenviar"});
        QVERIFY(third.waitForFinished(15000));
        QCOMPARE(QString::fromUtf8(third.readAllStandardError()).trimmed(), QStringLiteral("reenviado"));
        ::kill(pid, SIGTERM);
    }

    void logindOnAPrivateBus() {
        QProcess daemon;
        daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
        if (!daemon.waitForStarted(3000)) QSKIP("dbus-daemon no está instalado");
        QVERIFY(daemon.waitForReadyRead(5000));
        const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
        QVERIFY(!address.isEmpty());
        {
            QDBusConnection standinBus = QDBusConnection::connectToBus(address, "sustituto-login1");
            QVERIFY(standinBus.isConnected());
            Login1Standin standin;
            QVERIFY(standinBus.registerService("org.freedesktop.login1"));
            QVERIFY(standinBus.registerObject("/org/freedesktop/login1", &standin,
                                              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));

            QDBusConnection appBus = QDBusConnection::connectToBus(address, "app-login1");
            LogindSystemEvents events(appBus);
            QSignalSpy woke(&events, &SystemEvents::woke);
            emit standin.PrepareForSleep(true);
            emit standin.PrepareForSleep(false);
            QTRY_COMPARE(woke.count(), 1);
            QTest::qWait(200);
            QCOMPARE(woke.count(), 1);
            // Hearing the wakes holds nothing off: an app waiting in the tray lets the machine
            // idle-sleep (sessions keep it awake while they run).
            QVERIFY(standin.inhibitArgs.isEmpty());
            if (standin.readEnd >= 0) ::close(standin.readEnd);
            standinBus.unregisterObject("/org/freedesktop/login1");
        }
        QDBusConnection::disconnectFromBus("sustituto-login1");
        QDBusConnection::disconnectFromBus("app-login1");
        daemon.kill();
        daemon.waitForFinished(3000);
    }
};

APP_TEST(DesktopTest)
#include "test_desktop.moc"
