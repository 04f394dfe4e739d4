#include "codec/encoder.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include "codec/bitstream.h"
#include "codec/vaapi.h"
#include "logging/area.h"

namespace quenlaris::codec {

namespace {
const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = logging::logger("quenlaris_codec::encoder");
    return logger;
}

CodecError err(auto kind) { return CodecError{std::move(kind)}; }

struct ContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using Context = std::unique_ptr<AVCodecContext, ContextDeleter>;
struct BufferRefDeleter {
    void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
using BufferRef = std::unique_ptr<AVBufferRef, BufferRefDeleter>;
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;

// libavcodec's informational chatter (x264's banner and statistics) would fill the log; keep
// warnings and errors only, unless someone already chose a level.
void quiet_ffmpeg() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_ERROR);
    });
}

bitstream::Format format_of(VideoCodec codec) {
    return codec == VideoCodec::H265 ? bitstream::Format::H265 : bitstream::Format::H264;
}

// The codec, its hardware contexts and what it was opened with.
struct Opened {
    Context ctx;
    BufferRef device;
    BufferRef frames;
    std::string name;
    bool hardware = false;
    std::chrono::microseconds slow_by{0};  // a test's stand-in that cannot keep up
};

// Without frame reordering, x264's threads each take a slice of the frame, and every slice costs
// every frame its header and skip run (some 13 bytes, 6 kbit/s at 60 frames a second): one
// thread per megapixel, so that 1080p has two and larger screens up to four.
std::uint32_t default_threads(const EncoderConfig& c, bool hardware) {
    const std::uint32_t cores = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    if (hardware || c.codec != VideoCodec::H264) return cores;
    const std::uint64_t pixels = std::uint64_t{c.width} * c.height;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>((pixels + 1'048'575) / 1'048'576, 1, cores));
}

// Applies the real-time settings. Named after the properties they stand for, so that a refused
// one is reported by that name.
std::expected<void, CodecError> configure(AVCodecContext* ctx, const EncoderConfig& c, std::uint32_t fps,
                                          std::uint32_t interval, const RateControl& rate, bool hardware,
                                          Speed speed) {
    auto option = [&](const char* property, const char* key, const char* value) -> std::expected<void, CodecError> {
        int r = av_opt_set(ctx->priv_data, key, value, 0);
        if (r < 0) return std::unexpected(err(CodecError::Property{property, r}));
        return {};
    };
    const bool hevc = c.codec == VideoCodec::H265;
    const int gop = static_cast<int>(std::min<std::uint64_t>(std::uint64_t{fps} * interval, 1u << 30));
    // RealTime: no look-ahead, no frame threading delay.
    if (!hardware) {
        if (auto r = option("RealTime", "tune", "zerolatency"); !r) return r;
    }
    // AllowFrameReordering = false: no B-frames, decode order is display order.
    ctx->max_b_frames = 0;
    // PrioritizeEncodingSpeedOverQuality.
    if (!hardware) {
        if (auto r = option("PrioritizeEncodingSpeedOverQuality", "preset", std::string(preset_name(speed)).c_str()); !r)
            return r;
    }
    // ProfileLevel: High (H.264) or Main (HEVC), level chosen by the encoder.
    if (hardware) {
        ctx->profile = hevc ? FF_PROFILE_HEVC_MAIN : FF_PROFILE_H264_HIGH;
    } else {
        if (auto r = option("ProfileLevel", "profile", hevc ? "main" : "high"); !r) return r;
    }
    // ExpectedFrameRate; times are microseconds.
    ctx->framerate = AVRational{static_cast<int>(fps), 1};
    ctx->time_base = AVRational{1, 1'000'000};
    // MaxKeyFrameIntervalDuration; forced key frames are IDR, scene cuts add none.
    ctx->gop_size = gop;
    ctx->keyint_min = 1;
    if (!hardware) {
        if (auto r = option("MaxKeyFrameIntervalDuration", "forced-idr", "1"); !r) return r;
        if (!hevc) {
            if (auto r = option("MaxKeyFrameIntervalDuration", "sc_threshold", "0"); !r) return r;
        } else {
            std::string params = "bframes=0:open-gop=0:rc-lookahead=0:frame-threads=1:scenecut=0:info=0:repeat-headers=1:keyint=" + std::to_string(gop) +
                                 ":min-keyint=1:log-level=error";
            if (c.qp_floor) params += ":qpmin=" + std::to_string(c.qp_floor);
            if (c.motion_range > 16 && speed != kFastest) params += ":me=umh:merange=" + std::to_string(c.motion_range);
            if (auto r = option("MaxKeyFrameIntervalDuration", "x265-params", params.c_str()); !r) return r;
        }
    }
    // Screen content: a quantiser floor and a motion search wide enough for scrolls and moved
    // windows (x264 searches beyond 16 pixels only with its multi-hexagon method). The wide
    // search costs little on still screens but doubles the time of a frame full of motion, so
    // the fastest speed, chosen when frames take too long, keeps its own small search.
    if (c.qp_floor) ctx->qmin = c.qp_floor;
    const bool wide_search = c.motion_range > 16 && speed != kFastest;
    if (!hardware && !hevc && wide_search) {
        if (auto r = option("PrioritizeEncodingSpeedOverQuality", "motion-est", "umh"); !r) return r;
        ctx->me_range = c.motion_range;
    }
    if (!hardware && !hevc) {
        // A screen mostly at rest changes a few macroblocks a frame, so what every frame pays
        // whatever it shows dominates: CABAC codes a skip decision per macroblock (about 40
        // bytes a frame at 1080p, where CAVLC's skip runs take a few); and the loop filter,
        // which smooths the pixels around every changed block, leaves its still neighbours off
        // the screen by a little that the next frame pays to correct. Its offsets keep it off at
        // the quantiser floor and still smoothing blocky pictures at low bitrates.
        if (auto r = option("PrioritizeEncodingSpeedOverQuality", "coder", "cavlc"); !r) return r;
        if (auto r = option("PrioritizeEncodingSpeedOverQuality", "deblock", "-3:-3"); !r) return r;
    }
    // AverageBitRate and DataRateLimits.
    ctx->bit_rate = rate.average_bits_per_second;
    ctx->rc_max_rate = rate.max_bits_per_second;
    ctx->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(rate.buffer_bits, INT32_MAX));
    // What the capture produced: BT.709, limited range.
    ctx->color_primaries = AVCOL_PRI_BT709;
    ctx->color_trc = AVCOL_TRC_BT709;
    ctx->colorspace = AVCOL_SPC_BT709;
    ctx->color_range = AVCOL_RANGE_MPEG;
    ctx->width = static_cast<int>(c.width);
    ctx->height = static_cast<int>(c.height);
    ctx->thread_count = static_cast<int>(c.threads ? std::min(c.threads, 16u) : default_threads(c, hardware));
    if (hardware) {
        // One frame in, one packet out: the default depth of two holds every frame back by one.
        (void)av_opt_set(ctx->priv_data, "async_depth", "1", 0);
    }
    return {};
}

// The first render node that opens as a VAAPI device.
BufferRef vaapi_device() { return BufferRef(vaapi::open_render_node()); }

// Set by tests only; read when an encoder opens.
std::mutex fake_mutex;
std::optional<detail::FakeHardware> fake_hardware;
// Once hardware encoding failed in this process, later encoders go straight to software.
std::atomic<bool> hardware_broken{false};

std::atomic<std::int64_t> software_encode_time_us{0};

std::optional<detail::FakeHardware> current_fake() {
    std::lock_guard lock(fake_mutex);
    return fake_hardware;
}

// A software codec standing in for the hardware one, fed system-memory frames.
std::expected<Opened, CodecError> open_fake_hardware(const detail::FakeHardware& fake, const EncoderConfig& c,
                                                     std::uint32_t fps, std::uint32_t interval, const RateControl& rate) {
    if (fake.attempts) ++*fake.attempts;
    if (fake.fail_open) return std::unexpected(err(CodecError::CreateSession{AVERROR(ENODEV)}));
    const AVCodec* codec = avcodec_find_encoder_by_name(fake.name.c_str());
    if (!codec) return std::unexpected(err(CodecError::NoHardwareEncoder{c.codec}));
    Opened o;
    o.ctx.reset(avcodec_alloc_context3(codec));
    if (!o.ctx) return std::unexpected(err(CodecError::CreateSession{AVERROR(ENOMEM)}));
    if (auto r = configure(o.ctx.get(), c, fps, interval, rate, true, Speed::VeryFast); !r) return std::unexpected(r.error());
    o.ctx->pix_fmt = AV_PIX_FMT_NV12;
    AVDictionary* options = nullptr;
    if (!fake.options.empty()) av_dict_parse_string(&options, fake.options.c_str(), "=", ":", 0);
    int r = avcodec_open2(o.ctx.get(), codec, &options);
    av_dict_free(&options);
    if (r < 0) return std::unexpected(err(CodecError::CreateSession{r}));
    o.name = "fake-" + fake.name;
    o.hardware = true;
    o.slow_by = fake.slow_by;
    return o;
}

std::expected<Opened, CodecError> open_hardware(const EncoderConfig& c, std::uint32_t fps, std::uint32_t interval,
                                                const RateControl& rate) {
    if (auto fake = current_fake()) return open_fake_hardware(*fake, c, fps, interval, rate);
    const char* name = c.codec == VideoCodec::H265 ? "hevc_vaapi" : "h264_vaapi";
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec) return std::unexpected(err(CodecError::NoHardwareEncoder{c.codec}));
    Opened o;
    o.device = vaapi_device();
    if (!o.device) return std::unexpected(err(CodecError::NoHardwareEncoder{c.codec}));
    o.frames.reset(av_hwframe_ctx_alloc(o.device.get()));
    if (!o.frames) return std::unexpected(err(CodecError::CreateSession{AVERROR(ENOMEM)}));
    auto* frames = reinterpret_cast<AVHWFramesContext*>(o.frames->data);
    frames->format = AV_PIX_FMT_VAAPI;
    frames->sw_format = AV_PIX_FMT_NV12;
    frames->width = static_cast<int>(c.width);
    frames->height = static_cast<int>(c.height);
    frames->initial_pool_size = 8;
    if (int r = av_hwframe_ctx_init(o.frames.get()); r < 0) return std::unexpected(err(CodecError::CreateSession{r}));
    o.ctx.reset(avcodec_alloc_context3(codec));
    if (!o.ctx) return std::unexpected(err(CodecError::CreateSession{AVERROR(ENOMEM)}));
    if (auto r = configure(o.ctx.get(), c, fps, interval, rate, true, Speed::VeryFast); !r) return std::unexpected(r.error());
    o.ctx->pix_fmt = AV_PIX_FMT_VAAPI;
    o.ctx->hw_frames_ctx = av_buffer_ref(o.frames.get());
    if (int r = avcodec_open2(o.ctx.get(), codec, nullptr); r < 0) return std::unexpected(err(CodecError::CreateSession{r}));
    o.name = name;
    o.hardware = true;
    return o;
}

std::expected<Opened, CodecError> open_software(const EncoderConfig& c, std::uint32_t fps, std::uint32_t interval,
                                                const RateControl& rate, Speed speed) {
    const char* name = c.codec == VideoCodec::H265 ? "libx265" : "libx264";
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec) return std::unexpected(err(CodecError::CreateSession{AVERROR_ENCODER_NOT_FOUND}));
    Opened o;
    o.ctx.reset(avcodec_alloc_context3(codec));
    if (!o.ctx) return std::unexpected(err(CodecError::CreateSession{AVERROR(ENOMEM)}));
    if (auto r = configure(o.ctx.get(), c, fps, interval, rate, false, speed); !r) return std::unexpected(r.error());
    // x264 reads NV12 as it is; x265 wants planar chroma.
    o.ctx->pix_fmt = c.codec == VideoCodec::H265 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    if (int r = avcodec_open2(o.ctx.get(), codec, nullptr); r < 0) return std::unexpected(err(CodecError::CreateSession{r}));
    o.name = name;
    return o;
}

// The parameter sets (VPS, SPS, PPS) as length-prefixed NAL units ahead of a frame's own.
bitstream::Bytes with_parameter_sets(const bitstream::ParameterSets& sets, bitstream::Bytes frame) {
    bitstream::Bytes out;
    std::size_t size = frame.size();
    for (const auto* list : {&sets.vps, &sets.sps, &sets.pps})
        for (const auto& nal : *list) size += 4 + nal.size();
    out.reserve(size);
    for (const auto* list : {&sets.vps, &sets.sps, &sets.pps}) {
        for (const auto& nal : *list) {
            const auto n = static_cast<std::uint32_t>(nal.size());
            out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                   static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
            out.insert(out.end(), nal.begin(), nal.end());
        }
    }
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// Why a frame was made a key frame, for the process's tally.
enum class KeyCause : std::uint8_t { None, Opened, SpeedChange, RateChange, Fallback, Forced };

struct Tally {
    std::atomic<std::uint64_t> opened{0}, speed_change{0}, rate_change{0}, fallback{0}, forced{0}, periodic{0};
    void count(KeyCause cause) {
        constexpr auto r = std::memory_order_relaxed;
        switch (cause) {
            case KeyCause::Opened: opened.fetch_add(1, r); break;
            case KeyCause::SpeedChange: speed_change.fetch_add(1, r); break;
            case KeyCause::RateChange: rate_change.fetch_add(1, r); break;
            case KeyCause::Fallback: fallback.fetch_add(1, r); break;
            case KeyCause::Forced: forced.fetch_add(1, r); break;
            case KeyCause::None: periodic.fetch_add(1, r); break;
        }
    }
};
Tally tally;

// Logged once per process: the first hardware failure, after which software takes over.
void hardware_failed(const CodecError& error) {
    hardware_broken = true;
    static std::once_flag once;
    std::call_once(once, [&] {
        log()->warn("codificador: la codificación por hardware no funciona aquí; se usa la de software: {}",
                     to_string(error));
    });
}

}  // namespace

KeyFrameTally key_frame_tally() {
    constexpr auto r = std::memory_order_relaxed;
    return KeyFrameTally{tally.opened.load(r),     tally.speed_change.load(r), tally.rate_change.load(r),
                         tally.fallback.load(r),   tally.forced.load(r),       tally.periodic.load(r)};
}

RateControl rate_control_for(std::uint32_t kbps) {
    std::int64_t k = std::max<std::uint32_t>(kbps, 100);
    // The limit of k x 250 bytes per one-second window is twice the average rate.
    return RateControl{k * 1000, k * 2000, k * 2000};
}

struct Encoder::Impl {
    EncoderConfig config;
    std::uint32_t fps = 1, interval = 1; // what the codec was opened with
    FrameCallback callback;
    Opened codec;
    bitstream::Format format = bitstream::Format::H264;
    std::uint64_t pixel_rate = 0; // pixels per second, the key of the speed memory

    // Mailbox: the newest frame waiting for the worker.
    struct Pending {
        std::shared_ptr<const capture::PixelBuffer> frame;
        std::uint64_t pts_us;
        bool force;
    };
    std::mutex mutex;
    std::condition_variable wake;
    std::optional<Pending> pending;
    bool stop = false;
    std::optional<RateControl> rate_request; // set_bitrate waiting for the worker
    std::optional<std::uint32_t> fps_request; // set_frame_rate waiting for the worker
    std::uint32_t submitted = 0, dropped = 0; // since the last take_load

    // Written by the worker, readable from any thread.
    mutable std::mutex state_mutex;
    RateControl rate_applied; // as asked for, before scaling to the frame rate
    std::uint32_t fps_now = 1; // the rate frames come at
    std::string backend;
    bool hardware = false;
    Speed speed = Speed::VeryFast;
    bool at_fastest = true;
    std::uint32_t encoded = 0;  // since the last take_load
    double encode_us_sum = 0;

    // Worker-only state.
    std::optional<RateControl> rate_wanted; // waiting for a reopen the gate allows
    ReopenGate gate;
    SpeedGovernor governor{Speed::VeryFast, std::chrono::seconds(1), false};
    bool force_next = false; // the next frame must be a key frame (after a probe)
    std::uint64_t since_key = 0; // frames handed on since the last key frame
    KeyCause fresh_cause = KeyCause::Opened; // why the codec in place was opened, until its first frame
    std::mutex record_mutex;
    std::optional<bitstream::Bytes> last_record;
    bitstream::ParameterSets sets;
    struct Sent {
        std::int64_t codec_pts;
        std::uint64_t pts_us; // the caller's
        KeyCause cause;       // why it must be a key frame (None: it need not be)
    };
    std::deque<Sent> times;
    std::int64_t last_codec_pts = INT64_MIN;
    Packet packet{av_packet_alloc()};
    std::thread worker;

    void run();
    void encode(const Pending& p);
    // Hands on every packet the codec has ready; answers the time spent in the callback.
    std::chrono::steady_clock::duration drain();
    void hand_on(const AVPacket& pkt);
    void request_rate(const RateControl& rate);
    void change_frame_rate(std::uint32_t next);
    // What the codec is handed for `rate`: scaled by the rate it was opened with over the rate
    // frames come at, since it budgets each frame at bitrate / opened rate.
    RateControl for_codec(const RateControl& rate) const;
    void apply_wanted_rate();
    bool reopen(const RateControl& rate, Speed speed, bool hardware, KeyCause cause);
    // A speed change waiting for a key frame rides the one the next frame will be anyway: asked
    // for (`force`), or the codec's own once its key-frame interval runs out.
    void change_speed_with_key_frame(bool force);
    void change_speed(Speed next, KeyCause cause);
    bool fall_back_to_software(const CodecError& error);
    void install(Opened opened, const RateControl& rate, KeyCause cause);
    void publish();
    Frame make_frame(const std::shared_ptr<const capture::PixelBuffer>& frame);
    void take_extradata();
};

// Encodes one mid-grey frame and expects its packet back at once: a hardware encoder that opens
// may still fail on its first frame (driver without the profile, a broken device), and one that
// holds frames back would add latency to every frame.
static std::expected<void, CodecError> probe(Opened& o, const EncoderConfig& c, AVPacket* packet) {
    Frame f(av_frame_alloc());
    if (!f) return std::unexpected(err(CodecError::Encode{AVERROR(ENOMEM)}));
    f->format = AV_PIX_FMT_NV12;
    f->width = static_cast<int>(c.width);
    f->height = static_cast<int>(c.height);
    if (int r = av_frame_get_buffer(f.get(), 0); r < 0) return std::unexpected(err(CodecError::Encode{r}));
    for (int row = 0; row < f->height; ++row) std::memset(f->data[0] + row * f->linesize[0], 126, c.width);
    for (int row = 0; row < f->height / 2; ++row) std::memset(f->data[1] + row * f->linesize[1], 128, c.width);
    Frame sent = std::move(f);
    if (o.frames) {
        Frame hw(av_frame_alloc());
        if (!hw) return std::unexpected(err(CodecError::Encode{AVERROR(ENOMEM)}));
        if (int r = av_hwframe_get_buffer(o.frames.get(), hw.get(), 0); r < 0) return std::unexpected(err(CodecError::Encode{r}));
        if (int r = av_hwframe_transfer_data(hw.get(), sent.get(), 0); r < 0) return std::unexpected(err(CodecError::Encode{r}));
        sent = std::move(hw);
    }
    sent->pts = 0;
    sent->pict_type = AV_PICTURE_TYPE_I;
    if (int r = avcodec_send_frame(o.ctx.get(), sent.get()); r < 0) return std::unexpected(err(CodecError::Encode{r}));
    int r = avcodec_receive_packet(o.ctx.get(), packet);
    if (r < 0) return std::unexpected(err(CodecError::Encode{r}));
    const bool empty = packet->size <= 0;
    av_packet_unref(packet);
    if (empty) return std::unexpected(err(CodecError::EmptyFrame{}));
    return {};
}

void Encoder::Impl::take_extradata() {
    AVCodecContext* ctx = codec.ctx.get();
    if (!ctx->extradata || ctx->extradata_size <= 0) return;
    auto conv = bitstream::convert_annex_b(format, {ctx->extradata, static_cast<std::size_t>(ctx->extradata_size)});
    if (!conv.parameter_sets.empty()) sets = conv.parameter_sets;
}

void Encoder::Impl::publish() {
    std::lock_guard lock(state_mutex);
    backend = codec.name;
    hardware = codec.hardware;
    speed = governor.speed();
    at_fastest = codec.hardware || governor.fastest();
}

void Encoder::Impl::run() {
    pthread_setname_np(pthread_self(), "ql-encode");
    for (;;) {
        Pending p;
        std::optional<RateControl> rate;
        std::optional<std::uint32_t> frame_rate;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return pending || stop || rate_request || fps_request; });
            rate = std::exchange(rate_request, std::nullopt);
            frame_rate = std::exchange(fps_request, std::nullopt);
            if (!pending && stop && !rate) break;
            if (pending) p = std::move(*std::exchange(pending, std::nullopt));
        }
        if (frame_rate) change_frame_rate(*frame_rate);
        if (rate) request_rate(*rate);
        apply_wanted_rate();
        if (p.frame) encode(p);
    }
    // Flush: everything still inside the codec goes out through the callback.
    avcodec_send_frame(codec.ctx.get(), nullptr);
    drain();
}

void Encoder::Impl::request_rate(const RateControl& rate) {
    if (codec.name != "libx264") {
        // The others cannot change the rate live: the change waits for a reopen (grouped).
        rate_wanted = rate;
        return;
    }
    // libx264 reconfigures rate control on the next frame when these fields change.
    const RateControl scaled = for_codec(rate);
    AVCodecContext* ctx = codec.ctx.get();
    ctx->bit_rate = scaled.average_bits_per_second;
    ctx->rc_max_rate = scaled.max_bits_per_second;
    ctx->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(scaled.buffer_bits, INT32_MAX));
    rate_wanted.reset();
    std::lock_guard lock(state_mutex);
    rate_applied = rate;
}

RateControl Encoder::Impl::for_codec(const RateControl& rate) const {
    if (fps_now == fps) return rate;
    const double factor = double(fps) / double(fps_now);
    auto scale = [&](std::int64_t v) { return static_cast<std::int64_t>(std::min(double(v) * factor, 9.0e15)); };
    return RateControl{scale(rate.average_bits_per_second), scale(rate.max_bits_per_second), scale(rate.buffer_bits)};
}

void Encoder::Impl::change_frame_rate(std::uint32_t next) {
    RateControl rate;
    {
        std::lock_guard lock(state_mutex);
        if (next == fps_now) return;
        fps_now = next;
        rate = rate_applied;
    }
    governor.set_interval(std::chrono::microseconds(1'000'000 / next));
    // The same bits per second at the new rate; a rate waiting for a reopen is scaled when it comes.
    if (!rate_wanted) request_rate(rate);
}

void Encoder::Impl::apply_wanted_rate() {
    if (!rate_wanted) return;
    RateControl applied;
    {
        std::lock_guard lock(state_mutex);
        applied = rate_applied;
    }
    auto kbps = [](const RateControl& r) { return static_cast<std::uint32_t>(r.average_bits_per_second / 1000); };
    const auto now = std::chrono::steady_clock::now();
    if (!gate.should_reopen(kbps(applied), kbps(*rate_wanted), now)) return;
    gate.reopened(now);
    RateControl wanted = *std::exchange(rate_wanted, std::nullopt);
    // A speed change waiting for a key frame rides this reopen's.
    const Speed speed_now = codec.hardware ? governor.speed() : governor.at_key_frame().value_or(governor.speed());
    if (!reopen(wanted, speed_now, codec.hardware, KeyCause::RateChange))
        log()->warn("codificador: no se pudo aplicar la nueva tasa de bits");
    else if (!codec.hardware)
        SpeedMemory::process().remember(pixel_rate, speed_now);
}

void Encoder::Impl::change_speed(Speed next, KeyCause cause) {
    RateControl rate;
    {
        std::lock_guard lock(state_mutex);
        rate = rate_applied;
    }
    if (reopen(rate, next, false, cause)) {
        SpeedMemory::process().remember(pixel_rate, next);
        log()->debug("codificador: pasa a la velocidad {}{}", preset_name(next),
                     cause == KeyCause::SpeedChange ? " (no da abasto)" : " con el siguiente fotograma clave");
    } else {
        log()->warn("codificador: no se pudo cambiar a la velocidad {}", preset_name(next));
    }
    publish();
}

void Encoder::Impl::change_speed_with_key_frame(bool force) {
    if (codec.hardware || !governor.pending() || fresh_cause != KeyCause::None) return;
    // libx264/libx265 make a key frame once `gop` frames followed the last one.
    const std::uint64_t gop = std::min<std::uint64_t>(std::uint64_t{fps} * interval, 1u << 30);
    const bool periodic = since_key + 1 >= gop;
    if (!force && !periodic) return;
    const Speed next = *governor.at_key_frame();
    // The new codec's first frame is the key frame asked for, or the periodic one (no cause).
    change_speed(next, force ? KeyCause::Forced : KeyCause::None);
}

// Opens the new codec before the old one is finished, so a failure leaves the old one working.
// The new session starts with a key frame; an unchanged record is not sent again.
bool Encoder::Impl::reopen(const RateControl& rate, Speed speed_wanted, bool use_hardware, KeyCause cause) {
    auto reopened = use_hardware ? open_hardware(config, fps, interval, for_codec(rate))
                                 : open_software(config, fps, interval, for_codec(rate), speed_wanted);
    if (!reopened) {
        if (use_hardware) return fall_back_to_software(reopened.error());
        return false;
    }
    avcodec_send_frame(codec.ctx.get(), nullptr);
    drain();
    install(std::move(*reopened), rate, cause);
    return true;
}

// Puts a newly opened codec in place of the current one and announces its stream format.
void Encoder::Impl::install(Opened opened, const RateControl& rate, KeyCause cause) {
    codec = std::move(opened);
    fresh_cause = cause;
    last_codec_pts = INT64_MIN;
    take_extradata();
    {
        std::lock_guard lock(state_mutex);
        rate_applied = rate;
    }
    publish();
}

bool Encoder::Impl::fall_back_to_software(const CodecError& error) {
    hardware_failed(error);
    RateControl rate;
    {
        std::lock_guard lock(state_mutex);
        rate = rate_applied;
    }
    if (rate_wanted) rate = *std::exchange(rate_wanted, std::nullopt);
    const Speed start = config.speed.value_or(SpeedMemory::process().start_for(pixel_rate));
    governor = SpeedGovernor(start, std::chrono::microseconds(1'000'000 / fps_now), config.adapt_speed);
    auto software = open_software(config, fps, interval, for_codec(rate), start);
    if (!software) {
        log()->warn("codificador: tampoco se pudo abrir el codificador de software: {}", to_string(software.error()));
        return false;
    }
    // The hardware session may be unusable: whatever it still holds is lost with it.
    install(std::move(*software), rate, KeyCause::Fallback);
    return true;
}

Frame Encoder::Impl::make_frame(const std::shared_ptr<const capture::PixelBuffer>& frame) {
    const capture::PixelBuffer& buffer = *frame;
    Frame f(av_frame_alloc());
    if (!f) return nullptr;
    f->width = static_cast<int>(buffer.width());
    f->height = static_cast<int>(buffer.height());
    f->color_primaries = AVCOL_PRI_BT709;
    f->color_trc = AVCOL_TRC_BT709;
    f->colorspace = AVCOL_SPC_BT709;
    f->color_range = AVCOL_RANGE_MPEG;
    const int w = f->width, h = f->height;
    if (codec.ctx->pix_fmt == AV_PIX_FMT_YUV420P) {
        f->format = AV_PIX_FMT_YUV420P;
        if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
        for (int row = 0; row < h; ++row)
            std::copy_n(buffer.y() + row * buffer.stride(), w, f->data[0] + row * f->linesize[0]);
        for (int row = 0; row < (h + 1) / 2; ++row) {
            const std::uint8_t* uv = buffer.uv() + row * buffer.stride();
            std::uint8_t* u = f->data[1] + row * f->linesize[1];
            std::uint8_t* v = f->data[2] + row * f->linesize[2];
            for (int col = 0; col < (w + 1) / 2; ++col) {
                u[col] = uv[2 * col];
                v[col] = uv[2 * col + 1];
            }
        }
        return f;
    }
    // NV12 straight from the capture buffer, without a copy: the frame's buffer reference holds
    // the pooled buffer until the codec lets go of it.
    f->format = AV_PIX_FMT_NV12;
    f->data[0] = const_cast<std::uint8_t*>(buffer.y());
    f->data[1] = const_cast<std::uint8_t*>(buffer.uv());
    f->linesize[0] = f->linesize[1] = static_cast<int>(buffer.stride());
    auto* holder = new std::shared_ptr<const capture::PixelBuffer>(frame);
    f->buf[0] = av_buffer_create(
        const_cast<std::uint8_t*>(buffer.y()), buffer.size_bytes(),
        [](void* opaque, std::uint8_t*) { delete static_cast<std::shared_ptr<const capture::PixelBuffer>*>(opaque); },
        holder, AV_BUFFER_FLAG_READONLY);
    if (!f->buf[0]) {
        delete holder;
        return nullptr;
    }
    // Software encoders (and a stand-in without a device) take the frame as it is.
    if (!codec.hardware || !codec.frames) return f;
    Frame hw(av_frame_alloc());
    if (!hw || av_hwframe_get_buffer(codec.frames.get(), hw.get(), 0) < 0 || av_hwframe_transfer_data(hw.get(), f.get(), 0) < 0)
        return nullptr;
    av_frame_copy_props(hw.get(), f.get());
    return hw;
}

void Encoder::Impl::encode(const Pending& p) {
    const auto started = std::chrono::steady_clock::now();
    Frame f = make_frame(p.frame);
    if (!f) {
        if (codec.hardware && fall_back_to_software(err(CodecError::Encode{AVERROR(EIO)}))) {
            encode(p);
            return;
        }
        log()->warn("el codificador falló en un fotograma: AVERROR {}", AVERROR(ENOMEM));
        return;
    }
    const bool force = p.force || std::exchange(force_next, false);
    change_speed_with_key_frame(force);
    // The codec needs strictly rising times; keep the caller's own for the output.
    std::int64_t codec_pts = static_cast<std::int64_t>(std::min<std::uint64_t>(p.pts_us, INT64_MAX));
    if (codec_pts <= last_codec_pts) codec_pts = last_codec_pts + 1;
    last_codec_pts = codec_pts;
    f->pts = codec_pts;
    f->pict_type = force ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (force) f->key_frame = 1;
    const KeyCause cause = std::exchange(fresh_cause, KeyCause::None);
    times.push_back({codec_pts, p.pts_us, cause != KeyCause::None ? cause : force ? KeyCause::Forced : KeyCause::None});
    if (times.size() > 64) times.pop_front();
    int r = avcodec_send_frame(codec.ctx.get(), f.get());
    f.reset();
    if (r < 0) {
        if (codec.hardware && fall_back_to_software(err(CodecError::Encode{r}))) {
            encode(Pending{p.frame, p.pts_us, true});
            return;
        }
        log()->warn("el codificador falló en un fotograma: AVERROR {}", r);
        return;
    }
    const auto in_callback = drain();
    if (codec.slow_by.count() > 0) std::this_thread::sleep_for(codec.slow_by);
    auto took = std::chrono::steady_clock::now() - started - in_callback;
    if (const std::int64_t fixed = software_encode_time_us.load(); fixed > 0 && !codec.hardware) {
        const std::chrono::microseconds pretend(fixed);
        if (took < pretend) std::this_thread::sleep_for(pretend - took);
        took = pretend;
    }
    {
        std::lock_guard lock(state_mutex);
        ++encoded;
        encode_us_sum += std::chrono::duration<double, std::micro>(took).count();
    }
    if (codec.hardware) return;
    const auto pending_before = governor.pending();
    if (auto next = governor.on_encoded(took)) {
        change_speed(*next, KeyCause::SpeedChange); // cannot keep up: at once
    } else if (auto pending = governor.pending(); pending && pending != pending_before && *pending > governor.speed()) {
        // A stream started again for this workload starts at the faster speed at once.
        SpeedMemory::process().remember(pixel_rate, *pending);
    }
}

std::chrono::steady_clock::duration Encoder::Impl::drain() {
    std::chrono::steady_clock::duration in_callback{};
    for (;;) {
        int r = avcodec_receive_packet(codec.ctx.get(), packet.get());
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return in_callback;
        if (r < 0) {
            log()->warn("el codificador falló en un fotograma: AVERROR {}", r);
            return in_callback;
        }
        const auto before = std::chrono::steady_clock::now();
        hand_on(*packet);
        in_callback += std::chrono::steady_clock::now() - before;
        av_packet_unref(packet.get());
    }
}

void Encoder::Impl::hand_on(const AVPacket& pkt) {
    if (!pkt.data || pkt.size <= 0) return;
    auto conv = bitstream::convert_annex_b(format, {pkt.data, static_cast<std::size_t>(pkt.size)});
    // Parameter sets seen in this packet replace the stream's sets of the same kind.
    if (!conv.parameter_sets.vps.empty()) sets.vps = conv.parameter_sets.vps;
    if (!conv.parameter_sets.sps.empty()) sets.sps = conv.parameter_sets.sps;
    if (!conv.parameter_sets.pps.empty()) sets.pps = conv.parameter_sets.pps;
    if (conv.data.empty()) return; // nothing to hand on; its record goes with the next frame

    EncodedFrame out;
    if (!sets.empty()) {
        auto record = format == bitstream::Format::H264 ? bitstream::build_avcc(sets) : bitstream::build_hvcc(sets);
        if (record) {
            std::lock_guard lock(record_mutex);
            if (!last_record || *last_record != *record) {
                last_record = *record;
                out.parameter_sets = std::move(*record);
            }
        } else {
            log()->warn("codificador: parámetros del flujo ilegibles ({})", bitstream::describe(record.error()));
        }
    }
    out.key = (pkt.flags & AV_PKT_FLAG_KEY) != 0;
    since_key = out.key ? 0 : since_key + 1;
    // A key frame carries its own parameter sets as well: the record travels on the control
    // channel and may reach the viewer after the frame, whose decoder would then read a new
    // codec's pictures with the old codec's sets (another entropy coder, other references).
    out.data = out.key ? with_parameter_sets(sets, std::move(conv.data)) : std::move(conv.data);
    out.pts_us = pkt.pts > 0 ? static_cast<std::uint64_t>(pkt.pts) : 0;
    KeyCause cause = KeyCause::None;
    for (auto it = times.begin(); it != times.end(); ++it) {
        if (it->codec_pts == pkt.pts) {
            out.pts_us = it->pts_us;
            cause = it->cause;
            times.erase(times.begin(), it + 1);
            break;
        }
    }
    if (out.key) tally.count(cause);
    callback(std::move(out));
}

std::expected<std::shared_ptr<Encoder>, CodecError> Encoder::create(const EncoderConfig& config, FrameCallback callback) {
    if (config.width == 0 || config.height == 0 || config.width % 2 || config.height % 2 || config.width > 16384 ||
        config.height > 16384)
        return std::unexpected(err(CodecError::InvalidDimensions{config.width, config.height}));
    if (config.codec != VideoCodec::H264 && config.codec != VideoCodec::H265)
        return std::unexpected(err(CodecError::NoHardwareEncoder{config.codec}));
    quiet_ffmpeg();
    auto impl = std::make_shared<Impl>();
    impl->config = config;
    impl->fps = std::clamp<std::uint32_t>(config.fps, 1, 240);
    impl->interval = std::max<std::uint32_t>(config.keyframe_interval, 1);
    impl->callback = std::move(callback);
    impl->format = format_of(config.codec);
    impl->pixel_rate = std::uint64_t{config.width} * config.height * impl->fps;
    if (!impl->packet) return std::unexpected(err(CodecError::CreateSession{AVERROR(ENOMEM)}));
    RateControl rate = rate_control_for(config.kbps);

    // Hardware first, tried with one frame; a failure of a device that exists is logged once and
    // remembered, a machine without one falls back quietly.
    std::optional<Opened> opened;
    if (config.hardware != HardwarePolicy::Never && (config.hardware == HardwarePolicy::Require || !hardware_broken)) {
        auto hw = open_hardware(config, impl->fps, impl->interval, rate);
        if (hw) {
            if (auto tried = probe(*hw, config, impl->packet.get()); tried) {
                opened = std::move(*hw);
                impl->last_codec_pts = 0;
                impl->force_next = true; // the probe's frame was never handed on
            } else {
                hw = std::unexpected(tried.error());
            }
        }
        if (!hw) {
            const bool no_device = std::holds_alternative<CodecError::NoHardwareEncoder>(hw.error().kind);
            if (config.hardware == HardwarePolicy::Require) {
                log()->warn("codificador: no hay codificación por hardware utilizable: {}", to_string(hw.error()));
                return std::unexpected(err(CodecError::NoHardwareEncoder{config.codec}));
            }
            if (!no_device) hardware_failed(hw.error());
        }
    }
    const Speed start = config.speed.value_or(SpeedMemory::process().start_for(impl->pixel_rate));
    impl->governor = SpeedGovernor(start, std::chrono::microseconds(1'000'000 / impl->fps), config.adapt_speed);
    if (!opened) {
        auto software = open_software(config, impl->fps, impl->interval, rate, start);
        if (!software) return std::unexpected(software.error());
        opened = std::move(*software);
    }
    impl->codec = std::move(*opened);
    impl->rate_applied = rate;
    impl->fps_now = impl->fps;
    impl->take_extradata();
    impl->publish();
    // The worker holds the state too, so it outlives an encoder dropped on the worker's own thread.
    impl->worker = std::thread([impl] { impl->run(); });
    return std::make_shared<Encoder>(std::move(impl));
}

Encoder::Encoder(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Encoder::~Encoder() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stop = true;
    }
    impl_->wake.notify_all();
    if (impl_->worker.get_id() == std::this_thread::get_id()) {
        // Dropped from inside its own callback: the worker finishes on its own and frees the
        // state it shares; it cannot join itself.
        impl_->worker.detach();
        return;
    }
    impl_->worker.join();
}

std::expected<void, CodecError> Encoder::set_bitrate(std::uint32_t kbps) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->rate_request = rate_control_for(kbps);
    }
    impl_->wake.notify_all();
    return {};
}

std::expected<void, CodecError> Encoder::encode_at(const std::shared_ptr<const capture::PixelBuffer>& frame,
                                                   std::uint64_t pts_us, bool force_key) {
    if (!frame || frame->width() != impl_->config.width || frame->height() != impl_->config.height)
        return std::unexpected(err(CodecError::Encode{AVERROR(EINVAL)}));
    {
        std::lock_guard lock(impl_->mutex);
        ++impl_->submitted;
        if (impl_->pending) ++impl_->dropped;
        // The newest frame wins; a replaced frame's key-frame request passes on.
        bool force = force_key || (impl_->pending && impl_->pending->force);
        impl_->pending = Impl::Pending{frame, pts_us, force};
    }
    impl_->wake.notify_all();
    return {};
}

bool Encoder::follows_frame_rate() const {
    std::lock_guard lock(impl_->state_mutex);
    return !impl_->hardware && impl_->backend == "libx264";
}

std::expected<void, CodecError> Encoder::set_frame_rate(std::uint32_t fps) {
    if (!follows_frame_rate()) return std::unexpected(err(CodecError::Property{"ExpectedFrameRate", AVERROR(ENOSYS)}));
    {
        std::lock_guard lock(impl_->mutex);
        impl_->fps_request = std::clamp<std::uint32_t>(fps, 1, 240);
    }
    impl_->wake.notify_all();
    return {};
}

const EncoderConfig& Encoder::config() const { return impl_->config; }

std::string Encoder::backend() const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->backend;
}

bool Encoder::hardware() const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->hardware;
}

RateControl Encoder::rate_control() const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->rate_applied;
}

Speed Encoder::speed() const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->speed;
}

EncoderLoad Encoder::take_load() {
    EncoderLoad load;
    {
        std::lock_guard lock(impl_->mutex);
        load.submitted = std::exchange(impl_->submitted, 0);
        load.dropped = std::exchange(impl_->dropped, 0);
    }
    std::lock_guard lock(impl_->state_mutex);
    load.encoded = std::exchange(impl_->encoded, 0);
    const double sum = std::exchange(impl_->encode_us_sum, 0.0);
    load.encode_us_mean = load.encoded ? static_cast<std::uint32_t>(sum / load.encoded) : 0;
    load.interval_us = 1'000'000 / impl_->fps_now;
    load.at_fastest = impl_->at_fastest;
    load.speed = impl_->speed;
    return load;
}

namespace detail {
void set_fake_hardware(std::optional<FakeHardware> fake) {
    std::lock_guard lock(fake_mutex);
    fake_hardware = std::move(fake);
    hardware_broken = false;
}

void set_software_encode_time(std::chrono::microseconds each) {
    software_encode_time_us = each.count();
    SpeedMemory::process().forget();
}
}  // namespace detail

}  // namespace quenlaris::codec
