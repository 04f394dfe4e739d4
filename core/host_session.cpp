// A host session: its parts, the machine services it opens once admitted, and the viewer's
// messages dispatched by phase.
#include "core/host_internal.h"

namespace quenlaris::core::host {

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
        co_return carry_on(co_await input(m->event));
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
            detail::count(detail::KeyRequest::Viewer);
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
        // The host's side of the interval: an encoder that cannot keep up on average lowers the
        // frame rate or the size; the room the encoders have lets it come back; their time per
        // frame is the host's own share of the latency. Every encoder's count starts afresh.
        bool room_known = true;
        std::uint32_t room_fps = std::numeric_limits<std::uint32_t>::max();
        for (auto& [id, stream] : streams_) {
            if (!stream.encoder) continue;
            const auto load = stream.encoder->take_load();
            const std::uint32_t room = load.room_fps();
            if (room == 0) room_known = false;
            room_fps = std::min(room_fps, room);
            feedback.host_delay_ms = std::max(feedback.host_delay_ms, (load.encode_us_mean + 999) / 1000);
            if (!load.overloaded()) continue;
            feedback.encoder_overloaded = true;
            log()->debug("calidad: el codificador de la pantalla {} no da abasto ({} de {} fotogramas descartados, "
                         "{} us por fotograma para {} us)",
                         id, load.dropped, load.submitted, load.encode_us_mean, load.interval_us);
        }
        if (room_known && room_fps != std::numeric_limits<std::uint32_t>::max()) feedback.encoder_room_fps = room_fps;
        auto decision = quality_.on_feedback(feedback);
        if (!decision) co_return go_on;
        log()->debug("calidad: {} -> {} kbps, {} fps, escala {:.2f}, fec {}", quality::reason_name(decision->reason),
                     decision->kbps, decision->fps, decision->scale, decision->fec);
        // Another size needs new streams; another frame rate only a new capture.
        const auto restart = decision->scale_changed ? Restart::Streams
                             : decision->fps_changed ? Restart::FrameRate
                                                     : Restart::None;
        if (restart == Restart::Streams) detail::count(detail::KeyRequest::QualityRestart);
        co_return carry_on(co_await apply_quality(decision->kbps, decision->scale, decision->fps, decision->fec,
                                                  restart));
    }
    if (auto* m = std::get_if<M::SetQuality>(&message)) {
        quality_.set_ceiling(m->quality);
        detail::count(detail::KeyRequest::CeilingRestart);
        co_return carry_on(
            co_await apply_quality(quality_.kbps(), quality_.scale(), quality_.fps(), quality_.fec(), Restart::Streams));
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
        auto change = co_await file_clipboard_.remote_changed(m->data);
        if (change.write) write_clipboard(*change.write);
        // A paste held for a set the viewer's newer content has replaced pastes that content now.
        if (!file_clipboard_.conjunto_entrante()) soltar_retenidos();
        if (change.fetch) {
            HostMsg fetch = HostMsg::ClipboardFetch{*change.fetch};
            co_return carry_on(co_await send(std::move(fetch)));
        }
        co_return go_on;
    }
    if (auto* m = std::get_if<M::ClipboardFetch>(&message)) {
        if (!started) co_return go_on;
        // Copied files go only to a viewer in control, like every other way into the files.
        if (mode_ != SessionMode::Control) {
            log()->debug("portapapeles: el visor no tiene el control del equipo; no se le mandan archivos");
            co_return go_on;
        }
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

}  // namespace quenlaris::core::host
