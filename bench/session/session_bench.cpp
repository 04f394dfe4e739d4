// A whole remote session on loopback: a host (own process) on a private 1920x1080 Xvfb, a test
// client changing its screen 30 times per second, and a viewer decoding every frame with
// libavcodec. Measures the time from a change being drawn to the viewer having decoded the
// picture that shows it, the same time for the bare pipeline (capture, encode and decode in one
// process, no network) on the same screen, the host's CPU time and the video bytes on the wire.
// Then the same session on an office screen (terminals following a log, typing, a document
// scrolled a few lines at a time, a window dragged across), with the bytes on the wire, the frame
// rate, the latency and the fidelity of the decoded pictures against the captured ones.
// Prints name=value lines.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include "capture/capture.h"
#include "codec/decoder.h"
#include "codec/encoder.h"
#include "core/auth.h"
#include "core/host.h"
#include "core/viewer.h"
#include "crypto/identity.h"
#include "input/injector.h"
#include "platform/clipboard.h"
#include "platform/privacy.h"
#include "runtime/runtime.h"
#include "support/xvfb.h"
#include "tests/capture/painter.h"
#include "transport/endpoint.h"
#include "transport/link.h"
#include "bench/session/rig.h"

namespace {

using namespace quenlaris;
using Clock = std::chrono::steady_clock;
namespace lk = transport::link;
namespace vw = core::viewer;
using namespace quenlaris::bench;

// The office screen: a desktop colour, four terminals (xterm, from Debian) and a driver that
// types into one, scrolls a document in another three lines at a time and drags the fourth
// across the screen, all at a fixed pace from the same text every run.
class Office {
public:
    explicit Office(const std::string& display) : display_(display), background_(display) {
        dir_ = "/tmp/ql-office-" + std::to_string(getpid());
        std::filesystem::create_directories(dir_);
        // The document: numbered paragraphs of plain prose.
        {
            std::ofstream doc(dir_ + "/doc.txt");
            for (int i = 1; i <= 400; ++i)
                doc << i << ". The quarterly report lists the figures for each office, the travel costs and the\n"
                    << "   hours spent on support; section " << i % 17 << " compares them with last year's plan.\n";
        }
        background_.add({0, 0, 1920, 1080, 0x3b4252});
        background_.sync();
        const std::string log_loop =
            "i=0; while true; do i=$((i+1)); printf '10:%02d:%02d INFO  worker-%d: request %06d served in %d ms\\n' "
            "$((i/240%60)) $((i/4%60)) $((i%8)) $i $((i*37%90)); sleep 0.25; done";
        start("log", "100x25+20+110", log_loop);
        start("editor", "100x25+960+110", "stty -echo -icanon; exec cat");
        start("doc", "100x27+20+580", "exec less -S " + dir_ + "/doc.txt");
        start("moved", "60x12+800+620", "cat " + dir_ + "/doc.txt | head -n 11; exec sleep 100000");
        conn_ = xcb_connect(display.c_str(), nullptr);
        syms_ = xcb_key_symbols_alloc(conn_);
        for (auto& t : terms_) t.window = wait_window(t.name);
        driver_ = std::thread([this] { drive(); });
    }
    ~Office() {
        stop_ = true;
        if (driver_.joinable()) driver_.join();
        for (auto& t : terms_) {
            if (t.pid > 0) {
                kill(t.pid, SIGCONT);
                kill(t.pid, SIGTERM);
                waitpid(t.pid, nullptr, 0);
            }
        }
        if (syms_) xcb_key_symbols_free(syms_);
        if (conn_) xcb_disconnect(conn_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool ok() const {
        for (const auto& t : terms_)
            if (!t.window) return false;
        return conn_ && !xcb_connection_has_error(conn_);
    }

    // What the driver does: the whole workload, or one part of it alone (the followed log held
    // still) so that its cost can be told apart.
    enum class Mode { Whole, Typing, Drag, Still };
    void set_mode(Mode mode) {
        for (const auto& t : terms_)
            if (t.name == "log" && t.pid > 0) kill(t.pid, mode == Mode::Whole ? SIGCONT : SIGSTOP);
        mode_ = mode;
    }

private:
    struct Term {
        std::string name;
        pid_t pid = -1;
        xcb_window_t window = 0; // the top-level window
    };

    void start(const std::string& name, const std::string& geometry, const std::string& command) {
        // The terminal's shell writes the terminal's window id, then runs the command.
        const std::string script = "echo $WINDOWID > " + dir_ + "/" + name + ".win; " + command;
        pid_t pid = fork();
        if (pid == 0) {
            setenv("DISPLAY", display_.c_str(), 1);
            execlp("xterm", "xterm", "-geometry", geometry.c_str(), "-fa", "DejaVu Sans Mono", "-fs", "10", "-bg",
                   "#fdfdf6", "-fg", "#1d1f21", "-title", name.c_str(), "-e", "sh", "-c", script.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        terms_.push_back({name, pid, 0});
    }

    xcb_window_t wait_window(const std::string& name) {
        for (int i = 0; i < 200; ++i) {
            std::ifstream in(dir_ + "/" + name + ".win");
            unsigned long id = 0;
            if (in >> id && id) {
                // Without a window manager the terminal's top level is the parent of its text area.
                auto tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, static_cast<xcb_window_t>(id)), nullptr);
                xcb_window_t top = static_cast<xcb_window_t>(id);
                if (tree) {
                    if (tree->parent != tree->root) top = tree->parent;
                    std::free(tree);
                }
                return top;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }

    xcb_window_t window(const std::string& name) const {
        for (const auto& t : terms_)
            if (t.name == name) return t.window;
        return 0;
    }

    void key(xcb_keysym_t sym) {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms_, sym);
        if (!codes) return;
        const xcb_keycode_t code = codes[0];
        std::free(codes);
        xcb_test_fake_input(conn_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(conn_, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }

    void type_into(const std::string& name, const std::string& text) {
        xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window(name), XCB_CURRENT_TIME);
        for (char c : text) key(c == '\n' ? 0xff0d : c == ' ' ? 0x20 : static_cast<xcb_keysym_t>(c));
        xcb_flush(conn_);
    }

    void move(const std::string& name, int x, int y) {
        const std::uint32_t at[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
        xcb_configure_window(conn_, window(name), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
        xcb_flush(conn_);
    }

    // A 12-second cycle at 30 ticks a second: typing all along (8 characters a second), a
    // three-line scroll every 1.5 s, and the fourth terminal dragged 420 pixels right and back
    // (14 pixels a tick, one second each way) once per cycle. Typing alone types at that pace;
    // the drag alone goes right and back without a pause.
    void drive() {
        const std::string text =
            "the meeting moved to thursday at ten so please bring the figures for the second quarter and the "
            "notes from the visit to the new office\n";
        std::size_t typed = 0;
        int x = 800, dx = 14;
        Mode was = Mode::Whole;
        auto next = Clock::now();
        for (std::uint64_t tick = 0; !stop_; ++tick) {
            const Mode mode = mode_;
            if (mode != was && x != 800) {
                x = 800;
                dx = 14;
                move("moved", x, 620);
            }
            was = mode;
            const std::uint64_t in_cycle = tick % 360;
            if ((mode == Mode::Whole || mode == Mode::Typing) && tick % 4 == 0)
                type_into("editor", std::string(1, text[typed++ % text.size()]));
            if (mode == Mode::Whole) {
                if (tick % 45 == 20) type_into("doc", "3j");
                if (in_cycle >= 120 && in_cycle < 150) move("moved", x = 800 + int(in_cycle - 119) * 14, 620);
                if (in_cycle >= 240 && in_cycle < 270) move("moved", x = 1220 - int(in_cycle - 239) * 14, 620);
            } else if (mode == Mode::Drag) {
                x += dx;
                if (x == 1220 || x == 800) dx = -dx;
                move("moved", x, 620);
            }
            next += std::chrono::microseconds(33'333);
            std::this_thread::sleep_until(next);
        }
    }

    std::string display_, dir_;
    test::Painter background_;
    std::vector<Term> terms_;
    xcb_connection_t* conn_ = nullptr;
    xcb_key_symbols_t* syms_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<Mode> mode_{Mode::Whole};
    std::thread driver_;
};


// Captured pictures kept by timestamp until their decoded counterpart comes, for fidelity.
class Fidelity {
public:
    void captured(std::uint64_t pts, const capture::PixelBuffer& b) {
        Copy copy{b.width(), b.height(), {}, {}};
        copy.y.resize(std::size_t{b.width()} * b.height());
        copy.uv.resize(std::size_t{b.width()} * ((b.height() + 1) / 2));
        for (std::uint32_t r = 0; r < b.height(); ++r)
            std::memcpy(copy.y.data() + std::size_t{r} * b.width(), b.y() + r * b.stride(), b.width());
        for (std::uint32_t r = 0; r < (b.height() + 1) / 2; ++r)
            std::memcpy(copy.uv.data() + std::size_t{r} * b.width(), b.uv() + r * b.stride(), b.width());
        std::lock_guard lock(mutex_);
        kept_[pts] = std::move(copy);
        while (kept_.size() > 16) kept_.erase(kept_.begin());
    }
    void decoded(const codec::decoder::DecodedFrame& f) {
        Copy copy;
        {
            std::lock_guard lock(mutex_);
            auto it = kept_.find(f.pts_us);
            if (it == kept_.end() || it->second.width != f.width || it->second.height != f.height) return;
            copy = std::move(it->second);
            kept_.erase(kept_.begin(), std::next(it));
        }
        double y = 0, c = 0;
        for (std::size_t i = 0; i < copy.y.size(); ++i) {
            const double e = double(copy.y[i]) - f.y[i];
            y += e * e;
        }
        const std::uint32_t cw = (f.width + 1) / 2;
        for (std::uint32_t r = 0; r < (f.height + 1) / 2; ++r)
            for (std::uint32_t col = 0; col < cw; ++col) {
                const double eu = double(copy.uv[std::size_t{r} * f.width + 2 * col]) - f.u[std::size_t{r} * cw + col];
                const double ev = double(copy.uv[std::size_t{r} * f.width + 2 * col + 1]) - f.v[std::size_t{r} * cw + col];
                c += eu * eu + ev * ev;
            }
        sse_y_ += y;
        sse_ += y + c;
        samples_y_ += copy.y.size();
        samples_ += copy.y.size() + 2 * std::size_t{cw} * ((f.height + 1) / 2);
        ++frames_;
    }
    void encoded(std::size_t bytes, bool key) {
        std::lock_guard lock(mutex_);
        bytes_ += bytes;
        key_frames_ += key ? 1 : 0;
    }
    std::size_t bytes() const { return bytes_; }
    std::size_t key_frames() const { return key_frames_; }
    // Over all compared pictures: luma and chroma together, and luma alone.
    double psnr() const { return db(sse_, samples_); }
    double psnr_y() const { return db(sse_y_, samples_y_); }
    std::size_t frames() const { return frames_; }

private:
    struct Copy {
        std::uint32_t width = 0, height = 0;
        std::vector<std::uint8_t> y, uv;
    };
    static double db(double sse, std::size_t n) {
        if (n == 0) return 0;
        const double mse = sse / double(n);
        return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
    }
    std::mutex mutex_;
    std::map<std::uint64_t, Copy> kept_;
    double sse_ = 0, sse_y_ = 0;
    std::size_t samples_ = 0, samples_y_ = 0, frames_ = 0;
    std::size_t bytes_ = 0, key_frames_ = 0;
};

// The encoder settings the host uses for a display under the balanced preset.
codec::EncoderConfig host_encoder_config(std::uint32_t w, std::uint32_t h, std::uint32_t display_w, std::uint32_t display_h) {
    auto ceiling = core::quality::preset_ceiling(core::quality::QualityPreset::Balanced, display_w, display_h);
    codec::EncoderConfig ec;
    ec.width = w;
    ec.height = h;
    ec.kbps = ceiling.kbps;
    ec.fps = ceiling.fps;
    const auto tuning = core::quality::screen_tuning(ceiling, display_w, display_h);
    ec.qp_floor = tuning.qp_floor;
    ec.motion_range = tuning.motion_range;
    return ec;
}

struct BareResult {
    std::vector<double> latency;
    double fps = 0; // pictures decoded per second
};

// Capture, encode and decode in this process, on the same screen and settings.
BareResult run_bare(Client& client, const std::string& display, Fidelity* fidelity = nullptr) {
    auto source = capture::Source::x11(display);
    auto list = capture::displays(source);
    if (!list || list->empty()) return {};
    const auto& d = list->front();
    capture::CaptureConfig cc;
    cc.display_id = d.id;
    cc.fps = 60;
    const auto [w, h] = cc.output_size(d);

    // As in the viewer's app, pictures are decoded on a thread of their own, not the encoder's.
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<codec::EncodedFrame> queue;
    bool finished = false;
    Latencies latencies;
    std::atomic<bool> measuring{false};
    std::thread decoding([&] {
        std::optional<codec::decoder::SampleBuilder> builder;
        std::optional<codec::decoder::Decoder> decoder;
        for (;;) {
            codec::EncodedFrame frame;
            {
                std::unique_lock lock(mutex);
                ready.wait(lock, [&] { return finished || !queue.empty(); });
                if (queue.empty()) return;
                frame = std::move(queue.front());
                queue.pop_front();
            }
            if (frame.parameter_sets) {
                auto b = codec::decoder::SampleBuilder::create(codec::VideoCodec::H264, w, h, *frame.parameter_sets);
                if (!b) continue;
                auto dec = codec::decoder::Decoder::create(*b->config());
                if (!dec) continue;
                builder.emplace(std::move(*b));
                decoder.emplace(std::move(*dec));
            }
            if (!builder) continue;
            auto sample = builder->build_for_display(frame.data, frame.pts_us);
            if (!sample) continue;
            auto picture = decoder->decode(*sample);
            if (!picture || !*picture) continue;
            latencies.picture(client, **picture, measuring);
            if (fidelity && measuring) fidelity->decoded(**picture);
        }
    });
    codec::EncoderConfig ec = host_encoder_config(w, h, d.width, d.height);
    auto encoder = codec::Encoder::create(ec, [&](codec::EncodedFrame frame) {
        if (fidelity && measuring) fidelity->encoded(frame.data.size(), frame.key);
        std::lock_guard lock(mutex);
        queue.push_back(std::move(frame));
        ready.notify_one();
    });
    auto stop_decoding = [&] {
        {
            std::lock_guard lock(mutex);
            finished = true;
            ready.notify_one();
        }
        decoding.join();
    };
    if (!encoder) {
        stop_decoding();
        return {};
    }
    std::shared_ptr<codec::Encoder> enc = *encoder;
    bool first = true;
    auto started = capture::Capturer::start(source, cc, [&](capture::CapturedFrame frame) {
        if (fidelity) fidelity->captured(frame.pts_us, *frame.pixel_buffer);
        (void)enc->encode_at(frame.pixel_buffer, frame.pts_us, first);
        first = false;
    });
    if (!started) {
        enc.reset();
        stop_decoding();
        return {};
    }
    std::optional<capture::Capturer> capturer(std::move(*started));
    std::this_thread::sleep_for(kWarmup);
    measuring = true;
    std::this_thread::sleep_for(kMeasure);
    measuring = false;
    capturer.reset();
    enc.reset();
    stop_decoding();
    return {latencies.values, double(latencies.measured_pictures) / std::chrono::duration<double>(kMeasure).count()};
}

// Prints the host's key-frame report as `prefix` + its lines.
void print_report(const std::string& prefix, const std::string& report) {
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) std::printf("%s%s\n", prefix.c_str(), line.c_str());
}

struct Session {
    E2eResult e2e;
    std::string host_keys;
    double load = 0; // the one-minute load average when it started
};

// A host process for `display` and a session to it; nullopt when the host did not start.
std::optional<Session> session(const std::string& display, Client& client, const std::vector<Phase>& phases = {}) {
    Session out;
    out.load = load_average();
    HostProcess host = start_host(display);
    if (host.port == 0) return std::nullopt;
    out.e2e = run_e2e(client, host.port, host.pid, phases);
    out.host_keys = stop_host(host);
    return out;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    spdlog::set_level(spdlog::level::off);  // only the figures on standard output
    // "--office": the office screen alone, without the run on a busy machine.
    const bool office_only = argc > 1 && std::string_view(argv[1]) == "--office";
    (void)libav_errors(); // counted from here on
    E2eResult e2e;
    BareResult bare;
    // At 2560x1440 with a change every frame, the session's frame rate against the bare pipeline's.
    std::optional<Session> wide;
    BareResult wide_bare;
    double wide_bare_load = 0;
    if (!office_only) {
        test::Xvfb xvfb("1920x1080x24");
        if (!xvfb.ok()) {
            std::fprintf(stderr, "no Xvfb\n");
            return 1;
        }
        Client client(xvfb.display());
        auto plain = session(xvfb.display(), client);
        if (!plain) {
            std::fprintf(stderr, "the host did not start\n");
            return 1;
        }
        e2e = plain->e2e;
        bare = run_bare(client, xvfb.display());

        test::Xvfb large("2560x1440x24");
        if (!large.ok()) {
            std::fprintf(stderr, "no Xvfb at 2560x1440\n");
            return 1;
        }
        Client fast(large.display(), kPlain, std::chrono::microseconds(16'667));
        wide = session(large.display(), fast);
        if (!wide) {
            std::fprintf(stderr, "the host at 2560x1440 did not start\n");
            return 1;
        }
        wide_bare_load = load_average();
        wide_bare = run_bare(fast, large.display());
    }

    // The office screen, on a server of its own: a session to a host process on a quiet machine,
    // then its parts alone (typing, the drag, the counter only), then the same workload with every
    // core kept busy by a competing process, then the bare pipeline with the host's encoder
    // settings for the fidelity of what it decodes.
    std::optional<Session> quiet, loaded;
    std::ostringstream office_asked; // the viewer's key-frame requests
    Fidelity fidelity;
    BareResult office_bare;
    {
        test::Xvfb screen("1920x1080x24");
        if (!screen.ok()) {
            std::fprintf(stderr, "no Xvfb for the office screen\n");
            return 1;
        }
        Office scene(screen.display());
        if (!scene.ok()) {
            std::fprintf(stderr, "the office terminals did not start\n");
            return 1;
        }
        Client counter(screen.display(), kOffice);
        const auto asked_before = core::viewer::key_request_tally();
        const std::vector<Phase> parts{{"typing", [&] { scene.set_mode(Office::Mode::Typing); }},
                                       {"drag", [&] { scene.set_mode(Office::Mode::Drag); }},
                                       {"still", [&] { scene.set_mode(Office::Mode::Still); }}};
        quiet = session(screen.display(), counter, parts);
        const auto asked = core::viewer::key_request_tally();
        office_asked << "new_format=" << asked.new_format - asked_before.new_format
                     << "\nnot_shown=" << asked.not_shown - asked_before.not_shown
                     << "\ngap=" << asked.gap - asked_before.gap << "\nlost=" << asked.lost - asked_before.lost
                     << "\nwaiting=" << asked.waiting - asked_before.waiting
                     << "\nheld_back=" << asked.held_back - asked_before.held_back << "\n";
        scene.set_mode(Office::Mode::Whole);
        if (quiet && !office_only) {
            BusyCores busy(std::max(1u, std::thread::hardware_concurrency()));
            loaded = session(screen.display(), counter);
        }
        if (!quiet || (!loaded && !office_only)) {
            std::fprintf(stderr, "the office host did not start\n");
            return 1;
        }
        office_bare = run_bare(counter, screen.display(), &fidelity);
    }
    const E2eResult& office = quiet->e2e;

    const double e2e_p50 = percentile(e2e.latency, 0.5);
    const double bare_p50 = percentile(bare.latency, 0.5);
    std::printf("e2e_latency_p50_ms=%.2f\n", e2e_p50);
    std::printf("e2e_latency_p99_ms=%.2f\n", percentile(e2e.latency, 0.99));
    std::printf("bare_latency_p50_ms=%.2f\n", bare_p50);
    std::printf("e2e_overhead_ratio=%.3f\n", ratio(e2e_p50, bare_p50));
    std::printf("host_cpu_percent=%.1f\n", e2e.host_cpu_percent);
    std::printf("wire_kbps=%.0f\n", e2e.wire_kbps);
    std::printf("e2e_fps=%.1f\n", e2e.fps);
    std::printf("e2e_samples=%zu\n", e2e.latency.size());
    std::printf("bare_samples=%zu\n", bare.latency.size());
    if (wide) {
        std::printf("session_1440_load1=%.2f\n", wide->load);
        std::printf("session_1440_fps=%.1f\n", wide->e2e.fps);
        std::printf("bare_1440_load1=%.2f\n", wide_bare_load);
        std::printf("bare_1440_fps=%.1f\n", wide_bare.fps);
        std::printf("session_fps_1440_ratio=%.3f\n", ratio(wide->e2e.fps, wide_bare.fps));
        print_report("session_1440_host_", wide->host_keys);
    }
    std::printf("office_load1=%.2f\n", quiet->load);
    std::printf("wire_kbps_office=%.0f\n", office.wire_kbps);
    std::printf("office_fps=%.1f\n", office.fps);
    std::printf("office_video_kbps=%.0f\n", office.video_kbps);
    for (const auto& part : office.phases) {
        std::printf("%s_kbps=%.1f\n", part.name.c_str(), part.video_kbps);
        std::printf("%s_inter_kbps=%.1f\n", part.name.c_str(), part.inter_kbps);
        std::printf("%s_fps=%.1f\n", part.name.c_str(), part.fps);
        std::printf("%s_key_frames=%zu\n", part.name.c_str(), part.key_frames);
    }
    std::printf("office_key_frames=%zu\n", office.key_frames);
    std::printf("office_key_kbytes=%.1f\n", double(office.key_bytes) / 1000.0);
    // Why the office host made its key frames, over its whole session (warm-up and parts included).
    print_report("office_host_", quiet->host_keys);
    print_report("office_viewer_asked_", office_asked.str());
    std::printf("office_latency_p50_ms=%.2f\n", percentile(office.latency, 0.5));
    std::printf("office_latency_p99_ms=%.2f\n", percentile(office.latency, 0.99));
    std::printf("office_host_cpu_percent=%.1f\n", office.host_cpu_percent);
    std::printf("office_psnr_db=%.2f\n", fidelity.psnr());
    std::printf("office_psnr_y_db=%.2f\n", fidelity.psnr_y());
    std::printf("office_psnr_frames=%zu\n", fidelity.frames());
    std::printf("office_bare_latency_p50_ms=%.2f\n", percentile(office_bare.latency, 0.5));
    std::printf("office_bare_kbps=%.0f\n", double(fidelity.bytes()) * 8.0 / 1000.0 / std::chrono::duration<double>(kMeasure).count());
    std::printf("office_bare_key_frames=%zu\n", fidelity.key_frames());
    // The same workload with every core kept busy by a spinning process.
    if (!loaded) {
        std::fflush(stdout);
        return 0;
    }
    std::printf("office_loaded_load1=%.2f\n", loaded->load);
    std::printf("office_loaded_wire_kbps=%.0f\n", loaded->e2e.wire_kbps);
    std::printf("office_loaded_video_kbps=%.0f\n", loaded->e2e.video_kbps);
    std::printf("office_loaded_fps=%.1f\n", loaded->e2e.fps);
    std::printf("office_loaded_key_frames=%zu\n", loaded->e2e.key_frames);
    std::printf("office_loaded_latency_p50_ms=%.2f\n", percentile(loaded->e2e.latency, 0.5));
    print_report("office_loaded_host_", loaded->host_keys);
    std::printf("office_kbps_loaded_ratio=%.3f\n", ratio(loaded->e2e.wire_kbps, office.wire_kbps));
    std::printf("office_fps_loaded_ratio=%.3f\n", ratio(loaded->e2e.fps, office.fps));
    std::printf("office_decode_errors=%llu\n",
                static_cast<unsigned long long>(office.decode_errors + loaded->e2e.decode_errors));
    std::fflush(stdout);
    return 0;
}
