#include "app/desktop/software_updater.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <tuple>

namespace quenlaris::app {

namespace {

const QString kService = QStringLiteral("org.freedesktop.PackageKit");
const QString kPath = QStringLiteral("/org/freedesktop/PackageKit");
const QString kTransaction = QStringLiteral("org.freedesktop.PackageKit.Transaction");
const QString kBus = QStringLiteral("org.freedesktop.DBus");

// PackageKit's enumerations, as its interface numbers them.
constexpr qulonglong kFilterNone = 1ull << 1;
constexpr qulonglong kFilterInstalled = 1ull << 2;
constexpr qulonglong kOnlyTrusted = 1ull << 1;
constexpr uint kExitSuccess = 1;
constexpr uint kPercentUnknown = 101;

// A package list is a few thousand lines; anything far larger is not one.
constexpr qint64 kListLimit = 4 << 20;

QString nameOf(const QString& packageId) { return packageId.section(QLatin1Char(';'), 0, 0); }
QString versionOf(const QString& packageId) { return packageId.section(QLatin1Char(';'), 1, 1); }

// dpkg's order of the characters of a version outside its digits: '~' before everything, even
// the end; letters before the other signs.
int charOrder(QStringView text, qsizetype i) {
    if (i >= text.size()) return 0;
    const char16_t c = text[i].unicode();
    if (c >= u'0' && c <= u'9') return 0;
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) return c;
    if (c == u'~') return -1;
    return c + 256;
}

bool digitAt(QStringView text, qsizetype i) { return i < text.size() && text[i] >= u'0' && text[i] <= u'9'; }

// One part of a version (upstream or revision): runs of non-digits compared by charOrder, runs
// of digits as numbers.
int comparePart(QStringView a, QStringView b) {
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() || j < b.size()) {
        while ((i < a.size() && !digitAt(a, i)) || (j < b.size() && !digitAt(b, j))) {
            const int ac = charOrder(a, i);
            const int bc = charOrder(b, j);
            if (ac != bc) return ac - bc;
            ++i;
            ++j;
        }
        while (i < a.size() && a[i] == u'0') ++i;
        while (j < b.size() && b[j] == u'0') ++j;
        int first = 0;
        while (digitAt(a, i) && digitAt(b, j)) {
            if (first == 0) first = a[i].unicode() - b[j].unicode();
            ++i;
            ++j;
        }
        if (digitAt(a, i)) return 1;
        if (digitAt(b, j)) return -1;
        if (first != 0) return first;
    }
    return 0;
}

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
        if (step_ != Step::Idle && step_ != Step::Installing) return;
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

int SoftwareUpdater::compareVersions(const QString& a, const QString& b) {
    const auto split = [](QStringView v) {
        const qsizetype colon = v.indexOf(u':');
        const uint epoch = colon > 0 ? v.left(colon).toUInt() : 0;
        if (colon >= 0) v = v.mid(colon + 1);
        const qsizetype dash = v.lastIndexOf(u'-');
        return std::tuple{epoch, dash >= 0 ? v.left(dash) : v, dash >= 0 ? v.mid(dash + 1) : QStringView()};
    };
    const auto [epochA, upstreamA, revisionA] = split(a);
    const auto [epochB, upstreamB, revisionB] = split(b);
    if (epochA != epochB) return epochA < epochB ? -1 : 1;
    if (const int upstream = comparePart(upstreamA, upstreamB); upstream != 0) return upstream;
    return comparePart(revisionA, revisionB);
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
    installed_ = {};
    staleLists_.clear();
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

QStringList SoftwareUpdater::hints(Step step) const {
    // A scheduled check must not bring up an authorisation prompt nobody asked for. Nor does
    // refreshing the lists, even for the person: it only helps the answer, and where polkit wants
    // the administrator's password for it (outside an active local session) the check goes on with
    // the lists the system has rather than ask for that password just to look.
    const bool interactive = !quiet_ && step != Step::Refreshing;
    QStringList hints{QStringLiteral("interactive=") + (interactive ? QStringLiteral("true") : QStringLiteral("false"))};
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
    callAsync(bus_, create, this, [this, attempt, step, method, arguments](const QDBusMessage& reply) {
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
        setHints << hints(step);
        callAsync(bus_, setHints, this, [this, attempt, path, method, arguments](const QDBusMessage&) {
            // The hints only refine how it asks; a PackageKit without them still does the work.
            if (attempt != attempt_) return;
            QDBusMessage run = QDBusMessage::createMethodCall(kService, path, kTransaction, method);
            run.setArguments(arguments);
            callAsync(bus_, run, this, [this, attempt](const QDBusMessage& reply) {
                if (attempt != attempt_) return;
                // Refused at once (as polkit's refusal may come), rather than through ErrorCode.
                if (reply.type() != QDBusMessage::ReplyMessage) {
                    stepEnded(reply.errorMessage().isEmpty() ? QStringLiteral("PackageKit no pudo terminar la operación.")
                                                             : reply.errorMessage());
                }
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
    if (nameOf(packageId) != options_.package) return;
    if (step_ == Step::Checking) found_ = {packageId, versionOf(packageId)};
    // One per architecture at most; the newest is the one a restart runs.
    if (step_ == Step::Resolving &&
        (installed_.packageId.isEmpty() || compareVersions(versionOf(packageId), installed_.version) > 0)) {
        installed_ = {packageId, versionOf(packageId)};
    }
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
    stepEnded(error_);
}

void SoftwareUpdater::stepEnded(const QString& error) {
    const auto next = [this](Step step, const QString& method, const QVariantList& arguments) {
        listen(false);
        path_.clear();
        startTransaction(step, method, arguments);
    };
    switch (step_) {
    case Step::Refreshing:
        // Refused or failed (one unreachable source of the system's is enough): the lists the
        // system already has still answer, as apt itself goes on without the ones it could not fetch.
        if (!error.isEmpty()) {
            staleLists_ = error;
            qInfo("búsqueda de actualizaciones: no se pudieron actualizar las listas de paquetes; se usan las que "
                  "ya tiene el sistema: %s",
                  qPrintable(error));
        }
        next(Step::Checking, QStringLiteral("GetUpdates"), {QVariant::fromValue(kFilterNone)});
        return;
    case Step::Checking:
        if (error.isEmpty() && found_.packageId.isEmpty()) {
            // Nothing newer to install: is what is installed newer than what runs?
            next(Step::Resolving, QStringLiteral("Resolve"),
                 {QVariant::fromValue(kFilterInstalled), QStringList{options_.package}});
            return;
        }
        finish(error);
        return;
    case Step::Resolving:
        // Only a refinement of "up to date": without it, the answer stands.
        if (!error.isEmpty()) qInfo("búsqueda de actualizaciones: no se pudo saber qué versión está instalada: %s", qPrintable(error));
        finish(QString());
        return;
    case Step::Installing:
    case Step::Idle:
        finish(error);
        return;
    }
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
    const bool waitsForRestart = error.isEmpty() && found_.packageId.isEmpty() && !installed_.version.isEmpty() &&
                               compareVersions(installed_.version, options_.runningVersion) > 0;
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
        } else if (waitsForRestart) {
            qInfo("búsqueda de actualizaciones: la versión %s ya está instalada; se usará al reiniciar Quenlaris",
                  qPrintable(installed_.version));
        } else if (found_.packageId.isEmpty()) {
            qInfo(staleLists_.isEmpty() ? "búsqueda de actualizaciones: Quenlaris está al día"
                                        : "búsqueda de actualizaciones: Quenlaris está al día según las listas que ya "
                                          "tiene el sistema");
        } else {
            qInfo("búsqueda de actualizaciones: hay una versión nueva, la %s", qPrintable(found_.version));
            emit updateAvailable(found_);
        }
    } else if (!error.isEmpty()) {
        emit failed(error);
    } else if (waitsForRestart) {
        emit restartNeeded(installed_);
    } else if (found_.packageId.isEmpty()) {
        emit upToDate(staleLists_);
    } else {
        emit updateFound(found_);
    }
    checkIfDue();
}

}  // namespace quenlaris::app
