#include "codec/speed.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quenlaris::codec {

namespace {

// How much slower each speed is than the next faster one, until measured on this machine
// (libx264 at 1080p on screen content: veryfast ~1.6x superfast, superfast ~2x ultrafast).
constexpr double kDefaultRatio[3] = {1.0, 1.6, 2.0};

constexpr std::uint32_t kMaxCalmWindows = 640;

double micros(SpeedGovernor::Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

std::string_view preset_name(Speed speed) {
    switch (speed) {
        case Speed::VeryFast: return "veryfast";
        case Speed::SuperFast: return "superfast";
        case Speed::UltraFast: return "ultrafast";
    }
    return "veryfast";
}

SpeedGovernor::SpeedGovernor(Speed start, Clock::duration frame_interval, bool adjustable)
    : speed_(start), interval_(frame_interval), adjustable_(adjustable),
      ratio_{kDefaultRatio[0], kDefaultRatio[1], kDefaultRatio[2]} {}

std::optional<Speed> SpeedGovernor::change_to(Speed next) {
    if (next > speed_) {
        came_down_ = true;
        stepped_back_ = false;
    } else {
        stepped_back_ = true;
    }
    speed_ = next;
    pending_.reset();
    window_us_.clear(); // frames of the old speed say nothing about the new one
    windows_since_change_ = 0;
    calm_ = 0;
    slow_ = 0;
    return next;
}

std::optional<Speed> SpeedGovernor::choose(Speed next, bool now) {
    if (now) return change_to(next);
    pending_ = next;
    calm_ = 0;
    slow_ = 0;
    return std::nullopt;
}

std::optional<Speed> SpeedGovernor::at_key_frame() {
    if (!pending_) return std::nullopt;
    return change_to(*pending_);
}

std::optional<Speed> SpeedGovernor::on_encoded(Clock::duration took) {
    window_us_.push_back(micros(took));
    if (window_us_.size() < kWindow) return std::nullopt;
    const double mean = std::accumulate(window_us_.begin(), window_us_.end(), 0.0) / double(window_us_.size());
    window_us_.clear();
    ++windows_since_change_;
    const auto index = static_cast<std::size_t>(speed_);
    if (came_down_ && windows_since_change_ == 1 && mean > 0) ratio_[index] = std::max(1.0, last_slow_us_ / mean);
    came_down_ = false;
    if (!adjustable_) return std::nullopt;

    const double interval_us = micros(interval_);
    // Frames that do not fit the interval on average cost frames: no waiting for a key frame.
    const bool overrun = mean > interval_us;
    if (mean > kBudget * interval_us) {
        calm_ = 0;
        if (pending_ && *pending_ < speed_) pending_.reset(); // the slower speed would not fit now
        if (pending_) {
            last_slow_us_ = mean;
            return overrun ? change_to(*pending_) : std::nullopt;
        }
        if (speed_ == kFastest || ++slow_ < kSlowWindows) return std::nullopt;
        if (stepped_back_) {
            // The slower speed did not hold: wait twice as long before trying it again.
            calm_needed_ = std::min(calm_needed_ * 2, kMaxCalmWindows);
            stepped_back_ = false;
        }
        last_slow_us_ = mean;
        return choose(static_cast<Speed>(index + 1), overrun);
    }
    slow_ = 0;
    if (stepped_back_ && windows_since_change_ > kCalmWindows) stepped_back_ = false;
    if (speed_ == Speed::VeryFast || pending_) return std::nullopt;

    // Back to the next slower speed only when, at what frames cost now, it would fit with room.
    if (mean * ratio_[index] < kRoom * interval_us) {
        if (++calm_ >= calm_needed_) return choose(static_cast<Speed>(index - 1), false);
    } else {
        calm_ = 0;
    }
    return std::nullopt;
}

bool EncoderLoad::overloaded() const {
    if (submitted < 8 || encoded == 0) return false; // too few frames to judge
    return at_fastest && encode_us_mean > interval_us;
}

std::uint32_t EncoderLoad::room_fps() const {
    if (submitted < 8) return kNoLimit; // a still screen holds nothing back
    if (encoded == 0 || encode_us_mean == 0) return 0;
    return static_cast<std::uint32_t>(std::min(kRoom * 1'000'000.0 / double(encode_us_mean), double(kNoLimit)));
}

Speed SpeedMemory::start_for(std::uint64_t pixel_rate) const {
    std::lock_guard lock(mutex_);
    Speed best = Speed::VeryFast;
    for (const auto& [rate, speed] : settled_) {
        if (rate > pixel_rate) break;
        best = std::max(best, speed);
    }
    return best;
}

void SpeedMemory::remember(std::uint64_t pixel_rate, Speed speed) {
    std::lock_guard lock(mutex_);
    settled_[pixel_rate] = speed;
}

void SpeedMemory::forget() {
    std::lock_guard lock(mutex_);
    settled_.clear();
}

SpeedMemory& SpeedMemory::process() {
    static SpeedMemory memory;
    return memory;
}

bool ReopenGate::should_reopen(std::uint32_t applied_kbps, std::uint32_t wanted_kbps,
                               std::chrono::steady_clock::time_point now) const {
    if (applied_kbps == wanted_kbps) return false;
    const double base = std::max<std::uint32_t>(applied_kbps, 1);
    const double change = std::abs(double(wanted_kbps) - double(applied_kbps)) / base;
    if (change < kMinChange) return false;
    return !last_reopen || now - *last_reopen >= kSpacing;
}

}  // namespace quenlaris::codec
