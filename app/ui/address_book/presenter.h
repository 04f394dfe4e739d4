#pragma once
// Everything the address book shows, worked out from the connection store without any widget:
// the search, the recents that pass it, the saved machines bucketed by group, the counts, the
// presence of each machine and whether saving is allowed.
#include <QCollator>
#include <QObject>
#include <QPointer>
#include <optional>
#include <vector>

#include "app/models/account_model.h"
#include "app/models/connections_store.h"

namespace quenlaris::app::book {

// A group of saved machines as shown: a named group (id = name) or the bucket without a group
// (id "", no name). Items are indices into the store's saved list.
struct SavedGroup {
    QString id;
    std::optional<QString> name;
    std::vector<size_t> items;
};

// What the saved part of the view shows, in order of precedence.
enum class SavedPart { Invitation, AddHint, Groups, NoResults };

// The formatted device ID for a target by ID, the address for a direct one (never the key).
QString targetText(const ConnectionTarget& target);
// NFC, then lower case: the form both sides of a search are compared in.
QString searchKey(const QString& text);

class AddressBookPresenter : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxSearch = 256;

    AddressBookPresenter(ConnectionsStore* store, AccountModel* account, QObject* parent = nullptr);

    ConnectionsStore* store() const { return store_; }
    AccountModel* account() const { return account_; }

    // The search text as typed (not trimmed); longer texts are cut at kMaxSearch.
    void setSearch(const QString& text);
    const QString& search() const { return search_; }

    // Signed in and no password change pending.
    bool puedeGuardar() const;
    bool matches(const SavedConnection& entry) const;
    bool matches(const RecentConnection& entry) const;

    // Indices into the store's recents, newest first.
    const std::vector<size_t>& filteredRecents() const { return recents_; }
    const std::vector<SavedGroup>& groupedSaved() const { return groups_; }
    SavedPart savedPart() const;
    // "Vaciar" is offered only while nothing is searched.
    bool showsClearRecents() const { return search_.isEmpty(); }
    // The recent may be saved: saving is allowed and its peer is not saved yet.
    bool canSave(const RecentConnection& recent) const;
    // No dot (nullopt) while presence is unknown or for a direct target.
    std::optional<bool> presence(const SavedConnection& entry) const;

signals:
    // The rows changed (search, store, account).
    void changed();
    // Only the dots changed.
    void presenceChanged();

private:
    struct Keys {
        QString alias, target, group;
    };
    void rebuildKeys();
    void regroup();
    bool matchesKeys(const Keys& keys) const;

    QPointer<ConnectionsStore> store_;
    QPointer<AccountModel> account_;
    QString search_;
    QString query_;  // searchKey(search_)
    std::vector<Keys> keys_;           // per saved machine, in store order
    std::vector<Keys> recentKeys_;     // per recent (label, target)
    std::vector<size_t> byAlias_;      // saved indices sorted by alias, stable
    QStringList allNames_;             // every group name and extra group, sorted
    std::vector<size_t> recents_;
    std::vector<SavedGroup> groups_;
};

// The localized case-insensitive compare the book sorts with.
QCollator bookCollator();

}  // namespace quenlaris::app::book
