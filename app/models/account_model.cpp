#include "app/models/account_model.h"

#include <QFuture>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include "app/ql/text.h"

namespace quenlaris::app {

namespace {

// Runs a blocking core call on a worker thread and hands its text to `then` on the main thread,
// unless the model is gone by then.
template <class Call, class Then>
void inBackground(QObject* owner, Call call, Then then) {
    QPointer<QObject> guard(owner);
    QFuture<QString> future = QtConcurrent::run(std::move(call));
    future.then(owner, [guard, then = std::move(then)](QString reply) mutable {
        if (guard) then(std::move(reply));
    });
}

std::optional<AccountModel::Status> decodeStatus(const QString& text) {
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject()) return std::nullopt;
    const QJsonObject o = document.object();
    const QJsonValue loggedIn = o.value(QStringLiteral("logged_in")), email = o.value(QStringLiteral("email")),
                     name = o.value(QStringLiteral("name")), must = o.value(QStringLiteral("must_change_password")),
                     server = o.value(QStringLiteral("server")), other = o.value(QStringLiteral("other_server"));
    if (!loggedIn.isBool() || !email.isString() || !name.isString() || !must.isBool() || !server.isString()) return std::nullopt;
    if (!other.isUndefined() && !other.isNull() && !other.isString()) return std::nullopt;
    AccountModel::Status s;
    s.loggedIn = loggedIn.toBool();
    s.email = email.toString();
    s.name = name.toString();
    s.mustChangePassword = must.toBool();
    s.server = server.toString();
    if (other.isString()) s.otherServer = other.toString();
    return s;
}

}  // namespace

AccountModel::AccountModel(std::shared_ptr<Core> core, ConnectionsStore* store, Timings timings, QObject* parent)
    : QObject(parent), core_(std::move(core)), store_(store), timings_(timings) {
    refresh();
    QPointer<AccountModel> self(this);
    store_->onSavedChanged = [self] {
        if (self) self->scheduleSync();
    };
    pendiente_.setSingleShot(true);
    pendiente_.setInterval(timings_.debounceMs);
    connect(&pendiente_, &QTimer::timeout, this, [this] { sync({}); });
    reloj_.setInterval(timings_.periodMs);
    connect(&reloj_, &QTimer::timeout, this, &AccountModel::syncNow);
    reloj_.start();
    syncNow();
}

std::optional<QString> AccountModel::errorOf(const QString& reply) { return Core::errorMessage(reply); }

void AccountModel::refresh() {
    if (auto s = decodeStatus(ql::take(ql_account_status(core_->raw())))) {
        status_ = *s;
        emit statusChanged();
    }
}

void AccountModel::setSyncing(bool value) {
    if (syncing_ == value) return;
    syncing_ = value;
    emit syncingChanged();
}

void AccountModel::setSyncError(std::optional<QString> error) {
    if (syncError_ == error) return;
    syncError_ = std::move(error);
    emit syncErrorChanged();
}

void AccountModel::setLastSync(std::optional<QDateTime> at) {
    if (lastSync_ == at) return;
    lastSync_ = std::move(at);
    emit lastSyncChanged();
}

void AccountModel::syncNow() {
    QMetaObject::invokeMethod(this, [this] { sync({}); }, Qt::QueuedConnection);
}

void AccountModel::scheduleSync() { pendiente_.start(); }

void AccountModel::sync(Done done, bool join) {
    if (!status_.loggedIn || status_.mustChangePassword || loggingOut_) {
        if (done) done(std::nullopt);
        return;
    }
    if (syncing_) {
        if (join && done) {
            waiting_.push_back(std::move(done));
        } else if (done) {
            done(std::nullopt);
        }
        return;
    }
    setSyncing(true);
    if (done) waiting_.push_back(std::move(done));
    const QByteArray request = records::encode(store_->bookEntries());
    const uint64_t generation = logoutGeneration_;
    const uint64_t edits = store_->savedGeneration();
    QlCore* raw = core_->raw();
    inBackground(
        this, [raw, request] { return ql::take(ql_account_sync(raw, request.constData())); },
        [this, generation, edits](QString reply) {
            if (generation != logoutGeneration_) {
                // A reply that outlived a logout must not bring the address book back.
                finishSync(QStringLiteral("sesión cerrada"));
                return;
            }
            if (auto error = errorOf(reply)) {
                setSyncError(*error);
                refresh();
                finishSync(error);
                return;
            }
            setSyncError(std::nullopt);
            setLastSync(QDateTime::currentDateTimeUtc());
            const QJsonObject o = QJsonDocument::fromJson(reply.toUtf8()).object();
            const QJsonValue changed = o.value(QStringLiteral("changed"));
            auto entries = records::decodeBookEntries(o.value(QStringLiteral("entries")));
            if (changed.isBool() && entries) {
                if (changed.toBool() && store_->savedGeneration() == edits) {
                    store_->adoptSynced(*entries);
                } else if (changed.toBool()) {
                    // Edited while this sync ran: the edit wins, and goes out with the next sync.
                    scheduleSync();
                }
            }
            finishSync(std::nullopt);
        });
}

void AccountModel::finishSync(std::optional<QString> error) {
    setSyncing(false);
    std::vector<Done> waiting = std::move(waiting_);
    waiting_.clear();
    emit synced(error);
    for (auto& done : waiting) done(error);
}

void AccountModel::afterCredentials(const QString& reply, Done done) {
    refresh();
    if (auto error = errorOf(reply)) {
        if (done) done(error);
        return;
    }
    sync([done](std::optional<QString>) {
        if (done) done(std::nullopt);
    });
}

void AccountModel::login(const QString& email, const QString& password, Done done) {
    QlCore* raw = core_->raw();
    const QByteArray e = email.toUtf8(), p = password.toUtf8();
    inBackground(
        this, [raw, e, p] { return ql::take(ql_account_login(raw, e.constData(), p.constData())); },
        [this, done](QString reply) { afterCredentials(reply, done); });
}

void AccountModel::changePassword(const QString& current, const QString& next, Done done) {
    QlCore* raw = core_->raw();
    const QByteArray c = current.toUtf8(), n = next.toUtf8();
    inBackground(
        this, [raw, c, n] { return ql::take(ql_account_change_password(raw, c.constData(), n.constData())); },
        [this, done](QString reply) { afterCredentials(reply, done); });
}

void AccountModel::logout(Done done) {
    const bool eligible = status_.loggedIn && !status_.mustChangePassword;
    if (!eligible) {
        endSession(std::move(done));
        return;
    }
    sync(
        [this, done](std::optional<QString> error) {
            if (error) {
                // The unsynced edits would be lost with the saved list: stop here.
                if (done) done(error);
                return;
            }
            endSession(done);
        },
        true);
}

void AccountModel::forceLogout(Done done) {
    endSession(std::move(done));
}

void AccountModel::endSession(Done done) {
    QlCore* raw = core_->raw();
    ++logoutGeneration_;
    loggingOut_ = true;
    pendiente_.stop();
    inBackground(
        this,
        [raw] {
            ql_account_logout(raw);
            return QString();
        },
        [this, done](QString) {
            ++logoutGeneration_;
            loggingOut_ = false;
            store_->clearSavedAfterLogout();
            setLastSync(std::nullopt);
            setSyncError(std::nullopt);
            refresh();
            if (done) done(std::nullopt);
        });
}

}  // namespace quenlaris::app
