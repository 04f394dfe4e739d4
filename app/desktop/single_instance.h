#pragma once
// One running copy per user: a second launch hands its request (show the main window, or its
// quenlaris: links) to the first one and ends.
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QStringList>
#include <memory>
#include <optional>

namespace quenlaris::app {

struct InstanceRequest {
    bool show = false;
    QString startupId;
    QStringList links;
    bool operator==(const InstanceRequest&) const = default;

    // From a launch's arguments: each argument that begins exactly with "quenlaris:", else show.
    static InstanceRequest fromArguments(const QStringList& arguments, const QString& startupId = QString());
    QByteArray encode() const;
    // Refuses oversized frames, more than 16 links, text that is not UTF-8 and unknown shapes.
    static std::optional<InstanceRequest> decode(const QByteArray& frame);
    static constexpr qsizetype kMaxFrame = 1 << 20;
    static constexpr qsizetype kMaxLinks = 16;
};

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role { Primary, Forwarded, Failed };

    // `folder` absent: $XDG_RUNTIME_DIR/quenlaris, else a folder of this user under the
    // temporary directory.
    explicit SingleInstance(std::optional<QString> folder = std::nullopt, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Becomes the running copy, or hands `request` to the running one (waiting for its answer).
    Role claim(const InstanceRequest& request);
    const QString& socketPath() const { return socketPath_; }
    QString error() const { return error_; }

    static QString defaultFolder();
    // Creates the folder 0700, refusing one that is another user's or a symbolic link.
    static bool prepareFolder(const QString& folder, QString* error);
    // Waits up to `ms` for the process to end (the relaunch's --after-pid).
    static void waitForExit(qint64 pid, int ms = 10000);

signals:
    void requested(const InstanceRequest& request);

private:
    bool forward(const InstanceRequest& request, int timeoutMs);
    void serve();

    QString folder_;
    QString socketPath_;
    QString error_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
};

}  // namespace quenlaris::app
