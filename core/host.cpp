// The host: its description, and serving one link from the handshake to the session's end.
#include "core/host_internal.h"

namespace quenlaris::core::host {

namespace {

asio::thread_pool& process_pool() {
    static asio::thread_pool pool(2);
    return pool;
}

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

asio::awaitable<ServeResult> Host::serve(transport::link::Link link, ServeHooks hooks) const {
    const auto admit_by = Clock::now() + services_->timings.authentication;
    // The loop and the receives it keeps in flight share one strand.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto tasks = std::make_shared<runtime::TaskGroup>();
    auto body = serve_on(std::move(link), tasks, admit_by, std::move(hooks));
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
    auto accepting = transport::link::accept(connection, *identity_, transport::link::ControlLimits::unadmitted());
    auto link = co_await std::move(accepting);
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
    auto body = serve_on(std::move(*link), tasks, admit_by, ServeHooks{});
    auto ending = runtime::ending_with(std::move(tasks), std::move(body));
    co_return co_await asio::co_spawn(strand, std::move(ending), asio::use_awaitable);
}

asio::awaitable<ServeResult> Host::serve_on(transport::link::Link link, std::shared_ptr<runtime::TaskGroup> tasks,
                                            Clock::time_point admit_by, ServeHooks hooks) const {
    using session_select::Source;
    using transport::file::FileRecvStream;
    const HostServices& svc = *services_;
    auto executor = co_await asio::this_coro::executor;
    const auto greet_by = Clock::now() + svc.timings.hello;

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

    clipboard_files::Options clip_options{
        .side = clipboard_files::Side::Host,
        .blocking = &blocking,
        .area_root = svc.clipboard_area.value_or(std::filesystem::path()),
    };
    auto [file_clipboard, notice_rx] = clipboard_files::FileClipboard::create(executor, std::move(clip_options));
    Source<runtime::Receiver<clipboard_files::Notice>, clipboard_files::Notice> notices(std::move(notice_rx), wake);
    using EndSource = Source<runtime::Receiver<DisconnectReason>, DisconnectReason>;
    std::optional<EndSource> ending;
    if (hooks.end) ending.emplace(std::move(*hooks.end), wake);
    bool told_admitted = false;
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
        .connection = hooks.connection,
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
        // The one who runs the session ended it.
        if (auto reason = ending ? ending->take(executor) : std::nullopt) {
            log()->info("sesión: se termina desde este equipo ({})", proto::control::to_string(*reason));
            HostMsg goodbye = HostMsg::Goodbye{*reason};
            (void)co_await session->send(std::move(goodbye));
            result = *reason;
            continue;
        }
        // A viewer greets at once; one that stays silent holds a place for nothing.
        if (session->phase() == SessionPhase::New && Clock::now() >= greet_by) {
            log()->info("sesión: el visor no saludó en {} ms; se cierra",
                        std::chrono::duration_cast<std::chrono::milliseconds>(svc.timings.hello).count());
            HostMsg goodbye = HostMsg::Goodbye{DisconnectReason::IdleTimeout};
            (void)co_await session->send(std::move(goodbye));
            result = DisconnectReason::IdleTimeout;
            continue;
        }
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
            if (!told_admitted && session->admitted()) {
                told_admitted = true;
                // What a stranger could not send, an admitted viewer may (long clipboard texts).
                handle->lift_control_limits();
                if (hooks.admitted) hooks.admitted(session->caller());
            }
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
        auto until = next_tick;
        if (!session->admitted()) until = std::min(until, admit_by);
        if (session->phase() == SessionPhase::New) until = std::min(until, greet_by);
        co_await wake->wait_until(until);
    }

    // A session that fails on this machine (its screen or its encoder) tells the viewer so: without
    // a goodbye the viewer reads the link's close as the host having ended the session on purpose.
    // A failed link and a viewer that broke the protocol get none, as before.
    if (!*result && (std::holds_alternative<SessionError::Capture>(result->error().kind) ||
                     std::holds_alternative<SessionError::Codec>(result->error().kind))) {
        HostMsg goodbye = HostMsg::Goodbye{DisconnectReason::Internal};
        (void)co_await session->send(std::move(goodbye));
    }
    if (auto n = undecodable.rest()) {
        log()->warn("mensaje del visor que no se entiende: {} más desde el aviso anterior; se ignoran", *n);
    }
    session->report_repeats(Clock::now(), true);
    co_await session->end_tasks();
    session.reset();
    if (ending) ending->close();
    notices.close();
    outgoing.close();
    files.close();
    video.reset();
    control.close();
    handle.reset();
    co_return std::move(*result);
}

namespace {
struct RequestCounts {
    std::atomic<std::uint64_t> by_kind[6] = {};
};
RequestCounts request_counts;
}  // namespace

void detail::count(KeyRequest request) {
    request_counts.by_kind[static_cast<std::size_t>(request)].fetch_add(1, std::memory_order_relaxed);
}

KeyRequestTally key_request_tally() {
    auto get = [](detail::KeyRequest k) {
        return request_counts.by_kind[static_cast<std::size_t>(k)].load(std::memory_order_relaxed);
    };
    using K = detail::KeyRequest;
    return KeyRequestTally{get(K::Viewer), get(K::Link),           get(K::Format),
                           get(K::Start),  get(K::QualityRestart), get(K::CeilingRestart)};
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
        detail::count(detail::KeyRequest::Format);
        return false;
    }
    shared.pending_format.reset();
    return true;
}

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

}  // namespace quenlaris::core::host
