#include "core/quality.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace q = quenlaris::core::quality;

namespace {

q::QualityPrefs prefs(std::uint32_t kbps, std::uint8_t fps, float scale) {
    q::QualityPrefs p{};
    p.kbps = kbps;
    p.fps = fps;
    p.scale = scale;
    return p;
}

const q::Feedback kGood{0.0f, 30, 0, 20};
const q::Feedback kSlow{0.0f, 30, 0, 200};

struct Values {
    std::uint32_t kbps;
    std::uint8_t fps;
    float scale;
};

// Drives the controller down to its floor with bad reports; returns every decision's values.
std::vector<Values> degrade_fully(q::QualityController& c) {
    std::vector<Values> out;
    for (int i = 0; i < 100; ++i) {
        auto d = c.on_feedback(kSlow);
        if (!d) break;
        EXPECT_EQ(d->reason, q::Reason::LatencyHigh);
        out.push_back({d->kbps, d->fps, d->scale});
    }
    return out;
}

// Feeds good reports until a step up happens; returns the decision.
std::optional<q::QualityDecision> step_up(q::QualityController& c) {
    for (int i = 0; i < 3; ++i) {
        auto d = c.on_feedback(kGood);
        if (i < 2) {
            EXPECT_FALSE(d.has_value()) << "a step needs three good reports in a row";
        } else {
            return d;
        }
    }
    return std::nullopt;
}

}  // namespace

TEST(QualityController, DegradesBitrateThenFrameRateThenScaleDownToTheFloors) {
    q::QualityController c(prefs(8000, 60, 1.0f));
    auto seq = degrade_fully(c);

    std::vector<std::uint32_t> kbps{5600, 3920, 2744, 1920, 1344, 940, 658, 460, 400};
    std::vector<std::uint8_t> fps{42, 29, 20, 14, 12};
    std::vector<float> scale{0.7f, 0.49f, 0.4f};
    ASSERT_EQ(seq.size(), kbps.size() + fps.size() + scale.size());
    for (std::size_t i = 0; i < kbps.size(); ++i) {
        EXPECT_EQ(seq[i].kbps, kbps[i]) << i;
        EXPECT_EQ(seq[i].fps, 60);
    }
    for (std::size_t i = 0; i < fps.size(); ++i) {
        EXPECT_EQ(seq[kbps.size() + i].fps, fps[i]) << i;
        EXPECT_EQ(seq[kbps.size() + i].kbps, 400u);
    }
    for (std::size_t i = 0; i < scale.size(); ++i) {
        EXPECT_NEAR(seq[kbps.size() + fps.size() + i].scale, scale[i], 1e-5) << i;
    }
    // At the floors a bad report changes nothing and yields no decision.
    EXPECT_FALSE(c.on_feedback(kSlow).has_value());
}

TEST(QualityController, RecoversScaleThenFrameRateThenBitrateOneStepPerThreeGoodReports) {
    q::QualityController c(prefs(8000, 60, 1.0f));
    degrade_fully(c);

    int scale_steps = 0;
    float expected_scale = 0.4f;
    while (c.scale() < 1.0f) {
        auto d = step_up(c);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->reason, q::Reason::Recovering);
        EXPECT_TRUE(d->scale_changed);
        EXPECT_FALSE(d->fps_changed);
        expected_scale = std::min(expected_scale * 1.08f, 1.0f);
        EXPECT_FLOAT_EQ(d->scale, expected_scale);
        ++scale_steps;
        ASSERT_LT(scale_steps, 50);
    }
    EXPECT_EQ(scale_steps, 12);

    std::vector<int> fps_climb;
    while (c.fps() < 60) {
        auto d = step_up(c);
        ASSERT_TRUE(d);
        EXPECT_TRUE(d->fps_changed);
        EXPECT_FALSE(d->kbps_changed);
        fps_climb.push_back(d->fps);
        ASSERT_LT(fps_climb.size(), 50u);
    }
    EXPECT_EQ(fps_climb, (std::vector<int>{13, 15, 17, 19, 21, 23, 25, 28, 31, 34, 37, 40, 44, 48, 52, 57, 60}));

    std::vector<std::uint32_t> kbps_climb;
    while (c.kbps() < 8000) {
        auto d = step_up(c);
        ASSERT_TRUE(d);
        EXPECT_TRUE(d->kbps_changed);
        kbps_climb.push_back(d->kbps);
        ASSERT_LT(kbps_climb.size(), 100u);
    }
    ASSERT_GE(kbps_climb.size(), 3u);
    EXPECT_EQ(kbps_climb[0], 432u);
    EXPECT_EQ(kbps_climb[1], 466u);
    EXPECT_EQ(kbps_climb[2], 503u);
    EXPECT_EQ(kbps_climb.size(), 40u);
    EXPECT_EQ(kbps_climb.back(), 8000u);

    // At the ceiling good reports change nothing.
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(c.on_feedback(kGood).has_value());
}

TEST(QualityController, AFourthGoodReportStartsANewCount) {
    q::QualityController c(prefs(8000, 60, 1.0f));
    c.on_feedback(kSlow);  // 5600
    ASSERT_TRUE(step_up(c));
    EXPECT_EQ(c.kbps(), 6048u);
    EXPECT_FALSE(c.on_feedback(kGood));
    EXPECT_FALSE(c.on_feedback(kGood));
    // A report that is not good in the middle of a count starts it again.
    EXPECT_FALSE(c.on_feedback(q::Feedback{0.0f, 30, 0, 61}));
    EXPECT_FALSE(c.on_feedback(kGood));
    EXPECT_FALSE(c.on_feedback(kGood));
    auto d = c.on_feedback(kGood);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kbps, 6531u);
}

TEST(QualityController, ParityFollowsLossWithHysteresis) {
    struct Case {
        std::uint8_t from;
        float loss;
        std::optional<std::uint8_t> to;  // absent: no decision
    };
    const Case cases[] = {
        {0, 0.003f, std::nullopt}, {0, 0.005f, 4},         {0, 0.03f, 4},
        {4, 0.003f, std::nullopt}, {4, 0.0005f, 0},        {4, 0.03f, 2},
        {2, 0.01f, 4},             {2, 0.02f, std::nullopt}, {2, 0.0009f, 0},
    };
    for (const auto& tc : cases) {
        q::QualityController c(prefs(8000, 60, 1.0f));
        if (tc.from != 0) {
            ASSERT_TRUE(c.on_feedback(q::Feedback{0.01f, 30, 0, 20}));
            if (tc.from == 2) {
                ASSERT_TRUE(c.on_feedback(q::Feedback{0.03f, 30, 0, 20}));
            }
            ASSERT_EQ(c.fec(), tc.from);
        }
        auto d = c.on_feedback(q::Feedback{tc.loss, 30, 0, 20});
        SCOPED_TRACE(testing::Message() << "from " << int(tc.from) << " loss " << tc.loss);
        if (!tc.to) {
            EXPECT_FALSE(d.has_value());
            EXPECT_EQ(c.fec(), tc.from);
            continue;
        }
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->fec, *tc.to);
        EXPECT_EQ(d->reason, q::Reason::FecOnly);
        EXPECT_TRUE(d->fec_changed);
        EXPECT_FALSE(d->kbps_changed || d->fps_changed || d->scale_changed);
        EXPECT_EQ(d->kbps, 8000u);
    }
}

TEST(QualityController, BadReportThresholds) {
    struct Case {
        q::Feedback report;
        std::optional<q::Reason> reason;  // absent: not degraded
    };
    const Case cases[] = {
        {{0.0f, 30, 0, 151}, q::Reason::LatencyHigh},
        {{0.0f, 30, 0, 150}, std::nullopt},
        {{0.05f, 30, 0, 0}, q::Reason::LossHigh},
        {{0.0499f, 30, 0, 0}, std::nullopt},
        {{0.2f, 30, 0, 500}, q::Reason::LossHigh},
    };
    for (const auto& tc : cases) {
        q::QualityController c(prefs(8000, 60, 1.0f));
        auto d = c.on_feedback(tc.report);
        SCOPED_TRACE(testing::Message() << "loss " << tc.report.loss << " latency " << tc.report.latency_ms);
        if (tc.reason) {
            ASSERT_TRUE(d);
            EXPECT_EQ(d->reason, *tc.reason);
            EXPECT_EQ(d->kbps, 5600u);
            EXPECT_TRUE(d->kbps_changed);
        } else {
            EXPECT_EQ(c.kbps(), 8000u);
            if (d) {
                EXPECT_EQ(d->reason, q::Reason::FecOnly);
            }
        }
    }
}

TEST(QualityController, GoodReportNeedsLowLossLowLatencyAndNoDrops) {
    struct Case {
        q::Feedback report;
        bool good;
    };
    const Case cases[] = {
        {{0.0f, 30, 0, 60}, true},
        {{0.0f, 30, 0, 61}, false},
        {{0.0009f, 30, 0, 0}, true},
        {{0.001f, 30, 0, 0}, false},
        {{0.0f, 30, 1, 0}, false},
        {{0.0f, 30, 0, 100, false, 0, 40}, true},  // 60 ms beyond the host's own 40
        {{0.0f, 30, 0, 100, false, 0, 39}, false},
        {{0.0f, 30, 0, 20, true, 0, 0}, false},    // an encoder that cannot keep up
    };
    for (const auto& tc : cases) {
        q::QualityController c(prefs(8000, 60, 1.0f));
        c.on_feedback(kSlow);  // 5600, room to climb
        c.on_feedback(kGood);
        c.on_feedback(kGood);
        auto d = c.on_feedback(tc.report);
        bool stepped = d && d->reason == q::Reason::Recovering;
        EXPECT_EQ(stepped, tc.good) << "loss " << tc.report.loss << " latency " << tc.report.latency_ms
                                    << " dropped " << tc.report.dropped;
    }
}

TEST(QualityController, OverrunLowersFrameRateCapsItAndHoldsOff) {
    // 8 received, 3 dropped: 3 > 8 / 4.
    q::QualityController c(prefs(8000, 60, 1.0f));
    auto d = c.on_feedback(q::Feedback{0.0f, 8, 3, 20});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->reason, q::Reason::SenderOverrun);
    EXPECT_EQ(d->fps, 42);
    EXPECT_EQ(d->kbps, 8000u);
    EXPECT_TRUE(d->fps_changed);
    EXPECT_FALSE(d->kbps_changed);
    EXPECT_EQ(c.fps_cap(), std::optional<std::uint8_t>(42));
    EXPECT_EQ(c.holdoff(), 1u);
    // Right after an overrun dropped frames do not cause another one.
    EXPECT_FALSE(c.on_feedback(q::Feedback{0.0f, 8, 3, 20}).has_value());
    EXPECT_EQ(c.fps(), 42);
    EXPECT_EQ(c.holdoff(), 0u);
    auto again = c.on_feedback(q::Feedback{0.0f, 8, 3, 20});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->reason, q::Reason::SenderOverrun);
    EXPECT_EQ(again->fps, 29);
}

// A busy host and a lossy network look alike from afar: late and dropped frames. Only the
// network's signs (the viewer's loss, latency beyond the host's own share) lower the bitrate, and
// only an encoder that cannot keep up on average (or a viewer that could not show a quarter of
// its frames) lowers the frame rate.
TEST(QualityController, TellsABusyHostFromALossyNetwork) {
    q::Feedback overloaded = kGood;
    overloaded.encoder_overloaded = true;
    overloaded.encoder_room_fps = 20;
    struct Case {
        const char* what;
        std::vector<q::Feedback> reports;
        std::uint32_t kbps;
        std::uint8_t fps;
        std::optional<q::Reason> last_reason;  // of the last decision, if any was taken
    };
    const Case cases[] = {
        {"a few frames dropped in every report, encoding keeping up on average",
         {{0.0f, 30, 2, 20}, {0.0f, 30, 1, 20}, {0.0f, 30, 2, 20}, {0.0f, 30, 3, 20}}, 8000, 60, std::nullopt},
        {"a quarter of the frames not shown: the viewer cannot keep up",
         {{0.0f, 30, 8, 20}}, 8000, 42, q::Reason::SenderOverrun},
        {"late frames, but the host's own encoding explains the lateness",
         {{0.0f, 30, 0, 200, false, 0, 120}, {0.0f, 30, 0, 170, false, 0, 100}}, 8000, 60, std::nullopt},
        {"late frames beyond what the host spent on them: the network",
         {{0.0f, 30, 0, 200, false, 0, 10}}, 5600, 60, q::Reason::LatencyHigh},
        {"loss the viewer reports", {{0.06f, 30, 0, 20}}, 5600, 60, q::Reason::LossHigh},
        {"an encoder that cannot keep up on average", {overloaded}, 8000, 42, q::Reason::SenderOverrun},
    };
    for (const Case& tc : cases) {
        q::QualityController c(prefs(8000, 60, 1.0f));
        std::optional<q::Reason> last;
        for (const auto& r : tc.reports) {
            if (auto d = c.on_feedback(r)) last = d->reason;
        }
        EXPECT_EQ(c.kbps(), tc.kbps) << tc.what;
        EXPECT_EQ(c.fps(), tc.fps) << tc.what;
        EXPECT_EQ(last, tc.last_reason) << tc.what;
    }
}

// Once the encoders have room again the frame rate comes back to where it was before the
// overruns, in one change, without waiting out the cap; with room for less, only that far.
TEST(QualityController, FrameRateComesBackOnceTheEncodersKeepUp) {
    q::Feedback overloaded = kGood;
    overloaded.encoder_overloaded = true;
    overloaded.encoder_room_fps = 20;
    auto with_room = [](std::uint32_t fps) {
        q::Feedback f = kGood;
        f.encoder_room_fps = fps;
        return f;
    };
    struct Case {
        const char* what;
        std::uint32_t room;
        std::uint8_t fps_after;
        std::optional<std::uint8_t> cap_after;
    };
    const Case cases[] = {
        {"room for more than before", 90, 60, std::nullopt},
        {"room for exactly the rate before", 60, 60, std::nullopt},
        {"room for part of the way", 50, 50, std::optional<std::uint8_t>(50)},
        {"no room above the cap", 29, 29, std::optional<std::uint8_t>(29)},
        {"room unknown", 0, 29, std::optional<std::uint8_t>(29)},
    };
    for (const Case& tc : cases) {
        q::QualityController c(prefs(8000, 60, 1.0f));
        ASSERT_TRUE(c.on_feedback(overloaded));  // 42
        EXPECT_FALSE(c.on_feedback(overloaded)); // held off
        ASSERT_TRUE(c.on_feedback(overloaded));  // 29
        ASSERT_EQ(c.fps(), 29);
        // The room must show in two reports in a row (the one held off after the cut counts).
        EXPECT_FALSE(c.on_feedback(with_room(tc.room))) << tc.what;
        auto d = c.on_feedback(with_room(tc.room));
        EXPECT_EQ(c.fps(), tc.fps_after) << tc.what;
        EXPECT_EQ(c.fps_cap(), tc.cap_after) << tc.what;
        if (tc.fps_after != 29) {
            ASSERT_TRUE(d) << tc.what;
            EXPECT_EQ(d->reason, q::Reason::Recovering);
            EXPECT_TRUE(d->fps_changed);
            EXPECT_FALSE(d->kbps_changed);
        }
    }
    // A report that is not good (a frame dropped) breaks the run of reports showing room.
    q::QualityController c(prefs(8000, 60, 1.0f));
    ASSERT_TRUE(c.on_feedback(overloaded));
    c.on_feedback(with_room(90));  // held off: the first showing room
    q::Feedback dropped = with_room(90);
    dropped.dropped = 1;
    c.on_feedback(dropped);
    EXPECT_FALSE(c.on_feedback(with_room(90)));
    EXPECT_EQ(c.fps(), 42);
    ASSERT_TRUE(c.on_feedback(with_room(90)));
    EXPECT_EQ(c.fps(), 60);
}

// An encoder that cannot keep up on the host counts as an overrun even when the viewer saw every
// frame it was sent, and such a report never counts as good for a step up.
TEST(QualityController, EncoderOverloadLowersFrameRateThenScaleAndBlocksRecovery) {
    q::Feedback overloaded = kGood;
    overloaded.encoder_overloaded = true;
    q::QualityController c(prefs(8000, 60, 1.0f));
    auto d = c.on_feedback(overloaded);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->reason, q::Reason::SenderOverrun);
    EXPECT_EQ(d->fps, 42);
    EXPECT_FALSE(d->kbps_changed);
    EXPECT_EQ(c.fps_cap(), std::optional<std::uint8_t>(42));
    // The report after the change is held off (the streams restart with fresh encoders).
    EXPECT_FALSE(c.on_feedback(overloaded).has_value());
    EXPECT_EQ(c.fps(), 42);
    // Still overloaded: down again, to the frame-rate floor and then the scale.
    std::vector<std::uint8_t> fps;
    std::vector<float> scale;
    for (int i = 0; i < 40; ++i) {
        if (auto next = c.on_feedback(overloaded)) {
            EXPECT_EQ(next->reason, q::Reason::SenderOverrun);
            fps.push_back(next->fps);
            scale.push_back(next->scale);
        }
    }
    ASSERT_GE(fps.size(), 6u);
    EXPECT_EQ(std::vector<std::uint8_t>(fps.begin(), fps.begin() + 4), (std::vector<std::uint8_t>{29, 20, 14, 12}));
    EXPECT_NEAR(scale[4], 0.7f, 1e-6);
    EXPECT_NEAR(c.scale(), 0.4f, 1e-6);
    EXPECT_EQ(c.kbps(), 8000u) << "the bitrate is not what an overloaded encoder needs lowered";

    // A report held off after the overrun is good unless the encoder is still overloaded: three
    // reports then raise the bitrate only when none of them was overloaded.
    for (bool still_overloaded : {false, true}) {
        q::QualityController calm(prefs(8000, 60, 1.0f));
        ASSERT_TRUE(calm.on_feedback(kSlow));  // 5600 kbps
        ASSERT_TRUE(calm.on_feedback(overloaded));
        calm.on_feedback(still_overloaded ? overloaded : kGood);
        calm.on_feedback(kGood);
        calm.on_feedback(kGood);
        EXPECT_EQ(calm.kbps(), still_overloaded ? 5600u : 6048u) << still_overloaded;
    }
}

TEST(QualityController, OverrunCapBoundsRecoveryUntilItExpires) {
    q::QualityController c(prefs(8000, 60, 1.0f));
    ASSERT_TRUE(c.on_feedback(q::Feedback{0.0f, 8, 3, 20}));
    ASSERT_EQ(c.fps(), 42);
    // The cap is in force for 119 more reports; the 120th good report is the 40th step, taken
    // once the cap is gone.
    int first_raise = 0;
    for (int i = 1; i <= 130 && first_raise == 0; ++i) {
        c.on_feedback(kGood);
        if (c.fps() > 42) first_raise = i;
    }
    EXPECT_EQ(first_raise, 120);
    EXPECT_EQ(c.fps(), 46);
}

TEST(QualityController, OverrunAtTheFloorsOnlySetsCapAndHoldoff) {
    q::QualityController c(prefs(8000, 60, 1.0f));
    degrade_fully(c);
    ASSERT_EQ(c.fps(), 12);
    EXPECT_FALSE(c.on_feedback(q::Feedback{0.0f, 8, 3, 20}).has_value());
    EXPECT_EQ(c.fps_cap(), std::optional<std::uint8_t>(12));
    EXPECT_EQ(c.fps_cap_countdown(), 120u);
    EXPECT_EQ(c.holdoff(), 1u);
}

TEST(QualityController, NeverExceedsTheCeiling) {
    // A ceiling scale below the 0.4 floor: start at the ceiling, not above it.
    q::QualityController small(prefs(4000, 30, 0.3f));
    EXPECT_FLOAT_EQ(small.scale(), 0.3f);
    for (int i = 0; i < 300; ++i) small.on_feedback(kGood);
    EXPECT_FLOAT_EQ(small.scale(), 0.3f);
    EXPECT_EQ(small.fps(), 30);
    EXPECT_EQ(small.kbps(), 4000u);
    for (int i = 0; i < 40; ++i) small.on_feedback(kSlow);
    EXPECT_FLOAT_EQ(small.scale(), 0.3f);

    // Out-of-range scales are clamped into 0.4 .. 1.0; a missing one means native size.
    EXPECT_FLOAT_EQ(q::QualityController(prefs(8000, 60, 2.0f)).scale(), 1.0f);
    EXPECT_FLOAT_EQ(q::QualityController(prefs(8000, 60, std::nanf(""))).scale(), 1.0f);
}

TEST(QualityController, NewCeilingLowersButNeverRaises) {
    q::QualityController c(prefs(8000, 60, 1.0f));
    c.on_feedback(kSlow);  // 5600
    ASSERT_TRUE(c.on_feedback(q::Feedback{0.0f, 8, 3, 20}));  // overrun: fps 42, cap, holdoff
    ASSERT_TRUE(c.on_feedback(q::Feedback{0.01f, 30, 0, 20}));  // parity 4
    c.set_ceiling(prefs(12000, 30, 0.5f));
    EXPECT_EQ(c.kbps(), 5600u);
    EXPECT_EQ(c.fps(), 30);
    EXPECT_FLOAT_EQ(c.scale(), 0.5f);
    EXPECT_FALSE(c.fps_cap().has_value());
    EXPECT_EQ(c.holdoff(), 0u);
    EXPECT_EQ(c.fec(), 4);

    c.set_ceiling(prefs(3000, 60, std::nanf("")));
    EXPECT_EQ(c.kbps(), 3000u);
    EXPECT_EQ(c.fps(), 30);
    EXPECT_FLOAT_EQ(c.scale(), 0.5f);
}

TEST(QualityPreset, CeilingsFollowTheLargestStreamedDisplay) {
    struct Case {
        q::QualityPreset preset;
        std::uint32_t w, h;
        std::uint32_t kbps;
        std::uint8_t fps;
        float scale;
    };
    const Case cases[] = {
        {q::QualityPreset::Balanced, 1920, 1080, 8000, 60, 1.0f},
        {q::QualityPreset::Quality, 1920, 1080, 12000, 60, 1.0f},
        {q::QualityPreset::Speed, 1920, 1080, 4000, 30, 1.0f},
        {q::QualityPreset::Balanced, 3840, 2160, 24000, 60, 1.0f},
        {q::QualityPreset::Quality, 3840, 2160, 36000, 60, 1.0f},
        {q::QualityPreset::Speed, 3840, 2160, 4000, 30, 0.5f},
        {q::QualityPreset::Balanced, 0, 0, 4000, 60, 1.0f},
        {q::QualityPreset::Speed, 0, 0, 2000, 30, 1.0f},
        {q::QualityPreset::Quality, 7680, 4320, 36000, 60, 1.0f},
    };
    for (const auto& tc : cases) {
        auto p = q::preset_ceiling(tc.preset, tc.w, tc.h);
        SCOPED_TRACE(testing::Message() << q::preset_name(tc.preset) << " " << tc.w << "x" << tc.h);
        EXPECT_EQ(p.kbps, tc.kbps);
        EXPECT_EQ(p.fps, tc.fps);
        EXPECT_FLOAT_EQ(p.scale, tc.scale);
    }
}

// Each preset's ceiling gets its own quantiser floor, whatever the display's size (the preset is
// recognised from the ceiling's bitrate), and a search wide enough for scrolls.
TEST(QualityPreset, ScreenTuningFollowsThePresetBehindTheCeiling) {
    struct Case { q::QualityPreset preset; std::uint32_t w, h; std::uint8_t floor; };
    const Case cases[] = {
        {q::QualityPreset::Speed, 1920, 1080, 23},   {q::QualityPreset::Balanced, 1920, 1080, 20},
        {q::QualityPreset::Quality, 1920, 1080, 17}, {q::QualityPreset::Speed, 3840, 2160, 23},
        {q::QualityPreset::Balanced, 3840, 2160, 20}, {q::QualityPreset::Quality, 1280, 720, 17},
        {q::QualityPreset::Balanced, 0, 0, 20},
    };
    for (const Case& c : cases) {
        const auto t = q::screen_tuning(q::preset_ceiling(c.preset, c.w, c.h), c.w, c.h);
        EXPECT_EQ(t.qp_floor, c.floor) << q::preset_name(c.preset) << " " << c.w << "x" << c.h;
        EXPECT_EQ(t.motion_range, 64) << q::preset_name(c.preset);
    }
}

TEST(QualityPreset, NamesAndNumbersRoundTrip) {
    for (unsigned n = 0; n < 3; ++n) {
        auto p = q::preset_from_number(n);
        ASSERT_TRUE(p);
        EXPECT_EQ(q::preset_from_name(q::preset_name(*p)), p);
    }
    EXPECT_EQ(q::preset_name(q::QualityPreset::Speed), "speed");
    EXPECT_FALSE(q::preset_from_number(3));
    EXPECT_FALSE(q::preset_from_name("Balanced"));
    EXPECT_EQ(q::reason_name(q::Reason::SenderOverrun), "SenderOverrun");
}
