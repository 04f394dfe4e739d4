#include "core/clock.h"

namespace quenlaris::core::clock {

std::uint64_t SessionClock::now_us() const {
    auto elapsed = std::chrono::steady_clock::now() - start_;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

void ClockSync::observe(std::uint64_t sent, std::uint64_t host, std::uint64_t received) {
    std::uint64_t rtt = received >= sent ? received - sent : 0;
    // Wrapping arithmetic, read as signed: the two clocks have unrelated origins.
    std::int64_t offset = static_cast<std::int64_t>(host - (sent + rtt / 2));
    ClockSample sample{rtt, offset};
    if (count_ < capacity) {
        samples_[count_++] = sample;
        return;
    }
    samples_[next_] = sample;
    next_ = (next_ + 1) % capacity;
}

std::optional<ClockSample> ClockSync::best() const {
    if (count_ == 0) return std::nullopt;
    const ClockSample* best = &samples_[0];
    for (std::size_t i = 1; i < count_; ++i) {
        if (samples_[i].rtt_us < best->rtt_us) best = &samples_[i];
    }
    return *best;
}

std::optional<ClockSample> ClockSync::latest() const {
    if (count_ == 0) return std::nullopt;
    if (count_ < capacity) return samples_[count_ - 1];
    return samples_[(next_ + capacity - 1) % capacity];
}

std::optional<std::uint32_t> frame_latency_ms(const ClockSync& sync, std::uint64_t viewer_now_us,
                                              std::uint32_t timestamp) {
    auto sample = sync.best();
    if (!sample) return std::nullopt;
    std::int64_t host_signed = static_cast<std::int64_t>(viewer_now_us) + sample->offset_us;
    std::uint64_t host_now = host_signed > 0 ? static_cast<std::uint64_t>(host_signed) : 0;

    // Widen the 32-bit timestamp to the host time nearest to it.
    constexpr std::uint64_t two32 = std::uint64_t{1} << 32;
    constexpr std::uint64_t two31 = std::uint64_t{1} << 31;
    std::uint64_t base = host_now & ~(two32 - 1) & ~(std::uint64_t{1} << 63);
    std::uint64_t candidate = base + timestamp;
    if (candidate > host_now + two31) candidate = candidate >= two32 ? candidate - two32 : 0;

    if (candidate > host_now) return 0;
    std::uint64_t ms = (host_now - candidate) / 1000;
    return ms > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(ms);
}

}  // namespace quenlaris::core::clock
