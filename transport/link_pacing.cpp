#include "transport/link_pacing.h"

#include <algorithm>

namespace quenlaris::transport::link {

using namespace std::chrono_literals;

std::uint64_t datagram_budget(std::optional<std::size_t> max_datagram) {
    if (!max_datagram) return kDefaultBudget;
    const std::uint64_t s = *max_datagram;
    const std::uint64_t usable = s < kSealOverhead ? 0 : s - kSealOverhead;
    return std::max(usable, kMinBudget);
}

std::uint64_t sealed_size(const std::vector<Bytes>& datagrams) {
    std::uint64_t total = 0;
    for (const auto& d : datagrams) total += d.size() + kSealOverhead;
    return total;
}

std::uint64_t allowance(std::uint64_t cwnd, std::chrono::nanoseconds rtt) {
    // cwnd / (2 x rtt) x 0.04 s, in integer nanoseconds so that round figures stay exact.
    const std::int64_t rtt_ns = std::max<std::int64_t>(rtt.count(), 1'000'000);
    const unsigned __int128 scaled = static_cast<unsigned __int128>(cwnd) * 40'000'000u;
    const unsigned __int128 raw = scaled / (2 * static_cast<unsigned __int128>(rtt_ns));
    if (raw >= kAllowanceCeiling) return kAllowanceCeiling;
    return std::max(static_cast<std::uint64_t>(raw), kAllowanceFloor);
}

bool admit_ordinary(std::uint64_t needed, std::uint64_t send_free, std::uint64_t cwnd,
                    std::chrono::nanoseconds rtt) {
    if (send_free < needed) return false;
    const std::uint64_t queued = send_free >= kDatagramSendBuffer ? 0 : kDatagramSendBuffer - send_free;
    return queued <= allowance(cwnd, rtt);
}

KeyframeVerdict keyframe_step(std::uint64_t needed, std::uint64_t send_free,
                              std::chrono::steady_clock::time_point now,
                              std::chrono::steady_clock::time_point deadline, bool connection_open) {
    if (needed > kDatagramSendBuffer) return KeyframeVerdict::TooLarge;
    if (send_free >= needed) return KeyframeVerdict::Admit;
    if (now < deadline && connection_open) return KeyframeVerdict::Wait;
    return KeyframeVerdict::Drop;
}

void RetransmitCache::put(std::uint8_t stream, std::uint32_t frame, std::vector<Bytes> datagrams) {
    while (entries_.size() >= kRetransmitFrames) entries_.pop_front();
    entries_.push_back(Entry{stream, frame, std::move(datagrams)});
}

const std::vector<Bytes>* RetransmitCache::find(std::uint8_t stream, std::uint32_t frame) const {
    for (const auto& e : entries_)
        if (e.stream == stream && e.frame == frame) return &e.datagrams;
    return nullptr;
}

std::chrono::nanoseconds retry_interval(std::chrono::nanoseconds rtt) {
    return std::max<std::chrono::nanoseconds>(rtt, 10ms);
}

std::chrono::nanoseconds give_up_window(std::chrono::nanoseconds rtt) {
    const auto rtt_capped = std::min<std::chrono::nanoseconds>(std::max<std::chrono::nanoseconds>(rtt, 0ns), 1s);
    return std::clamp<std::chrono::nanoseconds>(2 * rtt_capped + 10ms, 40ms, 200ms);
}

}  // namespace quenlaris::transport::link
