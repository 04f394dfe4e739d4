#pragma once
// The user's saved computers, recent connections and group names, kept in the app's settings
// file as JSON, with each saved computer's password in the keyring.
#include <QObject>
#include <QSet>
#include <QSettings>
#include <functional>
#include <memory>

#include "app/models/records.h"
#include "app/models/secret_store.h"

namespace quenlaris::app {

class ConnectionsStore : public QObject {
    Q_OBJECT
public:
    static const QString kSavedKey, kRecentsKey, kGroupsKey;

    // `settings` is the app's settings file (INI); the store keeps it and the secret store.
    ConnectionsStore(std::shared_ptr<QSettings> settings, std::shared_ptr<SecretStore> secrets, QObject* parent = nullptr);

    const std::vector<SavedConnection>& saved() const { return saved_; }
    const std::vector<RecentConnection>& recents() const { return recents_; }
    const std::vector<QString>& extraGroups() const { return extraGroups_; }
    const QSet<uint32_t>& onlineIDs() const { return onlineIDs_; }
    bool presenceKnown() const { return presenceKnown_; }
    void setOnlineIDs(const QSet<uint32_t>& ids);
    void setPresenceKnown(bool known);
    SecretStore& secrets() { return *secrets_; }
    QSettings& settings() { return *settings_; }

    // Called after the saved list was written, except while a server list is adopted.
    std::function<void()> onSavedChanged;
    // Moves on every change of the saved list other than an adoption.
    uint64_t savedGeneration() const { return savedGeneration_; }

    // Stores the password when one is given (an empty one deletes it); hasPassword follows what
    // the keyring really holds, and a keyring failure is returned after the entry is saved.
    std::expected<void, KeyringError> upsert(const SavedConnection& entry, const std::optional<QString>& password);
    // upsert as a person saving a machine sees it (the book's editor, the connect panel): the
    // sentence to show when the entry was saved but the keyring did not take its password.
    std::optional<QString> save(const SavedConnection& entry, const std::optional<QString>& password);
    // The keyring calls below wait in an event loop that runs queued work, a sync's adoption
    // included: each changes the list first and never holds a reference into it across a call.
    void remove(const SavedConnection& entry);
    void recordRecent(const ConnectionTarget& target, const QString& label);
    void recordPeerIP(const QString& ip, const ConnectionTarget& target);
    void removeRecent(const RecentConnection& entry);
    void clearRecents();
    bool isSaved(const ConnectionTarget& target) const;
    std::optional<SavedConnection> savedWithDeviceID(uint32_t id, const std::optional<QUuid>& excluding = std::nullopt) const;
    std::vector<uint32_t> savedDeviceIDs() const;
    QStringList groupNames() const;
    void createGroup(const QString& name);
    void deleteGroup(const QString& name);
    std::vector<BookEntry> bookEntries() const;
    void adoptSynced(const std::vector<BookEntry>& entries);
    void clearSavedAfterLogout();

    // The two view preferences kept in the same file.
    bool startMinimized() const;
    bool sessionTabs() const;

signals:
    void savedChanged();
    void recentsChanged();
    void extraGroupsChanged();
    void onlineIDsChanged();
    void presenceKnownChanged();

private:
    void load();
    void persistSaved();
    void persistRecents();
    void persistGroups();
    void write(const QString& key, const QByteArray& bytes);
    void touchSaved(const ConnectionTarget& target);
    void setSaved(std::vector<SavedConnection> list);
    void removePasswordsOf(const std::vector<SavedConnection>& entries, const QSet<QUuid>& keep);

    std::shared_ptr<QSettings> settings_;
    std::shared_ptr<SecretStore> secrets_;
    std::vector<SavedConnection> saved_;
    std::vector<RecentConnection> recents_;
    std::vector<QString> extraGroups_;
    QSet<uint32_t> onlineIDs_;
    bool presenceKnown_ = false;
    bool adoptando_ = false;
    uint64_t savedGeneration_ = 0;
    QSet<QString> unreadable_;  // keys whose stored value could not be read and is not backed up yet
};

// The app's settings file: $XDG_CONFIG_HOME/quenlaris/quenlaris.conf, 0600 in a 0700 folder.
std::shared_ptr<QSettings> openAppSettings();
// Reads a stored boolean: a boolean value or the texts "true"/"false"; anything else is absent.
std::optional<bool> settingsBool(const QSettings& settings, const QString& key);

}  // namespace quenlaris::app
