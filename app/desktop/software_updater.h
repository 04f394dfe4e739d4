#pragma once
// Updates of the installed package through PackageKit, the system's update service on the system
// bus (what the desktops' software centres use). PackageKit asks for the administrator's
// authorisation itself (polkit) when an update is installed.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

class QDBusServiceWatcher;

namespace quenlaris::app {

struct PackageUpdate {
    QString packageId;  // PackageKit's "name;version;arch;data"
    QString version;
};

struct SoftwareUpdaterOptions {
    QString package = QStringLiteral("quenlaris");
    // dpkg's list of the package's files; this program must be one of them.
    QString packageFiles = QStringLiteral("/var/lib/dpkg/info/quenlaris.list");
    // Absent: this running program.
    QString program;
};

class SoftwareUpdater : public QObject {
    Q_OBJECT
public:
    using Options = SoftwareUpdaterOptions;
    explicit SoftwareUpdater(const QDBusConnection& bus, Options options = {}, QObject* parent = nullptr);

    // PackageKit answers on the bus (running or started on demand), this program is installed
    // from its package, and no check or installation is under way.
    bool canCheckForUpdates() const { return reachable_ && fromPackage_ && !busy_; }
    bool fromPackage() const { return fromPackage_; }

    // Asks PackageKit for an update of the package: upToDate or updateFound, or failed.
    void checkForUpdates();
    // Installs an update found by the check: progress, then installed or failed.
    void install(const PackageUpdate& update);

    // Whether `program` is listed in the package file list at `listPath`.
    static bool listedIn(const QString& listPath, const QString& program);

signals:
    void canCheckForUpdatesChanged(bool can);
    void upToDate();
    void updateFound(const PackageUpdate& update);
    // 0..100, or -1 while PackageKit does not know.
    void progress(int percent);
    void installed(const PackageUpdate& update);
    // PackageKit's own description of what went wrong, or ours when it said nothing.
    void failed(const QString& text);

private slots:
    void onPackage(uint info, const QString& packageId, const QString& summary);
    void onErrorCode(uint code, const QString& details);
    void onFinished(uint exit, uint runtime);
    void onPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    enum class Step { Idle, Checking, Installing };
    void setReachable(bool reachable);
    void setBusy(bool busy);
    void refreshReachable();
    // CreateTransaction, then `method` on it with `arguments`.
    void startTransaction(Step step, const QString& method, const QVariantList& arguments, const QStringList& hints);
    void listen(bool on);
    void finish(const QString& error);

    QDBusConnection bus_;
    Options options_;
    QDBusServiceWatcher* watcher_;
    bool reachable_ = false;
    quint64 generation_ = 0;
    bool fromPackage_ = false;
    bool busy_ = false;
    Step step_ = Step::Idle;
    QString path_;
    QString error_;
    PackageUpdate found_;
    PackageUpdate installing_;
};

}  // namespace quenlaris::app
