#pragma once
// The main window's "Libreta": the toolbar (search, list or grid, new group, add) over the
// painted list or grid of recents and saved machines, and the dialogs it opens. The presence
// poller runs while the view is on screen.
#include <QPointer>
#include <QWidget>

#include "app/ui/address_book/canvas.h"
#include "app/ui/address_book/connector.h"
#include "app/ui/address_book/dialogs.h"
#include "app/ui/address_book/presenter.h"
#include "app/ui/view_context.h"

class QLineEdit;
class QToolButton;
class QButtonGroup;

namespace quenlaris::app::book {

class AddressBookView : public QWidget {
    Q_OBJECT
public:
    static const QString kVistaKey;  // "libreta.vista": "lista" or "cuadricula"

    AddressBookView(const ViewContext& context, QWidget* parent = nullptr);
    ~AddressBookView() override;

    // "cuadricula" is the grid; anything else, or nothing, the list.
    static Layout storedLayout(const QSettings& settings);

    QLineEdit* searchField() const { return search_; }
    QToolButton* listButton() const { return listButton_; }
    QToolButton* gridButton() const { return gridButton_; }
    QToolButton* newGroupButton() const { return newGroup_; }
    QToolButton* addButton() const { return add_; }
    BookCanvas* canvas() const { return canvas_; }
    AddressBookPresenter* presenter() const { return presenter_; }
    Connector* connector() const { return connector_; }
    PresencePoller* poller() const { return poller_; }

    // The open dialogs, if any.
    SavedEditor* editor() const { return editor_; }
    PasswordPrompt* prompt() const { return prompt_; }
    NewGroupDialog* newGroupDialog() const { return newGroupDialog_; }
    QMessageBox* deleteQuestion() const { return deleteQuestion_; }

    void openAdd();
    void openEdit(const SavedConnection& entry);
    void openNewGroup();
    void askRemove(const SavedConnection& entry);
    // Opens the settings window ("Abrir Ajustes"); the main window sets it.
    std::function<void()> openSettings;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refreshToolbar();
    void setLayoutKind(Layout layout);
    void openEditor(std::optional<SavedConnection> existing);
    void showPrompt();
    // The entry with this id as the store holds it now, if it is still there.
    const SavedConnection* savedWithID(const QUuid& id) const;
    const RecentConnection* recentWithID(const QUuid& id) const;

    ViewContext context_;
    ConnectionsStore* store_;
    AddressBookPresenter* presenter_;
    Connector* connector_;
    PresencePoller* poller_;
    QLineEdit* search_;
    QToolButton* listButton_;
    QToolButton* gridButton_;
    QButtonGroup* vista_;
    QToolButton* newGroup_;
    QToolButton* add_;
    BookCanvas* canvas_;
    QPointer<SavedEditor> editor_;
    QPointer<PasswordPrompt> prompt_;
    QPointer<NewGroupDialog> newGroupDialog_;
    QPointer<QMessageBox> deleteQuestion_;
};

}  // namespace quenlaris::app::book
