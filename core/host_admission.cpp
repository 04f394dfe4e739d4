// A host session's greeting, authentication (password, trusted key or the person at the host)
// and start.
#include "core/host_internal.h"

#include <asio/experimental/awaitable_operators.hpp>

namespace quenlaris::core::host {

namespace {

// One prompt let through the gate; ends it when the answer is known, or as not accepted when
// the session goes first.
class PromptTicket {
public:
    PromptTicket(auth::PolicyHandle policy, crypto::identity::PublicKey key, std::optional<asio::ip::address> from)
        : policy_(std::move(policy)), key_(key), from_(std::move(from)) {}
    PromptTicket(const PromptTicket&) = delete;
    PromptTicket& operator=(const PromptTicket&) = delete;
    ~PromptTicket() {
        if (policy_) finish(false);
    }
    void finish(bool accepted) {
        std::lock_guard lock(policy_->mutex);
        policy_->prompts.finish(key_, from_, accepted);
        policy_.reset();
    }

private:
    auth::PolicyHandle policy_;
    crypto::identity::PublicKey key_;
    std::optional<asio::ip::address> from_;
};

// Accepted (no cause) or why not; nothing once the caller has gone, so that a prompt never
// outlives the one who asked (dropping the receiver closes the prompt's request). A prompt that
// goes away unanswered means nobody is there to ask any more.
using Verdict = std::optional<proto::control::DenialCause>;
asio::awaitable<std::optional<Verdict>> answer_while_there(runtime::OneShotReceiver<ApprovalAnswer> answer,
                                                           transport::Connection connection,
                                                           std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    using proto::control::DenialCause;
    auto either = [](runtime::OneShotReceiver<ApprovalAnswer> answer,
                     transport::Connection connection) -> asio::awaitable<std::optional<Verdict>> {
        auto answered = answer.recv();
        auto gone = connection.closed();
        auto first = co_await (std::move(answered) || std::move(gone));
        if (first.index() == 0) {
            const std::optional<ApprovalAnswer> given = std::get<0>(first);
            if (!given) co_return Verdict{DenialCause::NoWayToAsk};
            switch (given->kind) {
                case ApprovalAnswer::Kind::Allow: co_return Verdict{};
                case ApprovalAnswer::Kind::Unanswered: co_return Verdict{DenialCause::NoAnswer};
                case ApprovalAnswer::Kind::Refuse: break;
            }
            co_return Verdict{DenialCause::Refused};
        }
        log()->info("aprobación: el visor se fue antes de la respuesta; se retira la petición");
        co_return std::nullopt;
    };
    auto waiting = either(std::move(answer), std::move(connection));
    auto got = co_await runtime::with_timeout(limit, std::move(waiting));
    if (!got) co_return Verdict{DenialCause::NoAnswer};
    co_return *got;
}

}  // namespace

// ----- greeting, authentication, start

asio::awaitable<Handled> HostSession::greet(const ViewerMsg::Hello& hello) {
    if (phase_ != SessionPhase::New) co_return fail(SessionError::out_of_order(kHello));
    if (hello.version != proto::control::kProtocolVersion) co_return DisconnectReason::VersionMismatch;
    // The displays are looked up for a viewer that greets, not for every connection.
    const capture::Source source = source_of(*services_);
    auto displays = co_await wait_for_displays(source, *blocking_, services_->timings);
    if (!displays && std::holds_alternative<capture::CaptureError::Unsupported>(displays.error().kind)) {
        // No screen this machine can capture (no X display): the viewer is greeted with none and
        // told why when it asks for a picture (NoDisplay), instead of losing the link; a
        // files-only session needs no screen.
        log()->warn("sesión: no hay ninguna pantalla que capturar (ni servidor X en DISPLAY ni sesión X11); se sigue "
                    "sin pantallas");
        displays = std::vector<capture::DisplayHandle>{};
    }
    if (!displays) co_return fail(SessionError::capture(displays.error()));
    display_list_ = std::move(*displays);
    log()->info("visor conectado: {} ({} capacidades)", session_text::escape_for_log(hello.client_name),
                hello.capabilities.codecs.size());
    caller_ = caller_from_hello(hello.client_name);
    HostMsg::Welcome welcome;
    welcome.version = proto::control::kProtocolVersion;
    welcome.host_name = info_.name;
    welcome.system = info_.os;
    welcome.capabilities = proto::control::Capabilities::host();
    for (std::size_t i = 0; i < display_list_.size() && i < 256; ++i) {
        welcome.displays.push_back(display_list_[i].to_proto(static_cast<std::uint8_t>(i)));
    }
    auto sent = co_await send(std::move(welcome));
    if (!sent) co_return fail(sent.error());
    phase_ = SessionPhase::Greeted;
    co_return std::optional<DisconnectReason>{};
}

asio::awaitable<Handled> HostSession::authenticate(const ViewerMsg::Authenticate& auth) {
    using Outcome = proto::control::AuthOutcome;
    using Kind = auth::AccessDecision::Kind;
    if (phase_ != SessionPhase::Greeted) co_return fail(SessionError::out_of_order(kAuthenticate));

    auth::AccessDecision decision;
    {
        std::lock_guard lock(policy_->mutex);
        std::optional<std::string_view> password;
        if (auth.password) password = *auth.password;
        decision = policy_->policy.evaluate(peer_, password, from_);
    }

    auto answer = [this](Outcome outcome,
                         std::optional<DisconnectReason> then) -> asio::awaitable<Handled> {
        HostMsg result = HostMsg::AuthResult{std::move(outcome)};
        auto sent = co_await send(std::move(result));
        if (!sent) co_return fail(sent.error());
        co_return then;
    };
    const auto refused = std::optional<DisconnectReason>(DisconnectReason::AuthFailed);

    switch (decision.kind) {
        case Kind::Granted:
            phase_ = SessionPhase::Authenticated;
            co_return co_await answer(Outcome::Accepted{}, std::nullopt);
        case Kind::PasswordRequired:
            co_return co_await answer(Outcome::Password{}, refused);
        case Kind::NoAccessMethod:
            co_return co_await answer(Outcome::NoMethod{}, refused);
        case Kind::Backoff:
            co_return co_await answer(Outcome::TooManyAttempts{decision.backoff_ms}, refused);
        case Kind::Blocked:
            co_return co_await answer(Outcome::Blocked{}, refused);
        case Kind::NeedsApproval:
            break;
    }
    if (!auth.password && !approver_) {
        log()->info("conexión sin contraseña y sin interfaz que pregunte: se pide la contraseña");
        co_return co_await answer(Outcome::Password{}, refused);
    }
    std::optional<PromptTicket> ticket;
    if (approver_) {
        // The person at the host sees few prompts: one per viewer key, a few in all, and none
        // for a while from a peer just turned down.
        using Gate = auth::PromptGate::Admission::Kind;
        auth::PromptGate::Admission admission;
        {
            std::lock_guard lock(policy_->mutex);
            admission = policy_->prompts.begin(peer_, from_);
        }
        if (admission.kind == Gate::Busy) {
            log()->info("aprobación: ya hay demasiadas peticiones esperando respuesta; se rechaza la conexión");
            co_return DisconnectReason::Busy;
        }
        if (admission.kind == Gate::Wait) {
            log()->info("aprobación: el visor fue rechazado hace poco; podrá volver a pedirlo en {} ms",
                        admission.wait_ms);
            co_return co_await answer(Outcome::TooManyAttempts{admission.wait_ms}, refused);
        }
        ticket.emplace(policy_, peer_, from_);
    }
    HostMsg asking = HostMsg::AuthResult{Outcome::PendingApproval{}};
    auto pending = co_await send(std::move(asking));
    if (!pending) co_return fail(pending.error());
    const auto answered = co_await ask_user();
    const bool accepted = answered.has_value() && !answered->has_value();
    if (ticket) ticket->finish(accepted);
    if (!answered) co_return DisconnectReason::UserClosed;
    if (accepted) {
        phase_ = SessionPhase::Authenticated;
        co_return co_await answer(Outcome::Accepted{}, std::nullopt);
    }
    // Why, first: a viewer that knows the message words the refusal by it, an older one skips it.
    const proto::control::DenialCause cause = **answered;
    log()->info("aprobación: no se deja entrar al visor ({})", proto::control::to_string(cause));
    HostMsg why = HostMsg::Denial{cause};
    auto told = co_await send(std::move(why));
    if (!told) co_return fail(told.error());
    co_return co_await answer(Outcome::Denied{}, refused);
}

asio::awaitable<std::optional<std::optional<proto::control::DenialCause>>> HostSession::ask_user() {
    if (!approver_) {
        log()->warn("conexión que requiere aprobación pero no hay interfaz que pregunte");
        co_return std::optional<proto::control::DenialCause>{proto::control::DenialCause::NoWayToAsk};
    }
    ApprovalRequest request{peer_.fingerprint().str(), caller_, connection_};
    auto answer = (*approver_)(std::move(request));
    auto waiting = answer_while_there(std::move(answer), link_.connection(), services_->timings.approval);
    co_return co_await std::move(waiting);
}

asio::awaitable<Handled> HostSession::start_session(const ViewerMsg::StartSession& start) {
    if (phase_ != SessionPhase::Authenticated) co_return fail(SessionError::out_of_order(kStartSession));
    quality_ = quality::QualityController(start.quality);
    mode_ = start.mode;
    codec_ = start.codec;

    if (start.mode == SessionMode::FilesOnly) {
        co_await open_machine(start.mode);
        streams_.clear();
        phase_ = SessionPhase::Started;
        log()->info("sesión de sólo archivos: sin captura ni entrada");
        HostMsg started = HostMsg::SessionStarted{start.display, SessionMode::FilesOnly};
        auto sent = co_await send(std::move(started));
        if (!sent) co_return fail(sent.error());
        co_return std::optional<DisconnectReason>{};
    }
    if (display_list_.empty()) {
        log()->warn("sesión: no hay ninguna pantalla encendida que enseñar");
        co_return DisconnectReason::NoDisplay;
    }
    co_await open_machine(start.mode);
    std::uint8_t id = start.display;
    if (id >= display_list_.size()) {
        // Stream ids are display positions: show the first display under its own id, and say so.
        log()->info("sesión: el visor pidió la pantalla {}, que no existe; se enseña la pantalla 0", id);
        id = 0;
    }
    auto stream = co_await start_display(id, start.mode, start.codec);
    if (!stream && unknown_display(stream.error())) {
        // The displays of the greeting are gone and none took their place.
        log()->warn("sesión: no queda ninguna pantalla que enseñar ({})", session_error::to_string(stream.error()));
        co_return DisconnectReason::NoDisplay;
    }
    if (!stream) co_return fail(stream.error());
    streams_.clear();
    streams_.emplace(id, std::move(*stream));
    input_target_ = id;
    phase_ = SessionPhase::Started;
    HostMsg started = HostMsg::SessionStarted{id, start.mode};
    auto sent = co_await send(std::move(started));
    if (!sent) co_return fail(sent.error());
    co_return std::optional<DisconnectReason>{};
}

}  // namespace quenlaris::core::host
