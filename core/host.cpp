#include "core/host.h"

#include <algorithm>
#include <cmath>

#include "core/diag.h"
#include "core/fs.h"
#include "core/session_select.h"
#include "core/transfer.h"
#include "core/transfer_tasks.h"
#include "platform/awake.h"
#include "platform/system.h"
#include "proto/framing.h"
#include "runtime/runtime.h"

namespace quenlaris::core::host {

namespace {

using Clock = std::chrono::steady_clock;
using proto::control::FsRequest;
using proto::input::InputEvent;
namespace framing = proto::framing;

constexpr std::size_t kOutboxCapacity = 32;
// Answers kept for a viewer that does not read them before its messages are left unread.
constexpr std::size_t kMaxWaitingAnswers = 64;
constexpr std::size_t kMaxHeldInput = 10'000;
constexpr std::uint32_t kKeyframeIntervalSeconds = 10;
constexpr std::string_view kAwakeReason = "Quenlaris: sesión remota entrante";
constexpr std::string_view kNoName = "Equipo sin nombre";

// Names of the viewer messages that end a session when they come out of order.
constexpr std::string_view kHello = "Hello";
constexpr std::string_view kAuthenticate = "Authenticate";
constexpr std::string_view kStartSession = "StartSession";
constexpr std::string_view kSelectDisplay = "SelectDisplay";
constexpr std::string_view kSetHostPrivacy = "SetHostPrivacy";
constexpr std::string_view kSetDisplays = "SetDisplays";
constexpr std::string_view kFs = "Fs";

std::shared_ptr<spdlog::logger> log() { return diag::logger("quenlaris_core::host"); }

std::unexpected<SessionError> fail(SessionError e) { return std::unexpected(std::move(e)); }

asio::thread_pool& process_pool() {
    static asio::thread_pool pool(2);
    return pool;
}

input::Rect rect_of(const capture::DisplayHandle& d) {
    return input::Rect{d.bounds[0], d.bounds[1], d.bounds[2], d.bounds[3]};
}

std::uint64_t micros_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

std::shared_ptr<void> keep_awake(const HostServices& s, std::string_view reason) {
    if (s.keep_awake) return s.keep_awake(reason);
    return std::make_shared<platform::system::SessionAwake>(reason);
}

capture::Source source_of(const HostServices& s) { return s.capture ? *s.capture : capture::Source::system(); }

// GCC 12 destroys some temporaries of a co_await full-expression twice (aggregates and lambdas
// passed by value to a coroutine): arguments of awaited calls are built as named locals first.

// Background work of a session, as coroutine functions whose state travels in parameters.
// One file-system request run as a job of the blocking pool; the answer then waits for room in
// the outgoing queue, and is dropped once the session has ended.
asio::awaitable<void> answer_fs(asio::thread_pool* blocking, FsRequest request, runtime::Sender<HostMsg> outbox) {
    auto job = [request = std::move(request)]() -> proto::control::FsReply {
        try {
            return fs::serve(request);
        } catch (const std::exception& e) {
            proto::control::FsError error{proto::control::FsError::Other{e.what()}};
            if (std::holds_alternative<FsRequest::List>(request)) {
                return proto::control::FsReply::Listing{request.id(), std::unexpected(error)};
            }
            return proto::control::FsReply::Done{request.id(), std::unexpected(error)};
        }
    };
    auto reply = co_await runtime::spawn_blocking(*blocking, std::move(job));
    HostMsg response = HostMsg::FsResponse{std::move(reply)};
    (void)co_await outbox.send(std::move(response));
}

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

}  // namespace

std::string_view platform_word() { return "linux"; }

std::string_view on_off(bool value) { return value ? "ON" : "OFF"; }

bool is_paste_shortcut(const InputEvent& event) {
    const auto* key = std::get_if<InputEvent::Key>(&event);
    if (key == nullptr || !key->pressed) return false;
    const std::uint16_t usage = key->code.usage;
    if (usage == 0x19) return (key->mods & (0x02 | 0x08)) != 0;
    if (usage == 0x49) return (key->mods & 0x01) != 0;
    return false;
}

// ---------------------------------------------------------------------------------------------
// HostInfo and Host

HostInfo HostInfo::from(std::optional<std::string> device_name, std::string_view os_version) {
    HostInfo info;
    info.name = device_name && !device_name->empty() ? std::move(*device_name) : std::string(kNoName);
    info.os = std::string(platform_word()) + " " + std::string(os_version);
    return info;
}

HostInfo HostInfo::detect() { return from(platform::system::device_name(), platform::system::os_version()); }

Host Host::with_shared_policy(crypto::identity::Identity identity, HostInfo info, auth::PolicyHandle policy) {
    Host host;
    host.info_ = std::move(info);
    host.identity_ = std::make_shared<const crypto::identity::Identity>(std::move(identity));
    host.policy_ = std::move(policy);
    host.services_ = std::make_shared<const HostServices>();
    return host;
}

Host Host::with_approver(Host host, Approver approver) {
    host.approver_ = std::move(approver);
    return host;
}

Host Host::with_services(Host host, HostServices services) {
    host.services_ = std::make_shared<const HostServices>(std::move(services));
    return host;
}

asio::awaitable<std::expected<std::vector<capture::DisplayHandle>, capture::CaptureError>> wait_for_displays(
    const capture::Source& source, asio::thread_pool& blocking, const HostTimings& timings) {
    const auto deadline = Clock::now() + timings.display_wait;
    for (;;) {
        auto look = [source] { return capture::displays(source); };
        auto list = co_await runtime::spawn_blocking(blocking, std::move(look));
        if (list) co_return list;
        if (!std::holds_alternative<capture::CaptureError::NoDisplay>(list.error().kind)) co_return list;
        if (Clock::now() >= deadline) {
            log()->warn("sesión: ninguna pantalla encendida tras {}s esperando; se sigue sin imagen",
                        std::chrono::duration_cast<std::chrono::seconds>(timings.display_wait).count());
            co_return std::vector<capture::DisplayHandle>{};
        }
        co_await runtime::sleep_for(timings.display_retry);
    }
}

asio::awaitable<ServeResult> Host::serve(transport::link::Link link) const {
    const auto admit_by = Clock::now() + services_->timings.authentication;
    // The loop and the receives it keeps in flight share one strand.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto tasks = std::make_shared<runtime::TaskGroup>();
    auto body = serve_on(std::move(link), tasks, admit_by);
    auto ending = runtime::ending_with(std::move(tasks), std::move(body));
    co_return co_await asio::co_spawn(strand, std::move(ending), asio::use_awaitable);
}

asio::awaitable<ServeResult> Host::serve_connection(transport::Connection connection) const {
    const auto admit_by = Clock::now() + services_->timings.authentication;
    // A peer that never finishes the link's handshake is let go at the same limit: closing the
    // connection ends every wait of the handshake.
    auto expired = std::make_shared<std::atomic<bool>>(false);
    asio::steady_timer watchdog(co_await asio::this_coro::executor, admit_by);
    watchdog.async_wait([connection, expired](const std::error_code& ec) mutable {
        if (ec) return;
        *expired = true;
        connection.close(0, "");
    });
    auto link = co_await transport::link::accept(connection, *identity_);
    watchdog.cancel();
    if (!link) {
        if (*expired) {
            log()->info("sesión: la conexión no completó el saludo seguro a tiempo; se cierra");
            co_return DisconnectReason::IdleTimeout;
        }
        co_return fail(SessionError::transport(std::move(link.error())));
    }
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto tasks = std::make_shared<runtime::TaskGroup>();
    auto body = serve_on(std::move(*link), tasks, admit_by);
    auto ending = runtime::ending_with(std::move(tasks), std::move(body));
    co_return co_await asio::co_spawn(strand, std::move(ending), asio::use_awaitable);
}

asio::awaitable<ServeResult> Host::serve_on(transport::link::Link link, std::shared_ptr<runtime::TaskGroup> tasks,
                                            Clock::time_point admit_by) const {
    using session_select::Source;
    using transport::file::FileRecvStream;
    const HostServices& svc = *services_;
    auto executor = co_await asio::this_coro::executor;

    // Held in the reverse of the order in which they are released.
    std::optional<transport::link::LinkHandle> handle = link.handle;
    auto wake = std::make_shared<session_select::Wake>(executor);
    Source<transport::link::ControlRx, transport::link::Bytes> control(std::move(link.receiver.control), wake);
    // A host receives no video; the receiver is held until the end all the same.
    std::optional<transport::link::VideoRx> video(std::move(link.receiver.video));
    Source<transport::link::FileRx, FileRecvStream> files(std::move(link.receiver.files), wake);

    clock::SessionClock session_clock;
    auto [outbox_tx, outbox_rx] = runtime::channel<HostMsg>(executor, kOutboxCapacity);
    Source<runtime::Receiver<HostMsg>, HostMsg> outgoing(std::move(outbox_rx), wake);
    asio::thread_pool& blocking = svc.blocking != nullptr ? *svc.blocking : process_pool();

    auto [file_clipboard, notice_rx] = clipboard_files::FileClipboard::create(executor);
    Source<runtime::Receiver<clipboard_files::Notice>, clipboard_files::Notice> notices(std::move(notice_rx), wake);
    HostSession::Parts parts{
        .file_clipboard = std::move(file_clipboard),
        .info = info_,
        .link = *handle,
        .outbox = std::move(outbox_tx),
        .policy = policy_,
        .approver = approver_,
        .services = services_,
        .blocking = &blocking,
        .clock = session_clock,
        .executor = executor,
        .tasks = std::move(tasks),
    };
    auto session = std::make_unique<HostSession>(std::move(parts));
    repeat_log::RepeatedWarning undecodable(svc.timings.repeat_summary);

    // Sends one message of the outgoing queue (or a waiting answer) to the viewer.
    auto forward = [&handle](HostMsg message) -> asio::awaitable<std::optional<ServeResult>> {
        auto body = framing::encode(message);
        if (!body) co_return fail(SessionError::protocol(body.error()));
        auto sent = co_await handle->send_control(std::move(*body));
        if (!sent) co_return fail(SessionError::transport(std::move(sent.error())));
        co_return std::nullopt;
    };

    auto next_tick = Clock::now();  // the first tick comes at once
    std::optional<ServeResult> result;
    while (!result) {
        // A viewer that is not admitted in time gets no more of the host, however busy it keeps
        // the loop.
        if (!session->admitted() && Clock::now() >= admit_by) {
            log()->info("sesión: el visor no se identificó en {} s; se cierra",
                        std::chrono::duration_cast<std::chrono::seconds>(svc.timings.authentication).count());
            HostMsg goodbye = HostMsg::Goodbye{DisconnectReason::IdleTimeout};
            (void)co_await session->send(std::move(goodbye));
            result = DisconnectReason::IdleTimeout;
            continue;
        }
        // Too many answers waiting: they go out before more viewer messages are read, so that a
        // viewer that asks faster than it reads waits instead of growing the host's memory.
        if (session->answers_waiting() >= kMaxWaitingAnswers) {
            HostMsg answer = std::move(*session->take_answer());
            auto forwarded = co_await forward(std::move(answer));
            if (forwarded) result = std::move(*forwarded);
            continue;
        }
        // 1. A control message from the viewer.
        if (auto bytes = control.take(executor)) {
            auto message = framing::decode<ViewerMsg>(*bytes);
            if (!message) {
                if (undecodable.occurred(Clock::now())) {
                    log()->warn("mensaje del visor que no se entiende ({} bytes; ¿versión más nueva?): {}; se ignora",
                                bytes->size(), framing::to_string(message.error()));
                }
                continue;
            }
            auto handled = co_await session->handle_viewer(std::move(*message));
            if (!handled) {
                result = fail(std::move(handled.error()));
            } else if (*handled) {
                HostMsg goodbye = HostMsg::Goodbye{**handled};
                (void)co_await session->send(std::move(goodbye));
                result = **handled;
            }
            continue;
        }
        if (control.ended()) {
            auto kind = co_await handle->close_kind(svc.timings.close_wait);
            log()->info("el canal de control del visor se cerró ({})", transport::to_string(kind));
            using transport::link::CloseKind;
            result = (kind == CloseKind::PeerClosed || kind == CloseKind::Local) ? DisconnectReason::UserClosed
                                                                                 : DisconnectReason::IdleTimeout;
            continue;
        }
        // 2. An answer that waited for room, then a message of the session's background work.
        if (auto waiting = session->take_answer()) {
            HostMsg answer = std::move(*waiting);
            auto forwarded = co_await forward(std::move(answer));
            if (forwarded) result = std::move(*forwarded);
            continue;
        }
        if (auto taken = outgoing.take(executor)) {
            HostMsg message = std::move(*taken);
            auto forwarded = co_await forward(std::move(message));
            if (forwarded) result = std::move(*forwarded);
            continue;
        }
        // 3. An incoming file stream; taken only in a started session.
        if (auto stream = files.take(executor)) {
            if (session->phase() == SessionPhase::Started) session->spawn_receive_file(std::move(*stream));
            continue;
        }
        // 4. A finished file of an incoming copied-files set.
        if (auto notice = notices.take(executor)) {
            auto [id, ok] = *notice;
            if (auto content = session->file_clipboard().file_done(id, ok)) session->write_clipboard(*content);
            if (!session->file_clipboard().conjunto_entrante()) session->soltar_retenidos();
            continue;
        }
        // 5. The tick; a late one is not made up.
        if (Clock::now() >= next_tick) {
            const auto now = Clock::now();
            next_tick = now + svc.timings.tick;
            if (auto n = undecodable.due(now)) {
                log()->warn("mensaje del visor que no se entiende: {} más desde el aviso anterior; se ignoran", *n);
            }
            session->report_repeats(now, false);
            if (auto since = session->held_since(); since && now - *since > svc.timings.paste_hold) {
                log()->warn("portapapeles: los archivos tardan demasiado; se suelta el pegar");
                session->soltar_retenidos();
            }
            if (session->phase() == SessionPhase::Started && session->has_streams()) {
                auto pumped = co_await session->pump_clipboard();
                if (!pumped) result = fail(std::move(pumped.error()));
            }
            continue;
        }
        co_await wake->wait_until(session->admitted() ? next_tick : std::min(next_tick, admit_by));
    }

    if (auto n = undecodable.rest()) {
        log()->warn("mensaje del visor que no se entiende: {} más desde el aviso anterior; se ignoran", *n);
    }
    session->report_repeats(Clock::now(), true);
    co_await session->end_tasks();
    session.reset();
    notices.close();
    outgoing.close();
    files.close();
    video.reset();
    control.close();
    handle.reset();
    co_return std::move(*result);
}

bool admit_frame(StreamShared& shared, std::optional<HostMsg::StreamFormat> fresh, bool key,
                 const runtime::Sender<HostMsg>& outbox) {
    std::lock_guard lock(shared.mutex);
    if (fresh) {
        shared.last_format = fresh;
        shared.pending_format = std::move(fresh);
        shared.resend_on_key = false;
    } else if (key && shared.resend_on_key && shared.last_format) {
        shared.pending_format = shared.last_format;
        shared.resend_on_key = false;
    }
    if (!shared.pending_format) return true;
    // The viewer can decode nothing of this stream before its format and a key frame after it:
    // the format goes out with a key frame, and until it has, frames are skipped and the next one
    // is made a key frame.
    if (!key || outbox.try_send(HostMsg(*shared.pending_format)) != runtime::TrySend::Sent) {
        shared.force_keyframe = true;
        return false;
    }
    shared.pending_format.reset();
    return true;
}

// The size of a message that failed only because it is too large to send, if that was the failure.
std::optional<std::uint64_t> too_large(const std::expected<void, SessionError>& sent) {
    if (sent) return std::nullopt;
    if (const auto* t = std::get_if<SessionError::Transport>(&sent.error().kind);
        t != nullptr && t->error.kind == transport::TransportError::ControlTooLarge) {
        return t->error.size;
    }
    if (const auto* p = std::get_if<SessionError::Protocol>(&sent.error().kind);
        p != nullptr && p->error.kind == framing::FramingError::Kind::TooLarge) {
        return p->error.length;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// HostSession

ActiveStream::~ActiveStream() {
    // The capturer feeds the encoder: stop it first.
    capturer.reset();
    encoder.reset();
}

HostSession::HostSession(Parts parts)
    : tasks_(parts.tasks ? std::move(parts.tasks) : std::make_shared<runtime::TaskGroup>()),
      file_clipboard_(std::move(parts.file_clipboard)),
      info_(std::move(parts.info)),
      quality_(proto::control::QualityPrefs{60, 8000, 1.0f}),
      clock_(parts.clock),
      link_(std::move(parts.link)),
      outbox_(std::move(parts.outbox)),
      policy_(std::move(parts.policy)),
      peer_(link_.peer()),
      approver_(std::move(parts.approver)),
      services_(std::move(parts.services)),
      blocking_(parts.blocking),
      executor_(std::move(parts.executor)),
      inject_failed_(services_->timings.repeat_summary),
      refused_privacy_(services_->timings.repeat_summary),
      refused_fs_(services_->timings.repeat_summary),
      refused_file_(services_->timings.repeat_summary) {
    if (link_.connection()) from_ = link_.connection().remote_address().address();
}

HostSession::~HostSession() {
    // Never leave a key or button of the viewer pressed on this machine.
    if (injector_) injector_->release_all();
    streams_.clear();
    paused_.reset();
}

asio::awaitable<void> HostSession::open_machine(SessionMode mode) {
    input::Rect geometry{0, 0, 1, 1};
    auto main = std::find_if(display_list_.begin(), display_list_.end(), [](const auto& d) { return d.main; });
    if (main != display_list_.end()) {
        geometry = rect_of(*main);
    } else if (!display_list_.empty()) {
        geometry = rect_of(display_list_.front());
    }
    struct Opened {
        std::shared_ptr<void> awake;
        std::unique_ptr<platform::clipboard::Clipboard> clipboard;
        std::unique_ptr<platform::guard::HostGuard> guard;
        std::shared_ptr<input::Injector> injector;
    };
    // Each of these may talk to the X server or the session bus: on the blocking pool.
    auto open = [services = services_, mode, geometry]() {
        const HostServices& svc = *services;
        Opened o;
        o.awake = keep_awake(svc, kAwakeReason);
        if (mode == SessionMode::FilesOnly) return o;
        // Video, and the host's clipboard offered to the viewer; input and privacy only for a
        // viewer in control.
        o.clipboard = svc.clipboard ? svc.clipboard() : platform::clipboard::open_clipboard();
        if (mode != SessionMode::Control) return o;
        o.guard = svc.guard ? svc.guard() : platform::host_guard();
        o.injector = svc.injector ? svc.injector(geometry) : input::make_injector(geometry);
        return o;
    };
    auto opened = co_await runtime::spawn_blocking(*blocking_, std::move(open));
    awake_ = std::move(opened.awake);
    clipboard_ = std::move(opened.clipboard);
    guard_ = std::move(opened.guard);
    injector_ = std::move(opened.injector);
}

void HostSession::write_clipboard(const platform::clipboard::ClipboardContent& content) {
    if (clipboard_) clipboard_->write(content);
}

void HostSession::warn_inject_failed(const input::InputError& error) {
    if (inject_failed_.occurred(Clock::now())) log()->warn("no se pudo inyectar el evento: {}", input::to_string(error));
}

void HostSession::report_repeats(Clock::time_point now, bool ending) {
    auto take = [&](repeat_log::RepeatedWarning& w) { return ending ? w.rest() : w.due(now); };
    if (auto n = take(inject_failed_)) log()->warn("no se pudo inyectar el evento: {} veces más desde el aviso anterior", *n);
    if (auto n = take(refused_privacy_)) {
        log()->warn("privacidad: el visor no tiene el control del equipo; {} peticiones más rechazadas", *n);
    }
    if (auto n = take(refused_fs_)) log()->warn("archivos: el visor sólo puede mirar; {} operaciones más rechazadas", *n);
    if (auto n = take(refused_file_)) {
        log()->warn("archivos: el visor sólo puede mirar; {} archivos entrantes más rechazados", *n);
    }
}

std::optional<HostMsg> HostSession::take_answer() {
    if (answers_.empty()) return std::nullopt;
    HostMsg answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
}

asio::awaitable<std::expected<void, SessionError>> HostSession::send(HostMsg message) {
    auto body = framing::encode(message);
    if (!body) co_return fail(SessionError::protocol(body.error()));
    auto sent = co_await link_.send_control(std::move(*body));
    if (!sent) co_return fail(SessionError::transport(std::move(sent.error())));
    co_return std::expected<void, SessionError>{};
}

asio::awaitable<Handled> HostSession::handle_viewer(ViewerMsg message) {
    using M = ViewerMsg;
    const bool admitted = phase_ >= SessionPhase::Authenticated;
    const bool started = phase_ == SessionPhase::Started;
    auto carry_on = [](const std::expected<void, SessionError>& r) -> Handled {
        if (!r) return fail(r.error());
        return std::optional<DisconnectReason>{};
    };
    const Handled go_on = std::optional<DisconnectReason>{};

    if (auto* m = std::get_if<M::Hello>(&message)) co_return co_await greet(*m);
    if (auto* m = std::get_if<M::Authenticate>(&message)) co_return co_await authenticate(*m);
    if (auto* m = std::get_if<M::StartSession>(&message)) co_return co_await start_session(*m);
    if (std::holds_alternative<M::Bye>(message)) co_return DisconnectReason::UserClosed;

    // The messages that need a started session end it when they come earlier.
    if (std::holds_alternative<M::SelectDisplay>(message) && !started) co_return fail(SessionError::out_of_order(kSelectDisplay));
    if (std::holds_alternative<M::SetHostPrivacy>(message) && !started) co_return fail(SessionError::out_of_order(kSetHostPrivacy));
    if (std::holds_alternative<M::SetDisplays>(message) && !started) co_return fail(SessionError::out_of_order(kSetDisplays));
    if (std::holds_alternative<M::Fs>(message) && !started) co_return fail(SessionError::out_of_order(kFs));
    // A viewer that has not been admitted gets nothing done for it.
    if (!admitted) co_return go_on;

    if (auto* m = std::get_if<M::Input>(&message)) {
        input(m->event);
        co_return go_on;
    }
    if (auto* m = std::get_if<M::Retransmit>(&message)) {
        link_.request_retransmit(m->stream, m->frame, m->missing);
        co_return go_on;
    }
    if (auto* m = std::get_if<M::KeyframeRequest>(&message)) {
        if (auto it = streams_.find(m->stream); it != streams_.end()) {
            auto& s = it->second;
            {
                std::lock_guard lock(s.shared->mutex);
                s.shared->resend_on_key = true;
            }
            s.shared->force_keyframe = true;
            if (s.capturer) s.capturer->request_frame();
        }
        co_return go_on;
    }
    if (auto* m = std::get_if<M::SelectDisplay>(&message)) {
        std::vector<std::uint8_t> only(1, m->stream);
        auto r = co_await set_active_displays(std::move(only));
        if (!r) co_return fail(r.error());
        input_target_ = m->stream;
        co_return go_on;
    }
    if (auto* m = std::get_if<M::SetDisplays>(&message)) co_return carry_on(co_await set_active_displays(m->streams));
    if (auto* m = std::get_if<M::SetInputTarget>(&message)) {
        if (streams_.contains(m->stream)) input_target_ = m->stream;
        co_return go_on;
    }
    if (auto* m = std::get_if<M::SetHostPrivacy>(&message)) {
        if (mode_ != SessionMode::Control || !guard_) {
            // Blanking the screens or locking out the person at the host is for a viewer in control.
            if (refused_privacy_.occurred(Clock::now())) {
                log()->warn("privacidad: el visor no tiene el control del equipo; se rechaza la petición");
            }
            HostMsg refused = HostMsg::HostPrivacy{false, false};
            co_return carry_on(co_await send(std::move(refused)));
        }
        guard_->set_blank_screen(m->blank);
        const bool blocked = guard_->set_block_input(m->block);
        log()->info("privacidad: pantalla en negro {}, bloqueo de entrada {} (pedido {})", on_off(m->blank),
                    on_off(blocked), on_off(m->block));
        HostMsg answer = HostMsg::HostPrivacy{m->blank, blocked};
        co_return carry_on(co_await send(std::move(answer)));
    }
    if (auto* m = std::get_if<M::QualityReport>(&message)) {
        auto feedback = quality::Feedback::from(*m);
        // The host's side of the interval: an encoder that cannot keep up lowers the frame rate
        // or the size, as losses on the network do. Every encoder's count starts afresh.
        for (auto& [id, stream] : streams_) {
            if (!stream.encoder) continue;
            const auto load = stream.encoder->take_load();
            if (!load.overloaded()) continue;
            feedback.encoder_overloaded = true;
            log()->debug("calidad: el codificador de la pantalla {} no da abasto ({} de {} fotogramas descartados, "
                         "{} us por fotograma para {} us)",
                         id, load.dropped, load.submitted, load.encode_us_mean, load.interval_us);
        }
        auto decision = quality_.on_feedback(feedback);
        if (!decision) co_return go_on;
        log()->debug("calidad: {} -> {} kbps, {} fps, escala {:.2f}, fec {}", quality::reason_name(decision->reason),
                     decision->kbps, decision->fps, decision->scale, decision->fec);
        co_return carry_on(co_await apply_quality(decision->kbps, decision->scale, decision->fps, decision->fec,
                                                  decision->fps_changed || decision->scale_changed));
    }
    if (auto* m = std::get_if<M::SetQuality>(&message)) {
        quality_.set_ceiling(m->quality);
        co_return carry_on(
            co_await apply_quality(quality_.kbps(), quality_.scale(), quality_.fps(), quality_.fec(), true));
    }
    if (auto* m = std::get_if<M::SetVideoPaused>(&message)) {
        if (!started) co_return go_on;
        co_return carry_on(co_await set_video_paused(m->paused));
    }
    if (auto* m = std::get_if<M::Clipboard>(&message)) {
        if (!started) co_return go_on;
        if (mode_ != SessionMode::Control) {
            log()->debug("portapapeles: el visor no tiene el control del equipo; se ignora su portapapeles");
            co_return go_on;
        }
        auto change = file_clipboard_.remote_changed(m->data);
        if (change.write) write_clipboard(*change.write);
        if (change.fetch) {
            HostMsg fetch = HostMsg::ClipboardFetch{*change.fetch};
            co_return carry_on(co_await send(std::move(fetch)));
        }
        co_return go_on;
    }
    if (auto* m = std::get_if<M::ClipboardFetch>(&message)) {
        if (!started) co_return go_on;
        if (auto job = file_clipboard_.fetch_requested(m->request.set_id, m->request.fetch_id, link_, std::nullopt)) {
            tasks_->spawn(executor_, clipboard_files::send_files(std::move(*job)));
        }
        co_return go_on;
    }
    if (auto* m = std::get_if<M::File>(&message)) {
        if (const auto* abort = std::get_if<proto::control::FileMsg::Abort>(&m->notice)) {
            log()->debug("el visor abortó la transferencia {}", abort->id);
        }
        co_return go_on;
    }
    if (auto* m = std::get_if<M::Fs>(&message)) {
        if (mode_ == SessionMode::ViewOnly) {
            // A viewer that may only watch must not change the host's files either.
            if (refused_fs_.occurred(Clock::now())) {
                log()->warn("archivos: el visor sólo puede mirar; se rechaza la operación {}", m->request.id());
            }
            handle_refused_fs(m->request);
            co_return go_on;
        }
        handle_fs_request(m->request);
        co_return go_on;
    }
    if (auto* m = std::get_if<M::ClockProbe>(&message)) {
        HostMsg reply = HostMsg::ClockReply{m->seq, m->time_us, clock_.now_us()};
        co_return carry_on(co_await send(std::move(reply)));
    }
    // ClockReply: the host keeps no clock estimate of its own.
    co_return go_on;
}

// ----- greeting, authentication, start

asio::awaitable<Handled> HostSession::greet(const ViewerMsg::Hello& hello) {
    if (phase_ != SessionPhase::New) co_return fail(SessionError::out_of_order(kHello));
    if (hello.version != proto::control::kProtocolVersion) co_return DisconnectReason::VersionMismatch;
    // The displays are looked up for a viewer that greets, not for every connection.
    const capture::Source source = source_of(*services_);
    auto displays = co_await wait_for_displays(source, *blocking_, services_->timings);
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
    const bool accepted = co_await ask_user();
    if (ticket) ticket->finish(accepted);
    if (accepted) {
        phase_ = SessionPhase::Authenticated;
        co_return co_await answer(Outcome::Accepted{}, std::nullopt);
    }
    co_return co_await answer(Outcome::Denied{}, refused);
}

asio::awaitable<bool> HostSession::ask_user() {
    if (!approver_) {
        log()->warn("conexión que requiere aprobación pero no hay interfaz que pregunte");
        co_return false;
    }
    ApprovalRequest request{peer_.fingerprint().str(), caller_};
    auto answer = (*approver_)(std::move(request));
    auto got = co_await runtime::with_timeout(services_->timings.approval, answer.recv());
    co_return got && *got && **got;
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
    auto stream = co_await start_stream(display_list_[id], id, start.mode, start.codec);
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

// ----- input and the paste hold

const ActiveStream* HostSession::input_stream() const {
    if (auto it = streams_.find(input_target_); it != streams_.end()) return &it->second;
    if (!streams_.empty()) return &streams_.begin()->second;
    return nullptr;
}

void HostSession::input(const InputEvent& event) {
    const ActiveStream* target = input_stream();
    if (target == nullptr) {
        log()->debug("entrada del visor sin pantalla activa; se descarta");
        return;
    }
    if (target->mode != SessionMode::Control) return;
    if (!held_input_.empty()) {
        if (held_input_.size() < kMaxHeldInput) held_input_.push_back(event);
        return;
    }
    if (is_paste_shortcut(event) && file_clipboard_.conjunto_entrante()) {
        log()->info("portapapeles: se retiene el pegar hasta que lleguen los archivos");
        held_since_ = Clock::now();
        held_input_.push_back(event);
        return;
    }
    if (!injector_) return;
    injector_->set_geometry(rect_of(target->display));
    if (auto r = injector_->inject(event); !r) warn_inject_failed(r.error());
}

void HostSession::soltar_retenidos() {
    if (held_input_.empty()) return;
    std::uint64_t held_ms = 0;
    if (held_since_) {
        held_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *held_since_).count());
    }
    held_since_.reset();
    auto events = std::move(held_input_);
    held_input_.clear();
    log()->info("portapapeles: se suelta el pegar retenido ({} ms)", held_ms);
    const ActiveStream* target = input_stream();
    if (target == nullptr || target->mode != SessionMode::Control || !injector_) return;
    injector_->set_geometry(rect_of(target->display));
    for (const auto& event : events) {
        if (auto r = injector_->inject(event); !r) warn_inject_failed(r.error());
    }
}

// ----- clipboard, files

asio::awaitable<std::expected<void, SessionError>> HostSession::pump_clipboard() {
    if (!clipboard_) co_return std::expected<void, SessionError>{};
    auto content = clipboard_->poll_external_change();
    if (!content) co_return std::expected<void, SessionError>{};
    log()->debug("portapapeles del anfitrión -> visor: {}", content->describe());
    auto offer = co_await file_clipboard_.local_changed(std::move(*content));
    if (!offer) co_return std::expected<void, SessionError>{};
    HostMsg offered = HostMsg::Clipboard{std::move(*offer)};
    auto sent = co_await send(std::move(offered));
    if (auto size = too_large(sent)) {
        // Content too large for one control message is not shared; the session goes on.
        log()->warn("portapapeles: el contenido es demasiado grande para compartirlo ({} bytes); no se envía", *size);
        co_return std::expected<void, SessionError>{};
    }
    co_return sent;
}

void HostSession::handle_refused_fs(const FsRequest& request) {
    proto::control::FsError error{proto::control::FsError::PermissionDenied{}};
    HostMsg::FsResponse response;
    if (std::holds_alternative<FsRequest::List>(request)) {
        response.reply = proto::control::FsReply::Listing{request.id(), std::unexpected(error)};
    } else {
        response.reply = proto::control::FsReply::Done{request.id(), std::unexpected(error)};
    }
    // The viewer waits for this answer: when the queue is full it waits its turn in the session.
    HostMsg answer(std::move(response));
    if (answers_.empty() && outbox_.try_send(answer) == runtime::TrySend::Sent) return;
    answers_.push_back(std::move(answer));
}

void HostSession::handle_fs_request(FsRequest request) {
    if (auto* download = std::get_if<FsRequest::Download>(&request)) {
        spawn_send_file(download->id, std::move(download->path));
        return;
    }
    tasks_->spawn(executor_, answer_fs(blocking_, std::move(request), outbox_));
}

void HostSession::spawn_send_file(std::uint32_t id, std::string path) {
    transfer::HostSend context{.blocking = blocking_, .link = link_, .outbox = outbox_};
    tasks_->spawn(executor_, transfer::host_send(id, std::move(path), std::move(context)));
}

asio::awaitable<void> HostSession::end_tasks() {
    tasks_->stop();
    co_await tasks_->join();
}

void HostSession::spawn_receive_file(transport::file::FileRecvStream stream) {
    if (mode_ == SessionMode::ViewOnly) {
        if (refused_file_.occurred(Clock::now())) {
            log()->warn("archivos: el visor sólo puede mirar; se rechaza un archivo entrante");
        }
        stream.stop();
        return;
    }
    transfer::HostReceive context{
        .blocking = blocking_,
        // Looked up again for every file: the folder may have been made or changed meanwhile.
        .download_dir = services_->download_dir ? services_->download_dir : transfer::default_download_dir(),
        .outbox = outbox_,
        .notices = file_clipboard_.notices(),
        .expected = file_clipboard_.expected(),
    };
    tasks_->spawn(executor_, transfer::host_receive(std::move(stream), std::move(context)));
}

// ----- display streams

asio::awaitable<std::expected<ActiveStream, SessionError>> HostSession::start_stream(capture::DisplayHandle display,
                                                                                     std::uint8_t id,
                                                                                     SessionMode mode,
                                                                                     VideoCodec codec) {
    capture::CaptureConfig config;
    config.display_id = display.id;
    config.fps = quality_.fps();
    config.scale = quality_.scale();
    config.show_cursor = false;
    auto [width, height] = config.output_size(display);

    codec::EncoderConfig encoder_config;
    encoder_config.width = width;
    encoder_config.height = height;
    encoder_config.kbps = quality_.kbps();
    encoder_config.fps = quality_.fps();
    encoder_config.keyframe_interval = kKeyframeIntervalSeconds;
    encoder_config.codec = codec;
    encoder_config.hardware = services_->hardware;
    const auto tuning = quality::screen_tuning(quality_.ceiling(), display.width, display.height);
    encoder_config.qp_floor = tuning.qp_floor;
    encoder_config.motion_range = tuning.motion_range;

    auto shared = std::make_shared<StreamShared>();
    auto link = link_;
    auto outbox = outbox_;
    // Runs on the encoder's thread: the format goes ahead of the frames that need it.
    auto on_encoded = [shared, link, outbox, id, codec, width, height](codec::EncodedFrame frame) mutable {
        std::optional<HostMsg::StreamFormat> fresh;
        if (frame.parameter_sets) {
            fresh.emplace();
            fresh->stream = id;
            fresh->codec = codec;
            fresh->width = frame.size ? frame.size->first : width;
            fresh->height = frame.size ? frame.size->second : height;
            fresh->parameter_sets = std::move(*frame.parameter_sets);
        }
        if (!admit_frame(*shared, std::move(fresh), frame.key, outbox)) return;
        transport::link::VideoCommand::Frame out;
        out.stream = id;
        out.timestamp = static_cast<std::uint32_t>(frame.pts_us);
        out.key = frame.key;
        out.data = std::make_shared<const transport::link::Bytes>(std::move(frame.data));
        (void)link.send_frame(std::move(out));
    };

    auto start = clock_.start();
    auto source = source_of(*services_);
    auto build = [=, on_encoded = std::move(on_encoded)]() mutable -> std::expected<ActiveStream, SessionError> {
            auto encoder = codec::Encoder::create(encoder_config, std::move(on_encoded));
            if (!encoder) return fail(SessionError::codec(encoder.error()));
            std::shared_ptr<codec::Encoder> enc = std::move(*encoder);
            const std::uint64_t bit = transport::link::keyframe_bit(id);
            auto on_captured = [shared, enc, link, start, bit](capture::CapturedFrame frame) {
                const std::uint64_t t = micros_since(start);
                bool force = shared->force_keyframe.exchange(false);
                if ((link.counters().keyframe_needed.fetch_and(~bit) & bit) != 0) force = true;
                if (auto r = enc->encode_at(frame.pixel_buffer, t, force); !r) {
                    log()->warn("no se pudo codificar el fotograma: {}", codec::to_string(r.error()));
                }
            };
            // A still screen sends no frames; a wanted key frame must come all the same.
            auto wanted = [shared, link, bit] {
                return shared->force_keyframe.load() || (link.counters().keyframe_needed.load() & bit) != 0;
            };
            auto capturer = capture::Capturer::start(source, config, std::move(on_captured), std::move(wanted));
            if (!capturer) return fail(SessionError::capture(capturer.error()));
            ActiveStream stream;
            stream.display = display;
            stream.mode = mode;
            stream.codec = codec;
            stream.shared = shared;
            stream.encoder = std::move(enc);
            stream.capturer.emplace(std::move(*capturer));
            return stream;
        };
    auto started = co_await runtime::spawn_blocking(*blocking_, std::move(build));
    if (!started) co_return started;
    if (mode == SessionMode::Control) {
        const bool permitted =
            services_->injector_permission ? services_->injector_permission() : input::Injector::has_permission();
        if (!permitted) log()->warn("falta el permiso de accesibilidad: la entrada se aceptará pero no hará nada");
    }
    co_return started;
}

asio::awaitable<std::expected<void, SessionError>> HostSession::start_into_map(std::uint8_t id, SessionMode mode,
                                                                               VideoCodec codec) {
    auto stream = co_await start_stream(display_list_[id], id, mode, codec);
    if (!stream) co_return fail(stream.error());
    streams_.erase(id);
    streams_.emplace(id, std::move(*stream));
    co_return std::expected<void, SessionError>{};
}

void HostSession::fix_input_target() {
    if (!streams_.contains(input_target_) && !streams_.empty()) input_target_ = streams_.begin()->first;
}

asio::awaitable<std::expected<void, SessionError>> HostSession::set_active_displays(std::vector<std::uint8_t> ids) {
    if (paused_) {
        paused_->ids = std::move(ids);
        co_return std::expected<void, SessionError>{};
    }
    // The session's own mode and codec, so that a selection can start video again after every
    // stream was stopped. A files-only session shows nothing.
    if (mode_ == SessionMode::FilesOnly) co_return std::expected<void, SessionError>{};
    std::erase_if(streams_, [&](const auto& entry) { return std::find(ids.begin(), ids.end(), entry.first) == ids.end(); });
    for (std::uint8_t d : ids) {
        if (streams_.contains(d) || d >= display_list_.size()) continue;
        auto started = co_await start_into_map(d, mode_, codec_);
        if (!started) co_return started;
    }
    fix_input_target();
    co_return std::expected<void, SessionError>{};
}

asio::awaitable<std::expected<void, SessionError>> HostSession::set_video_paused(bool paused) {
    if (paused) {
        if (paused_ || streams_.empty()) co_return std::expected<void, SessionError>{};
        Paused record{{}, streams_.begin()->second.mode, streams_.begin()->second.codec};
        for (const auto& [id, stream] : streams_) record.ids.push_back(id);
        paused_ = std::move(record);
        streams_.clear();
        log()->info("sesión: vídeo en pausa (el visor no lo está enseñando)");
        co_return std::expected<void, SessionError>{};
    }
    if (!paused_) co_return std::expected<void, SessionError>{};
    Paused record = std::move(*paused_);
    paused_.reset();
    for (std::uint8_t d : record.ids) {
        if (d >= display_list_.size()) continue;
        auto started = co_await start_into_map(d, record.mode, record.codec);
        if (!started) co_return started;
    }
    fix_input_target();
    log()->info("sesión: vídeo reanudado");
    co_return std::expected<void, SessionError>{};
}

asio::awaitable<std::expected<void, SessionError>> HostSession::apply_quality(std::uint32_t kbps, float, std::uint8_t,
                                                                              std::uint8_t fec, bool restart) {
    if (streams_.empty()) co_return std::expected<void, SessionError>{};
    if (restart) {
        struct Noted {
            std::uint8_t id;
            SessionMode mode;
            VideoCodec codec;
        };
        std::vector<Noted> noted;
        for (const auto& [id, stream] : streams_) noted.push_back({id, stream.mode, stream.codec});
        streams_.clear();
        for (const auto& n : noted) {
            auto started = co_await start_into_map(n.id, n.mode, n.codec);
            if (!started) co_return started;
        }
    } else {
        for (auto& [id, stream] : streams_) {
            if (auto r = stream.encoder->set_bitrate(kbps); !r) co_return fail(SessionError::codec(r.error()));
        }
    }
    link_.set_fec(fec);
    co_return std::expected<void, SessionError>{};
}

}  // namespace quenlaris::core::host
