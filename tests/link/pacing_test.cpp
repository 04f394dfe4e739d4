// The video channel's arithmetic and the link's statistics, without a network.
#include "transport/link_counters.h"
#include "transport/link_pacing.h"

#include <gtest/gtest.h>

#include <limits>

namespace lk = quenlaris::transport::link;
using namespace std::chrono_literals;

namespace {

TEST(DatagramBudget, FollowsTheConnectionsDatagramSize) {
    struct Case {
        std::optional<std::size_t> max;
        std::uint64_t budget;
    };
    for (const auto& c : {Case{1200, 1176}, Case{44, 21}, Case{45, 21}, Case{46, 22}, Case{10, 21},
                          Case{0, 21}, Case{std::nullopt, 1176}, Case{65'527, 65'503}}) {
        EXPECT_EQ(lk::datagram_budget(c.max), c.budget) << (c.max ? *c.max : 0);
    }
}

TEST(Allowance, IsFortyMillisecondsOfHalfTheWindowBetweenBounds) {
    struct Case {
        std::uint64_t cwnd;
        std::chrono::nanoseconds rtt;
        std::uint64_t expected;
    };
    for (const auto& c : {
             Case{1'000'000, 50ms, 400'000},
             Case{100'000, 100ms, 65'536},          // raised to the floor
             Case{1'000'000, 500us, 1'048'576},     // rtt counts as 1 ms, then capped
             Case{1'000'000, 0ns, 1'048'576},
             Case{0, 10ms, 65'536},
             Case{std::numeric_limits<std::uint64_t>::max(), 1s, 1'048'576},  // no overflow
             Case{3'000'000, 100ms, 600'000},
         }) {
        EXPECT_EQ(lk::allowance(c.cwnd, c.rtt), c.expected) << c.cwnd << " " << c.rtt.count();
    }
}

TEST(Admission, OrdinaryFramesNeedRoomAndLittleQueued) {
    constexpr std::uint64_t buf = lk::kDatagramSendBuffer;
    // cwnd 1,000,000 at 50 ms allows 400,000 queued bytes.
    EXPECT_TRUE(lk::admit_ordinary(40'000, buf, 1'000'000, 50ms));
    EXPECT_TRUE(lk::admit_ordinary(40'000, buf - 400'000, 1'000'000, 50ms));
    EXPECT_FALSE(lk::admit_ordinary(40'000, buf - 400'001, 1'000'000, 50ms));
    EXPECT_FALSE(lk::admit_ordinary(40'001, 40'000, 100'000'000, 1ms));  // no room at all
    // More free space than the nominal buffer counts as nothing queued.
    EXPECT_TRUE(lk::admit_ordinary(40'000, buf + 10, 0, 1s));
}

TEST(Admission, KeyFramesWaitForRoomUntilTheDeadline) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    const auto deadline = t0 + lk::kKeyframeWait;
    using V = lk::KeyframeVerdict;
    EXPECT_EQ(lk::keyframe_step(lk::kDatagramSendBuffer + 1, lk::kDatagramSendBuffer, t0, deadline, true),
              V::TooLarge);
    EXPECT_EQ(lk::keyframe_step(lk::kDatagramSendBuffer, lk::kDatagramSendBuffer, t0, deadline, true),
              V::Admit);
    EXPECT_EQ(lk::keyframe_step(250'000, 249'999, t0, deadline, true), V::Wait);
    EXPECT_EQ(lk::keyframe_step(250'000, 249'999, deadline - 1ms, deadline, true), V::Wait);
    EXPECT_EQ(lk::keyframe_step(250'000, 249'999, deadline, deadline, true), V::Drop);
    EXPECT_EQ(lk::keyframe_step(250'000, 249'999, t0, deadline, false), V::Drop);
    EXPECT_EQ(lk::keyframe_step(250'000, 250'000, deadline + 1s, deadline, false), V::Admit);
}

TEST(SealedSize, CountsTwentyFourBytesPerDatagram) {
    EXPECT_EQ(lk::sealed_size({}), 0u);
    EXPECT_EQ(lk::sealed_size({lk::Bytes(20), lk::Bytes(1176)}), 20u + 24 + 1176 + 24);
}

TEST(RetransmitCache, KeepsTheFortyNewestFramesAndFindsTheOldestMatch) {
    lk::RetransmitCache cache;
    for (std::uint32_t f = 0; f < 41; ++f)
        cache.put(0, f, {lk::Bytes(1, static_cast<std::uint8_t>(f)), lk::Bytes(2)});
    EXPECT_EQ(cache.find(0, 0), nullptr);
    ASSERT_NE(cache.find(0, 1), nullptr);
    ASSERT_NE(cache.find(0, 40), nullptr);
    EXPECT_EQ(cache.find(0, 40)->size(), 2u);
    EXPECT_EQ(cache.find(1, 40), nullptr);  // other stream

    // A repeated key (after wrapping): the oldest entry answers until it is evicted.
    lk::RetransmitCache wrap;
    wrap.put(3, 7, {lk::Bytes{1}});
    wrap.put(3, 7, {lk::Bytes{2}});
    EXPECT_EQ(wrap.find(3, 7)->front(), lk::Bytes{1});
    for (std::uint32_t f = 0; f < 39; ++f) wrap.put(4, f, {});
    EXPECT_EQ(wrap.find(3, 7)->front(), lk::Bytes{2});
}

TEST(ReaderTimings, FollowTheRoundTrip) {
    struct Case {
        std::chrono::nanoseconds rtt, retry, give_up;
    };
    for (const auto& c : {Case{5ms, 10ms, 40ms}, Case{50ms, 50ms, 110ms}, Case{150ms, 150ms, 200ms},
                          Case{0ns, 10ms, 40ms}, Case{15ms, 15ms, 40ms}, Case{20ms, 20ms, 50ms},
                          Case{5000s, 5000s, 200ms}}) {
        EXPECT_EQ(lk::retry_interval(c.rtt), c.retry) << c.rtt.count();
        EXPECT_EQ(lk::give_up_window(c.rtt), c.give_up) << c.rtt.count();
    }
}

TEST(Counters, RoundTripSaturatesAtThirtyTwoBits) {
    EXPECT_EQ(lk::rtt_to_us(5000, 0), 4'294'967'295u);
    EXPECT_EQ(lk::rtt_to_us(0, 1'500'000), 1'500u);
    EXPECT_EQ(lk::rtt_to_us(4294, 967'295'000), 4'294'967'295u);
    EXPECT_EQ(lk::rtt_to_us(4294, 967'294'999), 4'294'967'294u);
    EXPECT_EQ(lk::rtt_to_us(std::numeric_limits<std::uint64_t>::max(), 999'999'999), 4'294'967'295u);
    EXPECT_EQ(lk::rtt_to_us(1500us), 1'500u);
    EXPECT_EQ(lk::rtt_to_us(std::chrono::nanoseconds{-5}), 0u);
}

TEST(Counters, KeyFrameBitsAreSharedFromStreamSixtyThree) {
    lk::Counters c;
    lk::request_keyframe(c, 70);
    EXPECT_EQ(c.keyframe_needed.load(), std::uint64_t{1} << 63);
    EXPECT_TRUE(lk::keyframe_requested(c, 63));
    EXPECT_TRUE(lk::keyframe_requested(c, 255));
    EXPECT_FALSE(lk::keyframe_requested(c, 62));
    lk::request_keyframe(c, 2);
    EXPECT_EQ(c.keyframe_needed.load(), (std::uint64_t{1} << 63) | 4u);
}

}  // namespace
