#pragma once
// One outgoing viewer session: where it goes, how far it got, and its core handle. This holds
// what the application model and the menus use; the session window completes it.
#include <QObject>
#include <QPointer>
#include <QUuid>
#include <functional>
#include <memory>
#include <variant>

#include "app/models/core.h"
#include "app/models/records.h"

namespace quenlaris::app {

class ViewerSession;

// The context of one connection attempt: lives for the rest of the process, since the core may
// still call back after the handle was freed, and reaches its session only through a guard.
class ViewerBridge : public QObject {
    Q_OBJECT
public:
    ViewerBridge(ViewerSession* session, uint64_t generation) : session_(session), generation_(generation) {}
    static void callback(void* context, QlViewerEvent event);

private:
    QPointer<ViewerSession> session_;
    uint64_t generation_;
};

class ViewerSession : public QObject {
    Q_OBJECT
public:
    enum class Mode : uint32_t { Control = 0, View = 1, Files = 2 };
    struct Failed { QString message; bool operator==(const Failed&) const = default; };
    struct Closed { uint32_t reason; QString message; bool operator==(const Closed&) const = default; };
    struct ConnectionLost { uint32_t reason; QString message; bool operator==(const ConnectionLost&) const = default; };
    struct Connecting { bool operator==(const Connecting&) const = default; };
    struct Authenticating { bool operator==(const Authenticating&) const = default; };
    struct WaitingApproval { bool operator==(const WaitingApproval&) const = default; };
    struct Running { bool operator==(const Running&) const = default; };
    using Phase = std::variant<Failed, Closed, ConnectionLost, Connecting, Authenticating, WaitingApproval, Running>;

    ViewerSession(std::shared_ptr<Core> core, QString target, Mode mode, QObject* parent = nullptr);
    ~ViewerSession() override;

    const QUuid& id() const { return id_; }
    const QString& target() const { return target_; }
    Mode mode() const { return mode_; }
    const Phase& phase() const { return phase_; }
    const std::optional<ConnectionTarget>& destination() const { return destination_; }
    const QString& hostName() const { return hostName_; }
    bool alreadyOpenNotice() const { return alreadyOpenNotice_; }
    bool live() const;
    QString title() const;
    QString estadoParaMenu() const;

    // Reports the host's public address learnt while connecting by ID.
    std::function<void(const QString& ip)> onPeerIP;

    void connect(uint32_t deviceID, const std::optional<QString>& password);
    void connect(const ConnectionTarget::Direct& direct, const std::optional<QString>& password);
    void close();
    void flashAlreadyOpen(int ms = 4000);

    // One event of the current attempt, on the main thread.
    void handle(uint32_t kind, uint32_t code, const QString& text);

signals:
    void phaseChanged();
    void titleChanged();
    void alreadyOpenNoticeChanged();

private:
    friend class ViewerBridge;
    void openConnection();
    void setPhase(Phase phase);
    void freeHandle();

    std::shared_ptr<Core> core_;
    QUuid id_ = QUuid::createUuid();
    QString target_;
    Mode mode_;
    Phase phase_ = Connecting{};
    std::optional<ConnectionTarget> destination_;
    std::optional<QString> password_;
    QString hostName_;
    QlSession* handle_ = nullptr;
    uint64_t generation_ = 0;
    bool userClosed_ = false;
    bool alreadyOpenNotice_ = false;
    bool peerIPReported_ = false;
};

}  // namespace quenlaris::app
