#pragma once
// What every viewer session owns for files: its transfers, newest first, and the state of the
// remote pane of its file manager. The file manager builds its views on these.
#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace quenlaris::app {

class ViewerSession;

struct Transfer {
    uint32_t id = 0;
    QString name;
    bool sending = false;
    uint64_t transferred = 0;
    uint64_t total = 0;
    bool finished = false;
    std::optional<QString> path;
    std::optional<QString> failure;
    bool operator==(const Transfer&) const = default;
};

class TransferList : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    const std::vector<Transfer>& items() const { return items_; }
    void startSending(uint32_t id, const QString& name, uint64_t total) { start(id, name, total, true); }
    void startReceiving(uint32_t id, const QString& name, uint64_t total) { start(id, name, total, false); }
    void progress(uint32_t id, uint64_t transferred, uint64_t total);
    void complete(uint32_t id, const std::optional<QString>& path);
    void fail(uint32_t id, const QString& reason);

signals:
    void changed();

private:
    void start(uint32_t id, const QString& name, uint64_t total, bool sending);
    Transfer* find(uint32_t id);
    std::vector<Transfer> items_;
};

struct RemoteEntry {
    QString name;
    bool isDir = false;
    uint64_t size = 0;
    double modified = 0;
    bool operator==(const RemoteEntry&) const = default;
};

// The remote pane: one listing request and any number of operations pending at a time; answers
// to anything else are stale and ignored.
class RemoteFileBrowser : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    QPointer<ViewerSession> session;

    const QString& path() const { return path_; }
    const std::optional<QString>& parent() const { return parent_; }
    const std::vector<RemoteEntry>& entries() const { return entries_; }
    const std::optional<QString>& error() const { return error_; }
    bool loading() const { return pendingListing_.has_value(); }

    // Asks for a folder ("" for the host's home folder).
    void list(const QString& path);
    void reload() { list(path_); }
    void makeDir(const QString& name);
    void remove(const QString& path);
    void rename(const QString& path, const QString& newName);

    void handleListing(uint32_t requestId, bool ok, const QString& json);
    void handleDone(uint32_t requestId, bool ok, const QString& error);

signals:
    void changed();

private:
    uint32_t nextRequest() { return ++lastRequest_; }
    void setError(const QString& text);
    QString path_;
    std::optional<QString> parent_;
    std::vector<RemoteEntry> entries_;
    std::optional<QString> error_;
    std::optional<uint32_t> pendingListing_;
    std::vector<uint32_t> pendingOperations_;
    uint32_t lastRequest_ = 0;
};

}  // namespace quenlaris::app
