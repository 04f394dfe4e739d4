#include "app/ui/address_book/presenter.h"

#include <QCollatorSortKey>
#include <QHash>
#include <algorithm>

#include "app/models/core.h"

namespace quenlaris::app::book {

QString targetText(const ConnectionTarget& target) {
    if (const auto* byID = target.asByID()) return DeviceID::format(byID->id);
    return target.asDirect()->address;
}

QString searchKey(const QString& text) { return text.normalized(QString::NormalizationForm_C).toLower(); }

QCollator bookCollator() {
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator;
}

AddressBookPresenter::AddressBookPresenter(ConnectionsStore* store, AccountModel* account, QObject* parent)
    : QObject(parent), store_(store), account_(account) {
    auto rows = [this] {
        rebuildKeys();
        regroup();
        emit changed();
    };
    connect(store, &ConnectionsStore::savedChanged, this, rows);
    connect(store, &ConnectionsStore::recentsChanged, this, rows);
    connect(store, &ConnectionsStore::extraGroupsChanged, this, rows);
    connect(store, &ConnectionsStore::onlineIDsChanged, this, &AddressBookPresenter::presenceChanged);
    connect(store, &ConnectionsStore::presenceKnownChanged, this, &AddressBookPresenter::presenceChanged);
    if (account) connect(account, &AccountModel::statusChanged, this, &AddressBookPresenter::changed);
    rebuildKeys();
    regroup();
}

void AddressBookPresenter::setSearch(const QString& text) {
    const QString cut = text.left(kMaxSearch);
    if (cut == search_) return;
    search_ = cut;
    query_ = searchKey(cut);
    regroup();
    emit changed();
}

bool AddressBookPresenter::puedeGuardar() const {
    return account_ && account_->status().loggedIn && !account_->status().mustChangePassword;
}

bool AddressBookPresenter::matchesKeys(const Keys& k) const {
    if (query_.isEmpty()) return true;
    return k.alias.contains(query_) || k.target.contains(query_) || k.group.contains(query_);
}

bool AddressBookPresenter::matches(const SavedConnection& e) const {
    return matchesKeys({searchKey(e.alias), searchKey(targetText(e.target)), e.group ? searchKey(*e.group) : QString()});
}

bool AddressBookPresenter::matches(const RecentConnection& r) const {
    return matchesKeys({searchKey(r.label), searchKey(targetText(r.target)), QString()});
}

void AddressBookPresenter::rebuildKeys() {
    const auto& saved = store_->saved();
    keys_.clear();
    keys_.reserve(saved.size());
    for (const auto& e : saved) {
        keys_.push_back({searchKey(e.alias), searchKey(targetText(e.target)), e.group ? searchKey(*e.group) : QString()});
    }
    recentKeys_.clear();
    for (const auto& r : store_->recents()) recentKeys_.push_back({searchKey(r.label), searchKey(targetText(r.target)), {}});

    // Sorting happens here, once per change of the store: a keystroke only filters the
    // already sorted order into buckets.
    QCollator collator = bookCollator();
    std::vector<QCollatorSortKey> sortKeys;
    sortKeys.reserve(saved.size());
    for (const auto& e : saved) sortKeys.push_back(collator.sortKey(e.alias));
    byAlias_.resize(saved.size());
    for (size_t i = 0; i < saved.size(); ++i) byAlias_[i] = i;
    std::stable_sort(byAlias_.begin(), byAlias_.end(),
                     [&](size_t a, size_t b) { return sortKeys[a].compare(sortKeys[b]) < 0; });

    QStringList names;
    QSet<QString> seen;
    for (const auto& e : saved) {
        if (e.group && !e.group->isEmpty() && !seen.contains(*e.group)) {
            seen.insert(*e.group);
            names.append(*e.group);
        }
    }
    for (const auto& g : store_->extraGroups()) {
        if (!seen.contains(g)) {
            seen.insert(g);
            names.append(g);
        }
    }
    std::stable_sort(names.begin(), names.end(), [&](const QString& a, const QString& b) { return collator.compare(a, b) < 0; });
    allNames_ = names;
}

void AddressBookPresenter::regroup() {
    recents_.clear();
    for (size_t i = 0; i < recentKeys_.size(); ++i) {
        if (matchesKeys(recentKeys_[i])) recents_.push_back(i);
    }

    const auto& saved = store_->saved();
    QHash<QString, std::vector<size_t>> buckets;
    std::vector<size_t> ungrouped;
    for (size_t i : byAlias_) {
        if (!matchesKeys(keys_[i])) continue;
        const auto& g = saved[i].group;
        if (g && !g->isEmpty()) {
            buckets[*g].push_back(i);
        } else {
            ungrouped.push_back(i);
        }
    }
    groups_.clear();
    const bool withExtras = search_.isEmpty();
    QSet<QString> extras;
    if (withExtras) {
        for (const auto& g : store_->extraGroups()) extras.insert(g);
    }
    for (const QString& name : allNames_) {
        auto it = buckets.find(name);
        if (it == buckets.end() && !extras.contains(name)) continue;
        SavedGroup group{name, name, {}};
        if (it != buckets.end()) group.items = std::move(it.value());
        groups_.push_back(std::move(group));
    }
    if (!ungrouped.empty()) groups_.push_back(SavedGroup{QString(), std::nullopt, std::move(ungrouped)});
}

SavedPart AddressBookPresenter::savedPart() const {
    if (!puedeGuardar()) return SavedPart::Invitation;
    if (store_->saved().empty() && store_->extraGroups().empty()) return SavedPart::AddHint;
    if (!groups_.empty()) return SavedPart::Groups;
    return SavedPart::NoResults;
}

bool AddressBookPresenter::canSave(const RecentConnection& recent) const {
    return puedeGuardar() && !store_->isSaved(recent.target);
}

std::optional<bool> AddressBookPresenter::presence(const SavedConnection& entry) const {
    const auto* byID = entry.target.asByID();
    if (!store_->presenceKnown() || byID == nullptr) return std::nullopt;
    return store_->onlineIDs().contains(byID->id);
}

}  // namespace quenlaris::app::book
