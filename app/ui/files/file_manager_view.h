#pragma once
// The two-pane file manager of a viewer session: a folder of this machine on the left, one of the
// remote machine on the right, the arrows between them, and the first transfers of the session
// in the footer. The session window shows it as a sheet (`SessionWindow::showFiles`) or, in a
// files-only session, as its content (`FileManagerView` with the window's close as `dismiss`).
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/models/local_files.h"

namespace quenlaris::app {
class ViewerSession;
}

namespace quenlaris::app::files {

class FilePane;

// The new-folder and rename dialogs: a title, one name field, an action button and "Cancelar".
class NameDialog : public QDialog {
    Q_OBJECT
public:
    NameDialog(const QString& title, const QString& placeholder, const QString& action, const QString& text,
               QWidget* parent);
    QLineEdit* field() const { return field_; }
    QPushButton* actionButton() const { return action_; }

private:
    QLineEdit* field_;
    QPushButton* action_;
};

// The name typed in a dialog with white space and line breaks gone from both ends.
QString trimmedName(const QString& text);

class FileManagerView : public QWidget {
    Q_OBJECT
public:
    enum class Side { Local, Remote };

    FileManagerView(ViewerSession* session, std::function<void()> dismiss, QWidget* parent = nullptr);
    ~FileManagerView() override;
    // What "Cerrar" does, when the view's place is known only after it is made.
    void setDismiss(std::function<void()> dismiss) { dismiss_ = std::move(dismiss); }

    FilePane* localPane() const { return localPane_; }
    FilePane* remotePane() const { return remotePane_; }
    LocalFileBrowser& local() { return *local_; }
    QToolButton* uploadButton() const { return upload_; }
    QToolButton* downloadButton() const { return download_; }
    QPushButton* closeButton() const { return close_; }
    QWidget* footer() const { return footer_; }
    // The footer's transfer rows shown now (at most three).
    int footerRows() const;
    // The dialog open now, if any.
    QDialog* openDialog() const { return dialog_; }

    void upload();
    void download();
    void startNewFolder(Side side);
    void startRename(Side side);
    void startDelete(Side side);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void bindLocal();
    void bindRemote();
    void refreshArrows();
    void refreshFooter();
    void present(QDialog* dialog);
    // Another client destroyed this X window: a dialog of the view's that it was ends.
    void windowDestroyed(WId window);

    QPointer<ViewerSession> session_;
    std::function<void()> dismiss_;
    LocalFileBrowser* local_;
    FilePane* localPane_;
    FilePane* remotePane_;
    QToolButton* upload_;
    QToolButton* download_;
    QWidget* footer_;
    QLabel* hint_;
    QWidget* footerRows_;
    QPushButton* close_;
    QPointer<QDialog> dialog_;
    int64_t seenCompletions_ = 0;
};

}  // namespace quenlaris::app::files
