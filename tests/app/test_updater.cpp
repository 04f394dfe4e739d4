// "Buscar actualizaciones…" as a person uses it, on a private X server, against a PackageKit
// stand-in on a private system bus (a dbus-daemon of the test's, given as DBUS_SYSTEM_BUS_ADDRESS):
// the item follows the service and the package, the check's answers, the installation with its
// progress, a refusal and PackageKit's failures; a picture of each state of the dialog.
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QLabel>
#include <QMenuBar>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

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

}  // namespace

// One transaction of the stand-in: answers as scripted by its manager.
class TransactionStandin : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.PackageKit.Transaction")
public:
    struct Script {
        QStringList packages;      // what GetUpdates lists
        QString checkError;        // GetUpdates fails with this
        QString installError;      // UpdatePackages fails with this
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
    void finishInstall() {
        if (script_->installError.isEmpty()) {
            emit Finished(1, 10);
        } else {
            emit ErrorCode(49, script_->installError);
            emit Finished(2, 10);
        }
    }

public slots:
    void SetHints(const QStringList& hints) { *calls_ << "SetHints " + hints.join(','); }
    void GetUpdates(qulonglong filter) {
        *calls_ << QStringLiteral("GetUpdates %1").arg(filter);
        // After the reply, as PackageKit does.
        QTimer::singleShot(0, this, [this] {
            if (!script_->checkError.isEmpty()) {
                emit ErrorCode(2, script_->checkError);
                emit Finished(2, 10);
                return;
            }
            for (const QString& id : script_->packages) emit Package(6, id, "resumen");
            emit Finished(1, 10);
        });
    }
    void UpdatePackages(qulonglong flags, const QStringList& ids) {
        *calls_ << QStringLiteral("UpdatePackages %1 ").arg(flags) + ids.join(',');
        QTimer::singleShot(0, this, [this] {
            emitPercentage(101);
            emitPercentage(40);
            if (!script_->holdInstall) finishInstall();
        });
    }

signals:
    void Package(uint info, const QString& packageId, const QString& summary);
    void ErrorCode(uint code, const QString& details);
    void Finished(uint exit, uint runtime);

private:
    Script* script_;
    QStringList* calls_;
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
    static QPushButton* button(UpdateDialog* d, const char* name) { return d->findChild<QPushButton*>(name); }

    // A shell with the main window shown and the updater bound to its menu, enabled.
    struct Running {
        AppModel model;
        Shell shell;
        SoftwareUpdater* updater;
        QAction* item;
        Running(AppModelOptions options, SoftwareUpdater::Options updates)
            : model(std::move(options)), shell(&model),
              updater(new SoftwareUpdater(QDBusConnection::systemBus(), std::move(updates), &shell)) {
            shell.start(false, false);
            shell.installUpdater(updater);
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
    // the service coming and going is followed as it happens.
    void itemFollowsServiceAndPackage() {
        Running app(modelOptions(), installed());
        SoftwareUpdater notFromPackage(QDBusConnection::systemBus(), installed(false));
        QVERIFY(app.item != nullptr);
        QVERIFY(app.updater->fromPackage());
        QVERIFY(!notFromPackage.fromPackage());
        QVERIFY(!app.item->isEnabled());

        QVERIFY(standin_->appear());
        QTRY_VERIFY(app.item->isEnabled());
        QVERIFY(!notFromPackage.canCheckForUpdates());

        standin_->leave();
        QTRY_VERIFY(!app.item->isEnabled());
        // A copy started while the service is there sees it at once.
        QVERIFY(standin_->appear());
        SoftwareUpdater later(QDBusConnection::systemBus(), installed());
        QSignalSpy can(&later, &SoftwareUpdater::canCheckForUpdatesChanged);
        QVERIFY(can.wait());
        QVERIFY(later.canCheckForUpdates());
        QVERIFY(standin_->calls.isEmpty());  // watching asks PackageKit for nothing
    }

    void noUpdate() {
        standin_->script.packages = {"otro-paquete;2.0;amd64;debian"};
        QVERIFY(standin_->appear());
        Running app(modelOptions(), installed());
        UpdateDialog* d = app.check();
        QVERIFY(d != nullptr);
        QCOMPARE(text(d), QStringLiteral("Buscando actualizaciones…"));
        QVERIFY(!app.item->isEnabled());  // one check at a time
        QTRY_COMPARE(text(d), QStringLiteral("Quenlaris está al día."));
        QCOMPARE(detail(d), QStringLiteral("La versión %1 es la más reciente que ofrece el sistema.").arg(QL_APP_VERSION));
        QCOMPARE(standin_->calls, QStringList{"GetUpdates 2"});
        screenshot(d, "actualizaciones-al-dia");
        QTest::mouseClick(button(d, "aceptar"), Qt::LeftButton);
        QTRY_VERIFY(dialog() == nullptr);
        QVERIFY(app.item->isEnabled());
    }

    // Found, accepted, installed by PackageKit with the update's own package id, its progress shown.
    void updateInstalled() {
        standin_->script.packages = {"otro-paquete;2.0;amd64;debian", kOffer};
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
        // Escape does not hide an installation under way.
        QTest::keyClick(d, Qt::Key_Escape);
        QVERIFY(d->isVisible());
        screenshot(d, "actualizaciones-instalando");
        QCOMPARE(standin_->calls, (QStringList{"GetUpdates 2", "SetHints interactive=true,locale=es_ES.UTF-8",
                                               "UpdatePackages 2 " + kOffer}));
        standin_->transactions.last()->finishInstall();
        QTRY_COMPARE(text(d), QStringLiteral("Quenlaris 0.5.0 está instalado."));
        screenshot(d, "actualizaciones-instalada");
        QTest::keyClick(d, Qt::Key_Return);
        QTRY_VERIFY(dialog() == nullptr);
    }

    // "Ahora no" installs nothing: a second check later still finds nothing asked to install.
    void updateRefused() {
        standin_->script.packages = {kOffer};
        QVERIFY(standin_->appear());
        Running app(modelOptions(), installed());
        UpdateDialog* d = app.check();
        QVERIFY(d != nullptr);
        QTRY_VERIFY(button(d, "ahoraNo") != nullptr);
        QTest::mouseClick(button(d, "ahoraNo"), Qt::LeftButton);
        QTRY_VERIFY(dialog() == nullptr);
        app.item->trigger();
        QTRY_VERIFY(dialog() != nullptr && button(dialog(), "ahoraNo") != nullptr);
        QCOMPARE(standin_->calls, (QStringList{"GetUpdates 2", "GetUpdates 2"}));
    }

    // PackageKit's failures, in its own words, and the service leaving mid-way.
    void failuresShown_data() {
        QTest::addColumn<QString>("checkError");
        QTest::addColumn<QString>("installError");
        QTest::addColumn<bool>("leaves");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("picture");
        QTest::newRow("la búsqueda") << "Failed to fetch http://deb.example/dists/stable/InRelease" << QString() << false
                                     << "No se pudo buscar actualizaciones."
                                     << "Failed to fetch http://deb.example/dists/stable/InRelease"
                                     << "actualizaciones-fallo-busqueda";
        QTest::newRow("la instalación") << QString() << "<b>Not authorized</b>" << false
                                        << "No se pudo instalar la actualización." << "<b>Not authorized</b>"
                                        << "actualizaciones-fallo-instalacion";
        QTest::newRow("el servicio se va") << QString() << QString() << true << "No se pudo instalar la actualización."
                                           << "PackageKit se cerró antes de terminar." << QString();
    }
    void failuresShown() {
        QFETCH(QString, checkError);
        QFETCH(QString, installError);
        QFETCH(bool, leaves);
        standin_->script.packages = {kOffer};
        standin_->script.checkError = checkError;
        standin_->script.installError = installError;
        standin_->script.holdInstall = leaves;
        QVERIFY(standin_->appear());
        Running app(modelOptions(), installed());
        UpdateDialog* d = app.check();
        QVERIFY(d != nullptr);
        if (checkError.isEmpty()) {
            QTRY_VERIFY(button(d, "instalar") != nullptr);
            QTest::mouseClick(button(d, "instalar"), Qt::LeftButton);
            if (leaves) {
                QTRY_COMPARE(d->findChild<QProgressBar*>("progresoActualizacion")->value(), 40);
                standin_->leave();
            }
        }
        QFETCH(QString, title);
        QTRY_COMPARE(text(d), title);
        QTEST(detail(d), "reason");
        QFETCH(QString, picture);
        if (!picture.isEmpty()) screenshot(d, picture);
        QTest::mouseClick(button(d, "aceptar"), Qt::LeftButton);
        QTRY_VERIFY(dialog() == nullptr);
    }
};

APP_TEST(UpdaterTest)
#include "test_updater.moc"
