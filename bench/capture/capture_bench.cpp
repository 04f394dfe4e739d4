// Capture + conversion + encoding of a changing 1920x1080 X11 screen, against ffmpeg's x11grab
// with the same encoder settings on the same screen. Prints name=value lines.
//
// Both sides run unpaced, one frame after the other, while a separate animator process keeps
// redrawing part of the screen, so the figures are the cost of one frame of each path. The
// comparison is like for like: the mean per frame over the same frames after the same warm-up,
// ffmpeg's start-up and end taken out as the difference between a short and a long run.
// Then the real pipeline (capture thread, encoder thread) paced at 60 fps, with the encoder
// choosing its speed and with veryfast fixed, both on two encoder threads. Every encoder, ffmpeg's
// included, has the host's screen settings for a 1080p display under the balanced preset.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "capture/backend.h"
#include "capture/capture.h"
#include "codec/encoder.h"
#include "core/quality.h"
#include "support/xvfb.h"

namespace {

using namespace quenlaris;
using clock_type = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr int kFrames = 300, kWarmup = 20;
constexpr std::uint32_t kKbps = 8000, kFps = 60;
constexpr std::uint32_t kThreads = 2; // encoder threads, on both sides
constexpr auto kPipelineWarmup = std::chrono::seconds(1), kPipelineRun = std::chrono::seconds(5);

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * double(v.size() - 1))];
}

// Puts BGRX rows in requests small enough for the server.
void put(xcb_connection_t* c, xcb_window_t w, xcb_gcontext_t gc, const std::vector<std::uint32_t>& px, std::uint32_t pw,
         std::uint32_t ph, std::int16_t x, std::int16_t y) {
    std::size_t max_bytes = std::size_t{xcb_get_maximum_request_length(c)} * 4 - 64;
    std::uint32_t rows = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(max_bytes / (pw * 4)));
    for (std::uint32_t r = 0; r < ph; r += rows) {
        std::uint32_t n = std::min(rows, ph - r);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, gc, static_cast<std::uint16_t>(pw), static_cast<std::uint16_t>(n), x,
                      static_cast<std::int16_t>(y + r), 0, 24, n * pw * 4,
                      reinterpret_cast<const std::uint8_t*>(px.data() + std::size_t{r} * pw));
    }
}

// Child process: a full-screen window with a detailed background and a moving, ever-changing
// 640x360 patch redrawn a few hundred times per second.
[[noreturn]] void animate(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) _exit(1);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t w = xcb_generate_id(c);
    const std::uint32_t values[] = {0, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, kWidth, kHeight, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, w);
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, w, 0, nullptr);
    std::uint32_t seed = 12345;
    auto rnd = [&] { return seed = seed * 1664525u + 1013904223u; };
    std::vector<std::uint32_t> bg(std::size_t{kWidth} * kHeight);
    for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x)
            bg[std::size_t{y} * kWidth + x] = ((x * 255 / kWidth) << 16) | ((y * 255 / kHeight) << 8) | ((x ^ y) & 0xff) |
                                             ((rnd() >> 28) * 0x010101u);
    put(c, w, gc, bg, kWidth, kHeight, 0, 0);
    constexpr std::uint32_t pw = 640, ph = 360;
    std::vector<std::uint32_t> patch(std::size_t{pw} * ph);
    for (std::uint32_t frame = 0;; ++frame) {
        for (std::uint32_t y = 0; y < ph; ++y)
            for (std::uint32_t x = 0; x < pw; ++x)
                patch[std::size_t{y} * pw + x] = (((x + frame * 4) & 0xff) << 16) | (((y * 3 + frame) & 0xff) << 8) |
                                                 (((x * y + frame * 7) >> 4) & 0xff);
        auto px = static_cast<std::int16_t>((frame * 6) % (kWidth - pw));
        auto py = static_cast<std::int16_t>((frame * 3) % (kHeight - ph));
        put(c, w, gc, patch, pw, ph, px, py);
        xcb_flush(c);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        usleep(3000);
    }
}

// Frames out of the encoder, counted.
struct Sink {
    std::mutex m;
    std::condition_variable cv;
    std::size_t count = 0;
    std::size_t bytes = 0;
    void add(const codec::EncodedFrame& f) {
        std::lock_guard lock(m);
        ++count;
        bytes += f.data.size();
        cv.notify_all();
    }
    void wait(std::size_t n) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return count >= n; });
    }
};

double mean(const std::vector<double>& v) {
    if (v.empty()) return 0;
    double sum = 0;
    for (double x : v) sum += x;
    return sum / double(v.size());
}

codec::EncoderConfig encoder_config(std::optional<codec::Speed> fixed) {
    codec::EncoderConfig c{kWidth, kHeight, kKbps, kFps, 10, codec::VideoCodec::H264};
    c.hardware = codec::HardwarePolicy::Never;
    c.threads = kThreads;
    c.speed = fixed ? *fixed : codec::Speed::VeryFast;
    c.adapt_speed = !fixed;
    // What the host uses for a 1080p display under the balanced preset.
    const auto tuning = core::quality::screen_tuning(
        core::quality::preset_ceiling(core::quality::QualityPreset::Balanced, kWidth, kHeight), kWidth, kHeight);
    c.qp_floor = tuning.qp_floor;
    c.motion_range = tuning.motion_range;
    return c;
}

// Seconds ffmpeg took (its own "rtime") to grab and encode `frames` frames.
double run_ffmpeg(const std::string& display, int frames) {
    const codec::EncoderConfig c = encoder_config(codec::Speed::VeryFast);
    std::string cmd = "ffmpeg -hide_banner -nostdin -nostats -loglevel info -benchmark -f x11grab -framerate 1000 -video_size " +
                      std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -draw_mouse 0 -i " + display +
                      "+0,0 -vf setpts=N/" + std::to_string(kFps) + "/TB -r " + std::to_string(kFps) +
                      " -pix_fmt nv12 -c:v libx264 -preset veryfast -tune zerolatency -profile:v high -bf 0 -g " +
                      std::to_string(kFps * 10) + " -keyint_min 1 -sc_threshold 0 -forced-idr 1 -b:v " +
                      std::to_string(kKbps) + "k -maxrate " + std::to_string(2 * kKbps) + "k -bufsize " +
                      std::to_string(2 * kKbps) + "k -threads " + std::to_string(kThreads) +
                      " -qmin " + std::to_string(c.qp_floor) + " -motion-est umh -me_range " +
                      std::to_string(c.motion_range) +
                      " -color_primaries bt709 -color_trc bt709 -colorspace bt709 -frames:v " +
                      std::to_string(frames) + " -f null - 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string out;
    std::array<char, 512> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    if (pclose(p) != 0) {
        std::fprintf(stderr, "ffmpeg failed:\n%s\n", out.c_str());
        return -1;
    }
    auto at = out.rfind("rtime=");
    if (at == std::string::npos) return -1;
    return std::stod(out.substr(at + 6));
}

// Capture and encode one frame after the other; per-stage times after the warm-up.
struct Serial {
    std::vector<double> fetch_ms, convert_ms, encode_ms, total_ms;
    std::size_t bytes = 0;
};

bool run_serial(const std::string& display, const capture::DisplayHandle& handle, const capture::CaptureConfig& config,
                codec::Speed speed, Serial& out) {
    auto grabber = capture::detail::x11_grabber(display, handle.id, kWidth, kHeight, config);
    Sink sink;
    auto encoder = codec::Encoder::create(encoder_config(speed), [&](codec::EncodedFrame f) { sink.add(f); });
    if (!grabber || !encoder) return false;
    capture::BufferPool pool(kWidth, kHeight, 4);
    for (int i = 0; i < kFrames + kWarmup; ++i) {
        auto buffer = pool.acquire();
        auto t0 = clock_type::now();
        (*grabber)->fetch();
        auto t1 = clock_type::now();
        (*grabber)->convert(*buffer);
        auto t2 = clock_type::now();
        (void)(*encoder)->encode_at(buffer, static_cast<std::uint64_t>(i) * 1'000'000 / kFps, i == 0);
        buffer.reset();
        sink.wait(static_cast<std::size_t>(i) + 1);
        auto t3 = clock_type::now();
        if (i < kWarmup) continue;
        out.fetch_ms.push_back(ms(t1 - t0));
        out.convert_ms.push_back(ms(t2 - t1));
        out.encode_ms.push_back(ms(t3 - t2));
        out.total_ms.push_back(ms(t3 - t0));
    }
    out.bytes = sink.bytes;
    return true;
}

// The real pipeline paced at 60 fps: capture thread -> encoder thread. Frames per second out of
// the encoder after a warm-up in which an adapting encoder settles.
struct Pipeline {
    double fps = 0;
    double dropped_share = 0;
    codec::Speed speed = codec::Speed::VeryFast;
};

Pipeline run_pipeline(const capture::Source& source, const capture::CaptureConfig& config,
                      std::optional<codec::Speed> fixed) {
    Pipeline out;
    Sink sink;
    auto encoder = codec::Encoder::create(encoder_config(fixed), [&](codec::EncodedFrame f) { sink.add(f); });
    if (!encoder) return out;
    std::shared_ptr<codec::Encoder> shared = *encoder;
    auto capturer = capture::Capturer::start(source, config, [&](capture::CapturedFrame f) {
        (void)shared->encode_at(f.pixel_buffer, f.pts_us, false);
    });
    if (!capturer) return out;
    std::this_thread::sleep_for(kPipelineWarmup);
    (void)shared->take_load();
    std::size_t before;
    {
        std::lock_guard lock(sink.m);
        before = sink.count;
    }
    const auto start = clock_type::now();
    std::this_thread::sleep_for(kPipelineRun);
    std::size_t after;
    {
        std::lock_guard lock(sink.m);
        after = sink.count;
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    auto load = shared->take_load();
    capturer = std::unexpected(capture::CaptureError{capture::CaptureError::NoDisplay{}});
    out.fps = double(after - before) / seconds;
    out.dropped_share = load.submitted ? double(load.dropped) / double(load.submitted) : 0;
    out.speed = shared->speed();
    return out;
}

}  // namespace

int main() {
    test::Xvfb xvfb(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
    if (!xvfb.ok()) {
        std::fprintf(stderr, "bench_capture: Xvfb did not start\n");
        return 1;
    }
    pid_t animator = fork();
    if (animator == 0) animate(xvfb.display());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    auto source = capture::Source::x11(xvfb.display());
    auto list = capture::displays(source);
    if (!list) {
        std::fprintf(stderr, "bench_capture: %s\n", capture::to_string(list.error()).c_str());
        kill(animator, SIGKILL);
        waitpid(animator, nullptr, 0);
        return 1;
    }
    const capture::DisplayHandle display = list->front();
    capture::CaptureConfig config{display.id, kFps, 1.0f, false};

    // Stage by stage: fetch (MIT-SHM), conversion to NV12, encoding; one frame at a time, at
    // each speed.
    const codec::Speed speeds[] = {codec::Speed::VeryFast, codec::Speed::SuperFast, codec::Speed::UltraFast};
    Serial serial[3];
    for (int i = 0; i < 3; ++i) {
        if (!run_serial(xvfb.display(), display, config, speeds[i], serial[i])) {
            std::fprintf(stderr, "bench_capture: could not open the capture or the encoder\n");
            kill(animator, SIGKILL);
            waitpid(animator, nullptr, 0);
            return 1;
        }
    }
    const Pipeline adaptive = run_pipeline(source, config, std::nullopt);
    const Pipeline fixed = run_pipeline(source, config, codec::Speed::VeryFast);

    // ffmpeg: a run of the warm-up alone and one of warm-up plus the measured frames.
    const double ffmpeg_short = run_ffmpeg(xvfb.display(), kWarmup);
    const double ffmpeg_long = run_ffmpeg(xvfb.display(), kWarmup + kFrames);
    kill(animator, SIGKILL);
    waitpid(animator, nullptr, 0);

    const Serial& base = serial[0]; // veryfast, the encoder's and ffmpeg's usual setting
    const double ffmpeg_ms = ffmpeg_short > 0 && ffmpeg_long > 0 ? (ffmpeg_long - ffmpeg_short) * 1000.0 / kFrames : -1;
    const double ours_ms = mean(base.total_ms);
    std::printf("capture_ms_p50=%.3f\n", percentile(base.fetch_ms, 0.5));
    std::printf("convert_ms_p50=%.3f\n", percentile(base.convert_ms, 0.5));
    std::printf("encode_ms_p50=%.3f\n", percentile(base.encode_ms, 0.5));
    for (int i = 0; i < 3; ++i)
        std::printf("encode_ms_p50_%s=%.3f\n", std::string(codec::preset_name(speeds[i])).c_str(),
                    percentile(serial[i].encode_ms, 0.5));
    for (int i = 0; i < 3; ++i)
        std::printf("capture_encode_kbytes_per_frame_%s=%.1f\n", std::string(codec::preset_name(speeds[i])).c_str(),
                    double(serial[i].bytes) / 1000.0 / (kFrames + kWarmup));
    std::printf("capture_encode_ms_p50=%.3f\n", percentile(base.total_ms, 0.5));
    std::printf("capture_encode_ms_p95=%.3f\n", percentile(base.total_ms, 0.95));
    std::printf("capture_encode_ms_mean=%.3f\n", ours_ms);
    std::printf("pipeline_fps_at_60=%.1f\n", adaptive.fps);
    std::printf("pipeline_speed=%s\n", std::string(codec::preset_name(adaptive.speed)).c_str());
    std::printf("pipeline_dropped_share=%.3f\n", adaptive.dropped_share);
    std::printf("pipeline_fps_at_60_veryfast=%.1f\n", fixed.fps);
    std::printf("pipeline_dropped_share_veryfast=%.3f\n", fixed.dropped_share);
    std::printf("ffmpeg_ms_per_frame=%.3f\n", ffmpeg_ms);
    std::printf("ffmpeg_ms_per_frame_whole_run=%.3f\n", ffmpeg_long > 0 ? ffmpeg_long * 1000.0 / (kWarmup + kFrames) : -1.0);
    std::printf("capture_encode_ratio=%.3f\n", ffmpeg_ms > 0 ? ours_ms / ffmpeg_ms : -1.0);
    return 0;
}
