#pragma once
// The session's transfer list as a list model: one row per transfer, newest first.
#include <QAbstractListModel>
#include <QPointer>

#include "app/models/session_files.h"

namespace quenlaris::app {

// "1,2 MB de 3,4 MB": how much of a transfer has moved, in the file style.
QString transferSubtitle(const Transfer& transfer);

class TransferListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { NameRole = Qt::UserRole + 1, SendingRole, StateRole, FractionRole, SubtitleRole, PathRole, ReasonRole };
    explicit TransferListModel(TransferList* list, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    QPointer<TransferList> list_;
};

}  // namespace quenlaris::app
