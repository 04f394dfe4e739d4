#include "app/models/viewer_session.h"

#include <QTimer>
#include <cmath>

#include "app/ql/text.h"

namespace quenlaris::app {

namespace {

// Lends an optional text to a core call: absent gives null.
struct OptionalCString {
    explicit OptionalCString(const std::optional<QString>& text) : present(text.has_value()) {
        if (text) bytes = text->toUtf8();
    }
    const char* get() const { return present ? bytes.constData() : nullptr; }
    bool present;
    QByteArray bytes;
};

// The preset the settings give new sessions.
QualityPreset defaultQuality(Core* core) {
    const uint32_t preset = core ? ql_viewer_default_quality(core->raw()) : uint32_t{QL_QUALITY_BALANCED};
    return preset == 0 ? QualityPreset::Speed : preset == 2 ? QualityPreset::Quality : QualityPreset::Balanced;
}

}  // namespace

std::vector<std::chrono::milliseconds> ViewerSession::defaultReconnectDelays() {
    using namespace std::chrono_literals;
    return {1s, 2s, 3s, 5s, 8s, 10s};
}

ViewerSession::ViewerSession(std::shared_ptr<Core> core, QString target, Mode mode, QObject* parent)
    : QObject(parent),
      core_(std::move(core)),
      target_(std::move(target)),
      mode_(mode),
      transfers_(new TransferList(this)),
      remoteFiles_(new RemoteFileBrowser(this)),
      sendsInput_(mode == Mode::Control) {
    quality_ = defaultQuality(core_.get());
    QPointer<ViewerSession> self(this);
    bridge_ = std::make_shared<ViewerBridge>([self](const ViewerEvent& event, int64_t generation) {
        // Events of a replaced attempt, or of a session that is gone, are stale.
        if (self == nullptr || generation != self->generation_) return;
        self->handle(event);
    });
    remoteFiles_->session = this;
    stallTimer_ = new QTimer(this);
    stallTimer_->setInterval(250);
    QObject::connect(stallTimer_, &QTimer::timeout, this, &ViewerSession::checkStall);
}

ViewerSession::~ViewerSession() { freeHandle(); }

bool ViewerSession::live() const {
    return std::holds_alternative<Connecting>(phase_) || std::holds_alternative<Authenticating>(phase_) ||
           std::holds_alternative<WaitingApproval>(phase_) || std::holds_alternative<Running>(phase_) ||
           std::holds_alternative<ConfirmingHost>(phase_);
}

QString ViewerSession::title() const {
    if (!savedName_.isEmpty()) return savedName_;
    return hostName_.isEmpty() ? target_ : hostName_;
}

void ViewerSession::setSavedName(const QString& name) {
    const QString trimmed = name.trimmed();
    if (trimmed == savedName_) return;
    savedName_ = trimmed;
    emit titleChanged();
}

QString ViewerSession::estadoParaMenu() const {
    if (std::holds_alternative<Connecting>(phase_)) {
        return reconnectAttempt_ > 0 ? QStringLiteral("reconectando…") : QStringLiteral("conectando…");
    }
    if (std::holds_alternative<Authenticating>(phase_)) return QStringLiteral("conectando…");
    if (std::holds_alternative<ConfirmingHost>(phase_)) return QStringLiteral("esperando tu confirmación");
    if (std::holds_alternative<WaitingApproval>(phase_)) return QStringLiteral("esperando que acepten");
    if (std::holds_alternative<Running>(phase_)) return QString();
    return QStringLiteral("desconectada");
}

void ViewerSession::setPhase(Phase phase) {
    if (phase == phase_) return;
    const bool wasRunning = std::holds_alternative<Running>(phase_);
    phase_ = std::move(phase);
    const bool running = std::holds_alternative<Running>(phase_);
    if (running && !wasRunning) {
        heardNow();
        if (mode_ != Mode::Files) stallTimer_->start();
    } else if (!running && wasRunning) {
        stallTimer_->stop();
        clearStats();
    }
    emit phaseChanged();
}

void ViewerSession::heardNow() { lastHeard_ = std::chrono::steady_clock::now(); }

void ViewerSession::checkStall() {
    const bool stalled = std::holds_alternative<Running>(phase_) && mode_ != Mode::Files &&
                         !ventanasVisibles_.empty() && std::chrono::steady_clock::now() - lastHeard_ > stallAfter;
    if (stalled == stalled_) return;
    stalled_ = stalled;
    emit stalledChanged();
}

void ViewerSession::clearStats() {
    const bool changed = statsLive_ || !(stats_ == SessionStats{});
    stats_ = SessionStats{};
    statsLive_ = false;
    checkStall();
    if (changed) emit statsChanged();
}

void ViewerSession::setHostName(const QString& name) {
    if (name == hostName_) return;
    hostName_ = name;
    emit titleChanged();
}

void ViewerSession::setSendsInput(bool on) {
    if (on == sendsInput_) return;
    sendsInput_ = on;
    emit sendsInputChanged();
}

void ViewerSession::setDropTargeted(bool on) {
    if (on == dropTargeted_) return;
    dropTargeted_ = on;
    emit dropChanged();
}

void ViewerSession::freeHandle() {
    if (handle_ != nullptr) {
        ql_session_free(handle_);
        handle_ = nullptr;
    }
    context_.reset();
}

void ViewerSession::connect(uint32_t deviceID, const std::optional<QString>& password) {
    destination_ = ConnectionTarget::byID(deviceID);
    password_ = password;
    openConnection();
}

void ViewerSession::connect(const ConnectionTarget::Direct& direct, const std::optional<QString>& password) {
    destination_ = ConnectionTarget{ConnectionTarget::Direct{target_, direct.key}};
    password_ = password;
    openConnection();
}

void ViewerSession::openConnection() {
    if (handle_ != nullptr || !destination_) return;
    ++generation_;
    questionExpired_ = false;
    context_ = std::make_unique<ViewerConnectionContext>(ViewerConnectionContext{bridge_, generation_});
    const std::optional<QString> password = password_ && !password_->isEmpty() ? password_ : std::nullopt;
    const OptionalCString passwordArg(password);
    // A host met for the first time is shown to the person before the password leaves.
    const auto mode = static_cast<uint32_t>(mode_) | QL_CONNECT_CONFIRM_NEW_HOST;
    if (const auto* byID = destination_->asByID()) {
        handle_ = ql_session_connect_by_id(core_->raw(), byID->id, passwordArg.get(), mode, context_.get(),
                                           &viewerCallback);
    } else {
        const auto* direct = destination_->asDirect();
        const QByteArray address = direct->address.toUtf8();
        // Once a host has proved itself in this session, every later attempt insists on it: a
        // machine that took its address meanwhile gets nothing of the password.
        const QString& insisted = provenKey_.isEmpty() ? direct->key : provenKey_;
        const OptionalCString key(insisted.isEmpty() ? std::nullopt : std::optional(insisted));
        handle_ = ql_session_connect(core_->raw(), address.constData(), key.get(), passwordArg.get(), mode, 0,
                                     context_.get(), &viewerCallback);
    }
    if (handle_ == nullptr) {
        context_.reset();
        setPhase(Failed{ql::lastError()});
    }
}

void ViewerSession::retry(const QString& password) {
    freeHandle();
    forgetHostPrivacy();
    password_ = password.isEmpty() ? std::nullopt : std::optional(password);
    passwordWorked_ = false;
    if (asksPassword_) {
        asksPassword_ = false;
        emit asksPasswordChanged();
    }
    userClosed_ = false;
    reconnectAttempt_ = 0;
    setPhase(Connecting{});
    setHostName(QString());
    openConnection();
}

std::optional<QString> ViewerSession::trustOfferedIdentity() {
    if (!destination_ || offeredHostKey_.isEmpty()) return QStringLiteral("No hay ninguna identidad nueva que aceptar.");
    const auto* byID = destination_->asByID();
    if (byID == nullptr) {
        // A direct address: only this session learns the new key; saved machines keep theirs.
        provenKey_ = offeredHostKey_;
        offeredHostKey_.clear();
        // Another machine: whether the password is still good there is for it to say.
        passwordWorked_ = false;
        reconnect();
        return std::nullopt;
    }
    const QByteArray key = offeredHostKey_.toUtf8();
    if (!ql_known_host_replace(core_->raw(), byID->id, key.constData())) return ql::lastError();
    offeredHostKey_.clear();
    reconnect();
    return std::nullopt;
}

void ViewerSession::confirmHost(bool trust) {
    if (!std::holds_alternative<ConfirmingHost>(phase_) || handle_ == nullptr) return;
    if (!trust) {
        close();
        return;
    }
    if (destination_ && destination_->asDirect()) provenKey_ = ql::take(ql_session_host_key(handle_));
    ql_session_confirm_host(handle_, true);
    trustHost();
    setPhase(Authenticating{});
}

void ViewerSession::trustHost() {
    if (hostTrusted_) return;
    hostTrusted_ = true;
    emit hostTrustedChanged();
}

void ViewerSession::setNotice(std::optional<QString> text) {
    if (text == notice_) return;
    notice_ = std::move(text);
    emit noticeChanged();
}

void ViewerSession::forgetHostPrivacy() {
    if (!screenBlanked_ && !inputBlocked_) return;
    screenBlanked_ = false;
    inputBlocked_ = false;
    emit privacyChanged();
}

void ViewerSession::reconnect() {
    if (handle_ != nullptr) return;
    userClosed_ = false;
    reconnectAttempt_ = 0;
    setPhase(Connecting{});
    setHostName(QString());
    openConnection();
}

void ViewerSession::close() {
    userClosed_ = true;
    // A new generation: a late event of the closed attempt (a `started` on its way) must not
    // bring the session back.
    ++generation_;
    if (handle_ == nullptr) return;
    freeHandle();
    if (!std::holds_alternative<Closed>(phase_)) setPhase(Closed{QL_DISCONNECT_USER_CLOSED, QString()});
}

void ViewerSession::flashAlreadyOpen() {
    if (!alreadyOpenNotice_) {
        alreadyOpenNotice_ = true;
        emit alreadyOpenNoticeChanged();
    }
    QTimer::singleShot(noticeDuration, this, [this] {
        if (!alreadyOpenNotice_) return;
        alreadyOpenNotice_ = false;
        emit alreadyOpenNoticeChanged();
    });
}

bool ViewerSession::scheduleAutoReconnect(uint32_t reason) {
    const bool reasonFits = reason == QL_DISCONNECT_IDLE_TIMEOUT ||
                            (reason == QL_DISCONNECT_CONNECT_FAILED && reconnectAttempt_ > 0);
    if (!everStarted_ || userClosed_ || !reasonFits || reconnectAttempt_ >= static_cast<int>(reconnectDelays.size())) {
        return false;
    }
    const auto delay = reconnectDelays[static_cast<size_t>(reconnectAttempt_)];
    ++reconnectAttempt_;
    const bool wasConnecting = std::holds_alternative<Connecting>(phase_);
    setPhase(Connecting{});
    if (wasConnecting) emit phaseChanged();  // the menu text turns to "reconectando…"
    QTimer::singleShot(delay, this, [this] {
        if (!userClosed_ && handle_ == nullptr) openConnection();
    });
    return true;
}

// ---- events ----

void ViewerSession::handle(const ViewerEvent& event) {
    namespace ve = viewer_event;
    std::visit(
        [this](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ve::Connected>) {
                // Read before the name is set: the screens it refreshes show the fingerprint.
                firstContactFingerprint_.clear();
                if (handle_ != nullptr && destination_ && destination_->asByID() &&
                    ql_session_first_contact(handle_)) {
                    firstContactFingerprint_ = ql::take(ql_session_host_fingerprint(handle_));
                }
                setHostName(e.hostName);
                hostOS_ = e.os;
                if (displayCount_ != e.displays) {
                    displayCount_ = std::min(e.displays, kMaxDisplays);
                    emit displaysChanged();
                }
                setPhase(Authenticating{});
            } else if constexpr (std::is_same_v<T, ve::Auth>) {
                // The host is answering the password: its identity was known or trusted.
                trustHost();
                handleAuth(e.outcome, e.denial);
            } else if constexpr (std::is_same_v<T, ve::VideoSize>) {
                const QSizeF size(e.width, e.height);
                auto it = videoSizes_.find(e.display);
                if (it == videoSizes_.end() || it->second != size) {
                    videoSizes_[e.display] = size;
                    emit videoSizesChanged();
                }
            } else if constexpr (std::is_same_v<T, ve::Stats>) {
                lastHeard_ = std::chrono::steady_clock::now() - std::chrono::milliseconds(e.stats.quietMilliseconds);
                checkStall();
                if (!(e.stats == stats_) || !statsLive_) {
                    stats_ = e.stats;
                    statsLive_ = true;
                    emit statsChanged();
                }
            } else if constexpr (std::is_same_v<T, ve::HostPrivacy>) {
                if (screenBlanked_ != e.screenBlanked || inputBlocked_ != e.inputBlocked) {
                    screenBlanked_ = e.screenBlanked;
                    inputBlocked_ = e.inputBlocked;
                    emit privacyChanged();
                }
            } else if constexpr (std::is_same_v<T, ve::FileIncoming>) {
                transfers_->startReceiving(e.id, e.name, e.size);
            } else if constexpr (std::is_same_v<T, ve::FileOutgoing>) {
                transfers_->startSending(e.id, e.name, e.size);
            } else if constexpr (std::is_same_v<T, ve::FileProgress>) {
                transfers_->progress(e.id, e.transferred, e.total);
            } else if constexpr (std::is_same_v<T, ve::FileComplete>) {
                transfers_->complete(e.id, e.path);
                // Files of the shared clipboard (bit 31) do not reload the file manager.
                if ((e.id & 0x80000000u) == 0) {
                    ++transferCompletions_;
                    emit transferCompletionsChanged();
                }
            } else if constexpr (std::is_same_v<T, ve::FileFailed>) {
                transfers_->fail(e.id, e.reason);
            } else if constexpr (std::is_same_v<T, ve::FsListing>) {
                remoteFiles_->handleListing(e.requestId, e.ok, e.json);
            } else if constexpr (std::is_same_v<T, ve::FsDone>) {
                remoteFiles_->handleDone(e.requestId, e.ok, e.error);
            } else if constexpr (std::is_same_v<T, ve::Disconnected>) {
                handleDisconnected(e.reason, e.message);
            } else if constexpr (std::is_same_v<T, ve::Started>) {
                handleStarted();
            } else if constexpr (std::is_same_v<T, ve::ConfirmHost>) {
                firstContactFingerprint_ = e.fingerprint;
                setPhase(ConfirmingHost{});
            }
        },
        event);
}

void ViewerSession::handleAuth(uint32_t outcome, uint32_t denial) {
    auto asks = [this] {
        if (asksPassword_) return;
        asksPassword_ = true;
        emit asksPasswordChanged();
    };
    switch (outcome) {
        case QL_AUTH_ACCEPTED: return;
        case QL_AUTH_PENDING_APPROVAL:
            if (!std::holds_alternative<WaitingApproval>(phase_)) approvalSince_ = std::chrono::steady_clock::now();
            setPhase(WaitingApproval{});
            return;
        case QL_AUTH_PASSWORD:
            asks();
            if (password_ && !password_->isEmpty() && passwordWorked_) {
                // The same host took this password before: it has a new one now (a restart with a
                // new session password), and no reconnection can succeed without it.
                reconnectAttempt_ = 0;
                setPhase(Failed{QStringLiteral("La contraseña de ese equipo ha cambiado desde que te conectaste. "
                                               "Escribe la nueva para volver a entrar.")});
                return;
            }
            setPhase(Failed{password_ && !password_->isEmpty() ? QStringLiteral("Contraseña incorrecta.")
                                                                : QStringLiteral("Ese equipo pide una contraseña para entrar.")});
            return;
        case QL_AUTH_TOO_MANY_ATTEMPTS:
            setPhase(Failed{QStringLiteral("Demasiados intentos fallidos. Espera un momento.")});
            return;
        case QL_AUTH_NO_METHOD:
            setPhase(Failed{QStringLiteral("Ese equipo no tiene ninguna forma de acceso configurada.")});
            return;
        case QL_AUTH_BLOCKED: setPhase(Failed{QStringLiteral("Ese equipo ha bloqueado a este.")}); return;
        default: {
            const bool waited = std::holds_alternative<WaitingApproval>(phase_);
            asks();
            setPhase(Failed{deniedText(denial, waited)});
            return;
        }
    }
}

QString ViewerSession::deniedText(uint32_t denial, bool waited) const {
    const QString nobody = QStringLiteral("Nadie aceptó la conexión en el otro equipo. Escribe la contraseña de ese "
                                          "equipo para entrar sin que nadie tenga que aceptar.");
    const QString refused = QStringLiteral("En el otro equipo rechazaron la conexión. Si tienes la contraseña de ese "
                                           "equipo, escríbela para entrar sin que nadie tenga que aceptar.");
    switch (denial) {
        case QL_DENIAL_REFUSED: return refused;
        case QL_DENIAL_NO_ANSWER: return nobody;
        case QL_DENIAL_NO_WAY_TO_ASK:
            return QStringLiteral("En el otro equipo no hay nadie que pueda aceptar la conexión. Escribe la contraseña "
                                  "de ese equipo para entrar.");
        default: break;
    }
    if (!waited) return QStringLiteral("Autenticación rechazada. Escribe la contraseña de ese equipo.");
    // An older host: only the time tells a refusal from its own wait running out.
    const auto margin = std::min<std::chrono::milliseconds>(std::chrono::seconds(2), approvalWait / 10);
    const bool timedOut = std::chrono::steady_clock::now() - approvalSince_ >= approvalWait - margin;
    return timedOut ? nobody : refused;
}

void ViewerSession::handleDisconnected(uint32_t reason, const QString& message) {
    offeredHostKey_.clear();
    if (handle_ != nullptr) {
        offeredHostKey_ = ql::take(ql_session_offered_host_key(handle_));
    }
    freeHandle();
    // Whatever that host session blanked or blocked ended with it.
    forgetHostPrivacy();
    if (reason == QL_DISCONNECT_AUTH_FAILED && std::holds_alternative<Failed>(phase_)) return;
    if (std::holds_alternative<ConfirmingHost>(phase_) && reason != QL_DISCONNECT_USER_CLOSED) {
        // The host gives a viewer a limited time to identify itself: it let go while the person
        // was still being asked. Reconnecting asks again.
        reconnectAttempt_ = 0;
        questionExpired_ = true;
        setPhase(ConnectionLost{reason, message});
        return;
    }
    if (!offeredHostKey_.isEmpty()) {
        // Another identity answered: no reconnection tries it again; the person decides.
        reconnectAttempt_ = 0;
        setPhase(Failed{message});
        return;
    }
    if (reconnectAttempt_ == 0) lastAttemptFailure_.clear();
    if (!message.isEmpty()) lastAttemptFailure_ = message;
    if (scheduleAutoReconnect(reason)) return;
    if (reconnectAttempt_ > 0) {
        reconnectAttempt_ = 0;
        QString text = QStringLiteral("No se pudo recuperar la conexión tras varios intentos.");
        if (!lastAttemptFailure_.isEmpty()) text += QStringLiteral(" Último intento: ") + lastAttemptFailure_;
        setPhase(ConnectionLost{QL_DISCONNECT_IDLE_TIMEOUT, text});
        return;
    }
    if (reason == QL_DISCONNECT_CONNECT_FAILED) {
        setPhase(Failed{message.isEmpty() ? QStringLiteral("No se pudo conectar.") : message});
        return;
    }
    if (userClosed_ || reason == QL_DISCONNECT_USER_CLOSED) {
        setPhase(Closed{reason, message});
        return;
    }
    setPhase(ConnectionLost{reason, message});
}

void ViewerSession::handleStarted() {
    trustHost();
    everStarted_ = true;
    reconnectAttempt_ = 0;
    passwordWorked_ = password_ && !password_->isEmpty();
    if (handle_ != nullptr && destination_ && destination_->asDirect() && provenKey_.isEmpty()) {
        provenKey_ = ql::take(ql_session_host_key(handle_));
    }
    setPhase(Running{});
    reapplyChoices();
    if (handle_ != nullptr) {
        const QString ip = ql::take(ql_session_peer_ip(handle_));
        if (!ip.isEmpty() && onPeerIP) onPeerIP(ip);
    }
}

void ViewerSession::reapplyChoices() {
    if (handle_ == nullptr) return;
    // A host session starts streaming display 0 at the default preset, with nothing blanked or
    // blocked, and takes commands only from now on: what the person chose before (in a session
    // that was lost and is now reconnected, or while this one was starting) is asked again.
    if (displayCount_ > 0 && (currentDisplay_ >= displayCount_ || inputTarget_ >= displayCount_ ||
                              (!extraDisplays_.empty() && *extraDisplays_.rbegin() >= displayCount_))) {
        // Displays this host no longer has are not asked for: it would stream nothing.
        if (currentDisplay_ >= displayCount_) currentDisplay_ = 0;
        if (inputTarget_ >= displayCount_) inputTarget_ = currentDisplay_;
        std::erase_if(extraDisplays_, [this](uint8_t d) { return d >= displayCount_; });
        emit displaysChanged();
    }
    const std::vector<uint8_t> streamed = streamedDisplays();
    if (streamed != std::vector<uint8_t>{0} || inputTarget_ != 0) aplicarPantallas();
    // The core started it at the settings' preset.
    if (quality_ != defaultQuality(core_.get())) ql_session_set_quality(handle_, static_cast<uint32_t>(quality_));
    // The toolbar shows the privacy confirmed only once this host session answers.
    if (wantsScreenBlank_ || wantsInputBlock_) ql_session_set_host_privacy(handle_, wantsScreenBlank_, wantsInputBlock_);
}

// ---- sinks and input ----

void ViewerSession::setSampleSink(uint8_t display, const void* owner, SampleSink sink) {
    bridge_->setSampleSink(display, owner, std::move(sink));
}

void ViewerSession::clearSampleSink(uint8_t display, const void* owner) { bridge_->clearSampleSink(display, owner); }

uint64_t ViewerSession::framesDelivered() const { return bridge_->delivered(); }

void ViewerSession::pointerMove(uint8_t modifiers, float x, float y) {
    if (inputOpen()) ql_session_pointer_move(handle_, modifiers, x, y);
}

void ViewerSession::pointerButton(uint8_t button, bool pressed, uint8_t modifiers, float x, float y) {
    if (inputOpen()) {
        ql_session_pointer_button(handle_, button, pressed, modifiers, x, y);
    }
}

void ViewerSession::scroll(bool precise, uint8_t modifiers, float x, float y, float dx, float dy) {
    if (inputOpen()) ql_session_scroll(handle_, precise, modifiers, x, y, dx, dy);
}

void ViewerSession::key(uint16_t usage, bool pressed, uint8_t modifiers) {
    if (inputOpen()) ql_session_key(handle_, usage, pressed, modifiers);
}

void ViewerSession::releaseAll() {
    if (handle_ != nullptr) ql_session_release_all(handle_);
}

void ViewerSession::requestKeyframe() {
    if (handle_ != nullptr) ql_session_request_keyframe(handle_);
}

}  // namespace quenlaris::app
