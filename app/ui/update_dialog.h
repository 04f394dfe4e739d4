#pragma once
// "Buscar actualizaciones…": the menu item follows whether a check can start and says why not; the
// dialog says what PackageKit found, offers the update, shows its installation and offers to
// restart into the new version (also when a check finds it installed while this copy is older).
// An update found by a scheduled check opens the dialog with its offer, without blocking the
// windows or taking the focus.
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
    // `restart` starts the app again (the new version) once an update is installed.
    UpdateDialog(SoftwareUpdater* updater, QWidget* parent, std::function<void()> restart);
    // Opens the dialog and starts a check.
    void check();
    // Opens the dialog with the offer of an update a scheduled check found: not modal, and
    // without taking the focus from what the person is doing.
    void announce(const PackageUpdate& update);

    // Enables `action` while the updater can check, its tooltip saying why not; triggering it
    // opens the one dialog over the window `parent` gives, as does an update found by a
    // scheduled check.
    static void bind(QAction* action, SoftwareUpdater* updater, std::function<QWidget*()> parent,
                     std::function<void()> restart);

protected:
    void reject() override;

private:
    void offer(const PackageUpdate& update);
    // The package's `installed` version is there; `running` says which one this copy still is.
    void offerRestart(const QString& installed, const QString& running);
    void setState(const QString& text, const QString& detail);
    QPushButton* addButton(const QString& text, const char* name, bool isDefault);

    SoftwareUpdater* updater_;
    std::function<void()> restart_;
    QLabel* text_;
    QLabel* detail_;
    QProgressBar* bar_;
    QDialogButtonBox* buttons_;
    bool installing_ = false;
};

}  // namespace quenlaris::app
