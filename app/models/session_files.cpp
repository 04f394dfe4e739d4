#include "app/models/session_files.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/models/viewer_session.h"

namespace quenlaris::app {

// ---- transfers

double Transfer::fraction() const {
    if (total > 0) return std::min(1.0, static_cast<double>(transferred) / static_cast<double>(total));
    return running() ? 0.0 : 1.0;
}

int TransferList::find(uint32_t id) const {
    for (size_t i = 0; i < items_.size(); ++i) {
        if (!items_[i].refused && items_[i].id == id) return static_cast<int>(i);
    }
    return -1;
}

void TransferList::touched(int row) {
    emit updated(row);
    emit changed();
}

void TransferList::start(uint32_t id, const QString& name, uint64_t total, bool sending) {
    if (find(id) >= 0) return;
    Transfer t;
    t.id = id;
    t.total = total;
    insert(std::move(t), name, sending);
}

void TransferList::addRefused(const QString& name, bool sending, const QString& reason) {
    Transfer t;
    t.failure = reason;
    t.refused = true;
    insert(std::move(t), name, sending);
}

void TransferList::insert(Transfer transfer, const QString& name, bool sending) {
    transfer.name = name;
    transfer.sending = sending;
    transfer.startedAt = std::chrono::steady_clock::now();
    emit aboutToAdd();
    items_.insert(items_.begin(), std::move(transfer));
    emit added();
    emit changed();
}

void TransferList::progress(uint32_t id, uint64_t transferred, uint64_t /*total: the start's stays*/) {
    const int row = find(id);
    if (row < 0) return;
    Transfer& t = items_[static_cast<size_t>(row)];
    if (t.transferred == transferred) return;
    t.transferred = transferred;
    touched(row);
}

void TransferList::complete(uint32_t id, const std::optional<QString>& path) {
    const int row = find(id);
    if (row < 0) return;
    Transfer& t = items_[static_cast<size_t>(row)];
    t.transferred = t.total;
    t.finished = true;
    t.failure.reset();
    t.path = path;
    touched(row);
}

void TransferList::fail(uint32_t id, const QString& reason) {
    const int row = find(id);
    if (row < 0) return;
    Transfer& t = items_[static_cast<size_t>(row)];
    t.finished = false;
    t.path.reset();
    t.failure = reason;
    touched(row);
}

void TransferList::clearFinished() {
    if (!anyFinished()) return;
    emit aboutToReset();
    std::erase_if(items_, [](const Transfer& t) { return !t.running(); });
    emit reset();
    emit changed();
}

std::optional<double> TransferList::activeFraction() const {
    bool any = false;
    double done = 0, total = 0;
    for (const Transfer& t : items_) {
        if (!t.running()) continue;
        any = true;
        total += static_cast<double>(t.total);
        done += static_cast<double>(std::min(t.transferred, t.total));
    }
    if (!any) return std::nullopt;
    return total > 0 ? done / total : 0.0;
}

int TransferList::runningCount() const {
    return static_cast<int>(std::count_if(items_.begin(), items_.end(), [](const Transfer& t) { return t.running(); }));
}

bool TransferList::anyFinished() const {
    return std::any_of(items_.begin(), items_.end(), [](const Transfer& t) { return !t.running(); });
}

// ---- the remote listing

namespace {

std::optional<uint64_t> unsignedField(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    // Negative numbers parse as signed integers, fractions and numbers beyond 64 bits as floats.
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
}

std::optional<QString> stringField(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get_ref<const std::string&>());
}

}  // namespace

std::optional<RemoteListing> parseRemoteListing(const QByteArray& json) {
    const auto root = nlohmann::json::parse(json.constBegin(), json.constEnd(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    RemoteListing listing;
    auto path = stringField(root, "path");
    if (!path) return std::nullopt;
    listing.path = *path;
    if (auto it = root.find("parent"); it != root.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        listing.parent = QString::fromStdString(it->get_ref<const std::string&>());
    }
    auto entries = root.find("entries");
    if (entries == root.end() || !entries->is_array()) return std::nullopt;
    listing.items.reserve(entries->size());
    for (const auto& entry : *entries) {
        if (!entry.is_object()) return std::nullopt;
        auto name = stringField(entry, "name");
        auto isDir = entry.find("is_dir");
        auto size = unsignedField(entry, "size");
        auto modified = unsignedField(entry, "modified");
        if (!name || isDir == entry.end() || !isDir->is_boolean() || !size || !modified) return std::nullopt;
        PaneItem item;
        item.name = *name;
        item.id = RemoteFileBrowser::joinRemote(listing.path, *name);
        item.isDir = isDir->get<bool>();
        item.size = *size;
        if (*modified != 0) {
            item.modified = static_cast<int64_t>(std::min<uint64_t>(*modified, std::numeric_limits<int64_t>::max()));
        }
        listing.items.push_back(std::move(item));
    }
    return listing;
}

// ---- the remote browser

RemoteFileBrowser::RemoteFileBrowser(QObject* parent) : QObject(parent) {}

QString RemoteFileBrowser::joinRemote(const QString& path, const QString& name) {
    if (path.isEmpty()) return name;
    const QChar separator =
        path.contains(QLatin1Char('\\')) && !path.contains(QLatin1Char('/')) ? QLatin1Char('\\') : QLatin1Char('/');
    if (path.endsWith(separator)) return path + name;
    return path + separator + name;
}

uint32_t RemoteFileBrowser::nextRequest() {
    const uint32_t id = nextRequestId_;
    nextRequestId_ = nextRequestId_ == std::numeric_limits<uint32_t>::max() ? 0 : nextRequestId_ + 1;
    if (nextRequestId_ == 0) nextRequestId_ = 1;
    return id;
}

std::vector<uint32_t> RemoteFileBrowser::pendingOps() const {
    return {pendingOps_.begin(), pendingOps_.end()};
}

void RemoteFileBrowser::setSelection(const QSet<QString>& ids) {
    if (ids == selection_) return;
    selection_ = ids;
    emit selectionChanged();
}

void RemoteFileBrowser::setError(const QString& text) {
    error_ = text;
    emit changed();
}

void RemoteFileBrowser::watch(uint32_t id) {
    // An answer that never comes (a request the core dropped) must not leave the pane waiting.
    QTimer::singleShot(answerLimit_, this, [this, id] { expire(id); });
}

void RemoteFileBrowser::expire(uint32_t id) {
    if (pendingList_ && pendingList_->id == id) {
        handleListing(id, false, QString());
        return;
    }
    if (pendingOps_.erase(id) == 0) return;
    // The host may still be at it: its answer, whenever it comes, is the outcome.
    constexpr size_t kLateOpsKept = 1024;
    lateOps_.push_back(id);
    if (lateOps_.size() > kLateOpsKept) lateOps_.pop_front();
    setError(QStringLiteral("La operación tarda más de lo previsto; puede que aún esté en curso."));
}

void RemoteFileBrowser::start() {
    if (started_) return;
    started_ = true;
    load(QString());
}

void RemoteFileBrowser::load(const QString& path) {
    const uint32_t id = nextRequest();
    pendingList_ = Pending{id, path};
    error_.reset();
    emit changed();
    watch(id);
    if (session != nullptr) session->fsList(id, path);
}

void RemoteFileBrowser::makeDir(const QString& name) {
    const uint32_t id = nextRequest();
    pendingOps_.insert(id);
    watch(id);
    if (session != nullptr) session->fsMakeDir(id, path_, name);
}

void RemoteFileBrowser::remove(const QStringList& ids) {
    for (const QString& item : ids) {
        const uint32_t id = nextRequest();
        pendingOps_.insert(id);
        watch(id);
        if (session != nullptr) session->fsDelete(id, item);
    }
}

void RemoteFileBrowser::rename(const QString& item, const QString& newName) {
    const uint32_t id = nextRequest();
    pendingOps_.insert(id);
    watch(id);
    if (session != nullptr) session->fsRename(id, item, newName);
}

void RemoteFileBrowser::handleListing(uint32_t requestId, bool ok, const QString& text) {
    if (!pendingList_ || pendingList_->id != requestId) return;
    pendingList_.reset();
    if (!ok) {
        setError(text.isEmpty() ? QStringLiteral("No se pudo listar la carpeta.") : text);
        return;
    }
    auto listing = parseRemoteListing(text.toUtf8());
    if (!listing) {
        setError(QStringLiteral("No se pudo leer el listado."));
        return;
    }
    const bool samePath = listing->path == path_;
    path_ = listing->path;
    parent_ = listing->parent;
    items_ = std::move(listing->items);
    std::erase_if(items_, [](const PaneItem& item) { return isHiddenEntry(item.name); });
    error_.reset();
    const QSet<QString> kept = samePath ? stillListed(items_, selection_) : QSet<QString>();
    emit changed();
    setSelection(kept);
}

void RemoteFileBrowser::handleDone(uint32_t requestId, bool ok, const QString& error) {
    if (pendingOps_.erase(requestId) == 0) {
        auto late = std::find(lateOps_.begin(), lateOps_.end(), requestId);
        if (late == lateOps_.end()) return;
        lateOps_.erase(late);
    }
    if (ok) {
        // A listing still awaited is the folder the person went to: it is asked for again, so
        // the change shows there too and the navigation stands.
        load(pendingList_ ? pendingList_->path : path_);
        return;
    }
    setError(error.isEmpty() ? QStringLiteral("La operación no se pudo completar.") : error);
}

}  // namespace quenlaris::app
