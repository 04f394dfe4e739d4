#include "app/models/viewer_session.h"

#include <QTimer>

#include "app/ql/text.h"

namespace quenlaris::app {

void ViewerBridge::callback(void* context, QlViewerEvent event) {
    if (context == nullptr) return;
    auto* bridge = static_cast<ViewerBridge*>(context);
    const uint32_t kind = event.kind, code = event.code;
    const QString text = event.text != nullptr ? QString::fromUtf8(event.text) : QString();
    QMetaObject::invokeMethod(
        bridge,
        [bridge, kind, code, text] {
            ViewerSession* session = bridge->session_;
            if (session == nullptr) return;
            // Events of an attempt that was replaced are stale.
            if (session->generation_ != bridge->generation_) return;
            session->handle(kind, code, text);
        },
        Qt::QueuedConnection);
}

ViewerSession::ViewerSession(std::shared_ptr<Core> core, QString target, Mode mode, QObject* parent)
    : QObject(parent), core_(std::move(core)), target_(std::move(target)), mode_(mode) {}

ViewerSession::~ViewerSession() { freeHandle(); }

bool ViewerSession::live() const {
    return std::holds_alternative<Connecting>(phase_) || std::holds_alternative<Authenticating>(phase_) ||
           std::holds_alternative<WaitingApproval>(phase_) || std::holds_alternative<Running>(phase_);
}

QString ViewerSession::title() const { return hostName_.isEmpty() ? target_ : hostName_; }

QString ViewerSession::estadoParaMenu() const {
    if (std::holds_alternative<Connecting>(phase_) || std::holds_alternative<Authenticating>(phase_)) {
        return QStringLiteral("conectando…");
    }
    if (std::holds_alternative<WaitingApproval>(phase_)) return QStringLiteral("esperando que acepten");
    if (std::holds_alternative<Running>(phase_)) return QString();
    return QStringLiteral("desconectada");
}

void ViewerSession::setPhase(Phase phase) {
    if (phase == phase_) return;
    phase_ = std::move(phase);
    emit phaseChanged();
}

void ViewerSession::freeHandle() {
    if (handle_ == nullptr) return;
    if (ql::available(&ql_session_free)) ql_session_free(handle_);
    handle_ = nullptr;
}

void ViewerSession::connect(uint32_t deviceID, const std::optional<QString>& password) {
    destination_ = ConnectionTarget::byID(deviceID);
    password_ = password && !password->isEmpty() ? password : std::nullopt;
    openConnection();
}

void ViewerSession::connect(const ConnectionTarget::Direct& direct, const std::optional<QString>& password) {
    destination_ = ConnectionTarget{direct};
    password_ = password && !password->isEmpty() ? password : std::nullopt;
    openConnection();
}

void ViewerSession::openConnection() {
    freeHandle();
    ++generation_;
    // Never freed: the core may still call back with it after the handle is gone.
    auto* bridge = new ViewerBridge(this, generation_);
    const QByteArray password = password_.value_or(QString()).toUtf8();
    const char* passwordArg = password_ ? password.constData() : nullptr;
    const auto mode = static_cast<uint32_t>(mode_);
    if (const auto* id = destination_->asByID()) {
        if (ql::available(&ql_session_connect_by_id)) {
            handle_ = ql_session_connect_by_id(core_->raw(), id->id, passwordArg, mode, bridge, &ViewerBridge::callback);
        }
    } else {
        const auto* direct = destination_->asDirect();
        const QByteArray address = direct->address.toUtf8(), key = direct->key.toUtf8();
        if (ql::available(&ql_session_connect)) {
            handle_ = ql_session_connect(core_->raw(), address.constData(), direct->key.isEmpty() ? nullptr : key.constData(),
                                         passwordArg, mode, 0, bridge, &ViewerBridge::callback);
        }
    }
    if (handle_ == nullptr) {
        setPhase(Failed{ql::available(&ql_session_connect) ? ql::lastError() : ql::unavailable()});
        return;
    }
    setPhase(Connecting{});
}

void ViewerSession::handle(uint32_t kind, uint32_t code, const QString& text) {
    switch (kind) {
        case QL_VIEWER_CONNECTED: {
            const QString name = text.section(QLatin1Char('\n'), 0, 0);
            if (name != hostName_) {
                hostName_ = name;
                emit titleChanged();
            }
            if (!peerIPReported_ && destination_ && destination_->isByID() && handle_ != nullptr &&
                ql::available(&ql_session_peer_ip)) {
                const QString ip = ql::take(ql_session_peer_ip(handle_));
                if (!ip.isEmpty() && onPeerIP) {
                    peerIPReported_ = true;
                    onPeerIP(ip);
                }
            }
            setPhase(Authenticating{});
            break;
        }
        case QL_VIEWER_AUTH:
            if (code == QL_AUTH_PENDING_APPROVAL) setPhase(WaitingApproval{});
            break;
        case QL_VIEWER_STARTED: setPhase(Running{}); break;
        case QL_VIEWER_DISCONNECTED:
            freeHandle();
            if (userClosed_ || code == QL_DISCONNECT_USER_CLOSED) {
                setPhase(Closed{code, text});
            } else if (std::holds_alternative<Running>(phase_)) {
                setPhase(ConnectionLost{code, text});
            } else {
                setPhase(Failed{text.isEmpty() ? QStringLiteral("error desconocido") : text});
            }
            break;
        default: break;
    }
}

void ViewerSession::close() {
    userClosed_ = true;
    if (handle_ == nullptr) return;
    freeHandle();
    if (!std::holds_alternative<Closed>(phase_)) setPhase(Closed{QL_DISCONNECT_USER_CLOSED, QString()});
}

void ViewerSession::flashAlreadyOpen(int ms) {
    if (!alreadyOpenNotice_) {
        alreadyOpenNotice_ = true;
        emit alreadyOpenNoticeChanged();
    }
    QTimer::singleShot(ms, this, [this] {
        if (!alreadyOpenNotice_) return;
        alreadyOpenNotice_ = false;
        emit alreadyOpenNoticeChanged();
    });
}

}  // namespace quenlaris::app
