#pragma once
// What the session benchmarks share: a host process serving one viewer on a private X server,
// the test client drawing a Gray-code counter on that screen 30 times a second with the time of
// each change, and a viewer that is a plain core session in the bench process, decoding every
// frame with libavcodec and timing each change from drawn to decoded.

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/decoder.h"
#include "tests/capture/painter.h"

namespace quenlaris::bench {

using Clock = std::chrono::steady_clock;

constexpr int kBits = 8;

// Where the counter's blocks sit: large blocks over a plain screen for the pipeline figures,
// small ones in the top strip of the office screen (they cost little next to its content).
struct Layout {
    int x, y, side, step;
    bool grey_area;
};
constexpr Layout kPlain{40, 40, 64, 72, true};
constexpr Layout kOffice{1700, 8, 16, 24, false};
constexpr auto kChangePeriod = std::chrono::microseconds(33'333);  // 30 changes per second
constexpr auto kWarmup = std::chrono::seconds(3);
constexpr auto kMeasure = std::chrono::seconds(10);

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * double(v.size() - 1))];
}

// The test client: an 8-bit counter in Gray-code blocks, one step every period, remembering when
// each value was on the screen.
class Client {
public:
    // `period`: the mean time between changes (30 a second unless told).
    explicit Client(const std::string& display, Layout layout = kPlain,
                    std::chrono::microseconds period = kChangePeriod)
        : layout_(layout), painter_(display) {
        for (int i = 0; i < kBits; ++i)
            blocks_.push_back(painter_.add({static_cast<std::int16_t>(layout.x + i * layout.step),
                                            static_cast<std::int16_t>(layout.y), static_cast<std::uint16_t>(layout.side),
                                            static_cast<std::uint16_t>(layout.side), 0}));
        // Something to encode besides the counter: a large grey area.
        if (layout.grey_area) painter_.add({300, 300, 1200, 600, 0x808080});
        painter_.sync();
        thread_ = std::thread([this, period] {
            auto next = Clock::now();
            std::uint8_t v = 0;
            std::uint32_t jitter = 1;
            while (!stop_) {
                ++v;
                const std::uint8_t gray = v ^ (v >> 1);
                for (int i = 0; i < kBits; ++i) painter_.set_colour(blocks_[i], (gray >> i) & 1 ? 0xffffff : 0);
                painter_.sync();
                {
                    std::lock_guard lock(mutex_);
                    drawn_[v] = Clock::now();
                }
                // A little jitter (an eighth of the period either way) spreads the changes over
                // the capture's 60 Hz ticks, so that the two runs do not each sit at one fixed phase.
                jitter = jitter * 1103515245u + 12345u;
                const int spread = static_cast<int>(period.count() / 8);
                next += period + std::chrono::microseconds(static_cast<int>((jitter >> 16) % (2 * spread + 1)) - spread);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~Client() {
        stop_ = true;
        thread_.join();
    }
    std::optional<Clock::time_point> drawn(std::uint8_t v) {
        std::lock_guard lock(mutex_);
        return drawn_[v];
    }
    const Layout& layout() const { return layout_; }

private:
    Layout layout_;
    test::Painter painter_;
    std::vector<std::size_t> blocks_;
    std::mutex mutex_;
    std::array<std::optional<Clock::time_point>, 256> drawn_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

inline std::optional<std::uint8_t> counter_of(const codec::decoder::DecodedFrame& f, const Layout& at) {
    std::uint8_t gray = 0;
    for (int i = 0; i < kBits; ++i) {
        auto l = f.y[static_cast<std::size_t>(at.y + at.side / 2) * f.width + at.x + i * at.step + at.side / 2];
        if (l > 190) gray |= static_cast<std::uint8_t>(1u << i);
        else if (l >= 60) return std::nullopt;
    }
    std::uint8_t v = gray;
    for (std::uint8_t s = gray >> 1; s != 0; s >>= 1) v ^= s;
    return v;
}

// Change-to-decoded times: a value counts once, the first time a decoded picture shows it.
struct Latencies {
    std::vector<double> values;
    std::optional<std::uint8_t> last;
    std::size_t pictures = 0, measured_pictures = 0;
    void picture(Client& client, const codec::decoder::DecodedFrame& f, bool measuring) {
        ++pictures;
        if (measuring) ++measured_pictures;
        auto v = counter_of(f, client.layout());
        if (!v || v == last) return;
        last = v;
        auto drawn = client.drawn(*v);
        if (measuring && drawn) values.push_back(ms(Clock::now() - *drawn));
    }
};

// Processor seconds (user and system) a process has used.
double cpu_seconds(pid_t pid);

// The host's process (call in a forked child): serves one viewer on a loopback port it writes
// to `fd`, with the screen of `display`. On SIGTERM it writes to `fd` why its key frames were
// made ("name=count" lines: the encoders' causes `key_*`, the session's requests `request_*`)
// and ends.
[[noreturn]] void host_process(const std::string& display, int fd);
// Forks a host process for `display`; its pid and port (port 0 when it did not start).
struct HostProcess {
    pid_t pid = -1;
    std::uint16_t port = 0;
    int report_fd = -1;
};
HostProcess start_host(const std::string& display);
// Ends the host process; answers its key-frame report (empty when it wrote none).
std::string stop_host(HostProcess& host);

// The system's one-minute load average, printed beside figures taken on a shared machine.
double load_average();

// libavcodec's complaints in this process (messages at error level or worse) since it started.
std::uint64_t libav_errors();

// One core per process spinning at the normal priority, from construction to destruction; each
// dies with this process should it end first.
class BusyCores {
public:
    explicit BusyCores(unsigned count);
    ~BusyCores();
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::vector<pid_t> pids_;
};

// A stretch of the session measured on its own after the main measurement: `begin` sets the
// scene, then `settle` passes unmeasured and `length` is measured.
struct Phase {
    std::string name;
    std::function<void()> begin;
    std::chrono::milliseconds settle{500};
    std::chrono::milliseconds length{4000};
};
struct PhaseResult {
    std::string name;
    double video_kbps = 0;
    double inter_kbps = 0; // without key frames
    double fps = 0;
    std::size_t key_frames = 0;
};

struct E2eResult {
    std::vector<double> latency;
    double host_cpu_percent = 0;
    double wire_kbps = 0;
    double fps = 0; // pictures decoded per second
    double video_kbps = 0;
    std::size_t video_bytes = 0, key_frames = 0, key_bytes = 0; // compressed, while measuring
    // Frames the decoder refused and libavcodec's error messages, over the whole session.
    std::uint64_t decode_errors = 0;
    std::vector<PhaseResult> phases;
};

// A plain core session to the host in this process, decoding every frame: the in-process
// change-to-decoded figure, the host's processor time and the bytes on the wire; then each
// phase's video bytes and frame rate.
E2eResult run_e2e(Client& client, std::uint16_t port, pid_t host, const std::vector<Phase>& phases = {});

}  // namespace quenlaris::bench
