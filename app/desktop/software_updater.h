#pragma once
// Updates of the installed package through PackageKit, the system's update service on the system
// bus (what the desktops' software centres use). PackageKit asks for the administrator's
// authorisation itself (polkit) when an update is installed.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>

class QDBusServiceWatcher;
class QTimer;

namespace quenlaris::app {

struct PackageUpdate {
    QString packageId;  // PackageKit's "name;version;arch;data"
    QString version;
};

// dpkg's list of the files of the installed package: the program running from one of them is the
// package's.
inline QString packageFileList() { return QStringLiteral("/var/lib/dpkg/info/quenlaris.list"); }

struct SoftwareUpdaterOptions {
    QString package = QStringLiteral("quenlaris");
    // This program must be one of the files listed there.
    QString packageFiles = packageFileList();
    // Absent: this running program.
    QString program;
    // The version this program is: an installed package newer than it waits for a restart.
    QString runningVersion = QStringLiteral(QL_APP_VERSION);
    // A check (refreshing the lists, then asking) that has not ended by then is cancelled; an
    // installation is no longer waited for (PackageKit may still be at it).
    std::chrono::milliseconds checkLimit{std::chrono::minutes(5)};
    std::chrono::milliseconds installLimit{std::chrono::minutes(30)};
};

class SoftwareUpdater : public QObject {
    Q_OBJECT
public:
    using Options = SoftwareUpdaterOptions;
    explicit SoftwareUpdater(const QDBusConnection& bus, Options options = {}, QObject* parent = nullptr);

    // PackageKit answers on the bus (running or started on demand), this program is installed
    // from its package, and no check the person asked for or installation is under way.
    bool canCheckForUpdates() const { return reachable_ && fromPackage_ && (!busy_ || quiet_); }
    // Why a check cannot start now, for the person; empty when it can.
    QString unavailableReason() const;
    bool fromPackage() const { return fromPackage_; }

    // Asks PackageKit for an update of the package, after letting it refresh its lists (never
    // asking for a password to do so; lists it could not refresh are the ones asked): updateFound,
    // restartNeeded when the installed package is newer than this program, upToDate, or failed.
    // A scheduled check under way becomes this one.
    void checkForUpdates();
    // Installs an update found by a check: progress, then installed or failed.
    void install(const PackageUpdate& update);
    // Checks quietly as soon as PackageKit can be asked, then every `every`: only an update found
    // is told (updateAvailable); being up to date or a failure only goes to the log.
    void scheduleChecks(std::chrono::milliseconds every = std::chrono::hours(24));

    // Whether `program` is listed in the package file list at `listPath`.
    static bool listedIn(const QString& listPath, const QString& program);
    // Debian's order of versions ([epoch:]upstream[-revision]): negative, 0 or positive as `a`
    // is older than, the same as or newer than `b`.
    static int compareVersions(const QString& a, const QString& b);

signals:
    void canCheckForUpdatesChanged(bool can);
    // canCheckForUpdates or unavailableReason may have changed.
    void availabilityChanged();
    // `staleLists`: PackageKit's words on why the lists could not be refreshed, so that the
    // answer is only as new as the lists the system already had; empty when they were refreshed.
    void upToDate(const QString& staleLists);
    void updateFound(const PackageUpdate& update);
    // The package installed is newer than this program (installed without restarting since).
    void restartNeeded(const PackageUpdate& installed);
    // Found by a scheduled check.
    void updateAvailable(const PackageUpdate& update);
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
    // A check is a refresh of the lists, then GetUpdates and, when there is no update, Resolve of
    // the installed package, each its own transaction.
    enum class Step { Idle, Refreshing, Checking, Resolving, Installing };
    void setReachable(bool reachable);
    void setBusy(bool busy, bool quiet);
    void refreshReachable();
    void startCheck(bool quiet);
    void checkIfDue();
    // CreateTransaction, SetHints, then `method` on it with `arguments`.
    void startTransaction(Step step, const QString& method, const QVariantList& arguments);
    QStringList hints(Step step) const;
    // The transaction of the step under way ended, with PackageKit's error or none.
    void stepEnded(const QString& error);
    void listen(bool on);
    void giveUp();
    void finish(const QString& error);

    QDBusConnection bus_;
    Options options_;
    QDBusServiceWatcher* watcher_;
    QTimer* schedule_;
    QTimer* limit_;
    bool reachable_ = false;
    quint64 generation_ = 0;
    // Each transaction asked for, and each end: an answer to an earlier one is stale.
    quint64 attempt_ = 0;
    bool fromPackage_ = false;
    bool busy_ = false;
    // The check under way is a scheduled one nobody waits for.
    bool quiet_ = false;
    // A scheduled check waits for PackageKit or for the step under way.
    bool due_ = false;
    Step step_ = Step::Idle;
    QString path_;
    QString error_;
    PackageUpdate found_;
    // What Resolve says is installed.
    PackageUpdate installed_;
    // Why the check's refresh of the lists failed.
    QString staleLists_;
    PackageUpdate installing_;
};

}  // namespace quenlaris::app
