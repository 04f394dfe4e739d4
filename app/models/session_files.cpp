#include "app/models/session_files.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

#include "app/models/viewer_session.h"

namespace quenlaris::app {

void TransferList::start(uint32_t id, const QString& name, uint64_t total, bool sending) {
    if (find(id) != nullptr) return;
    Transfer t;
    t.id = id;
    t.name = name;
    t.sending = sending;
    t.total = total;
    items_.insert(items_.begin(), std::move(t));
    emit changed();
}

Transfer* TransferList::find(uint32_t id) {
    auto it = std::find_if(items_.begin(), items_.end(), [id](const Transfer& t) { return t.id == id; });
    return it == items_.end() ? nullptr : &*it;
}

void TransferList::progress(uint32_t id, uint64_t transferred, uint64_t /*total: the start's stays*/) {
    Transfer* t = find(id);
    if (t == nullptr || t->transferred == transferred) return;
    t->transferred = transferred;
    emit changed();
}

void TransferList::complete(uint32_t id, const std::optional<QString>& path) {
    Transfer* t = find(id);
    if (t == nullptr) return;
    t->finished = true;
    t->transferred = t->total;
    t->path = path;
    emit changed();
}

void TransferList::fail(uint32_t id, const QString& reason) {
    Transfer* t = find(id);
    if (t == nullptr) return;
    t->failure = reason;
    emit changed();
}

void RemoteFileBrowser::setError(const QString& text) {
    error_ = text;
    emit changed();
}

void RemoteFileBrowser::list(const QString& path) {
    if (session == nullptr) return;
    const uint32_t id = nextRequest();
    pendingListing_ = id;
    emit changed();
    session->fsList(id, path);
}

void RemoteFileBrowser::makeDir(const QString& name) {
    if (session == nullptr) return;
    const uint32_t id = nextRequest();
    pendingOperations_.push_back(id);
    session->fsMakeDir(id, path_, name);
}

void RemoteFileBrowser::remove(const QString& path) {
    if (session == nullptr) return;
    const uint32_t id = nextRequest();
    pendingOperations_.push_back(id);
    session->fsDelete(id, path);
}

void RemoteFileBrowser::rename(const QString& path, const QString& newName) {
    if (session == nullptr) return;
    const uint32_t id = nextRequest();
    pendingOperations_.push_back(id);
    session->fsRename(id, path, newName);
}

void RemoteFileBrowser::handleListing(uint32_t requestId, bool ok, const QString& json) {
    if (pendingListing_ != requestId) return;
    pendingListing_.reset();
    if (!ok) {
        setError(json.isEmpty() ? QStringLiteral("No se pudo listar la carpeta.") : json);
        return;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8());
    const QJsonObject root = doc.object();
    if (!doc.isObject() || !root.value("path").isString() || !root.value("entries").isArray()) {
        setError(QStringLiteral("No se pudo leer el listado."));
        return;
    }
    std::vector<RemoteEntry> entries;
    for (const QJsonValue& v : root.value("entries").toArray()) {
        const QJsonObject e = v.toObject();
        if (!e.value("name").isString()) {
            setError(QStringLiteral("No se pudo leer el listado."));
            return;
        }
        entries.push_back({e.value("name").toString(), e.value("is_dir").toBool(),
                           static_cast<uint64_t>(std::max(0.0, e.value("size").toDouble())), e.value("modified").toDouble()});
    }
    path_ = root.value("path").toString();
    parent_ = root.value("parent").isString() ? std::optional(root.value("parent").toString()) : std::nullopt;
    entries_ = std::move(entries);
    error_.reset();
    emit changed();
}

void RemoteFileBrowser::handleDone(uint32_t requestId, bool ok, const QString& error) {
    auto it = std::find(pendingOperations_.begin(), pendingOperations_.end(), requestId);
    if (it == pendingOperations_.end()) return;
    pendingOperations_.erase(it);
    if (ok) {
        reload();
        return;
    }
    setError(error.isEmpty() ? QStringLiteral("La operación no se pudo completar.") : error);
}

}  // namespace quenlaris::app
