#include "app/desktop/software_updater.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QFile>
#include <QFileInfo>

namespace quenlaris::app {

namespace {

const QString kService = QStringLiteral("org.freedesktop.PackageKit");
const QString kPath = QStringLiteral("/org/freedesktop/PackageKit");
const QString kTransaction = QStringLiteral("org.freedesktop.PackageKit.Transaction");
const QString kBus = QStringLiteral("org.freedesktop.DBus");

// PackageKit's enumerations, as its interface numbers them.
constexpr qulonglong kFilterNone = 1ull << 1;
constexpr qulonglong kOnlyTrusted = 1ull << 1;
constexpr uint kExitSuccess = 1;
constexpr uint kPercentUnknown = 101;

// A package list is a few thousand lines; anything far larger is not one.
constexpr qint64 kListLimit = 4 << 20;

QString nameOf(const QString& packageId) { return packageId.section(QLatin1Char(';'), 0, 0); }
QString versionOf(const QString& packageId) { return packageId.section(QLatin1Char(';'), 1, 1); }

// Sends `call` and hands its reply to `done` on this thread, unless `owner` is gone by then.
template <class Done>
void callAsync(const QDBusConnection& bus, const QDBusMessage& call, QObject* owner, Done done) {
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), owner);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner, [watcher, done] {
        watcher->deleteLater();
        done(QDBusMessage(watcher->reply()));
    });
}

}  // namespace

SoftwareUpdater::SoftwareUpdater(const QDBusConnection& bus, Options options, QObject* parent)
    : QObject(parent), bus_(bus), options_(std::move(options)) {
    const QString program = options_.program.isEmpty() ? QCoreApplication::applicationFilePath() : options_.program;
    fromPackage_ = listedIn(options_.packageFiles, program);
    // PackageKit coming and going (it also leaves when idle and is started again on demand).
    watcher_ = new QDBusServiceWatcher(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) {
                ++generation_;
                if (!owner.isEmpty()) {
                    setReachable(true);
                    return;
                }
                if (step_ != Step::Idle) finish(QStringLiteral("PackageKit se cerró antes de terminar."));
                refreshReachable();
            });
    if (bus_.isConnected()) refreshReachable();
}

bool SoftwareUpdater::listedIn(const QString& listPath, const QString& program) {
    const QString canonical = QFileInfo(program).canonicalFilePath();
    if (canonical.isEmpty()) return false;
    QFile list(listPath);
    if (!list.open(QIODevice::ReadOnly) || list.size() > kListLimit) return false;
    const QList<QByteArray> lines = list.readAll().split('\n');
    for (const QByteArray& line : lines) {
        const QString path = QString::fromUtf8(line);
        // The list names paths as packed; through a linked folder (/bin, /usr/bin) one file has two.
        if (!path.isEmpty() && (path == canonical || QFileInfo(path).canonicalFilePath() == canonical)) return true;
    }
    return false;
}

void SoftwareUpdater::refreshReachable() {
    // Running now, or started by the bus when called. An answer overtaken by a later change of
    // owner is stale.
    const quint64 asked = ++generation_;
    QDBusMessage owner = QDBusMessage::createMethodCall(kBus, QStringLiteral("/org/freedesktop/DBus"), kBus,
                                                        QStringLiteral("NameHasOwner"));
    owner << kService;
    callAsync(bus_, owner, this, [this, asked](const QDBusMessage& reply) {
        if (asked != generation_) return;
        if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toBool()) {
            setReachable(true);
            return;
        }
        QDBusMessage activatable = QDBusMessage::createMethodCall(kBus, QStringLiteral("/org/freedesktop/DBus"), kBus,
                                                                  QStringLiteral("ListActivatableNames"));
        callAsync(bus_, activatable, this, [this, asked](const QDBusMessage& names) {
            if (asked != generation_) return;
            setReachable(names.type() == QDBusMessage::ReplyMessage &&
                         names.arguments().value(0).toStringList().contains(kService));
        });
    });
}

void SoftwareUpdater::setReachable(bool reachable) {
    const bool before = canCheckForUpdates();
    reachable_ = reachable;
    if (before != canCheckForUpdates()) emit canCheckForUpdatesChanged(canCheckForUpdates());
}

void SoftwareUpdater::setBusy(bool busy) {
    const bool before = canCheckForUpdates();
    busy_ = busy;
    if (before != canCheckForUpdates()) emit canCheckForUpdatesChanged(canCheckForUpdates());
}

void SoftwareUpdater::checkForUpdates() {
    if (step_ != Step::Idle) return;
    found_ = {};
    startTransaction(Step::Checking, QStringLiteral("GetUpdates"), {QVariant::fromValue(kFilterNone)}, {});
}

void SoftwareUpdater::install(const PackageUpdate& update) {
    if (step_ != Step::Idle || nameOf(update.packageId) != options_.package) return;
    installing_ = update;
    QString locale = qEnvironmentVariable("LC_ALL");
    if (locale.isEmpty()) locale = qEnvironmentVariable("LANG");
    QStringList hints{QStringLiteral("interactive=true")};
    if (!locale.isEmpty()) hints << QStringLiteral("locale=") + locale;
    startTransaction(Step::Installing, QStringLiteral("UpdatePackages"),
                     {QVariant::fromValue(kOnlyTrusted), QStringList{update.packageId}}, hints);
}

void SoftwareUpdater::startTransaction(Step step, const QString& method, const QVariantList& arguments,
                                       const QStringList& hints) {
    step_ = step;
    error_.clear();
    setBusy(true);
    QDBusMessage create = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("CreateTransaction"));
    callAsync(bus_, create, this, [this, method, arguments, hints](const QDBusMessage& reply) {
        if (step_ == Step::Idle) return;
        const QString path = reply.arguments().value(0).value<QDBusObjectPath>().path();
        if (reply.type() != QDBusMessage::ReplyMessage || path.isEmpty()) {
            finish(reply.errorMessage().isEmpty() ? QStringLiteral("PackageKit no respondió.") : reply.errorMessage());
            return;
        }
        path_ = path;
        // Listening before asking: the transaction's signals follow the call.
        listen(true);
        auto call = [this, method, arguments](const QString& path) {
            QDBusMessage run = QDBusMessage::createMethodCall(kService, path, kTransaction, method);
            run.setArguments(arguments);
            callAsync(bus_, run, this, [this, path](const QDBusMessage& reply) {
                if (path != path_) return;
                if (reply.type() != QDBusMessage::ReplyMessage) finish(reply.errorMessage());
            });
        };
        if (hints.isEmpty()) {
            call(path);
            return;
        }
        QDBusMessage setHints = QDBusMessage::createMethodCall(kService, path, kTransaction, QStringLiteral("SetHints"));
        setHints << hints;
        callAsync(bus_, setHints, this, [this, path, call](const QDBusMessage& reply) {
            if (path != path_) return;
            // The hints only refine how it asks; a PackageKit without them still does the work.
            (void)reply;
            call(path);
        });
    });
}

void SoftwareUpdater::listen(bool on) {
    const auto toggle = [this, on](const QString& interface, const QString& name, const char* slot) {
        if (on) {
            bus_.connect(kService, path_, interface, name, this, slot);
        } else {
            bus_.disconnect(kService, path_, interface, name, this, slot);
        }
    };
    toggle(kTransaction, QStringLiteral("Package"), SLOT(onPackage(uint, QString, QString)));
    toggle(kTransaction, QStringLiteral("ErrorCode"), SLOT(onErrorCode(uint, QString)));
    toggle(kTransaction, QStringLiteral("Finished"), SLOT(onFinished(uint, uint)));
    toggle(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
           SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
}

void SoftwareUpdater::onPackage(uint, const QString& packageId, const QString&) {
    if (step_ != Step::Checking || nameOf(packageId) != options_.package) return;
    found_ = {packageId, versionOf(packageId)};
}

void SoftwareUpdater::onErrorCode(uint, const QString& details) {
    if (error_.isEmpty()) error_ = details.trimmed();
}

void SoftwareUpdater::onPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&) {
    if (step_ != Step::Installing || interface != kTransaction || !changed.contains(QStringLiteral("Percentage"))) return;
    const uint percent = changed.value(QStringLiteral("Percentage")).toUInt();
    emit progress(percent >= kPercentUnknown ? -1 : static_cast<int>(percent));
}

void SoftwareUpdater::onFinished(uint exit, uint) {
    if (step_ == Step::Idle) return;
    if (exit != kExitSuccess && error_.isEmpty()) error_ = QStringLiteral("PackageKit no pudo terminar la operación.");
    finish(error_);
}

void SoftwareUpdater::finish(const QString& error) {
    if (!path_.isEmpty()) listen(false);
    path_.clear();
    const Step step = step_;
    step_ = Step::Idle;
    setBusy(false);
    if (!error.isEmpty()) {
        emit failed(error);
    } else if (step == Step::Checking) {
        if (found_.packageId.isEmpty()) {
            emit upToDate();
        } else {
            emit updateFound(found_);
        }
    } else if (step == Step::Installing) {
        emit installed(installing_);
    }
}

}  // namespace quenlaris::app
