#pragma once
// What every viewer session owns for files: its transfers, newest first, and the state of the
// remote pane of its file manager. The file manager builds its views on these.
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <deque>
#include <set>
#include <optional>
#include <vector>

#include "app/models/pane_items.h"

namespace quenlaris::app {

class ViewerSession;

// One transfer of the session. Running until it has completed (with the received file's path
// when there is one) or failed (with the reason).
struct Transfer {
    enum class State { Running, Completed, Failed };
    uint32_t id = 0;
    QString name;
    bool sending = false;
    uint64_t transferred = 0;
    uint64_t total = 0;
    bool finished = false;                // completed
    std::optional<QString> path;          // completed: where the received file is
    std::optional<QString> failure;       // failed: why
    bool refused = false;                 // the core never started it: no event names it
    std::chrono::steady_clock::time_point startedAt{};

    State state() const { return failure ? State::Failed : finished ? State::Completed : State::Running; }
    bool running() const { return state() == State::Running; }
    // How far it got, 0 to 1: transferred / total; with no total 1 once finished, else 0.
    double fraction() const;
    bool operator==(const Transfer&) const = default;
};

class TransferList : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    const std::vector<Transfer>& items() const { return items_; }
    // A transfer already listed under that id, whatever its direction or state, keeps its entry.
    void startSending(uint32_t id, const QString& name, uint64_t total) { start(id, name, total, true); }
    void startReceiving(uint32_t id, const QString& name, uint64_t total) { start(id, name, total, false); }
    // A transfer the core refused to start: listed failed at once, matched by no event.
    void addRefused(const QString& name, bool sending, const QString& reason);
    // The count as given, in any state; the total stays the one the start gave.
    void progress(uint32_t id, uint64_t transferred, uint64_t total);
    void complete(uint32_t id, const std::optional<QString>& path);
    void fail(uint32_t id, const QString& reason);
    // Drops every finished entry; running ones keep their order.
    void clearFinished();
    // How far the running transfers have got together (none when nothing runs).
    std::optional<double> activeFraction() const;
    int runningCount() const;
    bool anyFinished() const;

signals:
    void changed();
    // Row 0 is about to be inserted, then was.
    void aboutToAdd();
    void added();
    void updated(int row);
    // Rows are about to be removed (finished entries cleared), then were.
    void aboutToReset();
    void reset();

private:
    void start(uint32_t id, const QString& name, uint64_t total, bool sending);
    void insert(Transfer transfer, const QString& name, bool sending);
    int find(uint32_t id) const;
    void touched(int row);
    std::vector<Transfer> items_;
};

// The remote folder listing's JSON ({"path","parent","entries":[{"name","is_dir","size",
// "modified"}]}), read strictly: nothing when a required key is missing or of the wrong type, a
// number is negative, fractional or beyond 64 bits, or the text is not JSON.
struct RemoteListing {
    QString path;
    std::optional<QString> parent;
    std::vector<PaneItem> items;
};
std::optional<RemoteListing> parseRemoteListing(const QByteArray& json);

// The remote pane: one listing request and any number of operations pending at a time. A listing
// answered after the limit, or one for anything else, is ignored; an operation past the limit is
// said to be slow, not failed, and its late answer still counts (a long delete may well succeed).
class RemoteFileBrowser : public QObject {
    Q_OBJECT
public:
    explicit RemoteFileBrowser(QObject* parent = nullptr);
    QPointer<ViewerSession> session;

    const QString& path() const { return path_; }
    const std::optional<QString>& parent() const { return parent_; }
    const std::vector<PaneItem>& items() const { return items_; }
    const std::vector<PaneItem>& entries() const { return items_; }
    const std::optional<QString>& error() const { return error_; }
    bool loading() const { return pendingList_.has_value(); }
    bool isLoading() const { return loading(); }
    const QSet<QString>& selection() const { return selection_; }
    void setSelection(const QSet<QString>& ids);
    std::optional<uint32_t> pendingListId() const { return pendingList_ ? std::optional(pendingList_->id) : std::nullopt; }
    std::vector<uint32_t> pendingOps() const;
    bool started() const { return started_; }
    // The id the next request takes (tests reach the wrap without 2^32 requests).
    void resumeIdsAt(uint32_t id) { nextRequestId_ = id == 0 ? 1 : id; }
    // How long an answer may take before a listing counts as failed and an operation as slow.
    void setAnswerLimit(std::chrono::milliseconds limit) { answerLimit_ = limit; }

    // Loads the host's default folder, once per browser.
    void start();
    // Asks for a folder ("" for the host's default folder); the path changes only when the
    // answer is accepted.
    void load(const QString& path);
    void list(const QString& path) { load(path); }
    void reload() { load(path_); }
    // A new folder `name` in the current folder.
    void makeDir(const QString& name);
    // One request per item id (a remote item's id is its full path), consecutive ids.
    void remove(const QStringList& ids);
    void remove(const QString& id) { remove(QStringList{id}); }
    void rename(const QString& id, const QString& newName);
    // The current path joined with `name`: the name alone for an empty path; "\" as the
    // separator only when the path holds a backslash and no slash; never a doubled separator.
    QString joined(const QString& name) const { return joinRemote(path_, name); }
    static QString joinRemote(const QString& path, const QString& name);

    void handleListing(uint32_t requestId, bool ok, const QString& text);
    void handleDone(uint32_t requestId, bool ok, const QString& error);

signals:
    void changed();
    void selectionChanged();

private:
    struct Pending {
        uint32_t id;
        QString path;
    };
    uint32_t nextRequest();
    void setError(const QString& text);
    void watch(uint32_t id);
    void expire(uint32_t id);
    QString path_;
    std::optional<QString> parent_;
    std::vector<PaneItem> items_;
    std::optional<QString> error_;
    QSet<QString> selection_;
    std::optional<Pending> pendingList_;
    std::set<uint32_t> pendingOps_;
    // Operations past the limit whose answer may still come; the oldest are forgotten past a bound.
    std::deque<uint32_t> lateOps_;
    uint32_t nextRequestId_ = 1;
    bool started_ = false;
    std::chrono::milliseconds answerLimit_{15000};
};

}  // namespace quenlaris::app
