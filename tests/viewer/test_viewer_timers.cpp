// The session loop's periodic timers.
#include "core/viewer.h"

#include <gtest/gtest.h>

namespace vw = quenlaris::core::viewer;
using namespace std::chrono_literals;

// A late tick is served once and the period restarts from it: no burst, no keeping to the old
// schedule.
TEST(ViewerTimers, ALateTickRestartsThePeriod) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    vw::Ticker ticker{250ms, t0};
    struct Step {
        std::chrono::milliseconds at;  // since t0
        bool ticks;
        std::chrono::milliseconds next_due;
    };
    const Step steps[] = {
        {0ms, true, 250ms},       // the first tick is due at once
        {100ms, false, 250ms},
        {400ms, true, 650ms},     // 150 ms late: the next comes a period after it, not at 500
        {500ms, false, 650ms},
        {650ms, true, 900ms},
        {3000ms, true, 3250ms},   // many periods late: one tick, not nine
        {3000ms, false, 3250ms},
        {3100ms, false, 3250ms},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at.count());
        EXPECT_EQ(ticker.take(t0 + s.at), s.ticks);
        EXPECT_EQ(ticker.due, t0 + s.next_due);
    }
}
