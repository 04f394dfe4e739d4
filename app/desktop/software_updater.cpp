#include "app/desktop/software_updater.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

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
    schedule_ = new QTimer(this);
    connect(schedule_, &QTimer::timeout, this, [this] {
        // A check under way is this one.
        if (step_ == Step::Refreshing || step_ == Step::Checking) return;
        due_ = true;
        checkIfDue();
    });
    limit_ = new QTimer(this);
    limit_->setSingleShot(true);
    connect(limit_, &QTimer::timeout, this, &SoftwareUpdater::giveUp);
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

QString SoftwareUpdater::unavailableReason() const {
    if (!fromPackage_) {
        return QStringLiteral("Esta copia de Quenlaris no es la del paquete instalado: solo esa se actualiza desde aquí.");
    }
    if (!reachable_) return QStringLiteral("PackageKit, el servicio de actualizaciones del sistema, no está disponible.");
    if (busy_ && !quiet_) {
        return step_ == Step::Installing ? QStringLiteral("Se está instalando una actualización.")
                                         : QStringLiteral("Ya se están buscando actualizaciones.");
    }
    return QString();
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
    const bool changed = reachable != reachable_;
    reachable_ = reachable;
    if (before != canCheckForUpdates()) emit canCheckForUpdatesChanged(canCheckForUpdates());
    if (changed) emit availabilityChanged();
    checkIfDue();
}

void SoftwareUpdater::setBusy(bool busy, bool quiet) {
    const bool before = canCheckForUpdates();
    busy_ = busy;
    quiet_ = quiet;
    if (before != canCheckForUpdates()) emit canCheckForUpdatesChanged(canCheckForUpdates());
    emit availabilityChanged();
}

void SoftwareUpdater::checkForUpdates() {
    if (step_ == Step::Installing) return;
    if (step_ != Step::Idle) {
        // The scheduled check under way answers the person instead.
        if (quiet_) setBusy(true, false);
        return;
    }
    startCheck(false);
}

void SoftwareUpdater::scheduleChecks(std::chrono::milliseconds every) {
    schedule_->start(every);
    due_ = true;
    checkIfDue();
}

void SoftwareUpdater::checkIfDue() {
    if (!due_ || step_ != Step::Idle || !reachable_ || !fromPackage_) return;
    startCheck(true);
}

void SoftwareUpdater::startCheck(bool quiet) {
    due_ = false;
    found_ = {};
    step_ = Step::Refreshing;
    setBusy(true, quiet);
    limit_->start(options_.checkLimit);
    // Not forced: PackageKit fetches the lists only when they are not fresh. Without it, a
    // version published since the system last looked is not seen.
    startTransaction(Step::Refreshing, QStringLiteral("RefreshCache"), {false});
}

void SoftwareUpdater::install(const PackageUpdate& update) {
    if (step_ != Step::Idle || nameOf(update.packageId) != options_.package) return;
    installing_ = update;
    step_ = Step::Installing;
    setBusy(true, false);
    limit_->start(options_.installLimit);
    startTransaction(Step::Installing, QStringLiteral("UpdatePackages"),
                     {QVariant::fromValue(kOnlyTrusted), QStringList{update.packageId}});
}

QStringList SoftwareUpdater::hints() const {
    // A scheduled check must not bring up an authorisation prompt nobody asked for.
    QStringList hints{QStringLiteral("interactive=") + (quiet_ ? QStringLiteral("false") : QStringLiteral("true"))};
    QString locale = qEnvironmentVariable("LC_ALL");
    if (locale.isEmpty()) locale = qEnvironmentVariable("LANG");
    if (!locale.isEmpty()) hints << QStringLiteral("locale=") + locale;
    return hints;
}

void SoftwareUpdater::startTransaction(Step step, const QString& method, const QVariantList& arguments) {
    step_ = step;
    error_.clear();
    const quint64 attempt = ++attempt_;
    QDBusMessage create = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("CreateTransaction"));
    callAsync(bus_, create, this, [this, attempt, method, arguments](const QDBusMessage& reply) {
        if (attempt != attempt_) return;
        const QString path = reply.arguments().value(0).value<QDBusObjectPath>().path();
        if (reply.type() != QDBusMessage::ReplyMessage || path.isEmpty()) {
            finish(reply.errorMessage().isEmpty() ? QStringLiteral("PackageKit no respondió.") : reply.errorMessage());
            return;
        }
        path_ = path;
        // Listening before asking: the transaction's signals follow the call.
        listen(true);
        QDBusMessage setHints = QDBusMessage::createMethodCall(kService, path, kTransaction, QStringLiteral("SetHints"));
        setHints << hints();
        callAsync(bus_, setHints, this, [this, attempt, path, method, arguments](const QDBusMessage&) {
            // The hints only refine how it asks; a PackageKit without them still does the work.
            if (attempt != attempt_) return;
            QDBusMessage run = QDBusMessage::createMethodCall(kService, path, kTransaction, method);
            run.setArguments(arguments);
            callAsync(bus_, run, this, [this, attempt](const QDBusMessage& reply) {
                if (attempt != attempt_) return;
                if (reply.type() != QDBusMessage::ReplyMessage) finish(reply.errorMessage());
            });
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
    if (step_ == Step::Refreshing && error_.isEmpty()) {
        // The lists are fresh: now the question, in a transaction of its own.
        listen(false);
        path_.clear();
        startTransaction(Step::Checking, QStringLiteral("GetUpdates"), {QVariant::fromValue(kFilterNone)});
        return;
    }
    finish(error_);
}

void SoftwareUpdater::giveUp() {
    if (step_ == Step::Idle) return;
    const bool installing = step_ == Step::Installing;
    if (!path_.isEmpty()) {
        // PackageKit refuses it where stopping is not safe (while dpkg runs); nothing waits for the answer.
        bus_.send(QDBusMessage::createMethodCall(kService, path_, kTransaction, QStringLiteral("Cancel")));
    }
    finish(installing ? QStringLiteral("PackageKit no terminó la instalación a tiempo. Puede que aún siga: vuelve a "
                                       "buscar actualizaciones dentro de un rato.")
                      : QStringLiteral("PackageKit no terminó la búsqueda a tiempo y se canceló."));
}

void SoftwareUpdater::finish(const QString& error) {
    if (!path_.isEmpty()) listen(false);
    path_.clear();
    limit_->stop();
    ++attempt_;
    const Step step = step_;
    const bool quiet = quiet_;
    step_ = Step::Idle;
    setBusy(false, false);
    if (step == Step::Installing) {
        if (error.isEmpty()) {
            emit installed(installing_);
        } else {
            emit failed(error);
        }
    } else if (quiet) {
        if (!error.isEmpty()) {
            qInfo("búsqueda de actualizaciones: %s", qPrintable(error));
        } else if (found_.packageId.isEmpty()) {
            qInfo("búsqueda de actualizaciones: Quenlaris está al día");
        } else {
            qInfo("búsqueda de actualizaciones: hay una versión nueva, la %s", qPrintable(found_.version));
            emit updateAvailable(found_);
        }
    } else if (!error.isEmpty()) {
        emit failed(error);
    } else if (found_.packageId.isEmpty()) {
        emit upToDate();
    } else {
        emit updateFound(found_);
    }
    checkIfDue();
}

}  // namespace quenlaris::app
