// The viewer session's handling of the host's messages, the person's input, the app's commands,
// video and the timers' work; the loop that calls it is in viewer.cpp.
#include "core/viewer_session.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quenlaris::core::viewer::detail {

std::shared_ptr<spdlog::logger> log() { return diag::logger("quenlaris_core::viewer"); }

std::unexpected<SessionError> fail(SessionError e) { return std::unexpected(std::move(e)); }

asio::thread_pool& process_pool() {
    static asio::thread_pool pool(2);
    return pool;
}

std::uint32_t saturate_u32(std::uint64_t v) {
    return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(v);
}

std::uint64_t delta(std::uint64_t before, std::uint64_t after) { return after >= before ? after - before : 0; }

bool link_closed(const SessionError& error) {
    const auto* t = std::get_if<SessionError::Transport>(&error.kind);
    return t != nullptr && t->error.kind == transport::TransportError::Kind::Closed;
}

DisconnectReason reason_of(CloseKind kind) {
    return (kind == CloseKind::PeerClosed || kind == CloseKind::Local) ? DisconnectReason::HostRevoked
                                                                       : DisconnectReason::IdleTimeout;
}

std::atomic<std::uint64_t> asked[6] = {};

void count(Why why) { asked[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed); }

asio::awaitable<void> emit_reliable(runtime::Sender<ViewerEvent> events, ViewerEvent event) {
    // A receiver that is gone drops the event: the session goes on.
    (void)co_await events.send(std::move(event));
}

asio::awaitable<std::expected<void, SessionError>> ViewerSession::send(ViewerMsg message) {
    auto body = framing::encode(message);
    if (!body) co_return fail(SessionError::protocol(body.error()));
    auto sent = co_await link_.send_control(std::move(*body));
    if (!sent) co_return fail(SessionError::transport(std::move(sent.error())));
    co_return std::expected<void, SessionError>{};
}

asio::awaitable<void> ViewerSession::emit(ViewerEvent event) {
    auto events = events_;
    co_await emit_reliable(std::move(events), std::move(event));
}

asio::awaitable<ViewerSession::Step> ViewerSession::handle_host(const transport::link::Bytes& bytes) {
    auto decoded = framing::decode<HostMsg>(bytes);
    if (!decoded) {
        log()->warn("mensaje del anfitrión que no se entiende ({} bytes; ¿versión más nueva?): {}; se ignora",
                    bytes.size(), framing::to_string(decoded.error()));
        co_return go_on();
    }
    HostMsg& message = *decoded;
    using M = HostMsg;
    if (auto* m = std::get_if<M::Welcome>(&message)) co_return co_await on_welcome(*m);
    if (auto* m = std::get_if<M::AuthResult>(&message)) co_return co_await on_auth(*m);
    if (auto* m = std::get_if<M::Denial>(&message)) {
        if (phase_ == Phase::Authenticating) denial_ = m->cause;
        co_return go_on();
    }
    if (auto* m = std::get_if<M::SessionStarted>(&message)) {
        // Only the answer to our own StartSession starts the session.
        if (phase_ != Phase::Starting) co_return go_on();
        phase_ = Phase::Started;
        // The host names the stream it shows, which is not the display asked for when that
        // one does not exist: key-frame requests and the quality ceiling follow the host.
        streamed_ = {m->stream};
        ViewerEvent event = ViewerEvent::Started{m->stream, m->mode};
        co_await emit(std::move(event));
        co_return go_on();
    }
    if (auto* m = std::get_if<M::StreamFormat>(&message)) {
        const std::uint8_t stream = m->stream;
        auto released = hold_.on_format(stream, m->codec, m->parameter_sets);
        ViewerEvent event = ViewerEvent::StreamFormat{m->stream, m->codec, m->width, m->height,
                                                std::move(m->parameter_sets)};
        co_await emit(std::move(event));
        // The app starts a new decoder with each format, which can use nothing before the
        // next key frame. Video travels apart from the control channel, so that key frame may
        // already have come: when it waited for this format (its own parameter sets say which),
        // it and its followers go on now; when one that may be it (no sets to tell, or these) was
        // shown with the old format, or dropped for lack of one, another is asked for. The old
        // format's own key frame is no reason: this one's is on its way.
        formats_.insert(stream);
        gate_.on_lost(stream);
        const bool outran = early_.erase(stream) != 0 || released.dropped;
        const bool shown_before = key_since_format_.erase(stream) != 0 && released.key_went_ahead;
        if (!released.frames.empty()) {
            log()->debug("stream {}: {} fotograma(s) esperaban este formato", stream, released.frames.size());
            for (auto& frame : released.frames) {
                auto shown = frame_event(std::move(frame));
                if (!shown) continue;
                if (std::get<ViewerEvent::Frame>(*shown).key) key_since_format_.insert(stream);
                co_await emit(std::move(*shown));
            }
            co_return go_on();
        }
        if (outran || shown_before) co_return co_await request_keyframe(stream, Why::NewFormat);
        co_return go_on();
    }
    if (auto* m = std::get_if<M::HostPrivacy>(&message)) {
        ViewerEvent event = ViewerEvent::HostPrivacy{m->blank, m->block};
        co_await emit(std::move(event));
        co_return go_on();
    }
    if (auto* m = std::get_if<M::Clipboard>(&message)) co_return co_await on_clipboard(m->data);
    if (auto* m = std::get_if<M::File>(&message)) {
        co_await on_file_notice(m->notice);
        co_return go_on();
    }
    if (auto* m = std::get_if<M::ClockProbe>(&message)) {
        ViewerMsg out = ViewerMsg::ClockReply{m->seq, m->time_us, clock_.now_us()};
        auto sent = co_await send(std::move(out));
        if (!sent) co_return fail(sent.error());
        co_return go_on();
    }
    if (auto* m = std::get_if<M::ClockReply>(&message)) {
        last_heard_ = Clock::now();
        sync_.observe(m->echoed, m->time_us, clock_.now_us());
        co_return go_on();
    }
    if (auto* m = std::get_if<M::Goodbye>(&message)) co_return end(m->reason);
    if (auto* m = std::get_if<M::FsResponse>(&message)) {
        co_await on_fs_reply(m->reply);
        co_return go_on();
    }
    if (auto* m = std::get_if<M::ClipboardFetch>(&message)) {
        // Copied files travel only in control sessions, which are the only ones that offer.
        if (shares_clipboard()) {
            auto job = files_.fetch_requested(m->request.set_id, m->request.fetch_id, link_,
                                              clip_aviso(events_, executor_));
            if (job) tasks_->spawn(executor_, clipboard_files::send_files(std::move(*job)));
        }
        co_return go_on();
    }
    co_return go_on();  // reserved cases and Displays
}

asio::awaitable<ViewerSession::Step> ViewerSession::on_welcome(const HostMsg::Welcome& w) {
    // A second greeting changes nothing.
    if (phase_ != Phase::Greeting || welcomed_) co_return go_on();
    log()->info("saludo del anfitrión: {} ({}), protocolo {}, {} pantallas",
                session_text::escape_for_log(w.host_name), session_text::escape_for_log(w.system), w.version,
                w.displays.size());
    if (w.version != proto::control::kProtocolVersion) co_return end(DisconnectReason::VersionMismatch);
    if (config_.mode == SessionMode::FilesOnly && !w.capabilities.files_only) {
        log()->warn("el anfitrión {} no admite sesiones de sólo archivos (versión antigua)",
                    session_text::escape_for_log(w.host_name));
        co_return end(DisconnectReason::VersionMismatch);
    }
    welcomed_ = true;
    displays_ = w.displays;
    host_os_ = w.system;
    ViewerEvent event = ViewerEvent::Connected{w.host_name, w.system, w.displays};
    co_await emit(std::move(event));
    if (config_.confirm_host) {
        ViewerEvent ask = ViewerEvent::ConfirmHost{};
        co_await emit(std::move(ask));
        phase_ = Phase::Confirming;
        co_return go_on();
    }
    co_return co_await authenticate();
}

asio::awaitable<ViewerSession::Step> ViewerSession::authenticate() {
    ViewerMsg out = ViewerMsg::Authenticate{config_.password};
    auto sent = co_await send(std::move(out));
    if (!sent) co_return fail(sent.error());
    phase_ = Phase::Authenticating;
    co_return go_on();
}

asio::awaitable<ViewerSession::Step> ViewerSession::on_auth(const HostMsg::AuthResult& r) {
    // Only an answer to our Authenticate counts; a repeated acceptance starts nothing twice.
    if (phase_ != Phase::Authenticating) co_return go_on();
    ViewerEvent::Auth auth{r.outcome};
    if (std::holds_alternative<AuthOutcome::Denied>(r.outcome)) auth.denial = denial_;
    denial_.reset();
    ViewerEvent event = std::move(auth);
    co_await emit(std::move(event));
    if (std::holds_alternative<AuthOutcome::PendingApproval>(r.outcome)) co_return go_on();
    if (!std::holds_alternative<AuthOutcome::Accepted>(r.outcome)) co_return end(DisconnectReason::AuthFailed);
    ViewerMsg out = ViewerMsg::StartSession{config_.display, config_.mode, config_.codec, prefs()};
    auto sent = co_await send(std::move(out));
    if (!sent) co_return fail(sent.error());
    phase_ = Phase::Starting;
    co_return go_on();
}

asio::awaitable<ViewerSession::Step> ViewerSession::on_clipboard(const proto::control::ClipboardData& data) {
    // The host's clipboard is taken only in a started session that shares one.
    if (!started() || config_.mode == SessionMode::FilesOnly) co_return go_on();
    auto change = co_await files_.remote_changed(data);
    if (change.write) clipboard_->write(*change.write);
    if (change.abandoned && change.abandoned->anunciado()) {
        // The app was told of the set: it ends, replaced by what the host copied since.
        ViewerEvent failed = ViewerEvent::FileFailed{std::string(kCopyReplaced), change.abandoned->id};
        co_await emit(std::move(failed));
    }
    if (change.fetch) {
        ViewerMsg out = ViewerMsg::ClipboardFetch{*change.fetch};
        auto sent = co_await send(std::move(out));
        if (!sent) co_return fail(sent.error());
    }
    co_return go_on();
}

asio::awaitable<void> ViewerSession::on_file_notice(const proto::control::FileMsg& notice) {
    using F = proto::control::FileMsg;
    const std::uint32_t id = notice.id();
    if (id & kClipboardTransferBit) co_return;  // clipboard sets report through their notifier
    // The host's progress is not shown: each transfer has one series, from this side's count.
    const auto sending = transfers_->sending(id);
    if (!sending) co_return;  // already reported
    std::optional<ViewerEvent> event;
    if (std::holds_alternative<F::Done>(notice)) {
        // A sent file is complete once it is on the host's disk; a download completes here.
        if (*sending && transfers_->close(id)) event = ViewerEvent::FileComplete{std::nullopt, id};
    } else if (const auto* a = std::get_if<F::Abort>(&notice)) {
        // A download the host could not start: no stream comes.
        const bool failed = *sending || transfers_->download_folders.take(id).has_value();
        if (failed && transfers_->close(id)) {
            event = ViewerEvent::FileFailed{proto::control::to_string(a->reason), id};
        }
    } else if (const auto* f = std::get_if<F::Failed>(&notice)) {
        // The host's cause comes just before its Abort, which then finds the transfer reported.
        const auto words = failure_words(f->cause);
        const bool failed = !words.empty() && (*sending || transfers_->download_folders.take(id).has_value());
        if (failed && transfers_->close(id)) event = ViewerEvent::FileFailed{std::string(words), id};
    }
    if (event) co_await emit(std::move(*event));
}

asio::awaitable<void> ViewerSession::end_transfers() {
    tasks_->stop();
    co_await tasks_->join();
    for (auto& event : transfers_->close_all(kSessionEnded)) co_await emit(std::move(event));
}

asio::awaitable<void> ViewerSession::on_fs_reply(const proto::control::FsReply& reply) {
    using R = proto::control::FsReply;
    if (const auto* l = std::get_if<R::Listing>(&reply)) {
        ViewerEvent event = ViewerEvent::FsListing{l->id, {}};
        auto& listing = std::get<ViewerEvent::FsListing>(event).listing;
        if (l->result) listing = *l->result;
        else listing = std::unexpected(describe_fs_error(l->result.error()));
        co_await emit(std::move(event));
    } else if (const auto* d = std::get_if<R::Done>(&reply)) {
        std::optional<std::string> error;
        if (!d->result) error = describe_fs_error(d->result.error());
        ViewerEvent event = ViewerEvent::FsDone{d->id, std::move(error)};
        co_await emit(std::move(event));
    }
}

asio::awaitable<ViewerSession::Step> ViewerSession::handle_input(const InputEvent& event) {
    // Input means something only to a host that injects it: a session in full control.
    if (!started() || config_.mode != SessionMode::Control) co_return go_on();
    if (host::is_paste_shortcut(event)) {
        // What the person pastes must be on the host first.
        if (auto content = clipboard_->poll_external_change()) {
            if (auto data = co_await files_.local_changed(std::move(*content))) {
                ViewerMsg out = ViewerMsg::Clipboard{std::move(*data)};
                auto sent = co_await send(std::move(out));
                if (!sent) co_return fail(sent.error());
            }
        }
    }
    const bool swap = config_.adapt_shortcuts && swaps_ctrl_cmd(host_os_);
    ViewerMsg out = ViewerMsg::Input{adapt_shortcut(event, swap)};
    auto sent = co_await send(std::move(out));
    if (!sent) co_return fail(sent.error());
    co_return go_on();
}

asio::awaitable<ViewerSession::Step> ViewerSession::handle_command(ViewerCommand command) {
    using C = ViewerCommand;
    auto sent_or = [](std::expected<void, SessionError> r) -> Step {
        if (!r) return fail(r.error());
        return go_on();
    };
    if (auto* c = std::get_if<C::ConfirmHost>(&command)) {
        if (phase_ != Phase::Confirming) co_return go_on();
        if (!c->trust) {
            log()->info("la persona no confió en el anfitrión; no se le envía nada");
            co_return end(DisconnectReason::UserClosed);
        }
        co_return co_await authenticate();
    }
    if (auto* c = std::get_if<C::SelectDisplay>(&command)) {
        if (!started()) co_return go_on();
        streamed_ = {c->display};
        ViewerMsg out = ViewerMsg::SelectDisplay{c->display};
        co_return sent_or(co_await send(std::move(out)));
    }
    if (auto* c = std::get_if<C::SetDisplays>(&command)) {
        if (!started()) co_return go_on();
        streamed_ = c->displays;
        ViewerMsg out = ViewerMsg::SetDisplays{c->displays};
        co_return sent_or(co_await send(std::move(out)));
    }
    if (auto* c = std::get_if<C::SetInputTarget>(&command)) {
        ViewerMsg out = ViewerMsg::SetInputTarget{c->display};
        co_return sent_or(co_await send(std::move(out)));
    }
    if (auto* c = std::get_if<C::SetHostPrivacy>(&command)) {
        if (!started()) co_return go_on();
        ViewerMsg out = ViewerMsg::SetHostPrivacy{c->blank, c->block};
        co_return sent_or(co_await send(std::move(out)));
    }
    if (std::holds_alternative<C::RequestKeyframes>(command)) {
        for (auto stream : streamed_) {
            ViewerMsg out = ViewerMsg::KeyframeRequest{stream};
            auto sent = co_await send(std::move(out));
            if (!sent) co_return fail(sent.error());
            hold_.expect(stream);
        }
        co_return go_on();
    }
    if (auto* c = std::get_if<C::SetQuality>(&command)) {
        quality_ = c->preset;
        ViewerMsg out = ViewerMsg::SetQuality{prefs()};
        co_return sent_or(co_await send(std::move(out)));
    }
    if (!started()) {
        // The host ends a session that asks for files before it started it: answered here.
        if (auto refused = refuse_file_command(command, std::string(kNotStartedText))) {
            co_await emit(std::move(*refused));
            co_return go_on();
        }
    }
    if (config_.mode == SessionMode::ViewOnly) {
        // The host refuses a viewer that may only watch: nothing is sent that it would refuse.
        if (auto refused = refuse_file_command(command, describe_fs_error(proto::control::FsError::PermissionDenied{}))) {
            co_await emit(std::move(*refused));
            co_return go_on();
        }
    }
    if (auto* c = std::get_if<C::SendFile>(&command)) {
        spawn_send_file(c->id, c->path, std::nullopt);
        co_return go_on();
    }
    using proto::control::FsRequest;
    if (auto* c = std::get_if<C::FsList>(&command)) {
        ViewerMsg out = ViewerMsg::Fs{FsRequest::List{c->id, c->path}};
        co_return sent_or(co_await send(std::move(out)));
    }
    if (auto* c = std::get_if<C::FsMkdir>(&command)) {
        ViewerMsg out = ViewerMsg::Fs{FsRequest::MakeDir{c->id, c->parent, c->name}};
        co_return sent_or(co_await send(std::move(out)));
    }
    if (auto* c = std::get_if<C::FsDelete>(&command)) {
        ViewerMsg out = ViewerMsg::Fs{FsRequest::Delete{c->id, c->path}};
        co_return sent_or(co_await send(std::move(out)));
    }
    if (auto* c = std::get_if<C::FsRename>(&command)) {
        ViewerMsg out = ViewerMsg::Fs{FsRequest::Rename{c->id, c->path, c->new_name}};
        co_return sent_or(co_await send(std::move(out)));
    }
    if (auto* c = std::get_if<C::FsDownload>(&command)) {
        transfers_->download_folders.put(c->id, c->folder);
        transfers_->open(c->id, false);
        ViewerMsg out = ViewerMsg::Fs{FsRequest::Download{c->id, c->remote}};
        co_return sent_or(co_await send(std::move(out)));
    }
    if (auto* c = std::get_if<C::FsUpload>(&command)) {
        spawn_send_file(c->id, c->local, c->remote_folder);
        co_return go_on();
    }
    if (auto* c = std::get_if<C::DropFiles>(&command)) co_return co_await drop_files(std::move(*c));
    if (auto* c = std::get_if<C::SetVideoPaused>(&command)) {
        if (c->paused == video_paused_ || config_.mode == SessionMode::FilesOnly) co_return go_on();
        video_paused_ = c->paused;
        log()->debug("vídeo {}", c->paused ? "en pausa" : "reanudado");
        ViewerMsg out = ViewerMsg::SetVideoPaused{c->paused};
        co_return sent_or(co_await send(std::move(out)));
    }
    co_return go_on();
}

asio::awaitable<ViewerSession::Step> ViewerSession::drop_files(ViewerCommand::DropFiles drop) {
    if (!started() || config_.mode != SessionMode::Control || drop.paths.empty()) co_return go_on();
    auto data = co_await files_.offer_dropped(std::move(drop.paths));
    if (!data) co_return go_on();
    using namespace proto::input;
    const ViewerMsg messages[] = {
        ViewerMsg::Clipboard{std::move(*data)},
        ViewerMsg::Input{input_events::PointerMove{drop.x, drop.y, 0}},
        ViewerMsg::Input{input_events::PointerButton{drop.x, drop.y, 0, true, 0}},
        ViewerMsg::Input{input_events::PointerButton{drop.x, drop.y, 0, false, 0}},
    };
    for (const auto& m : messages) {
        auto sent = co_await send(m);
        if (!sent) co_return fail(sent.error());
    }
    paste_at_ = Clock::now() + timings_.paste_delay;
    co_return go_on();
}

asio::awaitable<ViewerSession::Step> ViewerSession::paste_now() {
    paste_at_.reset();
    for (auto& event : paste_events(host_os_)) {
        ViewerMsg out = ViewerMsg::Input{std::move(event)};
        auto sent = co_await send(std::move(out));
        if (!sent) co_return fail(sent.error());
    }
    co_return go_on();
}

std::optional<ViewerEvent> ViewerSession::refuse_file_command(const ViewerCommand& command, const std::string& why) {
    using C = ViewerCommand;
    if (const auto* c = std::get_if<C::SendFile>(&command)) return ViewerEvent::FileFailed{why, c->id};
    if (const auto* c = std::get_if<C::FsUpload>(&command)) return ViewerEvent::FileFailed{why, c->id};
    if (const auto* c = std::get_if<C::FsDownload>(&command)) return ViewerEvent::FileFailed{why, c->id};
    if (const auto* c = std::get_if<C::FsList>(&command)) {
        return ViewerEvent::FsListing{c->id, std::unexpected(why)};
    }
    if (const auto* c = std::get_if<C::FsMkdir>(&command)) return ViewerEvent::FsDone{c->id, why};
    if (const auto* c = std::get_if<C::FsDelete>(&command)) return ViewerEvent::FsDone{c->id, why};
    if (const auto* c = std::get_if<C::FsRename>(&command)) return ViewerEvent::FsDone{c->id, why};
    return std::nullopt;
}

transfer::ViewerContext ViewerSession::transfer_context() const {
    return transfer::ViewerContext{
        .blocking = &blocking_,
        .link = link_,
        .events = events_,
        .transfers = transfers_,
        .download_dir = download_dir_,
        .expected = files_.expected(),
        .sets = files_.sets(),
        .notices = files_.notices(),
    };
}

void ViewerSession::spawn_send_file(std::uint32_t id, std::filesystem::path path, std::optional<std::string> remote_folder) {
    transfers_->open(id, true);
    tasks_->spawn(executor_, transfer::viewer_send(id, std::move(path), std::move(remote_folder), transfer_context()));
}

void ViewerSession::spawn_receive_file(transport::file::FileRecvStream stream) {
    tasks_->spawn(executor_, transfer::viewer_receive(std::move(stream), transfer_context()));
}

asio::awaitable<void> ViewerSession::on_copy_file_done(std::uint32_t id, bool ok) {
    auto set = files_.conjunto_entrante();
    auto content = files_.file_done(id, ok);
    if (content) {
        clipboard_->write(*content);
        if (set) {
            std::optional<std::string> first;
            if (const auto* f = std::get_if<platform::clipboard::ClipboardContent::Files>(&*content);
                f && !f->paths.empty()) {
                first = lossy_utf8(f->paths.front().native());
            }
            ViewerEvent event = ViewerEvent::FileComplete{std::move(first), set->id};
            co_await emit(std::move(event));
        }
    } else if (set && !files_.conjunto_entrante()) {
        ViewerEvent event = ViewerEvent::FileFailed{std::string(kCopyFileMissing), set->id};
        co_await emit(std::move(event));
    }
}

asio::awaitable<ViewerSession::Step> ViewerSession::probe() {
    // The clock estimate times pictures; with the video paused there are none, and each probe
    // and its reply would be most of what the link carries. The link's own keep-alive holds it.
    if (video_paused_) co_return go_on();
    ++probe_seq_;
    ViewerMsg out = ViewerMsg::ClockProbe{probe_seq_, clock_.now_us()};
    auto sent = co_await send(std::move(out));
    if (!sent) co_return fail(sent.error());
    co_return go_on();
}

asio::awaitable<ViewerSession::Step> ViewerSession::look_at_clipboard() {
    // The viewer's clipboard goes to the host only in full control: a view-only session must
    // not hand the host what the person copies on this machine.
    if (!shares_clipboard()) co_return go_on();
    auto content = clipboard_->poll_external_change();
    if (!content) co_return go_on();
    log()->debug("portapapeles local -> anfitrión: {}", content->describe());
    auto data = co_await files_.local_changed(std::move(*content));
    if (!data) co_return go_on();
    ViewerMsg out = ViewerMsg::Clipboard{std::move(*data)};
    auto sent = co_await send(std::move(out));
    if (!sent) co_return fail(sent.error());
    co_return go_on();
}

asio::awaitable<ViewerSession::Step> ViewerSession::handle_video(transport::link::VideoEvent event) {
    using V = transport::link::VideoEvent;
    if (auto* f = std::get_if<V::Frame>(&event.value)) {
        last_heard_ = Clock::now();
        const std::uint8_t stream = f->frame.stream;
        // The link numbers each stream's frames one after another; a frame it released past a
        // gap (after giving up on a lost one) refers to a picture the decoder never had.
        const bool gap = follows_gap(f->frame);
        if (gap) {
            log()->debug("stream {}: falta el fotograma anterior al {}; esperando keyframe", stream,
                         f->frame.frame);
            gate_.on_lost(stream);
            // Frames held for a format coming would reach the decoder past the hole.
            if (hold_.drop(stream)) early_.insert(stream);
        }
        switch (hold_.offer(f->frame)) {
            case FormatHold::Verdict::Held:
                if (!hold_.holding_more(stream)) log()->debug("stream {}: keyframe de un formato que aún no llega; se guarda", stream);
                co_return go_on();
            case FormatHold::Verdict::Overflow:
                log()->debug("stream {}: el formato nuevo no llega; esperando keyframe", stream);
                gate_.on_lost(stream);
                early_.insert(stream);
                co_return co_await request_keyframe(stream, Why::NewFormat);
            case FormatHold::Verdict::Pass:
                break;
        }
        if (!handle_frame(std::move(f->frame))) {
            log()->debug("la interfaz no da abasto; fotograma descartado");
            if (ui_dropped_ < std::numeric_limits<std::uint32_t>::max()) ++ui_dropped_;
            gate_.on_lost(stream);
            co_return co_await request_keyframe(stream, Why::NotShown);
        }
        if (gap) co_return co_await request_keyframe(stream, Why::Gap);
        co_return go_on();
    }
    if (auto* m = std::get_if<V::Missing>(&event.value)) {
        if (m->missing.size() > kMaxResendAsk) m->missing.resize(kMaxResendAsk);
        ledger_.note(m->stream, m->frame, m->missing);
        ViewerMsg out = ViewerMsg::Retransmit{m->stream, m->frame, std::move(m->missing)};
        auto sent = co_await send(std::move(out));
        if (!sent) co_return fail(sent.error());
        co_return go_on();
    }
    if (auto* l = std::get_if<V::Lost>(&event.value)) {
        log()->debug("stream {}: {} fotograma(s) perdido(s); esperando keyframe", l->stream, l->count);
        gate_.on_lost(l->stream);
        co_return co_await request_keyframe(l->stream, Why::Lost);
    }
    co_return go_on();
}

bool ViewerSession::follows_gap(const proto::assembler::AssembledFrame& frame) {
    auto [it, first] = last_frame_.try_emplace(frame.stream, frame.frame);
    const bool gap = !first && frame.frame != it->second + 1 && (frame.keyframe & 1) == 0;
    it->second = frame.frame;
    return gap;
}

std::optional<ViewerEvent> ViewerSession::frame_event(proto::assembler::AssembledFrame frame) {
    const bool key = (frame.keyframe & 1) != 0;
    if (!formats_.contains(frame.stream)) {
        // Video travels apart from the control channel, so a stream's first frame can come
        // before its format; the app could not decode it, nor anything after it.
        early_.insert(frame.stream);
        gate_.on_lost(frame.stream);
        return std::nullopt;
    }
    if (!gate_.admit(frame.stream, key)) return std::nullopt;
    auto latency = clock::frame_latency_ms(sync_, clock_.now_us(), frame.timestamp);
    last_latency_ = latency;
    const auto queued = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return ViewerEvent::Frame{std::move(frame.data), latency, key, frame.stream, frame.timestamp,
                              static_cast<std::uint64_t>(queued.count())};
}

bool ViewerSession::handle_frame(proto::assembler::AssembledFrame frame) {
    const bool key = (frame.keyframe & 1) != 0;
    const std::uint8_t stream = frame.stream;
    auto event = frame_event(std::move(frame));
    if (!event) return true;
    if (events_.try_send(std::move(*event)) != runtime::TrySend::Sent) return false;
    if (key) key_since_format_.insert(stream);
    return true;
}

asio::awaitable<ViewerSession::Step> ViewerSession::request_keyframe(std::uint8_t stream, Why why) {
    const auto now = Clock::now();
    if (auto it = keyframe_asked_.find(stream); it != keyframe_asked_.end()) {
        const auto passed = now > it->second ? now - it->second : Clock::duration::zero();
        if (passed < timings_.keyframe_interval) {
            count(Why::HeldBack);
            co_return go_on();
        }
    }
    count(why);
    keyframe_asked_[stream] = now;
    ViewerMsg out = ViewerMsg::KeyframeRequest{stream};
    auto sent = co_await send(std::move(out));
    if (!sent) co_return fail(sent.error());
    // The host sends the format again with the key frame; the two travel apart.
    hold_.expect(stream);
    co_return go_on();
}

asio::awaitable<ViewerSession::Step> ViewerSession::report() {
    if (!started() || config_.mode == SessionMode::FilesOnly || video_paused_) co_return go_on();
    const auto now = Clock::now();
    const LinkStats current = link_.snapshot();
    const std::uint64_t datagrams = link_.connection().stats().datagrams_received;
    const float window = std::max(std::chrono::duration<float>(now - window_start_).count(), 0.001f);
    const WindowCounts counts = window_counts(previous_, current, delta(previous_datagrams_, datagrams),
                                              ledger_.total() - previous_asked_);
    const float loss = window_loss(counts);
    const std::uint64_t rtt_us = sync_.latest() ? sync_.latest()->rtt_us : 0;
    const double kbps_raw = static_cast<double>(counts.bytes_received) * 8.0 / 1000.0 / window;
    const std::uint32_t kbps =
        kbps_raw <= 0 ? 0 : kbps_raw >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max()
                                                     : static_cast<std::uint32_t>(kbps_raw);
    const std::uint32_t dropped = ui_dropped_;
    ui_dropped_ = 0;
    const std::uint32_t frames_lost = saturate_u32(counts.frames_lost);
    ViewerMsg out = ViewerMsg::QualityReport{
        .rtt_us = saturate_u32(rtt_us),
        .loss = loss,
        .kbps = kbps,
        .frames = saturate_u32(counts.frames_received),
        .dropped = dropped + frames_lost,  // wraps, as the report's field does
        .latency_ms = last_latency_.value_or(0),
    };
    auto sent = co_await send(std::move(out));
    if (!sent) co_return fail(sent.error());
    for (auto stream : gate_.awaiting()) {
        auto asked = co_await request_keyframe(stream, Why::Waiting);
        if (!asked) co_return asked;
    }
    const std::uint32_t held = gate_.held;
    gate_.held = 0;
    if (frames_lost != 0 || dropped != 0 || held != 0) {
        log()->debug("ventana: {} perdido(s) en red, {} tirado(s) por la interfaz, {} retenido(s) a la espera de "
                     "keyframe",
                     frames_lost, dropped, held);
    }
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_heard_).count();
    ViewerEvent event = ViewerEvent::Stats{last_latency_, current, saturate_u32(rtt_us), loss,
                                           static_cast<float>(counts.frames_received) / window, kbps,
                                           ledger_.total(), saturate_u32(quiet < 0 ? 0 : static_cast<std::uint64_t>(quiet))};
    co_await emit(std::move(event));
    previous_ = current;
    previous_datagrams_ = datagrams;
    previous_asked_ = ledger_.total();
    window_start_ = now;
    co_return go_on();
}

}  // namespace quenlaris::core::viewer::detail
