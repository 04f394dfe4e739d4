#pragma once
// The account server as this app sees it: who is logged in, login, password change, logout and
// the synchronisation of the saved computers.
#include <QDateTime>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

#include "app/models/connections_store.h"
#include "app/models/core.h"

namespace quenlaris::app {

struct AccountTimings {
    int debounceMs = 1500;
    int periodMs = 180000;
};

class AccountModel : public QObject {
    Q_OBJECT
public:
    struct Status {
        bool loggedIn = false;
        QString email;
        QString name;
        bool mustChangePassword = false;
        QString server;
        std::optional<QString> otherServer;
        bool operator==(const Status&) const = default;
    };
    using Timings = AccountTimings;
    using Done = std::function<void(std::optional<QString> error)>;

    AccountModel(std::shared_ptr<Core> core, ConnectionsStore* store, AccountTimings timings = AccountTimings(), QObject* parent = nullptr);

    const Status& status() const { return status_; }
    bool syncing() const { return syncing_; }
    const std::optional<QDateTime>& lastSync() const { return lastSync_; }
    const std::optional<QString>& syncError() const { return syncError_; }

    void refresh();
    // Each runs the core's blocking call on a worker thread and answers on the main thread.
    void login(const QString& email, const QString& password, Done done = {});
    void changePassword(const QString& current, const QString& next, Done done = {});
    // Sends the last local changes first; when that sync fails, stops with its error and
    // removes nothing.
    void logout(Done done = {});
    // Signs out without the final sync: what was not sent yet is lost with the saved list. Only
    // when the person chose so after a failed `logout`.
    void forceLogout(Done done = {});
    void syncNow();
    void scheduleSync();

    // The reply's error text: absent on success.
    static std::optional<QString> errorOf(const QString& reply);

signals:
    void statusChanged();
    void syncingChanged();
    void lastSyncChanged();
    void syncErrorChanged();
    // After every synchronisation that reached the core, with its error if any.
    void synced(std::optional<QString> error);

private:
    // Runs one synchronisation when eligible; `done` gets its error. With `join`, a running one
    // is waited for instead of being skipped.
    void sync(Done done, bool join = false);
    void finishSync(std::optional<QString> error);
    void setSyncing(bool value);
    void setSyncError(std::optional<QString> error);
    void setLastSync(std::optional<QDateTime> at);
    void afterCredentials(const QString& reply, Done done);
    // The core's logout, then the saved list and the sync state cleared.
    void endSession(Done done);

    std::shared_ptr<Core> core_;
    ConnectionsStore* store_;
    Timings timings_;
    Status status_;
    bool syncing_ = false;
    std::optional<QDateTime> lastSync_;
    std::optional<QString> syncError_;
    QTimer pendiente_;
    QTimer reloj_;
    uint64_t logoutGeneration_ = 0;
    bool loggingOut_ = false;
    std::vector<Done> waiting_;
};

}  // namespace quenlaris::app
