// The video channel's two halves as plain state machines: the sending side (numbering, slicing,
// admission, sealing, retransmission) and the receiving side (opening, assembling, gap tracking,
// give-up, in-order release). The link's tasks drive them over a QUIC connection; tests drive
// them with a scripted path and clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include "crypto/seal.h"
#include "proto/assembler.h"
#include "proto/media.h"
#include "transport/link_counters.h"
#include "transport/link_pacing.h"

namespace quenlaris::transport::link {

using Clock = std::chrono::steady_clock;

// One entry of the video command queue, from the handles to the video writer.
struct VideoCommand {
    struct Frame {
        std::uint8_t stream = 0;
        std::uint32_t timestamp = 0;  // low 32 bits of the presentation time in microseconds
        bool key = false;
        std::shared_ptr<const Bytes> data;  // shared: queueing copies no bytes
    };
    struct Retransmit {
        std::uint8_t stream = 0;
        std::uint32_t frame = 0;
        std::vector<std::uint16_t> missing;  // data-slice indices
    };
    struct SetFec {
        std::uint8_t group = 0;  // 0: no parity
    };
    std::variant<Frame, Retransmit, SetFec> value;
};

// One entry of the video event queue, from the video reader to the session.
struct VideoEvent {
    struct Frame {
        proto::assembler::AssembledFrame frame;
    };
    struct Missing {
        std::vector<std::uint16_t> missing;  // ascending
        std::uint32_t frame = 0;
        std::uint8_t stream = 0;
    };
    struct Lost {
        std::uint32_t count = 0;  // frames given up or overwritten since the last report
        std::uint8_t stream = 0;
    };
    std::variant<Frame, Missing, Lost> value;
};

// What the video writer needs of the connection. Every call answers at once.
class DatagramPath {
public:
    virtual ~DatagramPath() = default;
    virtual std::optional<std::size_t> max_datagram_size() const = 0;
    virtual std::uint64_t send_buffer_space() const = 0;
    virtual std::uint64_t cwnd() const = 0;
    virtual std::chrono::nanoseconds rtt() const = 0;
    virtual bool is_open() const = 0;
    // Offers one sealed datagram without waiting; false when it was not taken.
    virtual bool send_datagram(std::span<const std::uint8_t> sealed) = 0;
    // The same, handing the datagram's bytes over.
    virtual bool send_datagram(Bytes&& sealed) { return send_datagram(std::span<const std::uint8_t>(sealed)); }
    // Datagrams offered between the two leave together at the end (a frame in one burst).
    virtual void begin_burst() {}
    virtual void end_burst() {}
    // Sends what the burst holds so far; the burst goes on.
    virtual void send_part() {}
};

// Holds a path's burst open for a scope.
class Burst {
public:
    explicit Burst(DatagramPath& path) : path_(path) { path_.begin_burst(); }
    ~Burst() { path_.end_burst(); }
    Burst(const Burst&) = delete;
    Burst& operator=(const Burst&) = delete;

private:
    DatagramPath& path_;
};

// Seals one packed datagram and offers it once; true when QUIC took it.
bool send_sealed(DatagramPath& path, crypto::seal::MediaSender& sender, std::span<const std::uint8_t> datagram,
                 Counters& counters);

// Records a frame the writer dropped: counted, key frame requested, stream restarts at a key frame.
void drop_frame(Counters& counters, std::set<std::uint8_t>& waiting, std::uint8_t stream);

// A frame cut into datagrams, admitted or not yet.
struct PreparedFrame {
    std::uint8_t stream = 0;
    std::uint32_t number = 0;
    bool key = false;
    std::vector<Bytes> datagrams;  // data, then parity
    std::uint64_t needed = 0;      // sealed bytes of all of them
};

// The video writer's state.
class VideoSender {
public:
    VideoSender(DatagramPath& path, Counters& counters, crypto::seal::MediaSender sender);

    void set_fec(std::uint8_t group);
    void retransmit(const VideoCommand::Retransmit& request);

    // Key-frame gating, budget, numbering and slicing. Nothing when the frame was dropped.
    std::optional<PreparedFrame> prepare(const VideoCommand::Frame& frame);
    // Admission of an ordinary frame, now; a refused frame is dropped.
    bool admit_ordinary(const PreparedFrame& frame);
    // One admission check of a key frame; TooLarge and Drop have dropped the frame.
    KeyframeVerdict admit_keyframe_step(const PreparedFrame& frame, Clock::time_point now,
                                        Clock::time_point deadline);
    // Sends every datagram, caches the data datagrams and uses up the frame number.
    void send(PreparedFrame frame);
    // Drops a prepared frame that found no room.
    void drop(std::uint8_t stream) { drop_frame(counters_, waiting_, stream); }

    const proto::media::FrameSlicer& slicer() const { return slicer_; }
    const RetransmitCache& cache() const { return cache_; }

private:
    DatagramPath& path_;
    Counters& counters_;
    crypto::seal::MediaSender sender_;
    proto::media::FrameSlicer slicer_;
    RetransmitCache cache_;
    std::map<std::uint8_t, std::uint32_t> next_frame_;
    std::set<std::uint8_t> waiting_;
};

// The reader's record of one stream.
struct StreamRx {
    explicit StreamRx(proto::assembler::InFlight& in_flight) : assembler(in_flight) {}
    proto::assembler::FrameAssembler assembler;
    Clock::time_point last_progress;
    std::optional<Clock::time_point> retry_at;  // absent: no gap tracked
    Clock::time_point give_up_at;
    std::uint64_t fewest_missing = 0;
    std::uint32_t gap_frame = 0;
    std::uint64_t lost_reported = 0;
};

// The video reader's state.
class VideoReceiver {
public:
    VideoReceiver(Counters& counters, crypto::seal::MediaReceiver receiver);

    // A sealed datagram arrived at `now`; events to hand on, in order, go to `out`. The caller
    // runs service_gaps afterwards.
    void on_datagram(std::span<const std::uint8_t> sealed, Clock::time_point now, std::vector<VideoEvent>& out);
    // The same, opening the datagram where it lies.
    void on_datagram(Bytes&& sealed, Clock::time_point now, std::vector<VideoEvent>& out);
    // Retransmission requests, give-ups and loss reports; refreshes the assembler totals.
    void service_gaps(Clock::time_point now, std::chrono::nanoseconds rtt, std::vector<VideoEvent>& out);
    // When the next service pass is due, seen at `now`; nothing when no gap waits.
    std::optional<Clock::time_point> wake_at(Clock::time_point now) const;

    const std::map<std::uint8_t, StreamRx>& streams() const { return streams_; }
    const proto::assembler::InFlight& in_flight() const { return in_flight_; }

private:
    Counters& counters_;
    crypto::seal::MediaReceiver receiver_;
    // What the streams' assemblers may hold together; declared before them, which it outlives.
    proto::assembler::InFlight in_flight_;
    std::map<std::uint8_t, StreamRx> streams_;
};

}  // namespace quenlaris::transport::link
