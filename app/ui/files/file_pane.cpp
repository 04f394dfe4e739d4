#include "app/ui/files/file_pane.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "app/ui/files/file_symbols.h"

namespace quenlaris::app::files {

namespace {

// A row: the folder or document symbol, the name, and a file's size at the right.
class RowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        const bool dir = index.data(PaneItemModel::IsDirRole).toBool();
        option->icon = symbolIcon(dir ? QStringLiteral("folder.fill") : QStringLiteral("doc"));
        option->features |= QStyleOptionViewItem::HasDecoration;
        option->decorationSize = QSize(18, 18);
        option->textElideMode = Qt::ElideRight;
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QString size = index.data(PaneItemModel::SizeTextRole).toString();
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        int sizeWidth = 0;
        if (!size.isEmpty()) sizeWidth = opt.fontMetrics.horizontalAdvance(size) + 16;
        // The name leaves room for the size.
        QStyleOptionViewItem nameOpt = opt;
        nameOpt.rect.setRight(opt.rect.right() - sizeWidth);
        QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
        // The selection background spans the whole row.
        QStyleOptionViewItem background = opt;
        background.text.clear();
        background.icon = QIcon();
        style->drawControl(QStyle::CE_ItemViewItem, &background, painter, opt.widget);
        nameOpt.backgroundBrush = Qt::NoBrush;
        nameOpt.state &= ~QStyle::State_HasFocus;
        style->drawControl(QStyle::CE_ItemViewItem, &nameOpt, painter, opt.widget);
        if (!size.isEmpty()) {
            painter->save();
            const bool selected = opt.state & QStyle::State_Selected;
            painter->setPen(opt.palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText));
            QRect r = opt.rect.adjusted(0, 0, -8, 0);
            painter->drawText(r, Qt::AlignRight | Qt::AlignVCenter, size);
            painter->restore();
        }
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize s = QStyledItemDelegate::sizeHint(option, index);
        s.setHeight(std::max(s.height(), 24));
        return s;
    }
};

QToolButton* headerButton(const QString& symbol, const QString& help, QWidget* parent) {
    auto* b = symbolButton(symbol, help, parent);
    b->setAutoRaise(true);
    return b;
}

QFrame* line(QWidget* parent) {
    auto* l = new QFrame(parent);
    l->setFrameShape(QFrame::HLine);
    l->setFrameShadow(QFrame::Sunken);
    return l;
}

}  // namespace

void PathLabel::setPath(const QString& path) {
    path_ = path;
    setToolTip(path);
    elide();
}

void PathLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void PathLabel::elide() {
    const QString shown = path_.isEmpty() ? QStringLiteral("…") : path_;
    setText(fontMetrics().elidedText(shown, Qt::ElideLeft, std::max(0, width())));
}

FilePane::FilePane(const QString& title, const QString& symbol, QWidget* parent)
    : QWidget(parent), model_(new PaneItemModel(this)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(12, 8, 12, 8);
    headerLayout->setSpacing(6);
    auto* first = new QHBoxLayout();
    first->setSpacing(6);
    icon_ = new QLabel(header);
    icon_->setPixmap(symbolIcon(symbol).pixmap(18, 18));
    icon_->setProperty("symbol", symbol);
    title_ = new QLabel(header);
    title_->setTextFormat(Qt::PlainText);
    QFont headline = title_->font();
    headline.setBold(true);
    title_->setFont(headline);
    busy_ = new QProgressBar(header);
    busy_->setRange(0, 0);
    busy_->setTextVisible(false);
    busy_->setFixedSize(40, 8);
    busy_->setVisible(false);
    first->addWidget(icon_);
    first->addWidget(title_);
    first->addStretch(1);
    first->addWidget(busy_);
    headerLayout->addLayout(first);

    auto* second = new QHBoxLayout();
    second->setSpacing(4);
    up_ = headerButton(QStringLiteral("arrow.up"), QStringLiteral("Subir un nivel"), header);
    path_ = new PathLabel(header);
    path_->setTextFormat(Qt::PlainText);
    path_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    path_->setForegroundRole(QPalette::PlaceholderText);
    path_->setMinimumWidth(40);
    path_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    newFolder_ = headerButton(QStringLiteral("folder.badge.plus"), QStringLiteral("Nueva carpeta"), header);
    rename_ = headerButton(QStringLiteral("pencil"), QStringLiteral("Renombrar"), header);
    delete_ = headerButton(QStringLiteral("trash"), QStringLiteral("Eliminar"), header);
    refresh_ = headerButton(QStringLiteral("arrow.clockwise"), QStringLiteral("Actualizar"), header);
    second->addWidget(up_);
    second->addWidget(path_, 1);
    second->addWidget(newFolder_);
    second->addWidget(rename_);
    second->addWidget(delete_);
    second->addWidget(refresh_);
    headerLayout->addLayout(second);
    outer->addWidget(header);
    outer->addWidget(line(this));

    errorRow_ = new QWidget(this);
    auto* errorLayout = new QVBoxLayout(errorRow_);
    errorLayout->setContentsMargins(0, 0, 0, 0);
    errorLayout->setSpacing(0);
    error_ = new QLabel(errorRow_);
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setContentsMargins(12, 6, 12, 6);
    error_->setStyleSheet(QStringLiteral("color: #d9730d;"));
    errorLayout->addWidget(error_);
    errorLayout->addWidget(line(errorRow_));
    errorRow_->setVisible(false);
    outer->addWidget(errorRow_);

    list_ = new QListView(this);
    list_->setModel(model_);
    list_->setItemDelegate(new RowDelegate(list_));
    list_->setUniformItemSizes(true);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->setFrameShape(QFrame::NoFrame);
    outer->addWidget(list_, 1);

    setTitle(title);
    setPath(QString());

    connect(up_, &QToolButton::clicked, this, [this] { if (actions_.up) actions_.up(); });
    connect(refresh_, &QToolButton::clicked, this, [this] { if (actions_.refresh) actions_.refresh(); });
    connect(newFolder_, &QToolButton::clicked, this, [this] { if (actions_.newFolder) actions_.newFolder(); });
    connect(rename_, &QToolButton::clicked, this, [this] { if (actions_.rename) actions_.rename(); });
    connect(delete_, &QToolButton::clicked, this, [this] { if (actions_.remove) actions_.remove(); });
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { fromView(); });
    connect(list_, &QListView::activated, this, [this](const QModelIndex& index) { openRow(index); });
    connect(list_, &QListView::doubleClicked, this, [this](const QModelIndex& index) {
        // Some styles activate on a single click; a double click always opens.
        if (!style()->styleHint(QStyle::SH_ItemView_ActivateItemOnSingleClick, nullptr, list_)) return;
        openRow(index);
    });
    connect(list_, &QListView::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex index = list_->indexAt(at);
        const QSet<QString> ids = menuSet(index.isValid() ? index.row() : -1);
        if (ids.isEmpty()) return;
        QMenu* menu = buildMenu(ids, this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(list_->viewport()->mapToGlobal(at));
    });
    updateButtons();
}

void FilePane::setTitle(const QString& title) { title_->setText(title); }
QString FilePane::title() const { return title_->text(); }
void FilePane::setPath(const QString& path) { path_->setPath(path); }

void FilePane::setItems(const std::vector<PaneItem>& items) {
    if (items == model_->items()) return;
    // The reset clears the view's selection: that is no edit by the person.
    syncing_ = true;
    model_->setItems(items);
    syncing_ = false;
    toView();
}

void FilePane::setSelection(const QSet<QString>& ids) {
    if (ids == selection_) return;
    selection_ = ids;
    toView();
}

void FilePane::setCanGoUp(bool can) { up_->setEnabled(can); }

void FilePane::setLoading(bool loading) { busy_->setVisible(loading); }

void FilePane::setError(const std::optional<QString>& error) {
    error_->setText(error ? QStringLiteral("⚠ ") + *error : QString());
    errorRow_->setVisible(error.has_value());
}

const PaneItem* FilePane::item(const QString& id) const {
    const int row = model_->rowOf(id);
    return row < 0 ? nullptr : &model_->items()[static_cast<size_t>(row)];
}

std::vector<PaneItem> FilePane::selectedFiles() const {
    std::vector<PaneItem> out;
    for (const PaneItem& item : model_->items()) {
        if (!item.isDir && selection_.contains(item.id)) out.push_back(item);
    }
    return out;
}

QSet<QString> FilePane::menuSet(int row) const {
    if (row < 0 || row >= static_cast<int>(model_->items().size())) return {};
    const QString id = model_->items()[static_cast<size_t>(row)].id;
    if (selection_.contains(id)) return selection_;
    return {id};
}

QMenu* FilePane::buildMenu(const QSet<QString>& ids, QWidget* parent) {
    auto* menu = new QMenu(parent);
    if (ids.size() == 1) {
        const QString id = *ids.begin();
        const PaneItem* it = item(id);
        if (it != nullptr && it->isDir) {
            const PaneItem copy = *it;
            menu->addAction(QStringLiteral("Abrir"), this, [this, copy] { if (actions_.open) actions_.open(copy); });
        }
        menu->addAction(QStringLiteral("Renombrar…"), this, [this, ids] {
            setSelection(ids);
            emit selectionEdited(ids);
            if (actions_.rename) actions_.rename();
        });
    }
    if (!ids.isEmpty()) {
        menu->addAction(QStringLiteral("Eliminar…"), this, [this, ids] {
            setSelection(ids);
            emit selectionEdited(ids);
            if (actions_.remove) actions_.remove();
        });
    }
    return menu;
}

void FilePane::openRow(const QModelIndex& index) {
    if (!index.isValid() || selection_.size() > 1) return;
    const PaneItem* it = item(index.data(PaneItemModel::IdRole).toString());
    if (it != nullptr && it->isDir && actions_.open) actions_.open(*it);
}

void FilePane::fromView() {
    if (syncing_) return;
    QSet<QString> ids;
    for (const QModelIndex& index : list_->selectionModel()->selectedRows()) {
        ids.insert(index.data(PaneItemModel::IdRole).toString());
    }
    selection_ = ids;
    updateButtons();
    emit selectionEdited(ids);
}

void FilePane::toView() {
    syncing_ = true;
    QItemSelection wanted;
    for (const QString& id : selection_) {
        const int row = model_->rowOf(id);
        if (row < 0) continue;
        const QModelIndex index = model_->index(row);
        wanted.select(index, index);
    }
    list_->selectionModel()->select(wanted, QItemSelectionModel::ClearAndSelect);
    syncing_ = false;
    updateButtons();
}

void FilePane::updateButtons() {
    rename_->setEnabled(selection_.size() == 1);
    delete_->setEnabled(!selection_.isEmpty());
}

}  // namespace quenlaris::app::files
