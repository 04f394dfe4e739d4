#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "codec/speed.h"

namespace quenlaris::codec {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto k60 = std::chrono::microseconds(16'667);

// Feeds `windows` whole windows of frames taking `took` each; returns every change made at once,
// and with `keys` also those made at a key frame the stream sends after each window.
std::vector<Speed> feed(SpeedGovernor& g, Clock::duration took, std::size_t windows, bool keys = false) {
    std::vector<Speed> changes;
    for (std::size_t i = 0; i < windows * SpeedGovernor::kWindow; ++i) {
        if (auto next = g.on_encoded(took)) changes.push_back(*next);
        if (keys && (i + 1) % SpeedGovernor::kWindow == 0)
            if (auto next = g.at_key_frame()) changes.push_back(*next);
    }
    return changes;
}

TEST(SpeedGovernor, StepsDownOneSpeedPerTwoSlowWindowsInARowUntilTheFastest) {
    SpeedGovernor g(Speed::VeryFast, k60);
    // 17.5 ms a frame at 60 fps (veryfast at 1080p here): over the budget of 0.85 x 16.7 ms.
    EXPECT_TRUE(feed(g, 17'500us, 1).empty());
    EXPECT_TRUE(feed(g, 17'500us, 1) == std::vector<Speed>{Speed::SuperFast});
    EXPECT_EQ(g.speed(), Speed::SuperFast);
    EXPECT_FALSE(g.fastest());
    // Nothing is decided before two whole windows at the new speed.
    EXPECT_TRUE(feed(g, 30ms, 1).empty());
    for (std::size_t i = 0; i + 1 < SpeedGovernor::kWindow; ++i) EXPECT_FALSE(g.on_encoded(30ms));
    EXPECT_EQ(g.on_encoded(30ms), std::optional<Speed>(Speed::UltraFast));
    EXPECT_TRUE(g.fastest());
    // At the fastest speed there is nowhere left to go: the frame rate has to come down instead.
    EXPECT_TRUE(feed(g, 30ms, 5).empty());
}

TEST(SpeedGovernor, WithinTheBudgetNothingChanges) {
    struct Case { Clock::duration took; bool changes; };
    // The budget is 85 % of the interval: 14.17 ms at 60 fps.
    for (Case c : {Case{5ms, false}, Case{14ms, false}, Case{14'300us, true}}) {
        SpeedGovernor g(Speed::VeryFast, k60);
        EXPECT_EQ(!feed(g, c.took, 3, true).empty(), c.changes) << c.took.count();
    }
    // One slow key frame in a window of quick ones does not make the mean too slow.
    SpeedGovernor g(Speed::VeryFast, k60);
    std::optional<Speed> change;
    for (std::size_t i = 0; i < SpeedGovernor::kWindow; ++i) change = change ? change : g.on_encoded(i == 0 ? 60ms : 10ms);
    EXPECT_FALSE(change);
}

// Each change of speed reopens the codec, which costs a key frame: load that comes and goes
// window by window must not make the speed flap.
TEST(SpeedGovernor, OnlyLoadLastingTwoWindowsChangesTheSpeed) {
    struct Case {
        const char* what;
        std::vector<Clock::duration> windows; // the encode time of every frame of each window
        std::vector<Speed> changes;
    };
    const Case cases[] = {
        {"one slow window", {18ms, 10ms, 10ms, 10ms}, {}},
        {"slow windows, never two in a row", {18ms, 10ms, 18ms, 10ms, 18ms, 10ms, 18ms}, {}},
        {"one window just within the budget between slow ones", {18ms, 14ms, 18ms, 10ms}, {}},
        {"two in a row", {10ms, 18ms, 18ms}, {Speed::SuperFast}},
        {"far over the interval still waits for the second", {40ms, 40ms}, {Speed::SuperFast}},
        {"lasting overload, one step per two windows", {40ms, 40ms, 40ms, 40ms, 40ms, 40ms}, {Speed::SuperFast, Speed::UltraFast}},
    };
    for (const Case& c : cases) {
        SpeedGovernor g(Speed::VeryFast, k60);
        std::vector<Speed> changes;
        for (auto took : c.windows)
            for (Speed s : feed(g, took, 1)) changes.push_back(s);
        EXPECT_EQ(changes, c.changes) << c.what;
    }
}

TEST(SpeedGovernor, AFixedSpeedNeverChanges) {
    SpeedGovernor g(Speed::VeryFast, k60, false);
    EXPECT_TRUE(feed(g, 40ms, 5).empty());
    EXPECT_EQ(g.speed(), Speed::VeryFast);
    EXPECT_TRUE(g.fastest()) << "nothing faster can be chosen, so overload is the controller's business";
}

TEST(SpeedGovernor, StepsBackOnlyWhenTheSlowerSpeedWouldFitAndWaitsLongerAfterAFailedTry) {
    SpeedGovernor g(Speed::VeryFast, k60);
    ASSERT_EQ(feed(g, 16ms, 2, true).size(), 1u); // veryfast costs 16 ms
    // Superfast costs 10 ms: the measured ratio (1.6) puts veryfast back at 16 ms, not within
    // 60 % of the interval (10 ms): no step back however long it stays so.
    EXPECT_TRUE(feed(g, 10ms, 50, true).empty());
    EXPECT_EQ(g.speed(), Speed::SuperFast);
    // The machine got quicker: superfast now takes 5 ms, veryfast would take 8 ms. After ten
    // calm windows the encoder tries veryfast again.
    auto back = feed(g, 5ms, SpeedGovernor::kCalmWindows, true);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], Speed::VeryFast);
    // It does not hold: down again after two windows, and the next try waits twice as long.
    ASSERT_EQ(feed(g, 16ms, 2, true).size(), 1u);
    EXPECT_EQ(g.speed(), Speed::SuperFast);
    // The first window after the step measures the new ratio (16 / 5 = 3.2): veryfast would
    // take 16 ms at 5 ms now, no calm yet.
    EXPECT_TRUE(feed(g, 5ms, 1, true).empty());
    // At 3 ms veryfast would fit (9.6 ms): twenty calm windows are needed this time.
    EXPECT_TRUE(feed(g, 3ms, 2 * SpeedGovernor::kCalmWindows - 1, true).empty());
    auto again = feed(g, 3ms, 1, true);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], Speed::VeryFast);
}

// A change of speed reopens the codec, and a new codec starts with a key frame: only frames that
// do not fit the interval on average change it at once; every other change waits for the next
// key frame the stream sends anyway and rides it.
TEST(SpeedGovernor, OnlyAnOverrunChangesAtOnceTheRestWaitsForTheNextKeyFrame) {
    struct Step {
        Clock::duration took;  // every frame of one window
        bool key_after;        // the stream sends a key frame after the window
        std::optional<Speed> now;     // changed at once
        std::optional<Speed> pending; // waiting after the window (and its key frame)
        Speed in_force;
    };
    struct Case {
        const char* what;
        Speed start;
        std::vector<Step> steps;
    };
    constexpr auto VF = Speed::VeryFast, SF = Speed::SuperFast, UF = Speed::UltraFast;
    constexpr std::optional<Speed> none;
    // At 60 fps the interval is 16.7 ms and the budget 14.2 ms.
    const Case cases[] = {
        {"overrun: faster at once",
         VF, {{18ms, false, none, none, VF}, {18ms, false, SF, none, SF}}},
        {"late but the mean fits: waits, rides the next key frame",
         VF, {{15ms, false, none, none, VF}, {15ms, false, none, SF, VF}, {15ms, false, none, SF, VF},
              {15ms, true, none, none, SF}}},
        {"waiting, no second step is taken for the untried speed",
         VF, {{15ms, false, none, none, VF}, {15ms, false, none, SF, VF}, {16ms, false, none, SF, VF},
              {16ms, false, none, SF, VF}, {16ms, false, none, SF, VF}}},
        {"waiting, then an overrun: the waiting speed at once",
         VF, {{15ms, false, none, none, VF}, {15ms, false, none, SF, VF}, {20ms, false, SF, none, SF}}},
        {"waiting, the load goes: still applied at the key frame",
         VF, {{15ms, false, none, none, VF}, {15ms, false, none, SF, VF}, {5ms, false, none, SF, VF},
              {5ms, true, none, none, SF}}},
        {"no key frame waits: nothing changes",
         SF, {{10ms, false, none, none, SF}}},
        {"at the fastest, nothing is left to wait for",
         UF, {{15ms, false, none, none, UF}, {15ms, false, none, none, UF}, {15ms, true, none, none, UF}}},
    };
    for (const Case& c : cases) {
        SpeedGovernor g(c.start, k60);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            std::optional<Speed> now;
            for (std::size_t f = 0; f < SpeedGovernor::kWindow; ++f)
                if (auto next = g.on_encoded(s.took)) now = next;
            EXPECT_EQ(now, s.now) << c.what << ", window " << i;
            if (s.key_after) {
                const auto before = g.pending();
                EXPECT_EQ(g.at_key_frame(), before) << c.what << ", window " << i;
            }
            EXPECT_EQ(g.pending(), s.pending) << c.what << ", window " << i;
            EXPECT_EQ(g.speed(), s.in_force) << c.what << ", window " << i;
        }
    }
}

// Every step back to a slower speed waits for a key frame, and is dropped when the machine gets
// busy again before one comes.
TEST(SpeedGovernor, AStepBackWaitsForAKeyFrameAndIsDroppedWhenFramesGetSlow) {
    SpeedGovernor g(Speed::SuperFast, k60);
    EXPECT_TRUE(feed(g, 3ms, SpeedGovernor::kCalmWindows).empty());
    EXPECT_EQ(g.pending(), std::optional<Speed>(Speed::VeryFast));
    EXPECT_EQ(g.speed(), Speed::SuperFast);
    EXPECT_TRUE(feed(g, 3ms, 20).empty()) << "no step back at once however calm";
    EXPECT_TRUE(feed(g, 15ms, 1).empty());
    EXPECT_FALSE(g.pending()) << "veryfast would not fit a machine this busy";
    EXPECT_FALSE(g.at_key_frame());
    EXPECT_EQ(g.speed(), Speed::SuperFast);
    // Calm again: chosen again after the calm stretch, and made at the key frame.
    EXPECT_TRUE(feed(g, 3ms, SpeedGovernor::kCalmWindows).empty());
    EXPECT_EQ(g.at_key_frame(), std::optional<Speed>(Speed::VeryFast));
    EXPECT_EQ(g.speed(), Speed::VeryFast);
    EXPECT_FALSE(g.pending());
}

TEST(EncoderLoad, OverloadIsForTheFrameRateOnlyWhenEncodingCannotKeepUpOnAverage) {
    struct Case {
        const char* what;
        EncoderLoad load;
        bool overloaded;
        std::uint32_t room_fps;
    };
    const Case cases[] = {
        {"quiet screen, too few frames to judge", {5, 3, 2, 30'000, 16'666, true}, false, EncoderLoad::kNoLimit},
        {"fastest, keeping up", {60, 0, 60, 9'000, 16'666, true}, false, 77},
        {"fastest, slower than the interval", {60, 0, 60, 17'500, 16'666, true}, true, 40},
        {"fastest, frames dropped by a busy machine while the mean fits", {60, 20, 40, 12'000, 16'666, true}, false, 58},
        {"a faster speed is left: the encoder steps itself", {60, 15, 45, 17'500, 16'666, false}, false, 40},
        {"a faster speed is left and frames are quick", {60, 15, 45, 5'000, 16'666, false}, false, 140},
        {"hardware (no speed to step), slower than the interval", {30, 0, 30, 40'000, 33'333, true}, true, 17},
        {"frames came, none encoded yet", {30, 29, 0, 0, 33'333, true}, false, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.load.overloaded(), c.overloaded) << c.what;
        EXPECT_EQ(c.load.room_fps(), c.room_fps) << c.what;
    }
}

TEST(ReopenGate, GroupsBitrateChangesToOneReopenEveryTwoSecondsOfAQuarterOrMore) {
    const auto t0 = Clock::now();
    ReopenGate gate;
    struct Case { std::uint32_t applied, wanted; bool reopen; };
    // Never reopened yet: only the size of the change counts.
    for (Case c : {Case{8000, 8000, false}, Case{8000, 7000, false}, Case{8000, 6001, false}, Case{8000, 6000, true},
                   Case{8000, 10000, true}, Case{8000, 9999, false}, Case{400, 100, true}, Case{0, 100, true}})
        EXPECT_EQ(gate.should_reopen(c.applied, c.wanted, t0), c.reopen) << c.applied << " -> " << c.wanted;
    gate.reopened(t0);
    EXPECT_FALSE(gate.should_reopen(8000, 4000, t0 + 1999ms));
    EXPECT_TRUE(gate.should_reopen(8000, 4000, t0 + 2s));
    EXPECT_FALSE(gate.should_reopen(8000, 7000, t0 + 10s));
}

TEST(SpeedMemory, NewEncodersStartAtTheSpeedAsmallerOrEqualWorkloadNeeded) {
    SpeedMemory m;
    const std::uint64_t p1080_60 = 1920ull * 1080 * 60, p1080_30 = 1920ull * 1080 * 30, p720_60 = 1280ull * 720 * 60;
    EXPECT_EQ(m.start_for(p1080_60), Speed::VeryFast);
    m.remember(p1080_30, Speed::SuperFast);
    EXPECT_EQ(m.start_for(p1080_60), Speed::SuperFast);
    EXPECT_EQ(m.start_for(p1080_30), Speed::SuperFast);
    EXPECT_EQ(m.start_for(p720_60), Speed::VeryFast) << "a smaller workload is not judged by a larger one";
    m.remember(p1080_30, Speed::VeryFast); // it stepped back later
    EXPECT_EQ(m.start_for(p1080_60), Speed::VeryFast);
    EXPECT_EQ(preset_name(Speed::SuperFast), "superfast");
}

}  // namespace
}  // namespace quenlaris::codec
