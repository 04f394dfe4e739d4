#pragma once
// The items of a file pane, local or remote, and the list model both panes show them through.
#include <QAbstractListModel>
#include <QHash>
#include <QSet>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace quenlaris::app {

// One entry of a folder: a local item's id is its full path, a remote one's its path on the
// host. `modified` is in seconds since 1970; none when unknown.
struct PaneItem {
    QString id;
    QString name;
    bool isDir = false;
    uint64_t size = 0;
    std::optional<int64_t> modified;
    bool operator==(const PaneItem&) const = default;
};

size_t qHash(const PaneItem& item, size_t seed = 0);

// Both panes leave out the same entries: those whose name starts with a dot (the hidden files
// of a Unix folder, the host's own ".quenlaris" among them).
bool isHiddenEntry(const QString& name);

// The ids of `selection` that still name one of `items`: what a new listing of the same folder
// keeps selected.
QSet<QString> stillListed(const std::vector<PaneItem>& items, const QSet<QString>& selection);

// A name as a row shows it: control characters made visible (U+2400 pictures for C0, "�" for
// the rest), bidirectional controls shown as their code point, so a name cannot reorder or hide
// its own text.
QString visibleName(const QString& name);

// The rows of one pane, replaced whole on each listing.
class PaneItemModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { IdRole = Qt::UserRole + 1, IsDirRole, SizeRole, SizeTextRole };
    using QAbstractListModel::QAbstractListModel;

    void setItems(const std::vector<PaneItem>& items);
    const std::vector<PaneItem>& items() const { return items_; }
    // The row of an id; -1 when absent.
    int rowOf(const QString& id) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // A file's size as rows show it (decimal units, the locale's digits); sizes beyond the
    // signed 64-bit range as the largest one.
    static QString sizeText(uint64_t size);

private:
    std::vector<PaneItem> items_;
    QHash<QString, int> rows_;
};

}  // namespace quenlaris::app
