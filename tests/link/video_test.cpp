// The video channel's sending and receiving state machines, driven by a scripted path and clock.
#include "transport/link_video.h"
#include "transport/link.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <numeric>

namespace lk = quenlaris::transport::link;
namespace media = quenlaris::proto::media;
namespace seal = quenlaris::crypto::seal;
using namespace std::chrono_literals;

namespace {

quenlaris::crypto::secret::Key test_key() {
    quenlaris::crypto::secret::Key k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return k;
}

// A connection whose figures the test sets and which records what it was given.
struct FakePath : lk::DatagramPath {
    std::optional<std::size_t> max_datagram = 1200;
    std::uint64_t space = lk::kDatagramSendBuffer;
    std::uint64_t window = 1'000'000;
    std::chrono::nanoseconds round_trip = 20ms;
    bool open = true;
    std::size_t accept_limit = std::numeric_limits<std::size_t>::max();  // datagrams taken before refusing
    std::vector<lk::Bytes> sent;

    std::optional<std::size_t> max_datagram_size() const override { return max_datagram; }
    std::uint64_t send_buffer_space() const override { return space; }
    std::uint64_t cwnd() const override { return window; }
    std::chrono::nanoseconds rtt() const override { return round_trip; }
    bool is_open() const override { return open; }
    bool send_datagram(std::span<const std::uint8_t> sealed) override {
        if (sent.size() >= accept_limit) return false;
        sent.emplace_back(sealed.begin(), sealed.end());
        return true;
    }
};

lk::VideoCommand::Frame frame_of(std::uint8_t stream, std::size_t size, bool key, std::uint8_t fill = 0xAB) {
    auto data = std::make_shared<lk::Bytes>(size);
    for (std::size_t i = 0; i < size; ++i) data->at(i) = static_cast<std::uint8_t>(fill + i * 31);
    return {stream, 1234, key, data};
}

// Headers of what the path carried, opened with the matching key.
std::vector<media::MediaHeader> opened_headers(const FakePath& path) {
    seal::MediaReceiver rx(test_key());
    std::vector<media::MediaHeader> out;
    for (const auto& d : path.sent) {
        auto plain = rx.open(d);
        EXPECT_TRUE(plain.has_value());
        if (plain) out.push_back(*media::MediaHeader::decode(*plain));
    }
    return out;
}

struct Writer {
    FakePath path;
    lk::Counters counters;
    lk::VideoSender sender{path, counters, seal::MediaSender(test_key())};

    // What the writer task does with one frame, without the key-frame wait.
    bool offer(const lk::VideoCommand::Frame& f) {
        auto prepared = sender.prepare(f);
        if (!prepared) return false;
        if (prepared->key) {
            const auto now = lk::Clock::now();
            if (sender.admit_keyframe_step(*prepared, now, now + lk::kKeyframeWait) != lk::KeyframeVerdict::Admit)
                return false;
        } else if (!sender.admit_ordinary(*prepared)) {
            return false;
        }
        sender.send(std::move(*prepared));
        return true;
    }
};

TEST(VideoSender, SliceSizeFollowsTheDatagramSize) {
    struct Case {
        std::optional<std::size_t> max;
        std::uint16_t payload;
    };
    for (const auto& c : {Case{1200, 1156}, Case{44, 1}, Case{std::nullopt, 1156}}) {
        Writer w;
        w.path.max_datagram = c.max;
        ASSERT_TRUE(w.offer(frame_of(0, 3000, true)));
        for (const auto& h : opened_headers(w.path)) EXPECT_EQ(h.payload_len, c.payload);
    }
    // A path whose datagram size grows between frames re-cuts the next frame.
    Writer w;
    ASSERT_TRUE(w.offer(frame_of(0, 3000, true)));
    w.path.max_datagram = 1424;
    ASSERT_TRUE(w.offer(frame_of(0, 3000, false)));
    EXPECT_EQ(opened_headers(w.path).back().payload_len, 1380);
}

TEST(VideoSender, NumbersFramesPerStreamAndOnlyWhenSent) {
    Writer w;
    ASSERT_TRUE(w.offer(frame_of(0, 100, true)));
    ASSERT_TRUE(w.offer(frame_of(0, 100, false)));
    ASSERT_TRUE(w.offer(frame_of(1, 100, true)));
    w.path.space = 10;  // no room: dropped, and the stream now waits for a key frame
    EXPECT_FALSE(w.offer(frame_of(0, 100, false)));
    w.path.space = lk::kDatagramSendBuffer;
    ASSERT_TRUE(w.offer(frame_of(0, 100, true)));
    ASSERT_TRUE(w.offer(frame_of(1, 100, false)));

    std::vector<std::pair<int, std::uint32_t>> seen;
    for (const auto& h : opened_headers(w.path)) seen.emplace_back(h.stream, h.frame);
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::uint32_t>>{{0, 0}, {0, 1}, {1, 0}, {0, 2}, {1, 1}}));
    EXPECT_EQ(w.counters.frames_sent.load(), 5u);
    EXPECT_EQ(w.counters.frames_dropped.load(), 1u);
    EXPECT_EQ(w.counters.datagrams_sent.load(), 5u);
    EXPECT_EQ(w.counters.bytes_sent.load(), 5u * (100 + 20 + 24));
}

TEST(VideoSender, DroppedStreamRestartsAtAKeyFrame) {
    Writer w;
    ASSERT_TRUE(w.offer(frame_of(2, 100, true)));
    w.path.space = 0;
    EXPECT_FALSE(w.offer(frame_of(2, 100, false)));
    w.path.space = lk::kDatagramSendBuffer;
    EXPECT_FALSE(w.offer(frame_of(2, 100, false)));  // still waiting for a key frame
    EXPECT_FALSE(w.offer(frame_of(2, 100, false)));
    EXPECT_TRUE(w.offer(frame_of(3, 100, true)));     // other streams are unaffected
    EXPECT_TRUE(w.offer(frame_of(3, 100, false)));
    EXPECT_EQ(w.counters.frames_dropped.load(), 3u);
    EXPECT_TRUE(lk::keyframe_requested(w.counters, 2));
    // The key frame goes out although the capture path has not cleared the bit yet.
    EXPECT_TRUE(w.offer(frame_of(2, 100, true)));
    w.counters.keyframe_needed.fetch_and(~lk::keyframe_bit(2));  // the capture path saw the bit
    EXPECT_TRUE(w.offer(frame_of(2, 100, false)));
    // A bit set from outside the writer (a full command queue) holds ordinary frames back too.
    lk::request_keyframe(w.counters, 2);
    EXPECT_FALSE(w.offer(frame_of(2, 100, false)));
}

TEST(VideoSender, KeyFrameAdmission) {
    Writer w;
    w.path.max_datagram = 65'000;
    // Needs more than the whole send buffer once sealed: dropped at once.
    auto huge = w.sender.prepare(frame_of(0, lk::kDatagramSendBuffer, true));
    ASSERT_TRUE(huge);
    EXPECT_GT(huge->needed, lk::kDatagramSendBuffer);
    const auto now = lk::Clock::now();
    EXPECT_EQ(w.sender.admit_keyframe_step(*huge, now, now + 300ms), lk::KeyframeVerdict::TooLarge);
    EXPECT_EQ(w.counters.frames_dropped.load(), 1u);

    // Fits, but the buffer stays full: waits, then is dropped at the deadline.
    auto key = w.sender.prepare(frame_of(1, 250'000, true));
    ASSERT_TRUE(key);
    w.path.space = key->needed - 1;
    EXPECT_EQ(w.sender.admit_keyframe_step(*key, now, now + 300ms), lk::KeyframeVerdict::Wait);
    EXPECT_EQ(w.sender.admit_keyframe_step(*key, now + 300ms, now + 300ms), lk::KeyframeVerdict::Drop);
    EXPECT_EQ(w.counters.frames_dropped.load(), 2u);
    w.path.space = key->needed;
    EXPECT_EQ(w.sender.admit_keyframe_step(*key, now, now + 300ms), lk::KeyframeVerdict::Admit);
}

TEST(VideoSender, OrdinaryFramesRespectTheAllowance) {
    Writer w;
    ASSERT_TRUE(w.offer(frame_of(0, 100, true)));
    w.path.window = 1'000'000;
    w.path.round_trip = 50ms;  // allowance 400,000 bytes
    w.path.space = lk::kDatagramSendBuffer - 400'000;
    EXPECT_TRUE(w.offer(frame_of(0, 40'000, false)));
    w.path.space = lk::kDatagramSendBuffer - 400'001;
    EXPECT_FALSE(w.offer(frame_of(0, 40'000, false)));
}

TEST(VideoSender, IncompleteFrameIsCachedCountedAndRequestsAKeyFrame) {
    Writer w;
    w.sender.set_fec(2);
    w.path.accept_limit = 2;  // 5 data + 3 parity datagrams; only two are taken
    ASSERT_TRUE(w.offer(frame_of(0, 5 * 1156, true)));
    EXPECT_EQ(w.counters.frames_sent.load(), 1u);
    EXPECT_EQ(w.counters.datagrams_sent.load(), 2u);
    EXPECT_EQ(w.counters.datagrams_dropped.load(), 6u);
    EXPECT_EQ(w.counters.frames_dropped.load(), 1u);
    EXPECT_TRUE(lk::keyframe_requested(w.counters, 0));
    const auto* cached = w.sender.cache().find(0, 0);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->size(), 5u);  // data datagrams only
}

TEST(VideoSender, RetransmitsCachedDataSlicesOnly) {
    Writer w;
    w.sender.set_fec(4);
    for (int i = 0; i < 41; ++i) ASSERT_TRUE(w.offer(frame_of(0, 3 * 1156, i == 0)));
    const std::size_t before = w.path.sent.size();

    w.sender.retransmit({0, 0, {0, 1}});   // evicted: nothing
    w.sender.retransmit({0, 40, {3, 7}});  // beyond its three data slices: nothing
    EXPECT_EQ(w.path.sent.size(), before);
    w.sender.retransmit({0, 40, {2, 9, 0}});
    ASSERT_EQ(w.path.sent.size(), before + 2);
    EXPECT_EQ(w.counters.slices_retransmitted.load(), 2u);

    auto headers = opened_headers(w.path);  // also proves each resend was sealed afresh
    EXPECT_EQ(headers[before].frame, 40u);
    EXPECT_EQ(headers[before].index, 2u);
    EXPECT_EQ(headers[before].kind, media::kKindData);
    EXPECT_EQ(headers[before + 1].index, 0u);

    w.path.accept_limit = 0;  // not taken: not counted
    w.sender.retransmit({0, 40, {1}});
    EXPECT_EQ(w.counters.slices_retransmitted.load(), 2u);

    // With more than the allowance already queued a request is left for the receiver to repeat.
    w.path.accept_limit = std::numeric_limits<std::size_t>::max();
    w.path.space = lk::kDatagramSendBuffer - lk::allowance(w.path.window, w.path.round_trip) - 1;
    const std::size_t queued_before = w.path.sent.size();
    w.sender.retransmit({0, 40, {1}});
    EXPECT_EQ(w.path.sent.size(), queued_before);
    w.path.space += 1;
    w.sender.retransmit({0, 40, {1}});
    EXPECT_EQ(w.path.sent.size(), queued_before + 1);
}

TEST(VideoSender, ExhaustedSealingCounterSendsNothing) {
    FakePath path;
    lk::Counters counters;
    seal::MediaSender exhausted(test_key(), seal::kCounterLimit);
    const lk::Bytes datagram(40, 1);
    EXPECT_FALSE(lk::send_sealed(path, exhausted, datagram, counters));
    EXPECT_TRUE(path.sent.empty());
    EXPECT_EQ(lk::read_stats(counters), lk::LinkStats{});
}

// ---- receiving side ----

struct Reader {
    lk::Counters counters;
    lk::VideoReceiver receiver{counters, seal::MediaReceiver(test_key())};
    seal::MediaSender sealer{test_key()};
    media::FrameSlicer slicer = *media::FrameSlicer::create(1176);
    lk::Clock::time_point now = lk::Clock::time_point{} + 1h;
    std::vector<lk::VideoEvent> events;

    std::vector<lk::Bytes> cut(std::uint32_t frame, std::size_t size, std::uint8_t stream = 0, bool key = false) {
        lk::Bytes data(size);
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(frame * 13 + i);
        return *slicer.slice(data, frame, stream, key, frame * 1000);
    }
    void deliver(const lk::Bytes& plain) {
        receiver.on_datagram(*sealer.seal(plain), now, events);
        receiver.service_gaps(now, 5ms, events);
    }
    void tick(std::chrono::nanoseconds d) {
        now += d;
        receiver.service_gaps(now, 5ms, events);
    }
    std::vector<lk::VideoEvent> take() { return std::exchange(events, {}); }
};

TEST(VideoReceiver, GapInNewestFrameIsReportedAfterItSettles) {
    Reader r;
    auto d = r.cut(0, 3 * 1156);
    r.deliver(d[0]);
    r.deliver(d[2]);
    EXPECT_TRUE(r.take().empty());
    ASSERT_EQ(r.receiver.wake_at(r.now), r.now + lk::kSettleTime);
    r.tick(11ms);
    EXPECT_TRUE(r.take().empty());
    r.tick(1ms);
    auto ev = r.take();
    ASSERT_EQ(ev.size(), 1u);
    auto* m = std::get_if<lk::VideoEvent::Missing>(&ev[0].value);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->missing, std::vector<std::uint16_t>{1});
    EXPECT_EQ(m->frame, 0u);
    // Requests repeat every retry interval (10 ms at 5 ms rtt) while the gap stays.
    EXPECT_EQ(r.receiver.wake_at(r.now), r.now + 10ms);
    r.tick(10ms);
    EXPECT_EQ(r.take().size(), 1u);
    // The retransmitted slice completes the frame.
    r.deliver(d[1]);
    ev = r.take();
    ASSERT_EQ(ev.size(), 1u);
    auto* f = std::get_if<lk::VideoEvent::Frame>(&ev[0].value);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->frame.data.size(), 3u * 1156);
    EXPECT_EQ(r.counters.frames_received.load(), 1u);
    EXPECT_EQ(r.receiver.wake_at(r.now), std::nullopt);
}

TEST(VideoReceiver, GapInOlderFrameIsReportedAtOnce) {
    Reader r;
    auto f0 = r.cut(0, 2 * 1156);
    auto f1 = r.cut(1, 1000);
    r.deliver(f0[0]);
    r.deliver(f1[0]);  // frame 1 completes and is held behind frame 0
    auto ev = r.take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(std::get<lk::VideoEvent::Missing>(ev[0].value).frame, 0u);
}

TEST(VideoReceiver, GivesUpAFrameThatNeverCompletesAndReleasesTheNext) {
    Reader r;
    auto f0 = r.cut(0, 2 * 1156);
    auto f1 = r.cut(1, 500);
    r.deliver(f0[0]);
    r.deliver(f1[0]);  // held; frame 0 tracked from now (give-up window 40 ms at 5 ms rtt)
    int requests = static_cast<int>(r.take().size());
    for (int i = 0; i < 3; ++i) {
        r.tick(10ms);
        requests += static_cast<int>(r.take().size());
    }
    EXPECT_EQ(requests, 4);
    r.tick(10ms);  // 40 ms: given up
    auto ev = r.take();
    ASSERT_EQ(ev.size(), 2u);
    auto* f = std::get_if<lk::VideoEvent::Frame>(&ev[0].value);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->frame.frame, 1u);
    auto* lost = std::get_if<lk::VideoEvent::Lost>(&ev[1].value);
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(lost->count, 1u);
    EXPECT_EQ(r.counters.frames_received.load(), 0u);  // released behind a given-up frame
    EXPECT_EQ(r.counters.frames_lost.load(), 1u);
    EXPECT_EQ(r.counters.slices_lost.load(), 1u);
}

TEST(VideoReceiver, GapWithNothingHeldIsNotGivenUpAndDoesNotSpin) {
    Reader r;
    auto f0 = r.cut(0, 2 * 1156);
    r.deliver(f0[0]);
    r.tick(12ms);
    ASSERT_EQ(r.take().size(), 1u);
    for (int i = 0; i < 10; ++i) r.tick(10ms);  // far past the give-up time
    EXPECT_EQ(r.take().size(), 10u);             // still asking, never giving up
    const auto wake = r.receiver.wake_at(r.now);
    ASSERT_TRUE(wake);
    EXPECT_GT(*wake, r.now);
}

TEST(VideoReceiver, ParityRepairsAndStatisticsAreStored) {
    Reader r;
    r.slicer.set_fec_group(2);
    auto d = r.cut(0, 3 * 1156);  // data 0..2, parity 0 (0,1), parity 1 (2)
    ASSERT_EQ(d.size(), 5u);
    r.deliver(d[0]);
    r.deliver(d[2]);
    r.deliver(d[3]);  // rebuilds slice 1
    auto ev = r.take();
    ASSERT_EQ(ev.size(), 1u);
    auto& frame = std::get<lk::VideoEvent::Frame>(ev[0].value).frame;
    EXPECT_EQ(frame.repaired, 1u);
    lk::Bytes expected(3 * 1156);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(frame.data, expected);
    EXPECT_EQ(r.counters.slices_recovered.load(), 1u);
}

TEST(VideoReceiver, RejectsWhatDoesNotOpenOrParse) {
    Reader r;
    auto d = r.cut(0, 100);
    auto sealed = *r.sealer.seal(d[0]);
    sealed[10] ^= 1;  // tampered
    r.receiver.on_datagram(sealed, r.now, r.events);
    r.receiver.on_datagram(lk::Bytes(23, 0), r.now, r.events);  // too short to open
    r.receiver.on_datagram(*r.sealer.seal(lk::Bytes{7, 7}), r.now, r.events);  // opens, 2 bytes
    auto replay = *r.sealer.seal(d[0]);
    r.receiver.on_datagram(replay, r.now, r.events);
    r.receiver.on_datagram(replay, r.now, r.events);
    EXPECT_EQ(r.counters.datagrams_rejected.load(), 4u);
    EXPECT_EQ(r.counters.frames_received.load(), 1u);
    EXPECT_TRUE(r.receiver.streams().contains(0));  // the short datagram was filed under stream 0
    EXPECT_EQ(r.counters.bytes_received.load(), sealed.size() + 23 + 26 + 2 * replay.size());
}

TEST(VideoReceiver, StreamsAreTrackedIndependently) {
    Reader r;
    auto a = r.cut(0, 2 * 1156, 0);
    auto b = r.cut(0, 2 * 1156, 5);
    r.deliver(a[0]);
    r.deliver(b[0]);
    r.deliver(b[1]);
    auto ev = r.take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(std::get<lk::VideoEvent::Frame>(ev[0].value).frame.stream, 5);
    r.tick(12ms);
    ev = r.take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(std::get<lk::VideoEvent::Missing>(ev[0].value).stream, 0);
}

}  // namespace

// ---- the handle's side of the command queue ----

namespace {

TEST(LinkHandle, SendFrameNeverWaits) {
    quenlaris::runtime::Runtime rt(1);
    auto [video_tx, video_rx] = quenlaris::runtime::channel<lk::VideoCommand>(rt.executor(), lk::kVideoCommandQueue);
    auto counters = std::make_shared<lk::Counters>();
    const lk::LinkHandle handle(quenlaris::transport::Connection{}, {}, video_tx, counters, nullptr, {}, nullptr);
    auto frame = [](std::uint8_t stream) {
        return lk::OutgoingFrame{stream, 0, false, std::make_shared<const lk::Bytes>(10)};
    };
    // The writer is busy: two frames wait, the third is dropped and asks for a key frame.
    EXPECT_TRUE(handle.send_frame(frame(70)).has_value());
    EXPECT_TRUE(handle.send_frame(frame(70)).has_value());
    EXPECT_TRUE(handle.send_frame(frame(70)).has_value());
    EXPECT_EQ(counters->frames_dropped.load(), 1u);
    EXPECT_EQ(counters->keyframe_needed.load(), std::uint64_t{1} << 63);
    // Requests that find no room vanish without a trace.
    handle.request_retransmit(0, 1, {2});
    handle.set_fec(4);
    EXPECT_EQ(counters->frames_dropped.load(), 1u);
    // Once the writer is gone the caller is told.
    video_rx.close();
    auto gone = handle.send_frame(frame(1));
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().message(), "el enlace ya está cerrado");
}

}  // namespace
