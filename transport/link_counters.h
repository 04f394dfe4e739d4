// Shared statistics of one session link and the reasons a link's connection ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quenlaris::transport::link {

// One per link, shared by every handle and the two video tasks. Fields only grow, except the three
// assembler totals (stored afresh by the video reader), the key-frame mask (bits set by the link,
// cleared by the capture path) and the round trip (stored by each snapshot).
struct Counters {
    std::atomic<std::uint64_t> frames_sent{0};
    std::atomic<std::uint64_t> frames_received{0};
    std::atomic<std::uint64_t> frames_dropped{0};
    std::atomic<std::uint64_t> datagrams_sent{0};
    std::atomic<std::uint64_t> datagrams_dropped{0};
    std::atomic<std::uint64_t> datagrams_rejected{0};
    std::atomic<std::uint64_t> slices_recovered{0};
    std::atomic<std::uint64_t> slices_lost{0};
    std::atomic<std::uint64_t> frames_lost{0};
    std::atomic<std::uint64_t> slices_retransmitted{0};
    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::uint64_t> bytes_received{0};
    std::atomic<std::uint64_t> keyframe_needed{0};
    std::atomic<std::uint32_t> rtt_us{0};
};

// A plain copy of the twelve counts and the round trip; rates come from subtracting two snapshots.
struct LinkStats {
    std::uint64_t frames_sent = 0;
    std::uint64_t frames_received = 0;
    std::uint64_t frames_dropped = 0;
    std::uint64_t datagrams_sent = 0;
    std::uint64_t datagrams_dropped = 0;
    std::uint64_t datagrams_rejected = 0;
    std::uint64_t slices_recovered = 0;
    std::uint64_t slices_lost = 0;
    std::uint64_t frames_lost = 0;
    std::uint64_t slices_retransmitted = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::uint32_t rtt_us = 0;

    friend bool operator==(const LinkStats&, const LinkStats&) = default;
};

// The bit of the key-frame mask for a stream: streams 63 and above share the last bit.
constexpr std::uint64_t keyframe_bit(std::uint8_t stream) {
    return std::uint64_t{1} << (stream < 63 ? stream : 63);
}

// Marks a stream as needing a key frame (atomic or).
void request_keyframe(Counters& counters, std::uint8_t stream);

// Whether the stream's key-frame bit is set.
bool keyframe_requested(const Counters& counters, std::uint8_t stream);

// Round trip in microseconds: seconds x 1,000,000 + nanoseconds / 1,000, saturating at the
// largest 32-bit value.
std::uint32_t rtt_to_us(std::uint64_t seconds, std::uint32_t nanoseconds);
std::uint32_t rtt_to_us(std::chrono::nanoseconds rtt);

// Reads the twelve counts one by one, with the stored round trip.
LinkStats read_stats(const Counters& counters);

}  // namespace quenlaris::transport::link
