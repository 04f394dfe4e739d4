#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quenlaris::core::clock {

// Microseconds since this side's session started; both ends keep their own.
class SessionClock {
public:
    SessionClock() : start_(std::chrono::steady_clock::now()) {}
    std::uint64_t now_us() const;
    std::chrono::steady_clock::time_point start() const { return start_; }

private:
    std::chrono::steady_clock::time_point start_;
};

struct ClockSample {
    std::uint64_t rtt_us = 0;
    std::int64_t offset_us = 0;  // host clock minus viewer clock
    bool operator==(const ClockSample&) const = default;
};

// The viewer's estimate of the host's clock: the last 16 probe round trips.
class ClockSync {
public:
    static constexpr std::size_t capacity = 16;

    // `sent` and `received` on the viewer's clock, `host` on the host's.
    void observe(std::uint64_t sent, std::uint64_t host, std::uint64_t received);

    // Samples in storage order (not age order once the ring has wrapped).
    const ClockSample* begin() const { return samples_.data(); }
    const ClockSample* end() const { return samples_.data() + count_; }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // The sample with the smallest round trip, the first of equal ones.
    std::optional<ClockSample> best() const;
    // The most recently stored sample.
    std::optional<ClockSample> latest() const;

private:
    std::array<ClockSample, capacity> samples_{};
    std::size_t count_ = 0;
    std::size_t next_ = 0;
};

// Latency in ms of a frame whose 32-bit capture timestamp (low bits of the host's microsecond
// clock) is `timestamp`, seen at viewer time `viewer_now_us`; absent without clock samples.
std::optional<std::uint32_t> frame_latency_ms(const ClockSync& sync, std::uint64_t viewer_now_us,
                                              std::uint32_t timestamp);

}  // namespace quenlaris::core::clock
