// "Buscar actualizaciones…" as a person uses it, on a private X server, against a PackageKit
// stand-in on a private system bus (a dbus-daemon of the test's, given as DBUS_SYSTEM_BUS_ADDRESS)
// whose lists show what the repository carries only once refreshed: the item follows the service
// and the package and says why it is off, the check's answers, the installation with its progress
// and the restart into it, a refusal, PackageKit's failures and transactions that never end, the
// scheduled checks that speak only of an update, a refresh of the lists refused or failed that
// leaves the lists the system has to answer, and a version installed but not yet running; a
// picture of each state of the dialog.
#include <QApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QLabel>
#include <QMenuBar>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include "app/desktop/software_updater.h"
#include "app/models/app_model.h"
#include "app/ui/shell.h"
#include "app/ui/update_dialog.h"
#include "fake_ql/fake_ql.h"
#include "support.h"
#include "test_registry.h"

using namespace quenlaris::app;

namespace {

const QString kService = QStringLiteral("org.freedesktop.PackageKit");
const QString kStandinBus = QStringLiteral("sustituto-packagekit");
const QString kOffer = QStringLiteral("quenlaris;0.5.0;amd64;prueba");

void screenshot(QWidget* window, const QString& name) {
    QDir().mkpath(QStringLiteral(QL_SCREENSHOT_DIR));
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QTest::qWait(100);
    QVERIFY(window->grab().save(QStringLiteral(QL_SCREENSHOT_DIR "/") + name + ".png"));
}

// Every message the program logs while it lives, passed on to the test's own handler.
class LoggedLines {
public:
    LoggedLines() {
        lines().clear();
        previous() = qInstallMessageHandler(&LoggedLines::record);
    }
    ~LoggedLines() { qInstallMessageHandler(previous()); }
    LoggedLines(const LoggedLines&) = delete;
    LoggedLines& operator=(const LoggedLines&) = delete;
    bool contains(const QString& line) const { return lines().contains(line); }

private:
    static QStringList& lines() {
        static QStringList all;
        return all;
    }
    static QtMessageHandler& previous() {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void record(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        lines() << text;
        if (previous() != nullptr) previous()(type, context, text);
    }
};

}  // namespace

// One transaction of the stand-in: answers as scripted by its manager.
class TransactionStandin : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.PackageKit.Transaction")
public:
    struct Script {
        QStringList published;     // what the repository carries
        QStringList lists;         // what PackageKit's lists show: the repository as last refreshed
        QString installed;         // the package's id as installed, for Resolve
        QString refreshError;      // RefreshCache fails with this
        bool refreshRefused = false;  // RefreshCache's call itself is answered with refreshError
        QString checkError;        // GetUpdates fails with this
        QString installError;      // UpdatePackages fails with this
        bool holdCheck = false;    // GetUpdates finishes only when told
        bool holdInstall = false;  // UpdatePackages finishes only when told
    };
    TransactionStandin(const QString& path, Script* script, QStringList* calls)
        : path_(path), script_(script), calls_(calls) {}
    QString path_;

    void emitPercentage(uint percent) {
        QDBusMessage changed = QDBusMessage::createSignal(path_, "org.freedesktop.DBus.Properties", "PropertiesChanged");
        changed << QStringLiteral("org.freedesktop.PackageKit.Transaction")
                << QVariantMap{{"Percentage", QVariant::fromValue(percent)}} << QStringList{};
        QDBusConnection(kStandinBus).send(changed);
    }
    void finishCheck() {
        if (!script_->checkError.isEmpty()) {
            emit ErrorCode(4, script_->checkError);
            emit Finished(2, 10);
            return;
        }
        for (const QString& id : script_->lists) emit Package(6, id, "resumen");
        emit Finished(1, 10);
    }
    void finishInstall() {
        if (script_->installError.isEmpty()) {
            // Installed: the package's id is no longer an update.
            script_->installed = installing_.value(0);
            script_->lists.removeAll(script_->installed);
            script_->published.removeAll(script_->installed);
            emit Finished(1, 10);
        } else {
            emit ErrorCode(49, script_->installError);
            emit Finished(2, 10);
        }
    }

public slots:
    void SetHints(const QStringList& hints) { *calls_ << "SetHints " + hints.join(','); }
    void RefreshCache(bool force) {
        *calls_ << QStringLiteral("RefreshCache %1").arg(force ? "true" : "false");
        if (script_->refreshRefused) {
            sendErrorReply("org.freedesktop.PackageKit.Transaction.RefusedByPolicy", script_->refreshError);
            return;
        }
        // After the reply, as PackageKit does.
        QTimer::singleShot(0, this, [this] {
            if (!script_->refreshError.isEmpty()) {
                // Not authorised (48) as polkit refuses, or a source that failed to download (20).
                emit ErrorCode(script_->refreshError.startsWith("E:") ? 20 : 48, script_->refreshError);
                emit Finished(2, 10);
                return;
            }
            script_->lists = script_->published;
            emit Finished(1, 10);
        });
    }
    void GetUpdates(qulonglong filter) {
        *calls_ << QStringLiteral("GetUpdates %1").arg(filter);
        if (!script_->holdCheck) QTimer::singleShot(0, this, &TransactionStandin::finishCheck);
    }
    void UpdatePackages(qulonglong flags, const QStringList& ids) {
        *calls_ << QStringLiteral("UpdatePackages %1 ").arg(flags) + ids.join(',');
        installing_ = ids;
        QTimer::singleShot(0, this, [this] {
            emitPercentage(101);
            emitPercentage(40);
            if (!script_->holdInstall) finishInstall();
        });
    }
    void Resolve(qulonglong filter, const QStringList& names) {
        *calls_ << QStringLiteral("Resolve %1 ").arg(filter) + names.join(',');
        QTimer::singleShot(0, this, [this, names] {
            if (names.contains(script_->installed.section(';', 0, 0))) emit Package(1, script_->installed, "resumen");
            emit Finished(1, 10);
        });
    }
    void Cancel() { *calls_ << QStringLiteral("Cancel"); }

signals:
    void Package(uint info, const QString& packageId, const QString& summary);
    void ErrorCode(uint code, const QString& details);
    void Finished(uint exit, uint runtime);

private:
    Script* script_;
    QStringList* calls_;
    QStringList installing_;
};

// The manager: makes the transactions and keeps what was asked of them.
class PackageKitStandin : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.PackageKit")
public:
    TransactionStandin::Script script;
    QStringList calls;
    QList<TransactionStandin*> transactions;

    bool appear() {
        QDBusConnection bus(kStandinBus);
        return bus.registerObject("/org/freedesktop/PackageKit", this, QDBusConnection::ExportAllSlots) &&
               bus.registerService(kService);
    }
    void leave() {
        QDBusConnection bus(kStandinBus);
        bus.unregisterService(kService);
        bus.unregisterObject("/org/freedesktop/PackageKit");
    }
    ~PackageKitStandin() override {
        for (TransactionStandin* t : transactions) {
            QDBusConnection(kStandinBus).unregisterObject(t->path_);
            delete t;
        }
    }

public slots:
    QDBusObjectPath CreateTransaction() {
        const QString path = QStringLiteral("/%1_prueba").arg(transactions.size() + 1);
        auto* t = new TransactionStandin(path, &script, &calls);
        transactions << t;
        QDBusConnection(kStandinBus)
            .registerObject(path, t, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
        return QDBusObjectPath(path);
    }
};

class UpdaterTest : public QObject {
    Q_OBJECT
    QProcess daemon_;
    QTemporaryDir files_;
    std::unique_ptr<PackageKitStandin> standin_;

    SoftwareUpdater::Options installed(bool listed = true) {
        SoftwareUpdater::Options o;
        o.packageFiles = files_.filePath(listed ? "quenlaris.list" : "otro.list");
        return o;
    }

    // What was asked of the transactions, their hints left out.
    QStringList methods() const {
        QStringList out;
        for (const QString& c : standin_->calls) {
            if (!c.startsWith("SetHints ")) out << c;
        }
        return out;
    }

    AppModelOptions modelOptions() {
        AppModelOptions o;
        o.directPort = 40125;
        o.settings = std::make_shared<QSettings>(qEnvironmentVariable("XDG_CONFIG_HOME") + "/updater.conf",
                                                 QSettings::IniFormat);
        o.secrets = std::make_shared<MemorySecretStore>();
        o.systemEvents = std::make_shared<apptest::FakeSystemEvents>();
        o.alerts = std::make_shared<apptest::RecordingAlerts>();
        o.approvals = std::make_shared<apptest::ScriptedApprovals>();
        return o;
    }

    // The app's menu item, as the menu bar of the main window carries it.
    static QAction* menuItem(Shell& shell) {
        QMainWindow* main = shell.windows()->mainWindow();
        for (QAction* top : TabHostWindow::hostOf(main)->menuBar()->actions()) {
            if (top->menu() == nullptr || top->menu()->title() != "Quenlaris") continue;
            for (QAction* a : top->menu()->actions()) {
                if (a->text() == QStringLiteral("Buscar actualizaciones…")) return a;
            }
        }
        return nullptr;
    }

    static UpdateDialog* dialog() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* d = qobject_cast<UpdateDialog*>(w); d != nullptr && d->isVisible()) return d;
        }
        return nullptr;
    }
    static QString text(UpdateDialog* d) { return d->findChild<QLabel*>("textoActualizacion")->text(); }
    static QString detail(UpdateDialog* d) { return d->findChild<QLabel*>("detalleActualizacion")->text(); }

    // The tooltip the app menu shows over the item, as hovering it brings up.
    static QString menuToolTip(Shell& shell, QAction* item) {
        auto* menu = TabHostWindow::hostOf(shell.windows()->mainWindow())->findChild<QMenu*>("menuQuenlaris");
        if (menu == nullptr) return "sin menú";
        menu->popup(QPoint(40, 40));
        if (!QTest::qWaitForWindowExposed(menu)) return "menú sin mostrar";
        const QPoint at = menu->actionGeometry(item).center();
        QHelpEvent hover(QEvent::ToolTip, at, menu->mapToGlobal(at));
        QApplication::sendEvent(menu, &hover);
        const QString text = QToolTip::isVisible() ? QToolTip::text() : QString();
        // Hidden only after a short delay: a tooltip still up would answer the next reading.
        QToolTip::hideText();
        QTest::qWaitFor([] { return !QToolTip::isVisible(); });
        menu->close();
        return text;
    }
    static QPushButton* button(UpdateDialog* d, const char* name) { return d->findChild<QPushButton*>(name); }

    // A shell with the main window shown and the updater bound to its menu, enabled.
    struct Running {
        AppModel model;
        Shell shell;
        SoftwareUpdater* updater;
        QAction* item;
        int restarts = 0;
        Running(AppModelOptions options, SoftwareUpdater::Options updates)
            : model(std::move(options)), shell(&model),
              updater(new SoftwareUpdater(QDBusConnection::systemBus(), std::move(updates), &shell)) {
            shell.start(false, false);
            // The restart is the app's own (its own test runs real copies); here it is counted.
            shell.installUpdater(updater, [this] { ++restarts; });
            item = menuItem(shell);
        }
        // As the person does once the service is there: chooses the item as soon as it is enabled.
        // The dialog it opened, or null.
        UpdateDialog* check() {
            if (!QTest::qWaitFor([&] { return item->isEnabled(); })) return nullptr;
            item->trigger();
            return dialog();
        }
    };

private slots:
    void initTestCase() {
        // The private bus stands for the system bus: set before anything reaches for it.
        daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
        QVERIFY2(daemon_.waitForStarted(5000), "dbus-daemon no está instalado");
        QVERIFY(daemon_.waitForReadyRead(10000));
        const QByteArray address = daemon_.readLine().trimmed();
        QVERIFY(!address.isEmpty());
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);
        QVERIFY(QDBusConnection::systemBus().isConnected());
        QVERIFY(QDBusConnection::connectToBus(QString::fromUtf8(address), kStandinBus).isConnected());
        // dpkg's list of the package's files: one naming this program, one not.
        QFile list(files_.filePath("quenlaris.list"));
        QVERIFY(list.open(QIODevice::WriteOnly));
        list.write("/.\n/usr\n/usr/bin\n" + QCoreApplication::applicationFilePath().toUtf8() + "\n");
        list.close();
        QFile other(files_.filePath("otro.list"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write("/.\n/usr/bin/quenlaris\n/usr/bin/quenlaris-cli\n");
    }
    void init() {
        fake::reset();
        standin_ = std::make_unique<PackageKitStandin>();
    }
    void cleanup() {
        for (QWidget* w : QApplication::topLevelWidgets()) w->close();
        standin_->leave();
        standin_.reset();
    }
    void cleanupTestCase() {
        QDBusConnection::disconnectFromBus(kStandinBus);
        daemon_.kill();
        daemon_.waitForFinished(3000);
    }

    // Enabled only while PackageKit is on the bus and this program comes from its package;
    // the service leaving and coming back is followed as it happens, and the disabled item says
    // why in the menu's tooltip.
    void itemFollowsServiceAndPackage() {
        Running app(modelOptions(), installed());
        SoftwareUpdater notFromPackage(QDBusConnection::systemBus(), installed(false));
        QVERIFY(app.item != nullptr);
        QVERIFY(app.updater->fromPackage());
        QVERIFY(!notFromPackage.fromPackage());
        const QString away = QStringLiteral("PackageKit, el servicio de actualizaciones del sistema, no está disponible.");
        QVERIFY(!app.item->isEnabled());
        QCOMPARE(menuToolTip(app.shell, app.item), away);
        QCOMPARE(notFromPackage.unavailableReason(),
                 QStringLiteral("Esta copia de Quenlaris no es la del paquete instalado: solo esa se actualiza desde aquí."));

        QVERIFY(standin_->appear());
        QTRY_VERIFY(app.item->isEnabled());
        QCOMPARE(menuToolTip(app.shell, app.item), QString());
        QVERIFY(!notFromPackage.canCheckForUpdates());

        standin_->leave();
        QTRY_VERIFY(!app.item->isEnabled());
        QCOMPARE(app.item->toolTip(), away);
        QVERIFY(standin_->appear());
        QTRY_VERIFY(app.item->isEnabled());
        // A copy started while the service is there sees it at once.
        SoftwareUpdater later(QDBusConnection::systemBus(), installed());
        QSignalSpy can(&later, &SoftwareUpdater::canCheckForUpdatesChanged);
        QVERIFY(can.wait());
        QVERIFY(later.canCheckForUpdates());
        QVERIFY(standin_->calls.isEmpty());  // watching asks PackageKit for nothing
    }

    void noUpdate() {
        standin_->script.published = {"otro-paquete;2.0;amd64;debian"};
        QVERIFY(standin_->appear());
        Running app(modelOptions(), installed());
        UpdateDialog* d = app.check();
        QVERIFY(d != nullptr);
        QCOMPARE(text(d), QStringLiteral("Buscando actualizaciones…"));
        QVERIFY(!app.item->isEnabled());  // one check at a time
        QCOMPARE(app.item->toolTip(), QStringLiteral("Ya se están buscando actualizaciones."));
        QTRY_COMPARE(text(d), QStringLiteral("Quenlaris está al día."));
        QCOMPARE(detail(d), QStringLiteral("La versión %1 es la más reciente que ofrece el sistema.").arg(QL_APP_VERSION));
        // Nothing to install: what is installed is asked too, and it is this version.
        QCOMPARE(methods(), (QStringList{"RefreshCache false", "GetUpdates 2", "Resolve 4 quenlaris"}));
        screenshot(d, "actualizaciones-al-dia");
        QTest::mouseClick(button(d, "aceptar"), Qt::LeftButton);
        QTRY_VERIFY(dialog() == nullptr);
        QVERIFY(app.item->isEnabled());
    }

    // A version published since the system last read the repository: the lists are refreshed
    // (not forced) before the question, each a transaction of its own; only the question is asked
    // as the person asks, the refresh never prompts for a password.
    void findsWhatWasPublishedSinceTheListsWereRead() {
        standin_->script.lists = {};
        standin_->script.published = {kOffer};
        QVERIFY(standin_->appear());
        Running app(modelOptions(), installed());
        UpdateDialog* d = app.check();
        QVERIFY(d != nullptr);
        QTRY_COMPARE(text(d), QStringLiteral("Hay una versión nueva de Quenlaris: la 0.5.0."));
        QCOMPARE(standin_->calls, (QStringList{"SetHints interactive=false,locale=es_ES.UTF-8", "RefreshCache false",
                                               "SetHints interactive=true,locale=es_ES.UTF-8", "GetUpdates 2"}));
        QCOMPARE(standin_->transactions.size(), 2);
    }

    // Found, accepted, installed by PackageKit with the update's own package id, its progress
    // shown; then the app offers to start again into the new version.
    void updateInstalled() {
        standin_->script.published = {"otro-paquete;2.0;amd64;debian", kOffer};
        standin_->script.holdInstall = true;
        QVERIFY(standin_->appear());
        Running app(modelOptions(), installed());
        UpdateDialog* d = app.check();
        QVERIFY(d != nullptr);
        QTRY_COMPARE(text(d), QStringLiteral("Hay una versión nueva de Quenlaris: la 0.5.0."));
        QVERIFY(button(d, "instalar")->isDefault());
        screenshot(d, "actualizaciones-hay-una");
        QTest::mouseClick(button(d, "instalar"), Qt::LeftButton);
        QTRY_COMPARE(d->findChild<QProgressBar*>("progresoActualizacion")->value(), 40);
        QCOMPARE(text(d), QStringLiteral("Instalando Quenlaris 0.5.0…"));
        QCOMPARE(app.item->toolTip(), QStringLiteral("Se está instalando una actualización."));
        // Escape does not hide an installation under way.
        QTest::keyClick(d, Qt::Key_Escape);
        QVERIFY(d->isVisible());
        screenshot(d, "actualizaciones-instalando");
        QCOMPARE(methods(), (QStringList{"RefreshCache false", "GetUpdates 2", "UpdatePackages 2 " + kOffer}));
        QCOMPARE(standin_->calls.last(2).first(), QStringLiteral("SetHints interactive=true,locale=es_ES.UTF-8"));
        standin_->transactions.last()->finishInstall();
        QTRY_COMPARE(text(d), QStringLiteral("Quenlaris 0.5.0 está instalado."));
        QCOMPARE(detail(d), QStringLiteral("Reinicia Quenlaris para usar la nueva versión. Al reiniciar se cierran las "
                                           "sesiones abiertas."));
        QVERIFY(button(d, "reiniciar")->isDefault());
        QVERIFY(button(d, "masTarde") != nullptr);
        screenshot(d, "actualizaciones-instalada");
        QCOMPARE(app.restarts, 0);
        QTest::keyClick(d, Qt::Key_Return);
        QTRY_VERIFY(dialog() == nullptr);
        QCOMPARE(app.restarts, 1);
    }

    // "Ahora no" installs nothing: a second check later still finds nothing asked to install.
    void updateRefused() {
        standin_->script.published = {kOffer};
        QVERIFY(standin_->appear());
        Running app(modelOptions(), installed());
        UpdateDialog* d = app.check();
        QVERIFY(d != nullptr);
        QTRY_VERIFY(button(d, "ahoraNo") != nullptr);
        QTest::mouseClick(button(d, "ahoraNo"), Qt::LeftButton);
        QTRY_VERIFY(dialog() == nullptr);
        app.item->trigger();
        QTRY_VERIFY(dialog() != nullptr && button(dialog(), "ahoraNo") != nullptr);
        QCOMPARE(methods(), (QStringList{"RefreshCache false", "GetUpdates 2", "RefreshCache false", "GetUpdates 2"}));
    }

    // PackageKit's failures, in its own words; the service leaving mid-way; a check or an
    // installation that never ends, given up after its time limit (the check cancelled).
    void failuresShown_data() {
        QTest::addColumn<QString>("checkError");
        QTest::addColumn<QString>("installError");
        QTest::addColumn<int>("hang");  // 0 none, 1 the check, 2 the installation, 3 it leaves
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("picture");
        const QString search = "No se pudo buscar actualizaciones.";
        const QString install = "No se pudo instalar la actualización.";
        QTest::newRow("la búsqueda") << "E: The package lists or status file could not be parsed or opened." << QString()
                                     << 0 << search << "E: The package lists or status file could not be parsed or opened."
                                     << "actualizaciones-fallo-busqueda";
        QTest::newRow("la instalación") << QString() << "<b>Not authorized</b>" << 0 << install
                                        << "<b>Not authorized</b>" << "actualizaciones-fallo-instalacion";
        QTest::newRow("el servicio se va") << QString() << QString() << 3 << install
                                           << "PackageKit se cerró antes de terminar." << QString();
        QTest::newRow("la búsqueda no termina") << QString() << QString() << 1 << search
                                                << "PackageKit no terminó la búsqueda a tiempo y se canceló."
                                                << "actualizaciones-busqueda-sin-fin";
        QTest::newRow("la instalación no termina")
            << QString() << QString() << 2 << install
            << "PackageKit no terminó la instalación a tiempo. Puede que aún siga: vuelve a buscar actualizaciones "
               "dentro de un rato."
            << "actualizaciones-instalacion-sin-fin";
    }
    void failuresShown() {
        QFETCH(QString, checkError);
        QFETCH(QString, installError);
        QFETCH(int, hang);
        standin_->script.published = {kOffer};
        standin_->script.checkError = checkError;
        standin_->script.installError = installError;
        standin_->script.holdCheck = hang == 1;
        standin_->script.holdInstall = hang >= 2;
        QVERIFY(standin_->appear());
        SoftwareUpdater::Options options = installed();
        // Short limits only where the stand-in never answers.
        if (hang == 1) options.checkLimit = std::chrono::milliseconds(300);
        if (hang == 2) options.installLimit = std::chrono::milliseconds(300);
        Running app(modelOptions(), options);
        UpdateDialog* d = app.check();
        QVERIFY(d != nullptr);
        if (checkError.isEmpty() && hang != 1) {
            QTRY_VERIFY(button(d, "instalar") != nullptr);
            QTest::mouseClick(button(d, "instalar"), Qt::LeftButton);
            if (hang == 3) {
                QTRY_COMPARE(d->findChild<QProgressBar*>("progresoActualizacion")->value(), 40);
                standin_->leave();
            }
        }
        QFETCH(QString, title);
        QTRY_COMPARE(text(d), title);
        QTEST(detail(d), "reason");
        // Cancelled: the request reaches PackageKit after the dialog said so.
        if (hang == 1 || hang == 2) QTRY_VERIFY(standin_->calls.contains("Cancel"));
        QCOMPARE(standin_->calls.contains("Cancel"), hang == 1 || hang == 2);
        QFETCH(QString, picture);
        if (!picture.isEmpty()) screenshot(d, picture);
        QTest::mouseClick(button(d, "aceptar"), Qt::LeftButton);
        QTRY_VERIFY(dialog() == nullptr);
        // Once given up, the item is there for the next try.
        if (hang != 3) QVERIFY(app.item->isEnabled());
    }

    // The refresh of the lists refused as polkit refuses it outside an active session (through
    // ErrorCode, or the call itself answered with an error), or failed for one source of the
    // system's: never asked with a prompt, logged, and the lists the system already has answer.
    // Only an answer of "up to date" says the lists are not fresh; an update they show is offered
    // as usual, to the person who asked and by a scheduled check alike.
    void refreshFailureLeavesTheListsToAnswer_data() {
        QTest::addColumn<QString>("refreshError");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<bool>("quiet");
        const QString denied = "Failed to obtain authentication.";
        const QString source =
            "E: Failed to fetch http://espejo.example/debian/dists/bookworm/main/i18n/Translation-es  404  Not Found\n"
            "E: Some index files failed to download. They have been ignored, or old ones used instead.";
        for (const bool quiet : {false, true}) {
            const char* who = quiet ? ", programada" : ", pedida";
            QTest::addRow("rechazada%s", who) << denied << false << quiet;
            QTest::addRow("rechazada en la llamada%s", who) << denied << true << quiet;
            QTest::addRow("una fuente falla%s", who) << source << false << quiet;
        }
    }
    void refreshFailureLeavesTheListsToAnswer() {
        QFETCH(QString, refreshError);
        QFETCH(bool, refused);
        QFETCH(bool, quiet);
        // The repository has a new version; the lists the system has do not show it yet.
        standin_->script.published = {"otro-paquete;2.0;amd64;debian", kOffer};
        standin_->script.lists = {"otro-paquete;2.0;amd64;debian"};
        standin_->script.refreshError = refreshError;
        standin_->script.refreshRefused = refused;
        QVERIFY(standin_->appear());
        Running app(modelOptions(), installed());
        LoggedLines log;
        const QString logged = "búsqueda de actualizaciones: no se pudieron actualizar las listas de paquetes; se usan "
                               "las que ya tiene el sistema: " + refreshError;
        const QString offered = "Hay una versión nueva de Quenlaris: la 0.5.0.";
        if (quiet) {
            QTRY_VERIFY(app.item->isEnabled());
            app.updater->scheduleChecks(std::chrono::hours(24));
            QTRY_VERIFY(log.contains("búsqueda de actualizaciones: Quenlaris está al día según las listas que ya tiene "
                                     "el sistema"));
            QVERIFY(log.contains(logged));
            QVERIFY(dialog() == nullptr);
            // The lists the system has show one: the next scheduled check offers it.
            standin_->script.lists << kOffer;
            app.updater->scheduleChecks(std::chrono::hours(24));
            QTRY_VERIFY(dialog() != nullptr);
            QCOMPARE(text(dialog()), offered);
        } else {
            UpdateDialog* d = app.check();
            QVERIFY(d != nullptr);
            QTRY_COMPARE(text(d), QStringLiteral("Quenlaris está al día según las listas que ya tiene el sistema…"));
            QCOMPARE(detail(d), QStringLiteral("…pero no se pudieron actualizar, así que puede haber una versión más "
                                               "reciente que aún no conoce. La versión %1 es la más reciente que "
                                               "ofrecen esas listas.\n\n")
                                        .arg(QL_APP_VERSION) +
                                    refreshError);
            QVERIFY(log.contains(logged));
            if (QTest::currentDataTag() == QByteArray("una fuente falla, pedida")) {
                screenshot(d, "actualizaciones-listas-sin-actualizar");
            }
            QTest::mouseClick(button(d, "aceptar"), Qt::LeftButton);
            QTRY_VERIFY(dialog() == nullptr);
            standin_->script.lists << kOffer;
            d = app.check();
            QVERIFY(d != nullptr);
            QTRY_COMPARE(text(d), offered);
            QCOMPARE(detail(d), QStringLiteral("Tienes la %1. El sistema la instala y puede pedirte la contraseña de "
                                               "administrador.")
                                    .arg(QL_APP_VERSION));
        }
        QCOMPARE(methods(), (QStringList{"RefreshCache false", "GetUpdates 2", "Resolve 4 quenlaris", "RefreshCache false",
                                         "GetUpdates 2"}));
        // No password asked to refresh: each refresh went without interaction.
        for (qsizetype i = 0; i < standin_->calls.size(); ++i) {
            if (standin_->calls[i].startsWith("RefreshCache")) {
                QCOMPARE(standin_->calls.value(i - 1), QStringLiteral("SetHints interactive=false,locale=es_ES.UTF-8"));
            }
        }
    }

    // Installed and "Más tarde": a new check says the installed version waits for a restart and
    // offers it, rather than calling the running one up to date; a scheduled check only logs it;
    // once the running version is the installed one, it is up to date.
    void installedVersionWaitsForRestart() {
        standin_->script.published = {kOffer};
        QVERIFY(standin_->appear());
        Running app(modelOptions(), installed());
        UpdateDialog* d = app.check();
        QVERIFY(d != nullptr);
        QTRY_VERIFY(button(d, "instalar") != nullptr);
        QTest::mouseClick(button(d, "instalar"), Qt::LeftButton);
        QTRY_COMPARE(text(d), QStringLiteral("Quenlaris 0.5.0 está instalado."));
        QTest::mouseClick(button(d, "masTarde"), Qt::LeftButton);
        QTRY_VERIFY(dialog() == nullptr);
        QCOMPARE(standin_->script.installed, kOffer);

        d = app.check();
        QVERIFY(d != nullptr);
        QTRY_COMPARE(text(d), QStringLiteral("Quenlaris 0.5.0 está instalado."));
        QCOMPARE(detail(d), QStringLiteral("Sigues usando la versión %1. Reinicia Quenlaris para usar la nueva versión. "
                                           "Al reiniciar se cierran las sesiones abiertas.")
                                .arg(QL_APP_VERSION));
        QCOMPARE(methods().mid(3), (QStringList{"RefreshCache false", "GetUpdates 2", "Resolve 4 quenlaris"}));
        QVERIFY(button(d, "reiniciar")->isDefault());
        QVERIFY(button(d, "masTarde") != nullptr);
        screenshot(d, "actualizaciones-falta-reiniciar");
        QTest::mouseClick(button(d, "reiniciar"), Qt::LeftButton);
        QTRY_VERIFY(dialog() == nullptr);
        QCOMPARE(app.restarts, 1);

        {
            LoggedLines log;
            app.updater->scheduleChecks(std::chrono::hours(24));
            QTRY_VERIFY(log.contains("búsqueda de actualizaciones: la versión 0.5.0 ya está instalada; se usará al "
                                     "reiniciar Quenlaris"));
            QVERIFY(dialog() == nullptr);
        }

        // As after the restart: the running version is the installed one.
        standin_->script.installed = QStringLiteral("quenlaris;%1;amd64;installed").arg(QL_APP_VERSION);
        QTRY_VERIFY(app.item->isEnabled());
        d = app.check();
        QVERIFY(d != nullptr);
        QTRY_COMPARE(text(d), QStringLiteral("Quenlaris está al día."));
    }

    // Debian's order of versions, by which the installed package is newer than the running one.
    void versionOrder_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("order");
        QTest::newRow("iguales") << "0.4.6" << "0.4.6" << 0;
        QTest::newRow("ceros delante") << "0.4.06" << "0.4.6" << 0;
        QTest::newRow("número, no texto") << "0.4.10" << "0.4.9" << 1;
        QTest::newRow("más partes") << "0.4.6.1" << "0.4.6" << 1;
        QTest::newRow("revisión") << "0.4.6-1" << "0.4.6" << 1;
        QTest::newRow("revisión numérica") << "0.4.6-10" << "0.4.6-9" << 1;
        QTest::newRow("época") << "1:0.1" << "0.9" << 1;
        QTest::newRow("tilde antes que nada") << "0.4.6~rc1" << "0.4.6" << -1;
        QTest::newRow("letra antes que signo") << "0.4.6a" << "0.4.6+b1" << -1;
        QTest::newRow("más antigua") << "0.4.4" << "0.5.0" << -1;
    }
    void versionOrder() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        const auto sign = [](int v) { return (v > 0) - (v < 0); };
        QCOMPARE(sign(SoftwareUpdater::compareVersions(a, b)), order);
        QCOMPARE(sign(SoftwareUpdater::compareVersions(b, a)), -order);
    }

    // Checks on a schedule (at once, then at every interval; a day in the app) ask without
    // prompting anyone and say nothing while there is nothing new; a version published later
    // opens the dialog with its offer, without blocking the windows.
    void scheduledChecksSpeakOnlyOfAnUpdate() {
        standin_->script.published = {"otro-paquete;2.0;amd64;debian"};
        QVERIFY(standin_->appear());
        Running app(modelOptions(), installed());
        app.updater->scheduleChecks(std::chrono::milliseconds(300));
        // Two checks ended with nothing to say, the first one at once.
        QTRY_VERIFY(methods().count("GetUpdates 2") >= 2);
        QCOMPARE(standin_->calls.first(), QStringLiteral("SetHints interactive=false,locale=es_ES.UTF-8"));
        QCOMPARE(methods().first(), QStringLiteral("RefreshCache false"));
        QVERIFY(dialog() == nullptr);
        // A scheduled check keeps the item for the person.
        QVERIFY(app.item->isEnabled());

        standin_->script.published << kOffer;
        QTRY_VERIFY(dialog() != nullptr);
        UpdateDialog* d = dialog();
        QCOMPARE(text(d), QStringLiteral("Hay una versión nueva de Quenlaris: la 0.5.0."));
        QVERIFY(button(d, "instalar") != nullptr && button(d, "ahoraNo") != nullptr);
        QVERIFY(!d->isModal());
        QCOMPARE(d->windowModality(), Qt::NonModal);
        QVERIFY(QApplication::activeModalWidget() == nullptr);
        screenshot(d, "actualizaciones-aviso");
        // Later checks that find it again show it in the same dialog.
        const qsizetype asked = methods().count("GetUpdates 2");
        QTRY_VERIFY(methods().count("GetUpdates 2") >= asked + 2);
        int open = 0;
        for (QWidget* w : QApplication::topLevelWidgets()) open += qobject_cast<UpdateDialog*>(w) != nullptr && w->isVisible();
        QCOMPARE(open, 1);
        QTest::mouseClick(button(d, "ahoraNo"), Qt::LeftButton);
        QTRY_VERIFY(dialog() == nullptr);
    }

    // The person asks while a scheduled check is under way: that check answers them.
    void askingDuringAScheduledCheck() {
        standin_->script.published = {kOffer};
        standin_->script.holdCheck = true;
        QVERIFY(standin_->appear());
        Running app(modelOptions(), installed());
        app.updater->scheduleChecks(std::chrono::hours(24));
        QTRY_VERIFY(methods().contains("GetUpdates 2"));
        QVERIFY(app.item->isEnabled());
        app.item->trigger();
        UpdateDialog* d = dialog();
        QVERIFY(d != nullptr);
        QCOMPARE(text(d), QStringLiteral("Buscando actualizaciones…"));
        QVERIFY(!app.item->isEnabled());
        standin_->transactions.last()->finishCheck();
        QTRY_COMPARE(text(d), QStringLiteral("Hay una versión nueva de Quenlaris: la 0.5.0."));
        QCOMPARE(methods(), (QStringList{"RefreshCache false", "GetUpdates 2"}));
    }
};

APP_TEST(UpdaterTest)
#include "test_updater.moc"
