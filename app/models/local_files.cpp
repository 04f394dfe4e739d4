#include "app/models/local_files.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cerrno>
#include <cstring>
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

LocalFileBrowser::LocalFileBrowser(std::optional<QString> start, QObject* parent)
    : QObject(parent), url_(start.value_or(QDir::homePath())) {
    // One job at a time: results are applied in the order the jobs were asked for.
    pool_.setMaxThreadCount(1);
    load(url_);
}

LocalFileBrowser::~LocalFileBrowser() { pool_.waitForDone(); }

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
    using Result = std::invoke_result_t<Work>;
    auto* watcher = new QFutureWatcher<Result>(this);
    ++jobs_;
    connect(watcher, &QFutureWatcher<Result>::finished, this, [this, watcher, apply = std::move(apply)]() mutable {
        watcher->deleteLater();
        --jobs_;
        apply(watcher->result());
        emit settled();
    });
    watcher->setFuture(QtConcurrent::run(&pool_, std::move(work)));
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
    run([folder] { return list(folder); },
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
