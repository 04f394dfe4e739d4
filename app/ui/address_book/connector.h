#pragma once
// What the address book does beyond its own rows: one-click connect with the password kept in
// the keyring (or a prompt when there is none), the prompt's connect action, the device IDs
// already saved, and the presence poller that keeps the dots current while the book is shown.
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QUuid>
#include <functional>
#include <optional>

#include "app/models/app_model.h"
#include "app/ui/view_context.h"

namespace quenlaris::app::book {

// A connection waiting for a password; each failed one-click attempt makes a new one.
struct PendingConnect {
    QUuid id;
    ConnectionTarget target;
    QString title;
    bool filesOnly = false;
};

class Connector : public QObject {
    Q_OBJECT
public:
    explicit Connector(AppModel* model, QObject* parent = nullptr);

    // Opens (or brings forward) the "session" window of the session with this id.
    std::function<void(const QUuid&)> openWindow;

    // The device IDs of the saved machines by ID, leaving out the one with `excluding`.
    QSet<uint32_t> takenIDs(const std::optional<QUuid>& excluding = std::nullopt) const;
    // Each takes its own copy: the keyring read waits in an event loop, where a sync may replace
    // the store's lists.
    void connectSaved(SavedConnection entry, bool filesOnly);
    void connectRecent(RecentConnection recent);
    // The prompt's action: clears the pending request, then opens its session.
    void confirmPending(const std::optional<QString>& password, bool control);
    void cancelPending();
    const std::optional<PendingConnect>& pending() const { return pending_; }

signals:
    void pendingChanged();

private:
    // The stored password when there is a non-empty one that could be read. Spins an event loop.
    std::optional<QString> storedPassword(const SavedConnection& entry) const;
    void open(const ConnectionTarget& target, const std::optional<QString>& password, ViewerSession::Mode mode);
    void ask(PendingConnect request);

    QPointer<AppModel> model_;
    std::optional<PendingConnect> pending_;
};

// Asks the rendezvous side for the presence of the saved machines by ID: idle 0.5 s while there
// is none; else query, wait 0.7 s for the answers, read them; a known answer replaces the online
// set and waits 8 s, an unknown one waits 0.6 s. A stop during the answer wait still reads and
// stores that answer once.
class PresencePoller : public QObject {
    Q_OBJECT
public:
    enum class State { Stopped, Idle, AwaitAnswer, Known, Retry };
    // The waits are the presence entries of `timing`.
    PresencePoller(AppModel* model, Timing timing = {}, QObject* parent = nullptr);
    ~PresencePoller() override;

    // Reads the host controller once: without one the poller never runs.
    void start();
    void stop();
    State state() const { return state_; }

private:
    void cycle();
    void readAnswer();
    void wait(State state, std::chrono::milliseconds ms, void (PresencePoller::*next)());

    QPointer<AppModel> model_;
    Timing timing_;
    QPointer<HostController> host_;
    std::vector<uint32_t> ids_;
    State state_ = State::Stopped;
    QTimer timer_;
    void (PresencePoller::*next_)() = nullptr;
};

}  // namespace quenlaris::app::book
