#pragma once
// How hard the software encoder may work, decided from what the machine does: the encode time
// of each frame against the frame interval, and the frames the mailbox had to drop. Pure logic
// on injected timings; the encoder feeds it and acts on its answers.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace quenlaris::codec {

// The software encoder's speed settings, slowest (best compression) first.
enum class Speed : std::uint8_t { VeryFast = 0, SuperFast = 1, UltraFast = 2 };
constexpr Speed kFastest = Speed::UltraFast;

// The x264/x265 preset name of a speed ("veryfast", "superfast", "ultrafast").
std::string_view preset_name(Speed speed);

// Chooses the speed of one encoder. A speed is judged on a window of frames: when they take
// more than `kBudget` of the frame interval on average in `kSlowWindows` windows in a row, the
// encoder steps to the next faster speed (before anyone lowers the frame rate; frames lost for
// other reasons are the quality controller's business, see `EncoderLoad`). A change of speed
// reopens the codec, and a new codec starts with a key frame (a few seconds of a still screen's
// stream), so only a real overload is answered at once: frames that take longer than the whole
// interval on average, which would otherwise cost frames. Every other change (a faster speed for
// frames late against the budget whose mean still fits, every step back to a slower speed) waits
// in `pending` for the next key frame the stream makes anyway (asked for, or the codec's
// periodic one) and rides it. A burst of load lasting one window is waited out. It steps back
// only when the slower speed's measured cost, scaled to what frames take now, fits well inside
// the interval for a long stretch; a step back that fails doubles the stretch before the next try.
class SpeedGovernor {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kWindow = 30;    // frames judged at once
    static constexpr double kBudget = 0.85;       // share of the interval a frame may take
    static constexpr double kRoom = 0.6;          // share a slower speed must fit in to go back
    static constexpr std::uint32_t kCalmWindows = 10; // calm windows before a first step back
    static constexpr std::uint32_t kSlowWindows = 2;  // slow windows in a row before a step down

    // `adjustable` false keeps `start` whatever happens (a fixed speed, or a hardware encoder).
    SpeedGovernor(Speed start, Clock::duration frame_interval, bool adjustable = true);

    // One frame went through the encoder in `took`. Answers the speed to change to at once (the
    // encoder cannot keep up), if any; a change that can wait is left in `pending`.
    std::optional<Speed> on_encoded(Clock::duration took);
    // The speed chosen to take effect at the next key frame, if any.
    std::optional<Speed> pending() const { return pending_; }
    // A key frame is about to be made anyway: answers the pending speed, now in force, if any.
    std::optional<Speed> at_key_frame();

    // The speed in force.
    Speed speed() const { return speed_; }
    // Frames now come at another interval: later windows are judged against it.
    void set_interval(Clock::duration frame_interval) { interval_ = frame_interval; }
    bool fastest() const { return !adjustable_ || speed_ == kFastest; }
    Clock::duration interval() const { return interval_; }

private:
    std::optional<Speed> change_to(Speed next);
    // Chooses `next`: at once when `now`, else at the next key frame.
    std::optional<Speed> choose(Speed next, bool now);

    Speed speed_;
    Clock::duration interval_;
    bool adjustable_;
    std::deque<double> window_us_;
    // How much slower each speed is than the next faster one, measured on the first window after
    // stepping down (the usual ratios until then).
    double ratio_[3];
    double last_slow_us_ = 0; // mean of the window that made the encoder step down
    bool came_down_ = false;
    std::uint32_t calm_ = 0;              // consecutive windows that would allow a step back
    std::uint32_t slow_ = 0;              // consecutive windows over the budget
    std::uint32_t calm_needed_ = kCalmWindows;
    bool stepped_back_ = false;           // the last change was a step back, not yet proven
    std::uint32_t windows_since_change_ = 0;
    std::optional<Speed> pending_;
};

// What one encoder went through since the last look: the sender's side of a reception report.
struct EncoderLoad {
    std::uint32_t submitted = 0;      // frames handed to the encoder
    std::uint32_t dropped = 0;        // replaced in the mailbox before the encoder took them
    std::uint32_t encoded = 0;
    std::uint32_t encode_us_mean = 0; // per encoded frame
    std::uint32_t interval_us = 0;    // the frame interval the encoder was opened for
    bool at_fastest = true;           // no faster setting left to step to
    Speed speed = Speed::VeryFast;

    // Whether the frame rate or the size must come down because the encoder cannot keep up on
    // average: at its fastest setting its frames take longer than the interval. Frames replaced
    // in the mailbox while the mean fits are a busy machine's jitter (the speed governor answers
    // slow frames at a slower setting); a lower frame rate would not cure them.
    bool overloaded() const;
    // The highest frame rate at which this encoder's frames, at what they cost now, would take at
    // most `kRoom` of the interval: `kNoLimit` for a nearly still screen (under 8 frames), 0 when
    // frames came but none was encoded to tell.
    static constexpr double kRoom = 0.7;
    static constexpr std::uint32_t kNoLimit = 1000;
    std::uint32_t room_fps() const;
};

// The speed the encoders of this process settled on per workload (pixels per second), so that a
// restarted stream starts where the last one ended instead of overloading again.
class SpeedMemory {
public:
    // The fastest speed remembered for a workload no larger than `pixel_rate`; VeryFast if none.
    Speed start_for(std::uint64_t pixel_rate) const;
    void remember(std::uint64_t pixel_rate, Speed speed);
    void forget();
    static SpeedMemory& process();

private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Speed> settled_;
};

// Whether an encoder that can only change its bitrate by reopening should reopen now: changes are
// grouped, so it reopens at most once every `kSpacing`, and only for a change of 25 % or more
// from the rate in force.
struct ReopenGate {
    static constexpr std::chrono::seconds kSpacing{2};
    static constexpr double kMinChange = 0.25;

    std::optional<std::chrono::steady_clock::time_point> last_reopen;

    bool should_reopen(std::uint32_t applied_kbps, std::uint32_t wanted_kbps,
                       std::chrono::steady_clock::time_point now) const;
    void reopened(std::chrono::steady_clock::time_point now) { last_reopen = now; }
};

}  // namespace quenlaris::codec
