#include "app/models/pane_items.h"

#include <QLocale>
#include <limits>

namespace quenlaris::app {

size_t qHash(const PaneItem& item, size_t seed) {
    return ::qHashMulti(seed, item.id, item.name, item.isDir, item.size, item.modified.value_or(-1),
                        item.modified.has_value());
}

QSet<QString> stillListed(const std::vector<PaneItem>& items, const QSet<QString>& selection) {
    QSet<QString> kept;
    for (const PaneItem& item : items) {
        if (selection.contains(item.id)) kept.insert(item.id);
    }
    return kept;
}

bool isHiddenEntry(const QString& name) { return name.startsWith(QLatin1Char('.')); }

QString visibleName(const QString& name) {
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (u < 0x20) {
            out.append(QChar(char16_t(0x2400 + u)));
        } else if (u == 0x7f) {
            out.append(QChar(char16_t(0x2421)));
        } else if (u >= 0x80 && u < 0xa0) {
            out.append(QChar(char16_t(0xfffd)));
        } else if (u == 0x061c || u == 0x200e || u == 0x200f || (u >= 0x202a && u <= 0x202e) ||
                   (u >= 0x2066 && u <= 0x2069)) {
            out.append(QStringLiteral("<U+%1>").arg(QString::number(unsigned(u), 16).toUpper().rightJustified(4, QLatin1Char('0'))));
        } else {
            out.append(c);
        }
    }
    return out;
}

void PaneItemModel::setItems(const std::vector<PaneItem>& items) {
    beginResetModel();
    items_ = items;
    rows_.clear();
    rows_.reserve(static_cast<qsizetype>(items_.size()));
    for (size_t i = 0; i < items_.size(); ++i) rows_.insert(items_[i].id, static_cast<int>(i));
    endResetModel();
}

int PaneItemModel::rowOf(const QString& id) const { return rows_.value(id, -1); }

int PaneItemModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QString PaneItemModel::sizeText(uint64_t size) {
    const qint64 shown = size > uint64_t(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                           : static_cast<qint64>(size);
    return QLocale().formattedDataSize(shown, 1, QLocale::DataSizeSIFormat);
}

QVariant PaneItemModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    const PaneItem& item = items_[static_cast<size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole: return visibleName(item.name);
        case Qt::ToolTipRole: return visibleName(item.name);
        case IdRole: return item.id;
        case IsDirRole: return item.isDir;
        case SizeRole: return QVariant::fromValue<qulonglong>(item.size);
        case SizeTextRole: return item.isDir ? QString() : sizeText(item.size);
        default: return {};
    }
}

QHash<int, QByteArray> PaneItemModel::roleNames() const {
    auto names = QAbstractListModel::roleNames();
    names.insert(IdRole, "id");
    names.insert(IsDirRole, "isDir");
    names.insert(SizeRole, "size");
    names.insert(SizeTextRole, "sizeText");
    return names;
}

}  // namespace quenlaris::app
