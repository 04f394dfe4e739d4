#pragma once
// "Buscar actualizaciones…": the menu item follows whether a check can start; the dialog says
// what PackageKit found, offers the update and shows its installation.
#include <QAction>
#include <QDialog>
#include <QPointer>
#include <functional>

#include "app/desktop/software_updater.h"

class QDialogButtonBox;
class QLabel;
class QProgressBar;

namespace quenlaris::app {

class UpdateDialog : public QDialog {
    Q_OBJECT
public:
    UpdateDialog(SoftwareUpdater* updater, QWidget* parent);
    // Opens the dialog and starts a check.
    void check();

    // Enables `action` while the updater can check; triggering it opens the one dialog over the
    // window `parent` gives.
    static void bind(QAction* action, SoftwareUpdater* updater, std::function<QWidget*()> parent);

protected:
    void reject() override;

private:
    void setState(const QString& text, const QString& detail);
    QPushButton* addButton(const QString& text, const char* name, bool isDefault);

    SoftwareUpdater* updater_;
    QLabel* text_;
    QLabel* detail_;
    QProgressBar* bar_;
    QDialogButtonBox* buttons_;
    bool installing_ = false;
};

}  // namespace quenlaris::app
