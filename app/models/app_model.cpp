#include "app/models/app_model.h"

#include <QDBusConnection>
#include <QLoggingCategory>
#include <QPointer>
#include <QThreadPool>

#include "app/ql/text.h"

namespace quenlaris::app {

Q_LOGGING_CATEGORY(lcApp, "quenlaris.app")

namespace {

// Alerts when no window can show them: the log still says what happened.
class LoggedAlerts : public AlertPresenter {
public:
    void show(const Alert&) override {}
    void confirm(const Confirmation&, std::function<void(bool)> answer) override { answer(false); }
};

}  // namespace

AppModel::AppModel(AppModelOptions options, QObject* parent) : QObject(parent), options_(std::move(options)) {
    if (!options_.settings) options_.settings = openAppSettings();
    if (!options_.secrets) options_.secrets = std::make_shared<Keychain>();
    if (!options_.systemEvents) options_.systemEvents = std::make_shared<LogindSystemEvents>(QDBusConnection::systemBus());
    if (!options_.alerts) options_.alerts = std::make_shared<LoggedAlerts>();
    if (!options_.approvals) options_.approvals = std::make_shared<SilentApprovalPresenter>();

    connections_ = new ConnectionsStore(options_.settings, options_.secrets, this);
    core_ = Core::create(options_.configDirectory);
    if (!core_) {
        startupError_ = ql::lastError();
        return;
    }
    host_ = new HostController(core_, options_.alerts, this);
    QPointer<HostController> weakHost(host_);
    std::shared_ptr<ApprovalPresenter> approvals = options_.approvals;
    host_->onApproval = [weakHost, approvals](uint32_t requestId, const QString& request) {
        approvals->present(
            requestId, request,
            [weakHost, requestId](bool allow) {
                if (weakHost) ql_host_resolve_approval(weakHost->core()->raw(), requestId, allow);
            },
            [weakHost, requestId] {
                if (weakHost) ql_host_approval_unanswered(weakHost->core()->raw(), requestId);
            });
    };
    host_->onApprovalGone = [approvals](uint32_t requestId) { approvals->withdraw(requestId); };
    addressBook_ = new AddressBook(core_, this);
    addressBook_->reload();
    account_ = new AccountModel(core_, connections_, options_.accountTimings, this);
    host_->setServerAddress(ql::take(ql_rendezvous_server(core_->raw())));
    host_->startRendezvous();
    if (ql_host_direct_enabled(core_->raw())) host_->start(options_.directPort);
    connect(options_.systemEvents.get(), &SystemEvents::woke, this, [weakHost] {
        if (weakHost && weakHost->core()->raw() != nullptr) {
            ql_rendezvous_reconnect(weakHost->core()->raw());
        }
    });
    connect(this, &AppModel::profileLinkOpened, this, &AppModel::confirmProfile);
}

AppModel::~AppModel() { shutdown(); }

void AppModel::confirmProfile(const QString& link) {
    if (!host_) return;
    Confirmation question;
    question.text = QStringLiteral("¿Configurar Quenlaris con este enlace?");
    question.informativeText = QStringLiteral(
        "El enlace cambia el servidor de conexión de este equipo. Ábrelo solo si te lo ha dado quien administra este "
        "equipo.");
    question.acceptButton = QStringLiteral("Configurar");
    question.cancelButton = QStringLiteral("Cancelar");
    QPointer<HostController> weakHost(host_);
    options_.alerts->confirm(question, [weakHost, link](bool accepted) {
        if (accepted && weakHost) weakHost->applyProfile(link);
    });
}

std::vector<LocalAddress::Candidate> AppModel::localAddresses() const {
    if (!options_.interfaces) return LocalAddress::candidates();
    return LocalAddress::candidates(options_.interfaces(), LocalAddress::linuxRank(LocalAddress::defaultRouteInterface()));
}

ViewerSession* AppModel::aliveSession(const ConnectionTarget& target) const {
    for (ViewerSession* s : sessions_) {
        if (!s->live() || !s->destination() || !s->destination()->samePeer(target)) continue;
        // A direct session pinned to one key is not reused for a request that pins another.
        const auto* wanted = target.asDirect();
        const auto* held = s->destination()->asDirect();
        if (wanted != nullptr && held != nullptr && !wanted->key.isEmpty() && wanted->key != held->key) continue;
        return s;
    }
    return nullptr;
}

void AppModel::appendSession(ViewerSession* session) {
    session->setParent(this);
    sessions_.push_back(session);
    emit sessionsChanged();
}

ViewerSession* AppModel::openSessionByID(uint32_t id, const std::optional<QString>& password, ViewerSession::Mode mode) {
    if (!core_) return nullptr;
    const ConnectionTarget target = ConnectionTarget::byID(id);
    if (ViewerSession* live = aliveSession(target)) {
        live->flashAlreadyOpen();
        return live;
    }
    auto* session = new ViewerSession(core_, DeviceID::format(id), mode, this);
    QPointer<AppModel> self(this);
    session->onPeerIP = [self, target](const QString& ip) {
        if (self) self->connections_->recordPeerIP(ip, target);
    };
    // Connecting first lets the handshake run on the core's thread while the page is made.
    session->connect(id, password);
    appendSession(session);
    follow(session, target, DeviceID::format(id));
    return session;
}

void AppModel::follow(ViewerSession* session, const ConnectionTarget& target, const QString& label) {
    // The name the person gave the machine is what they look for in the tabs.
    for (const auto& saved : connections_->saved()) {
        if (saved.target.samePeer(target) && !saved.alias.trimmed().isEmpty()) {
            session->setSavedName(saved.alias);
            break;
        }
    }
    // Only a machine that was reached is a recent one: a mistyped or unreachable target is not.
    QPointer<AppModel> self(this);
    auto recorded = std::make_shared<QMetaObject::Connection>();
    *recorded = QObject::connect(session, &ViewerSession::phaseChanged, this, [self, session, target, label, recorded] {
        if (!std::holds_alternative<ViewerSession::Running>(session->phase())) return;
        QObject::disconnect(*recorded);
        if (self) self->connections_->recordRecent(target, label);
    });
}

ViewerSession* AppModel::openSession(const ConnectionTarget& target, const std::optional<QString>& password,
                                     ViewerSession::Mode mode) {
    if (const auto* byID = target.asByID()) return openSessionByID(byID->id, password, mode);
    if (!core_) return nullptr;
    if (ViewerSession* live = aliveSession(target)) {
        live->flashAlreadyOpen();
        return live;
    }
    const auto* direct = target.asDirect();
    auto* session = new ViewerSession(core_, direct->address, mode, this);
    session->connect(*direct, password);
    appendSession(session);
    follow(session, target, direct->address);
    return session;
}

void AppModel::saveWhenTrusted(ViewerSession* session, const SavedConnection& entry,
                               const std::optional<QString>& password) {
    QPointer<AppModel> self(this);
    QPointer<ViewerSession> guarded(session);
    auto save = [self, guarded, entry, password] {
        if (!self || !guarded) return;
        if (const auto* byID = entry.target.asByID(); byID && self->connections_->savedWithDeviceID(byID->id)) return;
        // The machine is saved even when the keyring refuses its password; the person is told
        // where they are looking now: the session's page.
        auto failure = self->connections_->save(entry, password);
        if (failure && guarded) {
            guarded->setNotice(*failure + QStringLiteral(" «%1» se guardó en la libreta sin ella.").arg(entry.alias));
        }
    };
    if (session->hostTrusted()) {
        save();
        return;
    }
    auto once = std::make_shared<QMetaObject::Connection>();
    // Queued: the keyring may run an event loop, which must not deliver the session's next
    // events while it is still handling the one that settled the host.
    *once = QObject::connect(
        session, &ViewerSession::hostTrustedChanged, this,
        [once, save] {
            QObject::disconnect(*once);
            save();
        },
        Qt::QueuedConnection);
}

ViewerSession* AppModel::session(const QUuid& id) const {
    for (ViewerSession* s : sessions_) {
        if (s->id() == id) return s;
    }
    return nullptr;
}

void AppModel::closeSession(const QUuid& id) {
    auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](ViewerSession* s) { return s->id() == id; });
    if (it == sessions_.end()) return;
    ViewerSession* s = *it;
    s->close();
    sessions_.erase(it);
    emit sessionsChanged();
    s->deleteLater();
}

void AppModel::shutdown() {
    while (!sessions_.empty()) closeSession(sessions_.front()->id());
    if (!core_) return;
    // A blocking account call may still use the core on a worker thread.
    if (!QThreadPool::globalInstance()->waitForDone(5000)) {
        qCWarning(lcApp, "una llamada al servidor de cuentas sigue en curso; el núcleo no se libera");
        // Kept for the rest of the process, so that no later release frees it under that call.
        new std::shared_ptr<Core>(core_);
        return;
    }
    core_->shutdown();
}

}  // namespace quenlaris::app
