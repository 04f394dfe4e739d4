#pragma once
// A warning that a peer can make the program write over and over (a flood of messages it cannot
// read, say): the first occurrence is written whole, the repeats are only counted, and their
// number is written as one line at most once per period and once more when the connection ends.
// The log's growth then follows time, not the peer's sending rate.

#include <chrono>
#include <cstdint>
#include <optional>

namespace quenlaris::core::repeat_log {

class RepeatedWarning {
public:
    using Clock = std::chrono::steady_clock;

    explicit RepeatedWarning(Clock::duration period) : period_(period) {}

    // True for the occurrence to write in full (the first); the others are counted.
    bool occurred(Clock::time_point now) {
        if (!first_written_) {
            first_written_ = true;
            last_report_ = now;
            return true;
        }
        if (unreported_ != UINT64_MAX) ++unreported_;
        return false;
    }

    // The repeats to write now: some were counted and a period has passed since the last line.
    std::optional<std::uint64_t> due(Clock::time_point now) {
        if (unreported_ == 0 || now - last_report_ < period_) return std::nullopt;
        last_report_ = now;
        return take();
    }

    // The repeats not yet written, at the end of the connection.
    std::optional<std::uint64_t> rest() {
        if (unreported_ == 0) return std::nullopt;
        return take();
    }

private:
    std::uint64_t take() {
        const auto n = unreported_;
        unreported_ = 0;
        return n;
    }

    Clock::duration period_;
    Clock::time_point last_report_{};
    std::uint64_t unreported_ = 0;
    bool first_written_ = false;
};

}  // namespace quenlaris::core::repeat_log
