// The video channel's arithmetic: datagram budget, admission of frames against the datagram send
// buffer and the congestion window, the retransmission cache, and the reader's retry timings.
// Everything here is pure so the timing edge cases can be checked without a network.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace quenlaris::transport::link {

using Bytes = std::vector<std::uint8_t>;

// QUIC's datagram send buffer; nothing larger can ever be queued at once.
inline constexpr std::uint64_t kDatagramSendBuffer = 4'194'304;
// What sealing adds to a media datagram: an 8-byte counter and a 16-byte tag.
inline constexpr std::uint64_t kSealOverhead = 24;
// Budget used when the connection reports no datagram size.
inline constexpr std::uint64_t kDefaultBudget = 1'176;
// Smallest usable budget: a 20-byte header and one byte of slice.
inline constexpr std::uint64_t kMinBudget = 21;

inline constexpr std::uint64_t kAllowanceFloor = 65'536;
inline constexpr std::uint64_t kAllowanceCeiling = 1'048'576;

// A key frame waits this long for room in the send buffer, checking every poll step.
inline constexpr std::chrono::milliseconds kKeyframeWait{300};
inline constexpr std::chrono::milliseconds kKeyframePoll{2};

// Datagrams of a frame sent as one part (one send) while the next are sealed.
inline constexpr std::size_t kBurstDatagrams = 12;

// Frames kept for retransmission, over all streams together.
inline constexpr std::size_t kRetransmitFrames = 40;

// Reader timings.
inline constexpr std::chrono::milliseconds kSettleTime{12};

// The largest plaintext media datagram for a connection's largest datagram size s:
// max(s - 24, 21), or 1,176 when the connection reports none.
std::uint64_t datagram_budget(std::optional<std::size_t> max_datagram);

// Bytes the frame's datagrams take once sealed.
std::uint64_t sealed_size(const std::vector<Bytes>& datagrams);

// How much video may already sit in the send buffer when an ordinary frame is queued: 40 ms worth
// of half the congestion window's rate, between 64 KiB and 1 MiB (rtt below 1 ms counts as 1 ms).
std::uint64_t allowance(std::uint64_t cwnd, std::chrono::nanoseconds rtt);

// Admission of an ordinary frame: it never waits.
bool admit_ordinary(std::uint64_t needed, std::uint64_t send_free, std::uint64_t cwnd,
                    std::chrono::nanoseconds rtt);

enum class KeyframeVerdict : std::uint8_t {
    Admit,     // room now
    Wait,      // poll again after kKeyframePoll
    TooLarge,  // can never fit the send buffer
    Drop,      // the wait ran out or the connection closed
};

// One check of a key frame's admission: `deadline` is kKeyframeWait after the first check.
KeyframeVerdict keyframe_step(std::uint64_t needed, std::uint64_t send_free,
                              std::chrono::steady_clock::time_point now,
                              std::chrono::steady_clock::time_point deadline, bool connection_open);

// The data datagrams (packed plaintext) of the most recently sent frames, at most 40 in total,
// oldest first. Keys repeat only after a stream's frame number wraps; the oldest match wins.
class RetransmitCache {
public:
    void put(std::uint8_t stream, std::uint32_t frame, std::vector<Bytes> datagrams);
    // The cached data datagrams of (stream, frame), or null when the frame is no longer cached.
    const std::vector<Bytes>* find(std::uint8_t stream, std::uint32_t frame) const;
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::uint8_t stream;
        std::uint32_t frame;
        std::vector<Bytes> datagrams;
    };
    std::deque<Entry> entries_;
};

// Interval between retransmission requests for one gap: the round trip, at least 10 ms.
std::chrono::nanoseconds retry_interval(std::chrono::nanoseconds rtt);
// How long a gap may stay before it is given up: 2 x rtt + 10 ms, between 40 and 200 ms.
std::chrono::nanoseconds give_up_window(std::chrono::nanoseconds rtt);

}  // namespace quenlaris::transport::link
