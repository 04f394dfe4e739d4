// The desktop integration: the autostart entry, the scheme handler, the single running copy with
// real processes of the app, the relaunch, and logind's inhibitor and wake signal on a private
// bus.
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QTest>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "app/desktop/login_item.h"
#include "app/desktop/single_instance.h"
#include "app/desktop/system_events.h"
#include "support.h"
#include "test_registry.h"

using namespace quenlaris::app;

namespace {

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

int runSecond(const QStringList& arguments, const QProcessEnvironment& env, QString* err = nullptr) {
    QProcess second;
    second.setProcessEnvironment(env);
    second.start(QStringLiteral(QL_APP_PROGRAM), arguments);
    if (!second.waitForFinished(20000)) return -1;
    if (err) *err = QString::fromUtf8(second.readAllStandardError());
    return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -2;
}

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

    void launchAtLogin() {
        QVERIFY(LoginItem::launchedAtLogin({}, [] { return 179L; }));
        QVERIFY(!LoginItem::launchedAtLogin({}, [] { return 180L; }));
        QVERIFY(LoginItem::launchedAtLogin({"--autostart"}, [] { return 5000L; }));
        QVERIFY(!LoginItem::launchedAtLogin({"--otra"}, [] { return 5000L; }));
    }

    void schemeHandler() {
        QProcess which;
        which.start("sh", {"-c", "command -v xdg-mime"});
        which.waitForFinished();
        if (which.exitCode() != 0) QSKIP("xdg-mime no está instalado");
        const QString program = "/usr/local/bin/quenlaris";
        DesktopEntry::ensureSchemeHandler(program);
        const QString path = DesktopEntry::schemeEntryPath();
        QVERIFY(path.startsWith(qEnvironmentVariable("XDG_DATA_HOME")));
        QCOMPARE(DesktopEntry::value(path, "Exec"), QStringLiteral("\"/usr/local/bin/quenlaris\" %u"));
        QCOMPARE(DesktopEntry::value(path, "MimeType"), QStringLiteral("x-scheme-handler/quenlaris;"));
        auto query = [] {
            QProcess q;
            q.start("xdg-mime", {"query", "default", "x-scheme-handler/quenlaris"});
            q.waitForFinished(10000);
            return QString::fromUtf8(q.readAllStandardOutput()).trimmed();
        };
        QTRY_COMPARE_WITH_TIMEOUT(query(), QStringLiteral("quenlaris.desktop"), 15000);
        // Another program file rewrites the entry.
        DesktopEntry::ensureSchemeHandler("/otro/quenlaris");
        QCOMPARE(DesktopEntry::value(path, "Exec"), QStringLiteral("\"/otro/quenlaris\" %u"));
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
            events.holdIdle("Alcanzable como equipo remoto");
            QTRY_VERIFY(events.holding());
            QCOMPARE(standin.inhibitArgs, (QStringList{"idle", "Quenlaris", "Alcanzable como equipo remoto", "block"}));
            // The app keeps its end open: the stand-in's end sees no end of file.
            pollfd p{standin.readEnd, POLLIN, 0};
            QCOMPARE(::poll(&p, 1, 100), 0);

            emit standin.PrepareForSleep(true);
            emit standin.PrepareForSleep(false);
            QTRY_COMPARE(woke.count(), 1);
            QTest::qWait(200);
            QCOMPARE(woke.count(), 1);
            ::close(standin.readEnd);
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
