#include "app/models/host_controller.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <cmath>

#include "app/ql/text.h"

namespace quenlaris::app {

Q_LOGGING_CATEGORY(lcHost, "quenlaris.host")

HostEvent HostEvent::from(const QlHostEvent& e, QDateTime at) {
    const QString text = e.text != nullptr ? QString::fromUtf8(e.text) : QString();
    HostEvent out;
    out.at = std::move(at);
    out.connection = e.connection;
    switch (e.kind) {
        case QL_HOST_LISTENING: out.kind = Listening{static_cast<uint16_t>(e.code)}; break;
        case QL_HOST_PEER_CONNECTED: out.kind = PeerConnected{text}; break;
        case QL_HOST_PEER_AUTHENTICATED: out.kind = PeerAuthenticated{text}; break;
        case QL_HOST_PEER_DISCONNECTED: out.kind = PeerDisconnected{text, e.code}; break;
        case QL_HOST_RENDEZVOUS_CONNECTING: out.kind = RendezvousConnecting{}; break;
        case QL_HOST_RENDEZVOUS_REGISTERED: out.kind = RendezvousRegistered{e.code}; break;
        case QL_HOST_RENDEZVOUS_DISCONNECTED: out.kind = RendezvousDisconnected{text, e.code}; break;
        case QL_HOST_APPROVAL_REQUESTED: out.kind = ApprovalRequested{e.code, text}; break;
        case QL_HOST_PEER_NAMED: out.kind = PeerNamed{text}; break;
        default: out.kind = Error{text}; break;
    }
    return out;
}

HostBridge::HostBridge(HostController* controller) : controller_(controller) {}

void HostBridge::deliver(HostEvent event) {
    if (controller_) controller_->handle(event);
}

void HostController::hostCallback(void* context, QlHostEvent event) {
    if (context == nullptr) return;
    auto* bridge = static_cast<HostBridge*>(context);
    HostEvent copy = HostEvent::from(event, QDateTime::currentDateTimeUtc());
    // One queued call per event, to the bridge's (main) thread, in the order they were posted.
    QMetaObject::invokeMethod(bridge, [bridge, copy = std::move(copy)]() mutable { bridge->deliver(std::move(copy)); },
                              Qt::QueuedConnection);
}

HostController::HostController(std::shared_ptr<Core> core, std::shared_ptr<AlertPresenter> alerts, QObject* parent)
    : QObject(parent), core_(std::move(core)), alerts_(std::move(alerts)) {
    // The core may call back with the bridge until it is freed, so the core keeps it.
    auto bridge = std::make_shared<HostBridge>(this);
    bridge_ = bridge.get();
    core_->keepUntilFreed(std::move(bridge));
    QlCore* raw = core_->raw();
    sessionPassword_ = ql::take(ql_host_session_password(raw));
    hasUnattendedPassword_ = ql_host_has_unattended_password(raw);
    settingsPasswordIsDefault_ = ql_settings_password_is_default(raw);
    allowPasswordless_ = ql_host_allow_passwordless(raw);
}

void HostController::setState(State state) {
    if (state == state_) return;
    state_ = std::move(state);
    emit stateChanged();
}

void HostController::setRendezvous(RendezvousState state) {
    if (state == rendezvous_) return;
    rendezvous_ = std::move(state);
    emit rendezvousChanged();
}

void HostController::setKnownID(uint32_t id) {
    if (knownID_ == id) return;
    knownID_ = id;
    emit knownIDChanged();
}

void HostController::setBool(bool& field, bool value, void (HostController::*signal)()) {
    if (field == value) return;
    field = value;
    emit(this->*signal)();
}

void HostController::setServerAddress(const QString& address) {
    if (address == serverAddress_) return;
    serverAddress_ = address;
    emit serverAddressChanged();
}

void HostController::handle(const HostEvent& event) {
    activity_.insert(activity_.begin(), event);
    if (activity_.size() > kActivityLimit) activity_.pop_back();
    emit activityChanged();
    std::visit(
        [this, &event](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, HostEvent::Listening>) {
                setState(Listening{k.port});
            } else if constexpr (std::is_same_v<K, HostEvent::PeerAuthenticated>) {
                asking_.erase(event.connection);
                QString request;
                if (auto asked = requests_.find(event.connection); asked != requests_.end() && event.connection != 0) {
                    request = std::move(asked->second);
                    requests_.erase(asked);
                }
                peers_.push_back(ConnectedPeer{k.fingerprint, event.at, event.connection, std::move(request)});
                emit peersChanged();
            } else if constexpr (std::is_same_v<K, HostEvent::PeerDisconnected>) {
                // One viewer may hold several sessions (a files-only one beside its control) and
                // make new attempts while one runs: an end takes the row of its own connection
                // only, so a refused second attempt leaves the admitted one listed.
                auto it = std::find_if(peers_.begin(), peers_.end(), [&](const ConnectedPeer& p) {
                    return p.connection == event.connection && p.fingerprint == k.fingerprint;
                });
                if (it != peers_.end()) {
                    peers_.erase(it);
                    emit peersChanged();
                }
                attemptOver(event.connection);
            } else if constexpr (std::is_same_v<K, HostEvent::Error>) {
                attemptOver(event.connection);
            } else if constexpr (std::is_same_v<K, HostEvent::RendezvousRegistered>) {
                setKnownID(k.id);
                setRendezvous(Registered{k.id});
            } else if constexpr (std::is_same_v<K, HostEvent::RendezvousDisconnected>) {
                setRendezvous(Disconnected{k.reason});
            } else if constexpr (std::is_same_v<K, HostEvent::RendezvousConnecting>) {
                if (!std::holds_alternative<Registered>(rendezvous_)) setRendezvous(Starting{});
            } else if constexpr (std::is_same_v<K, HostEvent::PeerNamed>) {
                // Every admission names its viewer, not only one the person was asked about: the
                // row made next carries the name (this text is the approval request's, if any).
                if (event.connection != 0) requests_[event.connection] = k.request;
            } else if constexpr (std::is_same_v<K, HostEvent::ApprovalRequested>) {
                if (event.connection != 0) {
                    asking_[event.connection] = k.requestId;
                    requests_[event.connection] = k.fingerprint;
                }
                if (onApproval) onApproval(k.requestId, k.fingerprint);
            }
        },
        event.kind);
}

void HostController::attemptOver(uint32_t connection) {
    requests_.erase(connection);
    auto it = asking_.find(connection);
    if (connection == 0 || it == asking_.end()) return;
    const uint32_t requestId = it->second;
    asking_.erase(it);
    if (onApprovalGone) onApprovalGone(requestId);
}

void HostController::start(uint16_t port) {
    if (std::holds_alternative<Listening>(state_)) return;
    const uint16_t bound = ql_host_start(core_->raw(), port, bridge_, &HostController::hostCallback);
    if (bound == 0) {
        setState(Failed{ql::lastError()});
    } else {
        setState(Listening{bound});
    }
}

void HostController::stop() {
    // Only the direct sessions end with the listener, and the core reports each end: sessions by
    // ID go on and stay listed.
    ql_host_stop(core_->raw());
    setState(Stopped{});
}

void HostController::startRendezvous() {
    if (!std::holds_alternative<Idle>(rendezvous_) && !std::holds_alternative<Failed>(rendezvous_)) return;
    if (!hasRendezvousServer()) return;
    setRendezvous(Starting{});
    if (ql_rendezvous_start(core_->raw(), bridge_, &HostController::hostCallback)) {
        const uint32_t id = ql_rendezvous_device_id(core_->raw());
        if (id != 0) setKnownID(id);
    } else {
        setRendezvous(Failed{ql::lastError()});
    }
}

bool HostController::isPinMismatch(const QString& reason) {
    return reason.startsWith(QStringLiteral("el servidor de encuentro presentó otra clave"));
}

QString HostController::pinMismatchText(const QString& reason) {
    return QStringLiteral("No se conecta: %1").arg(reason);
}

bool HostController::hasRendezvousServer() const {
    return ql_rendezvous_has_server(core_->raw());
}

std::optional<QString> HostController::setRendezvousServer(const QString& text) {
    const QString trimmed = text.trimmed();
    const QByteArray bytes = trimmed.toUtf8();
    if (!ql_rendezvous_set_server(core_->raw(), trimmed.isEmpty() ? nullptr : bytes.constData())) return ql::lastError();
    // The core keeps one written form (lowercase, one blank before the pin): show that one.
    const QString stored = ql::take(ql_rendezvous_server(core_->raw()));
    setServerAddress(stored.isEmpty() ? trimmed : stored);
    setRendezvous(Idle{});
    startRendezvous();
    return std::nullopt;
}

std::vector<HostController::ExtraServer> HostController::extraServers() const {
    const QByteArray json = ql::take(ql_rendezvous_extra_servers(core_->raw())).toUtf8();
    const QJsonDocument document = QJsonDocument::fromJson(json);
    if (!document.isArray()) return {};
    std::vector<ExtraServer> out;
    for (const QJsonValue& v : document.array()) {
        if (!v.isObject()) return {};
        const QJsonObject o = v.toObject();
        ExtraServer s;
        if (!o.value(QStringLiteral("servidor")).isString() || !o.value(QStringLiteral("estado")).isString()) return {};
        s.servidor = o.value(QStringLiteral("servidor")).toString();
        s.estado = o.value(QStringLiteral("estado")).toString();
        const QJsonValue id = o.value(QStringLiteral("id"));
        if (!id.isUndefined() && !id.isNull()) {
            const double d = id.toDouble(-1);
            if (!id.isDouble() || d < 0 || d > 4294967295.0 || d != std::floor(d)) return {};
            s.idEnServidor = static_cast<uint32_t>(d);
        }
        const QJsonValue error = o.value(QStringLiteral("error"));
        if (!error.isUndefined() && !error.isNull()) {
            if (!error.isString()) return {};
            s.error = error.toString();
        }
        out.push_back(std::move(s));
    }
    return out;
}

std::optional<QString> HostController::setExtraServers(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    if (!ql_rendezvous_set_extra_servers(core_->raw(), bytes.constData())) return ql::lastError();
    return std::nullopt;
}

void HostController::requestPresence(const std::vector<uint32_t>& ids) {
    if (ids.empty() ) return;
    ql_rendezvous_query_presence(core_->raw(), ids.data(), ids.size());
}

std::pair<QSet<uint32_t>, bool> HostController::onlineStatus(const std::vector<uint32_t>& ids) const {
    QSet<uint32_t> online;
    bool known = false;
    for (uint32_t id : ids) {
        const int32_t answer = ql_rendezvous_is_online(core_->raw(), id);
        if (answer == 1) online.insert(id);
        if (answer >= 0) known = true;
    }
    return {online, known};
}

void HostController::rotateSessionPassword() {
    const QString next = ql::take(ql_host_rotate_session_password(core_->raw()));
    if (next.isEmpty() || next == sessionPassword_) return;
    sessionPassword_ = next;
    emit sessionPasswordChanged();
}

bool HostController::disconnectPeer(const QString& fingerprint) {
    const QByteArray print = fingerprint.toUtf8();
    // The listed peers change when the core reports each session's end.
    return ql_host_disconnect(core_->raw(), fingerprint.isEmpty() ? nullptr : print.constData());
}

namespace {
// A password holding U+0000 would reach the core cut short at it.
bool holdsNul(const std::optional<QString>& password) { return password && password->contains(QChar(0)); }
const QString kInvalidPassword = QStringLiteral("la contraseña no es válida");
}  // namespace

std::optional<QString> HostController::setUnattendedPassword(const std::optional<QString>& password) {
    if (holdsNul(password)) return kInvalidPassword;
    const QByteArray bytes = password.value_or(QString()).toUtf8();
    const bool remove = !password || password->isEmpty();
    if (!ql_host_set_unattended_password(core_->raw(), remove ? nullptr : bytes.constData())) return ql::lastError();
    setBool(hasUnattendedPassword_, ql_host_has_unattended_password(core_->raw()),
            &HostController::hasUnattendedPasswordChanged);
    return std::nullopt;
}

bool HostController::verifySettingsPassword(const QString& password) const {
    if (password.contains(QChar(0))) return false;
    const QByteArray bytes = password.toUtf8();
    return ql_settings_verify_password(core_->raw(), bytes.constData());
}

std::optional<QString> HostController::setSettingsPassword(const std::optional<QString>& password) {
    if (holdsNul(password)) return kInvalidPassword;
    const QByteArray bytes = password.value_or(QString()).toUtf8();
    const bool remove = !password || password->isEmpty();
    if (!ql_settings_set_password(core_->raw(), remove ? nullptr : bytes.constData())) return ql::lastError();
    setBool(settingsPasswordIsDefault_, ql_settings_password_is_default(core_->raw()),
            &HostController::settingsPasswordIsDefaultChanged);
    return std::nullopt;
}

std::optional<QString> HostController::setAllowPasswordless(bool allow) {
    std::optional<QString> error;
    if (!ql_host_set_allow_passwordless(core_->raw(), allow)) error = ql::lastError();
    setBool(allowPasswordless_, ql_host_allow_passwordless(core_->raw()), &HostController::allowPasswordlessChanged);
    return error;
}

std::optional<HostController::Profile> HostController::profile() const {
    const QJsonDocument document = QJsonDocument::fromJson(ql::take(ql_profile_status(core_->raw())).toUtf8());
    if (!document.isObject()) return std::nullopt;
    const QJsonObject o = document.object();
    if (!o.value(QStringLiteral("name")).isString() || !o.value(QStringLiteral("server")).isString() ||
        !o.value(QStringLiteral("locked")).isBool()) {
        return std::nullopt;
    }
    return Profile{o.value(QStringLiteral("name")).toString(), o.value(QStringLiteral("server")).toString(),
                   o.value(QStringLiteral("locked")).toBool()};
}

void HostController::applyProfile(const QString& link) {
    const QByteArray bytes = link.toUtf8();
    const QString reply = ql::take(ql_profile_apply(core_->raw(), bytes.constData()));
    Alert alert;
    if (auto message = Core::errorMessage(reply)) {
        alert.style = Alert::Style::Warning;
        alert.text = QStringLiteral("No se pudo configurar Quenlaris");
        alert.informativeText = *message;
        showAlert(alert);
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(reply.toUtf8());
    const QJsonObject o = document.object();
    const QJsonValue applied = o.value(QStringLiteral("applied"));
    const QJsonValue name = o.value(QStringLiteral("name"));
    const QJsonValue server = o.value(QStringLiteral("server"));
    const bool decoded = applied.isBool() && (name.isUndefined() || name.isNull() || name.isString()) &&
                         (server.isUndefined() || server.isNull() || server.isString());
    if (decoded && applied.toBool()) {
        setServerAddress(ql::take(ql_rendezvous_server(core_->raw())));
        setRendezvous(Idle{});
        startRendezvous();
        alert.text = QStringLiteral("Quenlaris configurado para ") + name.toString();
    } else {
        alert.text = QStringLiteral("Quenlaris ya estaba configurado así");
    }
    QString shownServer;
    if (decoded && server.isString()) {
        shownServer = server.toString();
    } else if (auto p = profile()) {
        shownServer = p->server;
    }
    alert.informativeText = QStringLiteral("Se conecta por el servidor ") + shownServer + QLatin1Char('.');
    showAlert(alert);
}

void HostController::showAlert(const Alert& alert) {
    qCInfo(lcHost, "%s: %s", qPrintable(alert.text), qPrintable(alert.informativeText));
    if (alerts_) alerts_->show(alert);
}

}  // namespace quenlaris::app
