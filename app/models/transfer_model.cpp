#include "app/models/transfer_model.h"

#include "app/models/pane_items.h"

namespace quenlaris::app {

QString transferSubtitle(const Transfer& transfer) {
    return QStringLiteral("%1 de %2").arg(PaneItemModel::sizeText(std::min(transfer.transferred, transfer.total)),
                                          PaneItemModel::sizeText(transfer.total));
}

TransferListModel::TransferListModel(TransferList* list, QObject* parent) : QAbstractListModel(parent), list_(list) {
    connect(list, &TransferList::aboutToAdd, this, [this] { beginInsertRows({}, 0, 0); });
    connect(list, &TransferList::added, this, [this] { endInsertRows(); });
    connect(list, &TransferList::updated, this, [this](int row) {
        const QModelIndex at = index(row);
        emit dataChanged(at, at);
    });
    connect(list, &TransferList::aboutToReset, this, [this] { beginResetModel(); });
    connect(list, &TransferList::reset, this, [this] { endResetModel(); });
}

int TransferListModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid() || list_ == nullptr) return 0;
    return static_cast<int>(list_->items().size());
}

QVariant TransferListModel::data(const QModelIndex& index, int role) const {
    if (list_ == nullptr || !index.isValid() || index.row() >= rowCount()) return {};
    const Transfer& t = list_->items()[static_cast<size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
        case NameRole: return visibleName(t.name);
        case SendingRole: return t.sending;
        case StateRole: return static_cast<int>(t.state());
        case FractionRole: return t.fraction();
        case SubtitleRole: return transferSubtitle(t);
        case PathRole: return t.path ? QVariant(*t.path) : QVariant();
        case ReasonRole: return t.failure ? QVariant(*t.failure) : QVariant();
        default: return {};
    }
}

QHash<int, QByteArray> TransferListModel::roleNames() const {
    auto names = QAbstractListModel::roleNames();
    names.insert(NameRole, "name");
    names.insert(SendingRole, "sending");
    names.insert(StateRole, "state");
    names.insert(FractionRole, "fraction");
    names.insert(SubtitleRole, "subtitle");
    names.insert(PathRole, "path");
    names.insert(ReasonRole, "reason");
    return names;
}

}  // namespace quenlaris::app
