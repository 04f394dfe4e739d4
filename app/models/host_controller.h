#pragma once
// This machine as a host: listener and rendezvous states, connected viewers, recent host events,
// passwords and access settings, servers and provisioning. The only receiver of host events.
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <functional>
#include <map>
#include <memory>
#include <variant>
#include <vector>

#include "app/models/core.h"
#include "app/models/presenters.h"

namespace quenlaris::app {

struct HostEvent {
    struct Listening { uint16_t port; bool operator==(const Listening&) const = default; };
    struct PeerConnected { QString address; bool operator==(const PeerConnected&) const = default; };
    struct PeerAuthenticated { QString fingerprint; bool operator==(const PeerAuthenticated&) const = default; };
    struct PeerDisconnected { QString fingerprint; uint32_t reason; bool operator==(const PeerDisconnected&) const = default; };
    struct Error { QString message; bool operator==(const Error&) const = default; };
    struct RendezvousConnecting { bool operator==(const RendezvousConnecting&) const = default; };
    struct RendezvousRegistered { uint32_t id; bool operator==(const RendezvousRegistered&) const = default; };
    struct RendezvousDisconnected { QString reason; uint32_t attempts; bool operator==(const RendezvousDisconnected&) const = default; };
    struct ApprovalRequested { uint32_t requestId; QString fingerprint; bool operator==(const ApprovalRequested&) const = default; };
    // The name an admitted viewer's greeting gave, as an approval request shows it (fingerprint,
    // line feed, name); right before that viewer's PeerAuthenticated.
    struct PeerNamed { QString request; bool operator==(const PeerNamed&) const = default; };
    using Kind = std::variant<Listening, PeerConnected, PeerAuthenticated, PeerDisconnected, Error, RendezvousConnecting,
                              RendezvousRegistered, RendezvousDisconnected, ApprovalRequested, PeerNamed>;
    Kind kind;
    QDateTime at;
    // The connection attempt the event belongs to (the core's numbering); 0 when it names none.
    uint32_t connection = 0;

    // Copies the core's event (its text lives only during the call); unknown kinds are errors.
    static HostEvent from(const QlHostEvent& event, QDateTime at);
};

struct ConnectedPeer {
    QString fingerprint;
    QDateTime since;
    uint32_t connection = 0;  // the attempt that was admitted: only its end takes the row
    // The name the caller gave in the form of an approval request (fingerprint, line feed, the
    // name), whether the person was asked or a password let it in; empty when the core said none.
    QString request;
    bool operator==(const ConnectedPeer&) const = default;
};

class HostController;

// The context handed to the core with the callback. It lives for the rest of the process (the
// core may call back at any time) and reaches its controller only through a guarded pointer.
class HostBridge : public QObject {
    Q_OBJECT
public:
    explicit HostBridge(HostController* controller);
    void deliver(HostEvent event);

private:
    QPointer<HostController> controller_;
};

class HostController : public QObject {
    Q_OBJECT
public:
    struct Stopped { bool operator==(const Stopped&) const = default; };
    struct Listening { uint16_t port; bool operator==(const Listening&) const = default; };
    struct Failed { QString message; bool operator==(const Failed&) const = default; };
    using State = std::variant<Listening, Failed, Stopped>;

    struct Idle { bool operator==(const Idle&) const = default; };
    struct Starting { bool operator==(const Starting&) const = default; };
    struct Registered { uint32_t id; bool operator==(const Registered&) const = default; };
    struct Disconnected { QString reason; bool operator==(const Disconnected&) const = default; };
    using RendezvousState = std::variant<Registered, Disconnected, Failed, Idle, Starting>;

    struct ExtraServer {
        QString servidor;
        QString estado;
        std::optional<uint32_t> idEnServidor;
        std::optional<QString> error;
        bool operator==(const ExtraServer&) const = default;
    };
    struct Profile {
        QString name;
        QString server;
        bool locked = false;
        bool operator==(const Profile&) const = default;
    };

    static constexpr size_t kActivityLimit = 50;

    HostController(std::shared_ptr<Core> core, std::shared_ptr<AlertPresenter> alerts, QObject* parent = nullptr);

    const State& state() const { return state_; }
    const std::vector<ConnectedPeer>& peers() const { return peers_; }
    const std::vector<HostEvent>& activity() const { return activity_; }
    const QString& sessionPassword() const { return sessionPassword_; }
    bool hasUnattendedPassword() const { return hasUnattendedPassword_; }
    bool settingsPasswordIsDefault() const { return settingsPasswordIsDefault_; }
    const RendezvousState& rendezvous() const { return rendezvous_; }
    const QString& serverAddress() const { return serverAddress_; }
    // Whether a rendezvous server is given (the settings, QUENLARIS_RENDEZVOUS or one built in):
    // without one nothing is dialled and connecting by ID cannot work.
    bool hasRendezvousServer() const;
    // A disconnection because the server showed another key than the pinned one: the core's
    // text names both fingerprints and is shown whole, as a refusal rather than a retry.
    static bool isPinMismatch(const QString& reason);
    static QString pinMismatchText(const QString& reason);
    bool allowPasswordless() const { return allowPasswordless_; }
    const std::optional<uint32_t>& knownID() const { return knownID_; }
    const std::shared_ptr<Core>& core() const { return core_; }
    HostBridge* bridge() const { return bridge_; }

    // Called on the main thread for each approval request, after it was recorded.
    std::function<void(uint32_t requestId, const QString& request)> onApproval;
    // Called on the main thread when the attempt that made an approval request ended before the
    // request was answered (the caller left, or the attempt failed): its prompt is to be taken
    // down. Only that attempt's end counts: the same viewer may already be asking again.
    std::function<void(uint32_t requestId)> onApprovalGone;

    void start(uint16_t port);
    void stop();
    void startRendezvous();
    std::optional<QString> setRendezvousServer(const QString& text);
    void setServerAddress(const QString& address);
    std::vector<ExtraServer> extraServers() const;
    std::optional<QString> setExtraServers(const QString& text);
    void requestPresence(const std::vector<uint32_t>& ids);
    std::pair<QSet<uint32_t>, bool> onlineStatus(const std::vector<uint32_t>& ids) const;
    void rotateSessionPassword();
    // Ends the session of the admitted viewer with this fingerprint, of every admitted viewer
    // when it is empty; whether one was ended.
    bool disconnectPeer(const QString& fingerprint);
    std::optional<QString> setUnattendedPassword(const std::optional<QString>& password);
    bool verifySettingsPassword(const QString& password) const;
    std::optional<QString> setSettingsPassword(const std::optional<QString>& password);
    std::optional<QString> setAllowPasswordless(bool allow);
    std::optional<Profile> profile() const;
    void applyProfile(const QString& link);

    // The core's host callback: copies the event and queues it to the main thread.
    static void hostCallback(void* context, QlHostEvent event);
    void handle(const HostEvent& event);

signals:
    void stateChanged();
    void peersChanged();
    void activityChanged();
    void sessionPasswordChanged();
    void hasUnattendedPasswordChanged();
    void settingsPasswordIsDefaultChanged();
    void rendezvousChanged();
    void serverAddressChanged();
    void allowPasswordlessChanged();
    void knownIDChanged();

private:
    void setState(State state);
    // The attempt `connection` ended: its open approval request, if any, is withdrawn.
    void attemptOver(uint32_t connection);
    void setRendezvous(RendezvousState state);
    void setKnownID(uint32_t id);
    void setBool(bool& field, bool value, void (HostController::*signal)());
    void showAlert(const Alert& alert);

    std::shared_ptr<Core> core_;
    std::shared_ptr<AlertPresenter> alerts_;
    HostBridge* bridge_;
    State state_ = Stopped{};
    std::vector<ConnectedPeer> peers_;
    // The approval request still open for each connection attempt that asked.
    std::map<uint32_t, uint32_t> asking_;
    // The request text of each attempt that asked or was named, until it ends or is admitted.
    std::map<uint32_t, QString> requests_;
    std::vector<HostEvent> activity_;
    QString sessionPassword_;
    bool hasUnattendedPassword_ = false;
    bool settingsPasswordIsDefault_ = true;
    RendezvousState rendezvous_ = Idle{};
    QString serverAddress_;
    bool allowPasswordless_ = true;
    std::optional<uint32_t> knownID_;
};

}  // namespace quenlaris::app
