#pragma once
// The root model: builds everything at start-up and is the one place where viewer sessions are
// opened, found and closed.
#include <QObject>
#include <QSettings>
#include <memory>
#include <vector>

#include "app/desktop/system_events.h"
#include "app/models/account_model.h"
#include "app/models/address_book.h"
#include "app/models/connections_store.h"
#include "app/models/core.h"
#include "app/models/host_controller.h"
#include "app/models/local_address.h"
#include "app/models/presenters.h"
#include "app/models/viewer_session.h"

namespace quenlaris::app {

// What tests change; the defaults are the product's.
struct AppModelOptions {
    uint16_t directPort = 7777;
    std::optional<QString> configDirectory;                  // the core's folder; absent: its default
    std::shared_ptr<QSettings> settings;                     // absent: the app's settings file
    std::shared_ptr<SecretStore> secrets;                    // absent: the keyring
    std::shared_ptr<SystemEvents> systemEvents;              // absent: logind on the system bus
    std::shared_ptr<AlertPresenter> alerts;                  // absent: alerts only logged
    std::shared_ptr<ApprovalPresenter> approvals;            // absent: the silent presenter
    std::function<std::vector<LocalAddress::InterfaceAddress>()> interfaces;  // absent: the system's
    AccountModel::Timings accountTimings;
};

class AppModel : public QObject {
    Q_OBJECT
public:
    explicit AppModel(AppModelOptions options = {}, QObject* parent = nullptr);
    ~AppModel() override;

    const std::shared_ptr<Core>& core() const { return core_; }
    const std::optional<QString>& startupError() const { return startupError_; }
    HostController* host() const { return host_; }
    AddressBook* addressBook() const { return addressBook_; }
    AccountModel* account() const { return account_; }
    ConnectionsStore* connections() const { return connections_; }
    const std::vector<ViewerSession*>& sessions() const { return sessions_; }
    AlertPresenter* alerts() const { return options_.alerts.get(); }
    // The port the direct listener is started on (taken: the core picks another).
    uint16_t directPort() const { return options_.directPort; }
    std::vector<LocalAddress::Candidate> localAddresses() const;

    ViewerSession* aliveSession(const ConnectionTarget& target) const;
    ViewerSession* openSessionByID(uint32_t id, const std::optional<QString>& password, ViewerSession::Mode mode);
    ViewerSession* openSession(const ConnectionTarget& target, const std::optional<QString>& password,
                               ViewerSession::Mode mode);
    ViewerSession* session(const QUuid& id) const;
    void closeSession(const QUuid& id);
    // Appends a session made elsewhere (the connect panel's direct connection).
    void appendSession(ViewerSession* session);
    // A new session's saved name, and its place in the recent connections once it runs.
    void follow(ViewerSession* session, const ConnectionTarget& target, const QString& label);
    // "Guardar en la libreta": `entry` (with `password`) goes into the address book once the
    // session's host is trusted (the person confirmed a host met for the first time, or it was
    // known), never for a host the person turned away. By ID, an entry saved meanwhile for the
    // same ID is not doubled. A keyring that refuses the password is said on the session's page.
    void saveWhenTrusted(ViewerSession* session, const SavedConnection& entry, const std::optional<QString>& password);

    // Closes the viewer sessions and frees the core (its host sessions end, its log is flushed).
    void shutdown();

signals:
    void sessionsChanged();
    // A provisioning link opened from outside (program arguments or a second launch).
    void profileLinkOpened(const QString& link);

private:
    void confirmProfile(const QString& link);

    AppModelOptions options_;
    ConnectionsStore* connections_ = nullptr;
    std::shared_ptr<Core> core_;
    std::optional<QString> startupError_;
    HostController* host_ = nullptr;
    AddressBook* addressBook_ = nullptr;
    AccountModel* account_ = nullptr;
    std::vector<ViewerSession*> sessions_;
};

}  // namespace quenlaris::app
