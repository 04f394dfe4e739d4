// A host session's display streams: starting, switching, pausing, and the quality they follow.
#include "core/host_internal.h"

namespace quenlaris::core::host {

// ----- display streams

namespace {

// The capture of one display feeding a stream's encoder (on the blocking pool: it waits on X).
std::expected<capture::Capturer, SessionError> start_capture(const capture::Source& source,
                                                             const capture::CaptureConfig& config,
                                                             std::shared_ptr<StreamShared> shared,
                                                             std::shared_ptr<codec::Encoder> enc,
                                                             transport::link::LinkHandle link, Clock::time_point start,
                                                             std::uint8_t id) {
    const std::uint64_t bit = transport::link::keyframe_bit(id);
    auto on_captured = [shared, enc, link, start, bit](capture::CapturedFrame frame) {
        const std::uint64_t t = micros_since(start);
        bool force = shared->force_keyframe.exchange(false);
        if ((link.counters().keyframe_needed.fetch_and(~bit) & bit) != 0) {
            force = true;
            detail::count(detail::KeyRequest::Link);
        }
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
    return std::move(*capturer);
}

}  // namespace

capture::CaptureConfig HostSession::capture_config(const capture::DisplayHandle& display) const {
    capture::CaptureConfig config;
    config.display_id = display.id;
    config.fps = quality_.fps();
    config.scale = quality_.scale();
    config.show_cursor = false;
    return config;
}

asio::awaitable<std::expected<ActiveStream, SessionError>> HostSession::start_stream(capture::DisplayHandle display,
                                                                                     std::uint8_t id,
                                                                                     SessionMode mode,
                                                                                     VideoCodec codec) {
    const capture::CaptureConfig config = capture_config(display);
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
            auto capturer = start_capture(source, config, shared, enc, link, start, id);
            if (!capturer) return std::unexpected(std::move(capturer.error()));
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
    detail::count(detail::KeyRequest::Start);
    if (mode == SessionMode::Control) {
        const bool permitted =
            services_->injector_permission ? services_->injector_permission() : input::Injector::has_permission();
        if (!permitted) log()->warn("falta el permiso de accesibilidad: la entrada se aceptará pero no hará nada");
    }
    co_return started;
}

bool unknown_display(const SessionError& error) {
    const auto* c = std::get_if<SessionError::Capture>(&error.kind);
    return c != nullptr && std::holds_alternative<capture::CaptureError::UnknownDisplay>(c->error.kind);
}

asio::awaitable<std::expected<ActiveStream, SessionError>> HostSession::start_display(std::uint8_t id, SessionMode mode,
                                                                                      VideoCodec codec) {
    auto stream = co_await start_stream(display_list_[id], id, mode, codec);
    if (stream || !unknown_display(stream.error())) co_return stream;
    // The display seen at the greeting is not there any more (unplugged, or the layout changed):
    // the stream shows what the machine has now in its place rather than ending the session.
    auto look = [source = source_of(*services_)] { return capture::displays(source); };
    auto fresh = co_await runtime::spawn_blocking(*blocking_, std::move(look));
    if (!fresh || fresh->empty()) {
        log()->warn("sesión: la pantalla {} ya no existe y no hay otra que enseñar", id);
        co_return stream;
    }
    const std::uint32_t gone = display_list_[id].id;
    auto same = std::find_if(fresh->begin(), fresh->end(), [gone](const auto& d) { return d.id == gone; });
    if (same == fresh->end() && id < fresh->size()) same = fresh->begin() + id;
    if (same == fresh->end()) same = std::find_if(fresh->begin(), fresh->end(), [](const auto& d) { return d.main; });
    if (same == fresh->end()) same = fresh->begin();
    log()->info("sesión: la pantalla {} ya no es la del saludo; se enseña la que hay ahora ({}x{} en {},{})", id,
                same->width, same->height, same->bounds[0], same->bounds[1]);
    display_list_[id] = *same;
    co_return co_await start_stream(display_list_[id], id, mode, codec);
}

asio::awaitable<std::expected<void, SessionError>> HostSession::start_into_map(std::uint8_t id, SessionMode mode,
                                                                               VideoCodec codec) {
    auto stream = co_await start_display(id, mode, codec);
    if (!stream && unknown_display(stream.error())) {
        // A display the machine no longer has is left out; the session and its other streams go on.
        log()->warn("sesión: no se puede enseñar la pantalla {} ({}); se sigue sin ella", id,
                    session_error::to_string(stream.error()));
        streams_.erase(id);
        fix_input_target();
        co_return std::expected<void, SessionError>{};
    }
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

asio::awaitable<std::expected<void, SessionError>> HostSession::change_frame_rate(std::uint8_t fps) {
    std::vector<std::uint8_t> ids;
    for (const auto& [id, stream] : streams_) ids.push_back(id);
    for (std::uint8_t id : ids) {
        auto& stream = streams_.at(id);
        if (!stream.encoder->follows_frame_rate()) {
            // A new session of this encoder would start with a key frame anyway.
            detail::count(detail::KeyRequest::QualityRestart);
            auto started = co_await start_into_map(id, stream.mode, stream.codec);
            if (!started) co_return started;
            continue;
        }
        // The capture alone starts again at the new rate; the encoder goes on with the same
        // stream, so the viewer needs no new format and no key frame.
        stream.capturer.reset();
        if (auto r = stream.encoder->set_frame_rate(fps); !r) co_return fail(SessionError::codec(r.error()));
        auto build = [source = source_of(*services_), config = capture_config(stream.display), shared = stream.shared,
                      enc = stream.encoder, link = link_, start = clock_.start(),
                      id]() -> std::expected<std::optional<capture::Capturer>, SessionError> {
            auto started = start_capture(source, config, shared, enc, link, start, id);
            if (!started) return std::unexpected(std::move(started.error()));
            return std::optional<capture::Capturer>(std::move(*started));
        };
        auto capturer = co_await runtime::spawn_blocking(*blocking_, std::move(build));
        if (!capturer && unknown_display(capturer.error())) {
            // The display went away: a new stream finds what the machine has in its place.
            const SessionMode mode = stream.mode;
            const VideoCodec codec = stream.codec;
            auto started = co_await start_into_map(id, mode, codec);
            if (!started) co_return started;
            continue;
        }
        if (!capturer) co_return fail(capturer.error());
        if (auto it = streams_.find(id); it != streams_.end()) it->second.capturer = std::move(*capturer);
    }
    co_return std::expected<void, SessionError>{};
}

asio::awaitable<std::expected<void, SessionError>> HostSession::apply_quality(std::uint32_t kbps, float, std::uint8_t fps,
                                                                              std::uint8_t fec, Restart restart) {
    if (streams_.empty()) co_return std::expected<void, SessionError>{};
    if (restart == Restart::Streams) {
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
        if (restart == Restart::FrameRate) {
            auto changed = co_await change_frame_rate(fps);
            if (!changed) co_return changed;
        }
        for (auto& [id, stream] : streams_) {
            if (auto r = stream.encoder->set_bitrate(kbps); !r) co_return fail(SessionError::codec(r.error()));
        }
    }
    link_.set_fec(fec);
    co_return std::expected<void, SessionError>{};
}

}  // namespace quenlaris::core::host
