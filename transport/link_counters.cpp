#include "transport/link_counters.h"

#include <limits>

namespace quenlaris::transport::link {

void request_keyframe(Counters& counters, std::uint8_t stream) {
    counters.keyframe_needed.fetch_or(keyframe_bit(stream), std::memory_order_relaxed);
}

bool keyframe_requested(const Counters& counters, std::uint8_t stream) {
    return (counters.keyframe_needed.load(std::memory_order_relaxed) & keyframe_bit(stream)) != 0;
}

std::uint32_t rtt_to_us(std::uint64_t seconds, std::uint32_t nanoseconds) {
    constexpr std::uint64_t cap = std::numeric_limits<std::uint32_t>::max();
    // Anything at or above the cap in seconds alone saturates; below it the product cannot overflow.
    if (seconds > cap / 1'000'000) return static_cast<std::uint32_t>(cap);
    const std::uint64_t us = seconds * 1'000'000 + nanoseconds / 1'000;
    return us >= cap ? static_cast<std::uint32_t>(cap) : static_cast<std::uint32_t>(us);
}

std::uint32_t rtt_to_us(std::chrono::nanoseconds rtt) {
    if (rtt.count() <= 0) return 0;
    const auto ns = static_cast<std::uint64_t>(rtt.count());
    return rtt_to_us(ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000));
}

LinkStats read_stats(const Counters& c) {
    constexpr auto r = std::memory_order_relaxed;
    LinkStats s;
    s.frames_sent = c.frames_sent.load(r);
    s.frames_received = c.frames_received.load(r);
    s.frames_dropped = c.frames_dropped.load(r);
    s.datagrams_sent = c.datagrams_sent.load(r);
    s.datagrams_dropped = c.datagrams_dropped.load(r);
    s.datagrams_rejected = c.datagrams_rejected.load(r);
    s.slices_recovered = c.slices_recovered.load(r);
    s.slices_lost = c.slices_lost.load(r);
    s.frames_lost = c.frames_lost.load(r);
    s.slices_retransmitted = c.slices_retransmitted.load(r);
    s.bytes_sent = c.bytes_sent.load(r);
    s.bytes_received = c.bytes_received.load(r);
    s.rtt_us = c.rtt_us.load(r);
    return s;
}

}  // namespace quenlaris::transport::link
