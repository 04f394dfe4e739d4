#include "ffi/session.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/diag.h"
#include "core/session_error.h"
#include "core/session_text.h"
#include "ffi/runtime.h"
#include "ffi/strings.h"
#include "transport/link_noting.h"
#include "proto/framing.h"
#include "proto/unicode.h"

namespace quenlaris::ffi {

namespace viewer = core::viewer;
using proto::control::SessionMode;

namespace {

std::shared_ptr<spdlog::logger> log() { return core::diag::logger("quenlaris_ffi::session"); }

std::int64_t seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string bad_mode_text(std::uint32_t mode) { return "el modo de sesión " + std::to_string(mode) + " no es válido"; }

// ---------------------------------------------------------------------------------------------
// Delegate and shared state

void ViewerDelegate::emit(const QlViewerEvent& event) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || callback_ == nullptr) return;
        in_call_ = true;
        caller_ = std::this_thread::get_id();
    }
    callback_(user_data_, event);
    {
        std::lock_guard lock(mutex_);
        in_call_ = false;
        caller_ = {};
    }
    idle_.notify_all();
}

void ViewerDelegate::close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    // From inside its own callback the caller cannot wait for itself.
    if (in_call_ && caller_ == std::this_thread::get_id()) return;
    idle_.wait(lock, [this] { return !in_call_; });
}

bool ViewerDelegate::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::optional<asio::ip::address> SessionState::peer_ip() const {
    std::lock_guard lock(mutex_);
    return peer_ip_;
}

void SessionState::set_peer_ip(std::optional<asio::ip::address> ip) {
    std::lock_guard lock(mutex_);
    peer_ip_ = std::move(ip);
}

std::optional<crypto::identity::PublicKey> SessionState::host_key() const {
    std::lock_guard lock(mutex_);
    return host_key_;
}

void SessionState::set_host_key(crypto::identity::PublicKey key) {
    std::lock_guard lock(mutex_);
    host_key_ = std::move(key);
}

std::string SessionState::offered_key() const {
    std::lock_guard lock(mutex_);
    return offered_key_;
}

void SessionState::set_offered_key(std::string key) {
    std::lock_guard lock(mutex_);
    offered_key_ = std::move(key);
}

void SessionState::set_on_trust(std::function<void()> commit) {
    std::lock_guard lock(mutex_);
    on_trust_ = std::move(commit);
}

void SessionState::trusted() {
    std::function<void()> commit;
    {
        std::lock_guard lock(mutex_);
        commit = std::exchange(on_trust_, nullptr);
    }
    if (commit) commit();
}

SessionChannels SessionChannels::create(const runtime::Executor& executor) {
    auto [input_tx, input_rx] = runtime::channel<proto::input::InputEvent>(executor, viewer::kInputQueue);
    auto [command_tx, command_rx] = runtime::channel<viewer::ViewerCommand>(executor, viewer::kCommandQueue);
    auto [event_tx, event_rx] = runtime::channel<viewer::ViewerEvent>(executor, viewer::kEventQueue);
    return SessionChannels{std::move(input_tx),  std::move(input_rx), std::move(command_tx),
                           std::move(command_rx), std::move(event_tx), std::move(event_rx)};
}

std::vector<std::string> drop_paths(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = proto::unicode::trim_white_space(line);
        if (!line.empty()) out.emplace_back(line);
        start = end + 1;
    }
    return out;
}

float clamp_unit(float value) {
    if (std::isnan(value)) return 0.0f;
    return std::clamp(value, 0.0f, 1.0f);
}

bool text_fits(std::string_view text) {
    // The cheap bound first: a text above the limit can never fit.
    if (text.size() > transport::link::kMaxSealedControl) return false;
    proto::control::ViewerMsg message = proto::control::ViewerMsg::Input{proto::input::InputEvent::Text{std::string(text)}};
    auto encoded = proto::framing::encode(message);
    return encoded && encoded->size() <= transport::link::kMaxSealedControl;
}

std::optional<SessionMode> session_mode(std::uint32_t mode) {
    switch (mode) {
        case QL_MODE_CONTROL: return SessionMode::Control;
        case QL_MODE_VIEW: return SessionMode::ViewOnly;
        case QL_MODE_FILES: return SessionMode::FilesOnly;
        default: return std::nullopt;
    }
}

viewer::ViewerConfig viewer_config(core::config::SharedConfig& config, std::string_view device_name,
                                   std::optional<std::string> password, SessionMode mode) {
    viewer::ViewerConfig out;
    std::optional<std::uint32_t> device_id;
    {
        std::lock_guard lock(config.mutex);
        const auto& settings = config.config.settings;
        device_id = settings.device_id;
        out.adapt_shortcuts = settings.adapt_shortcuts;
        out.quality = settings.default_quality;
    }
    out.client_name = core::session_text::client_hello_name(device_name, device_id);
    out.password = std::move(password);
    out.mode = mode;
    return out;
}

void emit_disconnect(ViewerDelegate& delegate, std::uint32_t code, std::optional<std::string_view> text) {
    QlViewerEvent event;
    std::memset(&event, 0, sizeof event);
    EventText lent(text);
    event.kind = QL_VIEWER_DISCONNECTED;
    event.code = code;
    event.text = lent.get();
    delegate.emit(event);
}

// ---------------------------------------------------------------------------------------------
// Driver

void PumpControl::stop_loop(std::string text) {
    std::lock_guard lock(mutex);
    unusable = true;
    failure = std::move(text);
    loop.abort();
}

void PumpControl::set_loop(runtime::TaskHandle task) {
    std::lock_guard lock(mutex);
    loop = std::move(task);
    if (unusable) loop.abort();
}

asio::awaitable<void> drive_session(transport::link::Link link, viewer::ViewerConfig config, SessionEnds ends,
                                    std::shared_ptr<SessionState> state, std::shared_ptr<TaskSet> tasks) {
    auto executor = co_await asio::this_coro::executor;
    auto control = std::make_shared<PumpControl>();

    auto pump_rx = std::make_shared<runtime::Receiver<viewer::ViewerEvent>>(std::move(ends.pump));
    auto pump_body = [pump_rx, state, control]() -> asio::awaitable<void> {
        co_await pump_events(std::move(*pump_rx), state, control);
    };
    runtime::TaskHandle pump = runtime::spawn(executor, std::move(pump_body));
    if (tasks) tasks->add(pump);

    const std::string fingerprint = link.handle.peer().fingerprint().str();
    state->set_host_key(link.handle.peer());
    const auto started = std::chrono::steady_clock::now();
    log()->info("sesión: conectados al anfitrión {}", fingerprint);

    // The loop runs as a task of its own so that an unusable stream format ends it at once.
    auto result = std::make_shared<std::optional<viewer::RunResult>>();
    auto parts = std::make_shared<std::tuple<transport::link::Link, viewer::ViewerConfig, runtime::Sender<viewer::ViewerEvent>,
                                             runtime::Receiver<proto::input::InputEvent>,
                                             runtime::Receiver<viewer::ViewerCommand>>>(
        std::move(link), std::move(config), ends.events, std::move(ends.input), std::move(ends.commands));
    auto loop_body = [parts, result]() -> asio::awaitable<void> {
        auto [link, config, events, input, commands] = std::move(*parts);
        auto run = viewer::run(std::move(link), std::move(config), std::move(events), std::move(input),
                               std::move(commands));
        auto ended = co_await std::move(run);
        *result = std::move(ended);
    };
    runtime::TaskHandle loop = runtime::spawn(executor, std::move(loop_body));
    parts.reset();
    runtime::AbortOnDrop loop_guard(loop);
    if (tasks) tasks->add(loop);
    control->set_loop(loop);
    co_await loop.join();

    // Events queued from now on (file tasks winding down) are not delivered: a failed loop queued
    // no end of its own, so a Disconnected after the marker flag is the driver's.
    const bool failed = result->has_value() && !result->value().has_value();
    if (failed) {
        control->marker = true;
        viewer::ViewerEvent marker = viewer::ViewerEvent::Disconnected{};
        auto queued = ends.events.send(std::move(marker));
        (void)co_await std::move(queued);  // false when the pump has already ended
    }
    ends.events = {};
    co_await pump.join();

    const auto seconds = seconds_since(started);
    bool unusable = false;
    std::string failure;
    {
        std::lock_guard lock(control->mutex);
        unusable = control->unusable;
        failure = control->failure;
    }
    if (unusable) {
        // The pump has reported it; the link is gone with the loop.
        log()->warn("sesión: fin con el anfitrión {} tras {}s por error: {}", fingerprint, seconds, failure);
    } else if (result->has_value() && result->value().has_value()) {
        log()->info("sesión: fin con el anfitrión {} tras {}s ({})", fingerprint, seconds,
                    proto::control::to_string(result->value().value()));
    } else if (failed) {
        const std::string text = core::session_error::to_string(result->value().error());
        log()->warn("sesión: fin con el anfitrión {} tras {}s por error: {}", fingerprint, seconds, text);
        emit_disconnect(*state->delegate, QL_DISCONNECT_INTERNAL, text);
    }
}

std::string changed_identity_text(const crypto::identity::PublicKey& known, const std::string& offered) {
    return "La identidad de ese equipo no coincide con la esperada (conocida " + known.fingerprint().str() +
           ", ofrecida " + offered + "). No se le ha enviado nada, tampoco la contraseña.";
}

std::string no_answer_text(const std::string& where) {
    return "Nada respondió en " + where +
           ". Comprueba la dirección y el puerto, y que el otro equipo tenga activadas las conexiones directas.";
}

asio::awaitable<void> connect_direct(transport::Endpoint endpoint, asio::ip::udp::endpoint address,
                                     std::shared_ptr<const crypto::identity::Identity> identity,
                                     std::optional<crypto::identity::PublicKey> pin, viewer::ViewerConfig config,
                                     SessionEnds ends, std::shared_ptr<SessionState> state,
                                     std::shared_ptr<TaskSet> tasks) {
    auto offered = std::make_shared<std::optional<crypto::identity::PublicKey>>();
    auto connecting = transport::link::connect_noting(std::move(endpoint), address, *identity, pin, offered);
    auto linked = co_await std::move(connecting);
    identity.reset();
    if (!linked) {
        const auto& error = linked.error();
        const std::string where = address_text(address);
        if (*offered && pin) {
            // Refused after the host's second handshake message: nothing of this side, let alone
            // the password, reached it.
            const std::string offered_print = (*offered)->fingerprint().str();
            log()->warn("conexión directa a {}: el anfitrión probó otra clave ({}) que la esperada ({})", where,
                        offered_print, pin->fingerprint().str());
            state->set_offered_key((*offered)->to_text());
            emit_disconnect(*state->delegate, QL_DISCONNECT_CONNECT_FAILED, changed_identity_text(*pin, offered_print));
        } else if (error.connection && error.connection->kind == transport::ConnectionError::Kind::TimedOut) {
            log()->warn("conexión directa: nada respondió en {}", where);
            emit_disconnect(*state->delegate, QL_DISCONNECT_CONNECT_FAILED, no_answer_text(where));
        } else {
            log()->warn("conexión directa a {}: {}", where, transport::to_string(error));
            emit_disconnect(*state->delegate, QL_DISCONNECT_CONNECT_FAILED, transport::to_string(error));
        }
        co_return;
    }
    transport::link::Link link = std::move(*linked);
    auto driving = drive_session(std::move(link), std::move(config), std::move(ends), std::move(state), std::move(tasks));
    co_await std::move(driving);
}

namespace {

// The settings' first-contact store, noting whether the host's key was met before.
// With `defer`, a first key is not remembered at once but held for the person's confirmation.
class NotingKnownHosts final : public core::rendezvous::KnownHosts {
public:
    NotingKnownHosts(core::config::ConfigHandle config, bool defer) : config_(config), inner_(std::move(config)), defer_(defer) {}
    core::rendezvous::KnownKey known_key(proto::id::DeviceId id) override {
        auto known = inner_.known_key(id);
        unknown_ = known.state == core::rendezvous::KnownKey::State::None;
        return known;
    }
    void remember(proto::id::DeviceId id, const crypto::identity::PublicKey& key) override {
        if (!defer_) {
            inner_.remember(id, key);
            return;
        }
        held_ = [config = config_, id, key] {
            core::config::ConfigKnownHosts(config).remember(id, key);
        };
    }
    bool unknown() const { return unknown_; }
    // The remembering held back, if any.
    std::function<void()> take_held() { return std::exchange(held_, nullptr); }

private:
    core::config::ConfigHandle config_;
    core::config::ConfigKnownHosts inner_;
    bool defer_;
    bool unknown_ = false;
    std::function<void()> held_;
};

}  // namespace

asio::awaitable<void> connect_by_id(std::shared_ptr<core::rendezvous::RendezvousManager> manager,
                                    core::config::ConfigHandle config, proto::id::DeviceId id,
                                    viewer::ViewerConfig viewer_config, SessionEnds ends,
                                    std::shared_ptr<SessionState> state, std::shared_ptr<TaskSet> tasks) {
    const std::string shown = proto::id::to_string(id);
    log()->info("conectando por ID a {}", shown);
    NotingKnownHosts known(std::move(config), viewer_config.confirm_host);
    auto attempt = manager->connect_by_id(id, known);
    auto result = co_await std::move(attempt);
    state->set_peer_ip(manager->peer_public_ip(id));
    manager.reset();
    if (!result) {
        state->set_offered_key(result.error().offered_key);
        const std::string text = core::rendezvous::to_string(result.error());
        log()->warn("no se pudo abrir camino a {}: {}", shown, text);
        emit_disconnect(*state->delegate, QL_DISCONNECT_CONNECT_FAILED, text);
        co_return;
    }
    state->first_contact = known.unknown();
    // Only a host met for the first time waits for the person; its key is remembered when they
    // trust it.
    viewer_config.confirm_host = viewer_config.confirm_host && known.unknown();
    if (auto held = known.take_held()) {
        if (viewer_config.confirm_host) {
            log()->info("primera conexión con {}: se recordará su clave si la persona confía", shown);
            state->set_on_trust(std::move(held));
        } else {
            held();
        }
    } else if (known.unknown()) {
        log()->info("primera conexión con {}: se recuerda su clave", shown);
    }
    log()->info("camino abierto a {}; empieza la sesión", shown);
    transport::link::Link link = std::move(*result);
    auto driving = drive_session(std::move(link), std::move(viewer_config), std::move(ends), std::move(state),
                                 std::move(tasks));
    co_await std::move(driving);
}

// ---------------------------------------------------------------------------------------------
// Handle

void SessionParts::set_task(runtime::TaskHandle task) {
    std::lock_guard lock(mutex_);
    if (released_) {
        task.abort();
        return;
    }
    task_ = std::move(task);
}

bool SessionParts::offer_input(proto::input::InputEvent event) {
    std::lock_guard lock(mutex_);
    if (released_) return false;
    return input_.try_send(std::move(event)) == runtime::TrySend::Sent;
}

bool SessionParts::offer_command(viewer::ViewerCommand command) {
    std::lock_guard lock(mutex_);
    if (released_) return false;
    return commands_.try_send(std::move(command)) == runtime::TrySend::Sent;
}

bool SessionParts::running() const {
    std::lock_guard lock(mutex_);
    return !released_ && !task_.is_finished();
}

void SessionParts::release() {
    runtime::Sender<proto::input::InputEvent> input;
    runtime::Sender<viewer::ViewerCommand> commands;
    std::optional<transport::Endpoint> endpoint;
    runtime::TaskHandle task;
    {
        std::lock_guard lock(mutex_);
        if (released_) return;
        released_ = true;
        input = std::move(input_);
        commands = std::move(commands_);
        endpoint = std::move(endpoint_);
        task = std::move(task_);
    }
    task.abort();
}

void SessionBook::add(const std::shared_ptr<SessionParts>& parts) {
    std::lock_guard lock(mutex_);
    std::erase_if(parts_, [](const auto& p) { return p.expired(); });
    parts_.push_back(parts);
}

void SessionBook::release_all() {
    std::vector<std::weak_ptr<SessionParts>> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(parts_);
    }
    for (const auto& weak : all) {
        if (auto parts = weak.lock()) parts->release();
    }
}

}  // namespace quenlaris::ffi

void QlSession::close() {
    if (closed.exchange(true)) return;
    if (!state->host_ended.load() && parts->running()) {
        quenlaris::core::diag::logger("quenlaris_ffi::session")
            ->info("sesión: cerrada desde este equipo tras {}s",
                   std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    }
    state->delegate->close();
    parts->release();
}
