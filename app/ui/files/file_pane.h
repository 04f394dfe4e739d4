#pragma once
// One pane of the file manager, used for both sides: the title, the header buttons, the path, the
// error line and the list of items. It keeps no state of the folder: the view binds it to a
// browser, which it tells what the person did through the callbacks.
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QProgressBar>
#include <QSet>
#include <QToolButton>
#include <QWidget>
#include <functional>

#include "app/models/pane_items.h"

namespace quenlaris::app::files {

// The path label: cut at its start when it does not fit, so the end stays visible.
class PathLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
    void setPath(const QString& path);
    const QString& path() const { return path_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString path_;
};

class FilePane : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> up, refresh, newFolder, rename, remove;
        std::function<void(const PaneItem&)> open;
    };

    FilePane(const QString& title, const QString& symbol, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    QString title() const;
    void setPath(const QString& path);
    void setItems(const std::vector<PaneItem>& items);
    void setSelection(const QSet<QString>& ids);
    QSet<QString> selection() const { return selection_; }
    void setCanGoUp(bool can);
    void setLoading(bool loading);
    void setError(const std::optional<QString>& error);
    void setActions(Actions actions) { actions_ = std::move(actions); }

    const std::vector<PaneItem>& items() const { return model_->items(); }
    // The item of an id, or none.
    const PaneItem* item(const QString& id) const;
    // Selected non-folders in display order.
    std::vector<PaneItem> selectedFiles() const;

    // The context menu for the set of ids it was opened on (empty: no entries). Choosing an entry
    // makes the set the selection first.
    QMenu* buildMenu(const QSet<QString>& ids, QWidget* parent);
    // The set a menu opened at `row` acts on: the selection when the row is part of it, else the
    // row's item alone; empty for no row.
    QSet<QString> menuSet(int row) const;

    QListView* list() const { return list_; }
    QToolButton* upButton() const { return up_; }
    QToolButton* newFolderButton() const { return newFolder_; }
    QToolButton* renameButton() const { return rename_; }
    QToolButton* deleteButton() const { return delete_; }
    QToolButton* refreshButton() const { return refresh_; }
    PathLabel* pathLabel() const { return path_; }
    QLabel* errorLabel() const { return error_; }
    QProgressBar* busy() const { return busy_; }

signals:
    // The person changed the selection in the list.
    void selectionEdited(const QSet<QString>& ids);

private:
    void fromView();
    void toView();
    void updateButtons();
    void openRow(const QModelIndex& index);

    Actions actions_;
    PaneItemModel* model_;
    QLabel* title_;
    QLabel* icon_;
    QProgressBar* busy_;
    QToolButton* up_;
    PathLabel* path_;
    QToolButton* newFolder_;
    QToolButton* rename_;
    QToolButton* delete_;
    QToolButton* refresh_;
    QWidget* errorRow_;
    QLabel* error_;
    QListView* list_;
    QSet<QString> selection_;
    bool syncing_ = false;
};

}  // namespace quenlaris::app::files
