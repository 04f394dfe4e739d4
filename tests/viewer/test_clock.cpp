#include "core/clock.h"

#include <gtest/gtest.h>

using namespace quenlaris::core::clock;

TEST(ClockSync, ObserveComputesRoundTripAndOffset) {
    struct Case {
        std::uint64_t sent, host, received;
        ClockSample want;
    };
    const Case cases[] = {
        {1000, 50'000, 1200, {200, 50'000 - 1100}},
        // A reply that seems to arrive before its probe: no round trip, offset against the send time.
        {5000, 7000, 4000, {0, 2000}},
        // Host clock behind ours: a negative offset.
        {10'000, 100, 10'010, {10, 100 - 10'005}},
    };
    for (const auto& c : cases) {
        ClockSync sync;
        sync.observe(c.sent, c.host, c.received);
        ASSERT_EQ(sync.size(), 1u);
        EXPECT_EQ(*sync.begin(), c.want);
        EXPECT_EQ(sync.latest(), c.want);
    }
}

TEST(ClockSync, KeepsSixteenSamplesReplacingTheOldest) {
    ClockSync sync;
    for (std::uint64_t i = 0; i < 17; ++i) sync.observe(0, 1000 + i, 10 + i);
    ASSERT_EQ(sync.size(), 16u);
    // The 17th replaced the first, which sat at index 0.
    EXPECT_EQ(sync.begin()[0].rtt_us, 26u);
    EXPECT_EQ(sync.begin()[1].rtt_us, 11u);
    EXPECT_EQ(sync.latest()->rtt_us, 26u);
    sync.observe(0, 0, 99);
    EXPECT_EQ(sync.latest()->rtt_us, 99u);
    EXPECT_EQ(sync.begin()[1].rtt_us, 99u);
}

TEST(ClockSync, BestIsTheFirstSmallestRoundTrip) {
    ClockSync sync;
    EXPECT_FALSE(sync.best());
    sync.observe(0, 500, 40);
    sync.observe(0, 600, 20);
    sync.observe(0, 700, 20);
    sync.observe(0, 800, 30);
    EXPECT_EQ(sync.best()->offset_us, 600 - 10);
}

TEST(FrameLatency, WidensTimestampsAcrossTheWrap) {
    // One sample with zero offset and zero round trip makes host time equal viewer time.
    ClockSync sync;
    sync.observe(0, 0, 0);
    const std::uint64_t two32 = std::uint64_t{1} << 32;
    struct Case {
        std::uint64_t now;
        std::uint32_t ts;
        std::uint32_t want_ms;
    };
    const Case cases[] = {
        {two32 + 100, 4'294'967'200u, 0},        // 196 us before the wrap, not 71 minutes
        {5'000'000, 3'000'000, 2000},             // plain case
        {1'000, 2'000, 0},                        // a frame stamped in the future
        {two32 * 3 + 50'000, 10'000, 40},         // far into the session
        {100, 4'294'967'000u, 0},                 // candidate below 2^32 clamps to 0 -> in the past
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frame_latency_ms(sync, c.now, c.ts), c.want_ms) << c.now << " " << c.ts;
    }
}

TEST(FrameLatency, AbsentWithoutSamplesAndZeroBeforeTheHostStarted) {
    ClockSync sync;
    EXPECT_FALSE(frame_latency_ms(sync, 1000, 10));
    // The host's clock estimate lies before its start: host now is 0.
    sync.observe(1'000'000, 0, 1'000'000);
    EXPECT_EQ(frame_latency_ms(sync, 10, 0), 0u);
}
