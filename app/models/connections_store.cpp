#include "app/models/connections_store.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlaris::app {

Q_LOGGING_CATEGORY(lcStore, "quenlaris.connections")

const QString ConnectionsStore::kSavedKey = QStringLiteral("connections.saved.v1");
const QString ConnectionsStore::kRecentsKey = QStringLiteral("connections.recents.v1");
const QString ConnectionsStore::kGroupsKey = QStringLiteral("connections.groups.v1");

namespace {

void restrictFile(const QString& path) {
    if (!path.isEmpty()) ::chmod(QFile::encodeName(path).constData(), 0600);
}

}  // namespace

std::shared_ptr<QSettings> openAppSettings() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
    const QString folder = base + QStringLiteral("/quenlaris");
    QDir().mkpath(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    const QString path = folder + QStringLiteral("/quenlaris.conf");
    // Created private before Qt writes it; Qt's replacing writes keep the mode.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
    restrictFile(path);
    return std::make_shared<QSettings>(path, QSettings::IniFormat);
}

std::optional<bool> settingsBool(const QSettings& settings, const QString& key) {
    const QVariant v = settings.value(key);
    if (v.typeId() == QMetaType::Bool) return v.toBool();
    if (v.typeId() == QMetaType::QString) {
        if (v.toString() == QLatin1String("true")) return true;
        if (v.toString() == QLatin1String("false")) return false;
    }
    return std::nullopt;
}

ConnectionsStore::ConnectionsStore(std::shared_ptr<QSettings> settings, std::shared_ptr<SecretStore> secrets, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), secrets_(std::move(secrets)) {
    load();
}

void ConnectionsStore::load() {
    auto bytesOf = [this](const QString& key) -> std::optional<QByteArray> {
        const QVariant v = settings_->value(key);
        if (!v.isValid()) return std::nullopt;
        if (v.typeId() != QMetaType::QByteArray) {
            unreadable_.insert(key);
            return std::nullopt;
        }
        return v.toByteArray();
    };
    if (auto bytes = bytesOf(kSavedKey)) {
        if (auto list = records::decodeSaved(*bytes)) {
            saved_ = std::move(*list);
        } else {
            unreadable_.insert(kSavedKey);
        }
    }
    if (auto bytes = bytesOf(kRecentsKey)) {
        if (auto list = records::decodeRecents(*bytes)) {
            recents_ = std::move(*list);
        } else {
            unreadable_.insert(kRecentsKey);
        }
    }
    if (auto bytes = bytesOf(kGroupsKey)) {
        if (auto list = records::decodeGroups(*bytes)) {
            extraGroups_ = std::move(*list);
        } else {
            unreadable_.insert(kGroupsKey);
        }
    }
}

void ConnectionsStore::write(const QString& key, const QByteArray& bytes) {
    if (unreadable_.contains(key)) {
        // The stored list could not be read: keep its bytes once before the first overwrite.
        const QString backup = key + QStringLiteral(".unreadable");
        settings_->setValue(backup, settings_->value(key));
        unreadable_.remove(key);
        qCWarning(lcStore, "la lista guardada %s no se podía leer; se conserva en %s", qPrintable(key), qPrintable(backup));
    }
    settings_->setValue(key, bytes);
    settings_->sync();
    restrictFile(settings_->fileName());
}

void ConnectionsStore::persistSaved() {
    write(kSavedKey, records::encode(saved_));
    if (!adoptando_) {
        ++savedGeneration_;
        if (onSavedChanged) onSavedChanged();
    }
}

void ConnectionsStore::persistRecents() { write(kRecentsKey, records::encode(recents_)); }
void ConnectionsStore::persistGroups() { write(kGroupsKey, records::encode(extraGroups_)); }

void ConnectionsStore::setSaved(std::vector<SavedConnection> list) {
    if (list == saved_) return;
    saved_ = std::move(list);
    emit savedChanged();
}

void ConnectionsStore::setOnlineIDs(const QSet<uint32_t>& ids) {
    if (ids == onlineIDs_) return;
    onlineIDs_ = ids;
    emit onlineIDsChanged();
}

void ConnectionsStore::setPresenceKnown(bool known) {
    if (known == presenceKnown_) return;
    presenceKnown_ = known;
    emit presenceKnownChanged();
}

std::expected<void, KeyringError> ConnectionsStore::upsert(const SavedConnection& entry, const std::optional<QString>& password) {
    SavedConnection copy = entry;
    std::expected<void, KeyringError> result;
    if (password) {
        const QString account = records::uuidText(entry.id);
        result = secrets_->setPassword(*password, account);
        if (result) {
            copy.hasPassword = !password->isEmpty();
        } else {
            // The flag says what the keyring holds now, as far as it can be read.
            auto held = secrets_->read(account);
            copy.hasPassword = held && held->has_value();
        }
    }
    std::vector<SavedConnection> list = saved_;
    auto it = std::find_if(list.begin(), list.end(), [&](const SavedConnection& s) { return s.id == copy.id; });
    if (it != list.end()) {
        *it = copy;
    } else {
        list.push_back(copy);
    }
    setSaved(std::move(list));
    persistSaved();
    return result;
}

std::optional<QString> ConnectionsStore::save(const SavedConnection& entry, const std::optional<QString>& password) {
    auto saved = upsert(entry, password);
    if (saved) return std::nullopt;
    qCWarning(lcStore, "%s", qPrintable(saved.error().message));
    return QStringLiteral("No se pudo guardar la contraseña en el llavero.");
}

void ConnectionsStore::remove(const SavedConnection& entry) {
    // `entry` may live in the list: the id is taken and the list written before the keyring's
    // event loop can let a sync replace it.
    const QUuid id = entry.id;
    std::vector<SavedConnection> list;
    for (const auto& s : saved_) {
        if (s.id != id) list.push_back(s);
    }
    setSaved(std::move(list));
    persistSaved();
    if (auto r = secrets_->remove(records::uuidText(id)); !r) {
        qCWarning(lcStore, "%s", qPrintable(r.error().message));
    }
}

void ConnectionsStore::recordRecent(const ConnectionTarget& target, const QString& label) {
    std::vector<RecentConnection> list;
    list.push_back(RecentConnection{QUuid::createUuid(), label, target, QDateTime::currentDateTimeUtc()});
    for (const auto& r : recents_) {
        if (!r.target.samePeer(target)) list.push_back(r);
    }
    if (list.size() > 10) list.resize(10);
    recents_ = std::move(list);
    emit recentsChanged();
    persistRecents();
    touchSaved(target);
}

void ConnectionsStore::touchSaved(const ConnectionTarget& target) {
    std::vector<SavedConnection> list = saved_;
    for (auto& s : list) {
        if (s.target.samePeer(target)) {
            s.lastConnected = QDateTime::currentDateTimeUtc();
            saved_ = std::move(list);
            emit savedChanged();
            persistSaved();
            return;
        }
    }
}

void ConnectionsStore::recordPeerIP(const QString& ip, const ConnectionTarget& target) {
    for (auto& s : saved_) {
        if (s.target.samePeer(target)) {
            s.lastIP = ip;
            s.lastIPSeen = QDateTime::currentDateTimeUtc();
            emit savedChanged();
            persistSaved();
            return;
        }
    }
}

void ConnectionsStore::removeRecent(const RecentConnection& entry) {
    std::vector<RecentConnection> list;
    for (const auto& r : recents_) {
        if (r.id != entry.id) list.push_back(r);
    }
    if (list != recents_) {
        recents_ = std::move(list);
        emit recentsChanged();
    }
    persistRecents();
}

void ConnectionsStore::clearRecents() {
    if (!recents_.empty()) {
        recents_.clear();
        emit recentsChanged();
    }
    persistRecents();
}

bool ConnectionsStore::isSaved(const ConnectionTarget& target) const {
    return std::any_of(saved_.begin(), saved_.end(), [&](const SavedConnection& s) { return s.target.samePeer(target); });
}

std::optional<SavedConnection> ConnectionsStore::savedWithDeviceID(uint32_t id, const std::optional<QUuid>& excluding) const {
    for (const auto& s : saved_) {
        const auto* byID = s.target.asByID();
        if (byID != nullptr && byID->id == id && (!excluding || s.id != *excluding)) return s;
    }
    return std::nullopt;
}

std::vector<uint32_t> ConnectionsStore::savedDeviceIDs() const {
    std::vector<uint32_t> ids;
    for (const auto& s : saved_) {
        if (const auto* byID = s.target.asByID()) ids.push_back(byID->id);
    }
    return ids;
}

QStringList ConnectionsStore::groupNames() const {
    QSet<QString> names;
    for (const auto& s : saved_) {
        if (s.group && !s.group->isEmpty()) names.insert(*s.group);
    }
    for (const auto& g : extraGroups_) names.insert(g);
    QStringList sorted(names.begin(), names.end());
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const QString& a, const QString& b) { return collator.compare(a, b) < 0; });
    return sorted;
}

void ConnectionsStore::createGroup(const QString& name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) return;
    for (const QString& existing : groupNames()) {
        if (existing.compare(trimmed, Qt::CaseInsensitive) == 0) return;
    }
    extraGroups_.push_back(trimmed);
    emit extraGroupsChanged();
    persistGroups();
}

void ConnectionsStore::deleteGroup(const QString& name) {
    std::vector<QString> groups;
    for (const auto& g : extraGroups_) {
        if (g.compare(name, Qt::CaseInsensitive) != 0) groups.push_back(g);
    }
    if (groups != extraGroups_) {
        extraGroups_ = std::move(groups);
        emit extraGroupsChanged();
    }
    bool changed = false;
    std::vector<SavedConnection> list = saved_;
    for (auto& s : list) {
        if (s.group && s.group->compare(name, Qt::CaseInsensitive) == 0) {
            s.group.reset();
            changed = true;
        }
    }
    persistGroups();
    if (changed) {
        setSaved(std::move(list));
        persistSaved();
    }
}

std::vector<BookEntry> ConnectionsStore::bookEntries() const {
    std::vector<BookEntry> entries;
    for (const auto& s : saved_) entries.push_back(records::bookEntry(s));
    return entries;
}

void ConnectionsStore::adoptSynced(const std::vector<BookEntry>& entries) {
    const std::vector<SavedConnection> old = saved_;
    std::vector<SavedConnection> list;
    QSet<QUuid> used;
    for (const BookEntry& entry : entries) {
        auto target = records::targetOf(entry.destino, entry.clave_publica);
        if (!target) continue;
        auto match = std::find_if(old.begin(), old.end(), [&](const SavedConnection& s) { return s.target.samePeer(*target); });
        SavedConnection next;
        if (match != old.end() && !used.contains(match->id)) {
            next = *match;
            next.alias = entry.alias;
            next.group = entry.grupo;
            // A key pinned here is not stripped or replaced by the server's copy: the next sync
            // sends it back.
            const auto* local = match->target.asDirect();
            if (local != nullptr && !local->key.isEmpty()) {
                next.target = ConnectionTarget::direct(target->asDirect()->address, local->key);
            } else {
                next.target = *target;
            }
        } else {
            // A new entry, or a second server entry of a peer already taken: its own identity.
            next.id = QUuid::createUuid();
            next.alias = entry.alias;
            next.target = *target;
            next.hasPassword = false;
            next.group = entry.grupo;
        }
        used.insert(next.id);
        list.push_back(std::move(next));
    }
    adoptando_ = true;
    setSaved(std::move(list));
    persistSaved();
    adoptando_ = false;
    // The keyring last: its event loop may run other work, which then sees the adopted list.
    removePasswordsOf(old, used);
}

void ConnectionsStore::clearSavedAfterLogout() {
    const std::vector<SavedConnection> old = saved_;
    adoptando_ = true;
    setSaved({});
    persistSaved();
    adoptando_ = false;
    if (!extraGroups_.empty()) {
        extraGroups_.clear();
        emit extraGroupsChanged();
    }
    persistGroups();
    removePasswordsOf(old, {});
}

void ConnectionsStore::removePasswordsOf(const std::vector<SavedConnection>& entries, const QSet<QUuid>& keep) {
    for (const auto& s : entries) {
        if (keep.contains(s.id)) continue;
        if (auto r = secrets_->remove(records::uuidText(s.id)); !r) qCWarning(lcStore, "%s", qPrintable(r.error().message));
    }
}

bool ConnectionsStore::startMinimized() const {
    return settingsBool(*settings_, QStringLiteral("inicio.minimizado")).value_or(false);
}

bool ConnectionsStore::sessionTabs() const {
    return settingsBool(*settings_, QStringLiteral("sesiones.pestanas")).value_or(true);
}

}  // namespace quenlaris::app
