#pragma once
// The local pane of the file manager: a folder of this machine, listed, changed and trashed on a
// worker thread so that a slow or hung mount never freezes the window. Work runs one job at a
// time in the order asked; a newer listing supersedes an older one still running. Nobody waits
// for that thread: a browser let go while a job hangs goes at once, and the job finishes on its
// own later with its result dropped.
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/models/pane_items.h"

namespace quenlaris::app {

// The system's text for an errno value, in Spanish when the es_ES.UTF-8 locale exists.
QString systemErrorText(int error);
// Whether a name the person typed can name an item inside a folder: not empty, no "/" nor NUL,
// neither "." nor "..". The refusal text is "nombre no válido".
bool isSingleName(const QString& name);

class LocalFileBrowser : public QObject {
    Q_OBJECT
public:
    // Starts in `start` (the home folder when none) and lists it at once.
    explicit LocalFileBrowser(std::optional<QString> start = std::nullopt, QObject* parent = nullptr);
    ~LocalFileBrowser() override;

    const QString& url() const { return url_; }
    const std::vector<PaneItem>& items() const { return items_; }
    const std::optional<QString>& error() const { return error_; }
    const QSet<QString>& selection() const { return selection_; }
    void setSelection(const QSet<QString>& ids);
    // The folder above; none at "/".
    std::optional<QString> parent() const;
    bool canGoUp() const { return parent().has_value(); }
    // Whether a job is still running.
    bool busy() const { return jobs_ > 0; }

    void load(const QString& folder);
    void reload() { load(url_); }
    // A new folder in the current one, without intermediate folders; an existing name fails.
    void makeDir(const QString& name);
    // Each item (by id, its full path) to the desktop's trash, then one reload.
    void remove(const QStringList& ids);
    // Renames within the item's folder; an existing destination fails and nothing moves.
    void rename(const QString& id, const QString& newName);

    // The listing of a folder as the pane shows it: no dot-files nor hidden items, folders first,
    // then names in the user's locale, case-insensitively. An error text when it cannot be read.
    struct Listing {
        std::vector<PaneItem> items;
        std::optional<QString> error;
    };
    static Listing list(const QString& folder);
    // What lists a folder for every browser made afterwards (`list` when empty): tests stand in a
    // file system that hangs.
    using Lister = std::function<Listing(const QString&)>;
    static void setLister(Lister lister);

signals:
    void changed();
    void selectionChanged();
    // A job ended and its result was applied (for tests and busy indicators).
    void settled();

private:
    // Runs `work` on the worker, then `apply` with its result on this thread, in order.
    template <class Work, class Apply>
    void run(Work work, Apply apply);
    void applyListing(const QString& folder, Listing listing, std::optional<QString> notice);
    void loadWithNotice(const QString& folder, std::optional<QString> notice);

    QString url_;
    std::vector<PaneItem> items_;
    std::optional<QString> error_;
    QSet<QString> selection_;
    struct Lane;
    struct Inbox;
    std::shared_ptr<Lane> lane_;
    std::shared_ptr<Inbox> inbox_;
    Lister lister_;
    uint64_t loadGeneration_ = 0;
    int jobs_ = 0;
};

}  // namespace quenlaris::app
