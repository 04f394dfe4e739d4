#include "app/models/local_files.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlaris::app {

QString systemErrorText(int error) {
    static const locale_t spanish = newlocale(LC_MESSAGES_MASK, "es_ES.UTF-8", locale_t(0));
    const char* text = spanish != locale_t(0) ? strerror_l(error, spanish) : nullptr;
    if (text == nullptr) text = std::strerror(error);
    return QString::fromLocal8Bit(text);
}

bool isSingleName(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

// The browser's jobs, run one at a time in the order asked on a thread of their own, started when
// work arrives and gone when none is left. The thread holds the lane, so it outlives the browser.
struct LocalFileBrowser::Lane : std::enable_shared_from_this<Lane> {
    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
    bool running = false;

    void post(std::function<void()> job) {
        std::lock_guard lock(mutex);
        jobs.push_back(std::move(job));
        if (running) return;
        running = true;
        std::thread([self = shared_from_this()] { self->drain(); }).detach();
    }

    void drain() {
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(mutex);
                if (jobs.empty()) {
                    running = false;
                    return;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }
};

// Where the lane's results go: the browser until it is destroyed, then nowhere. Posting under the
// mutex means a result is either queued before the browser starts going (and QObject's destructor
// drops it with the browser's other posted events) or never queued.
struct LocalFileBrowser::Inbox {
    std::mutex mutex;
    LocalFileBrowser* browser = nullptr;

    void post(std::function<void()> apply) {
        std::lock_guard lock(mutex);
        if (browser != nullptr) QMetaObject::invokeMethod(browser, std::move(apply), Qt::QueuedConnection);
    }
    void close() {
        std::lock_guard lock(mutex);
        browser = nullptr;
    }
};

namespace {
std::mutex listerMutex;
LocalFileBrowser::Lister& listerOverride() {
    static LocalFileBrowser::Lister lister;
    return lister;
}
}  // namespace

void LocalFileBrowser::setLister(Lister lister) {
    std::lock_guard lock(listerMutex);
    listerOverride() = std::move(lister);
}

LocalFileBrowser::LocalFileBrowser(std::optional<QString> start, QObject* parent)
    : QObject(parent),
      url_(start.value_or(QDir::homePath())),
      lane_(std::make_shared<Lane>()),
      inbox_(std::make_shared<Inbox>()) {
    inbox_->browser = this;
    {
        std::lock_guard lock(listerMutex);
        lister_ = listerOverride();
    }
    if (!lister_) lister_ = &LocalFileBrowser::list;
    load(url_);
}

LocalFileBrowser::~LocalFileBrowser() { inbox_->close(); }

void LocalFileBrowser::setSelection(const QSet<QString>& ids) {
    if (ids == selection_) return;
    selection_ = ids;
    emit selectionChanged();
}

std::optional<QString> LocalFileBrowser::parent() const {
    const QString clean = QDir::cleanPath(url_);
    if (clean == QLatin1String("/") || clean.isEmpty()) return std::nullopt;
    const QString up = QFileInfo(clean).path();
    return up.isEmpty() ? QStringLiteral("/") : up;
}

template <class Work, class Apply>
void LocalFileBrowser::run(Work work, Apply apply) {
    ++jobs_;
    // The job may end long after the browser went: it reaches the browser only through the
    // inbox, whose call runs on this thread while the browser lives.
    lane_->post([inbox = inbox_, work = std::move(work), apply = std::move(apply), browser = this]() mutable {
        inbox->post([browser, apply = std::move(apply), result = work()]() mutable {
            --browser->jobs_;
            apply(std::move(result));
            emit browser->settled();
        });
    });
}

LocalFileBrowser::Listing LocalFileBrowser::list(const QString& folder) {
    Listing out;
    // QDir says nothing about why a folder cannot be read: opening it first gives the reason.
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (dir == nullptr) {
        out.error = systemErrorText(errno);
        return out;
    }
    ::closedir(dir);
    const QFileInfoList infos =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden, QDir::NoSort);
    out.items.reserve(static_cast<size_t>(infos.size()));
    for (const QFileInfo& info : infos) {
        if (isHiddenEntry(info.fileName())) continue;
        PaneItem item;
        item.id = info.absoluteFilePath();
        item.name = info.fileName();
        if (info.exists()) {
            item.isDir = info.isDir();
            item.size = item.isDir ? 0 : static_cast<uint64_t>(std::max<qint64>(0, info.size()));
            const QDateTime modified = info.lastModified();
            if (modified.isValid()) item.modified = modified.toSecsSinceEpoch();
        }
        out.items.push_back(std::move(item));
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setNumericMode(false);
    std::stable_sort(out.items.begin(), out.items.end(), [&collator](const PaneItem& a, const PaneItem& b) {
        if (a.isDir != b.isDir) return a.isDir;
        return collator.compare(a.name, b.name) < 0;
    });
    return out;
}

void LocalFileBrowser::load(const QString& folder) { loadWithNotice(folder, std::nullopt); }

void LocalFileBrowser::loadWithNotice(const QString& folder, std::optional<QString> notice) {
    const uint64_t generation = ++loadGeneration_;
    run([folder, lister = lister_] { return lister(folder); },
        [this, folder, generation, notice](Listing listing) {
            // A newer load was asked for meanwhile: this one is out of date.
            if (generation != loadGeneration_) return;
            applyListing(folder, std::move(listing), notice);
        });
}

void LocalFileBrowser::applyListing(const QString& folder, Listing listing, std::optional<QString> notice) {
    if (listing.error) {
        // The previous folder and listing stay.
        error_ = listing.error;
        emit changed();
        return;
    }
    const bool same = QDir::cleanPath(folder) == QDir::cleanPath(url_);
    url_ = QDir::cleanPath(folder);
    items_ = std::move(listing.items);
    error_ = std::move(notice);
    const QSet<QString> kept = same ? stillListed(items_, selection_) : QSet<QString>();
    emit changed();
    setSelection(kept);
}

void LocalFileBrowser::makeDir(const QString& name) {
    if (!isSingleName(name)) {
        error_ = QStringLiteral("nombre no válido");
        emit changed();
        return;
    }
    const QString path = QDir(url_).filePath(name);
    run([path]() -> std::optional<QString> {
            if (::mkdir(QFile::encodeName(path).constData(), 0777) != 0) return systemErrorText(errno);
            return std::nullopt;
        },
        [this](std::optional<QString> failure) {
            if (failure) {
                error_ = failure;
                emit changed();
                return;
            }
            reload();
        });
}

void LocalFileBrowser::rename(const QString& id, const QString& newName) {
    if (!isSingleName(newName)) {
        error_ = QStringLiteral("nombre no válido");
        emit changed();
        return;
    }
    const QString target = QDir(QFileInfo(id).path()).filePath(newName);
    run([id, target]() -> std::optional<QString> {
            const QByteArray from = QFile::encodeName(id), to = QFile::encodeName(target);
            // Never over an existing item: plain rename(2) replaces a file or an empty folder.
            if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) {
                return std::nullopt;
            }
            if (errno != EINVAL && errno != ENOSYS) return systemErrorText(errno);
            // A file system without the flag: a second link never replaces either.
            if (::link(from.constData(), to.constData()) != 0) return systemErrorText(errno);
            if (::unlink(from.constData()) != 0) {
                const int error = errno;
                (void)::unlink(to.constData());
                return systemErrorText(error);
            }
            return std::nullopt;
        },
        [this, id](std::optional<QString> failure) {
            if (failure) {
                error_ = failure;
                emit changed();
                return;
            }
            QSet<QString> kept = selection_;
            kept.remove(id);
            setSelection(kept);
            reload();
        });
}

void LocalFileBrowser::remove(const QStringList& ids) {
    run([ids] {
            int failed = 0;
            for (const QString& id : ids) {
                if (!QFile::moveToTrash(id)) ++failed;
            }
            return failed;
        },
        [this](int failed) {
            std::optional<QString> notice;
            if (failed == 1) notice = QStringLiteral("1 elemento no se pudo mover a la papelera.");
            else if (failed > 1) notice = QStringLiteral("%1 elementos no se pudieron mover a la papelera.").arg(failed);
            loadWithNotice(url_, notice);
        });
}

}  // namespace quenlaris::app
