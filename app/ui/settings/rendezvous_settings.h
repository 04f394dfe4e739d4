#pragma once
// The settings' "Servidor" tab: the registration on the rendezvous server and this machine's ID,
// the server's address (or the profile that fixes it), and the extra servers with their state.
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <optional>

#include "app/models/account_model.h"
#include "app/models/host_controller.h"
#include "app/ui/settings/pane_kit.h"
#include "app/ui/view_parts.h"

namespace quenlaris::app {

class RendezvousSettings : public QWidget {
    Q_OBJECT
public:
    // The extras editor takes at most this much text.
    static constexpr int kExtrasLimit = 64 * 1024;

    // `defaultServer` is the built-in server (absent when the build has none), read once.
    RendezvousSettings(HostController* host, AccountModel* account, std::optional<QString> defaultServer,
                       QWidget* parent = nullptr, int pollMs = 1000);

    void save();
    void saveExtras();

    // The rows of the status table, for a state and the extra servers (tests read them).
    struct Face {
        QString symbol;
        QString text;
        panekit::Tone tone;
    };
    static Face statusFace(const HostController::RendezvousState& state);
    static Face extraFace(const HostController::ExtraServer& extra, uint32_t mainID);

    panekit::StatusLabel* status() const { return status_; }
    QLineEdit* address() const { return address_; }
    QPushButton* saveButton() const { return save_; }
    ResultRow* message() const { return message_; }
    QPlainTextEdit* extrasEditor() const { return extrasEditor_; }
    QPushButton* saveExtrasButton() const { return saveExtras_; }
    ResultRow* extrasError() const { return extrasError_; }
    QList<panekit::StatusLabel*> extraRows() const;
    bool locked() const { return stack_->currentIndex() == 1; }
    // Shown while no server is given and the build has none of its own.
    panekit::StatusLabel* noServerNotice() const { return noServer_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void reload();
    void renderStatus();
    void renderProfile();
    void renderExtras();
    void updateExtrasButton();
    static QString joined(const std::vector<HostController::ExtraServer>& extras);

    HostController* host_;
    AccountModel* account_;
    std::optional<QString> defaultServer_;
    std::vector<HostController::ExtraServer> extras_;
    QString extrasSaved_;
    QTimer poller_;

    panekit::StatusLabel* status_;
    panekit::StatusLabel* noServer_ = nullptr;
    panekit::PageStack* stack_;
    QLabel* lockedServer_;
    QLabel* lockedFooter_;
    QLineEdit* address_;
    QPushButton* save_;
    ResultRow* message_;
    QPlainTextEdit* extrasEditor_;
    QLabel* extrasReadOnly_;
    QWidget* extrasRows_;
    QVBoxLayout* extrasRowsLayout_;
    ResultRow* extrasError_;
    QPushButton* saveExtras_;
};

}  // namespace quenlaris::app
