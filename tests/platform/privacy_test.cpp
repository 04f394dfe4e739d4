// The privacy guard on a private Xvfb: XInput2 grabs of the physical devices, gamma blanking with
// its guardian process, the window fallback, and several sessions' guards on one display.
#include <csignal>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include "input/injector.h"
#include "platform/privacy.h"
#include "privacy_probe.h"
#include "support/xvfb.h"
#include "x11_probe.h"

namespace quenlaris::platform::guard {
namespace {

using namespace std::chrono_literals;
using proto::input::InputEvent;

template <typename F>
bool eventually(F done) {
    for (int i = 0; i < 200; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

class Guard : public ::testing::Test {
public:
    std::string display() const { return xvfb_.display(); }
    const std::vector<GammaRamps>& original() const { return original_; }
    std::vector<GammaRamps> gamma() { return test::gamma_of(xvfb_.display()); }
    bool gamma_dark() { return test::gamma_dark(xvfb_.display()); }
    bool physical_grabbed() { return test::physical_grabbed(c_); }
    bool physical_free() { return test::physical_free(c_); }

protected:
    // One server for the suite, with two monitors side by side on its one screen.
    static void SetUpTestSuite() {
        server_ = new test::Xvfb("1600x600x24");
        if (!server_->ok()) return;
        monitors_ = server_->run("xrandr --setmonitor izq 800/211x600/158+0+0 screen >/dev/null 2>&1") == 0 &&
                    server_->run("xrandr --setmonitor der 800/211x600/158+800+0 none >/dev/null 2>&1") == 0;
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok());
        ASSERT_TRUE(monitors_);
        c_ = test::connect_for_grabs(xvfb_.display());
        ASSERT_FALSE(xcb_connection_has_error(c_));
        original_ = test::set_linear_gamma(xvfb_.display());
        ASSERT_FALSE(original_.empty());
        ASSERT_FALSE(gamma_dark());
    }
    void TearDown() override { xcb_disconnect(c_); }

    struct Box {
        int x, y, w, h;
        bool operator==(const Box&) const = default;
    };
    // Mapped override-redirect windows on the root: what blanking by windows leaves on screen.
    std::vector<Box> covers() {
        std::vector<Box> out;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root), nullptr);
        const xcb_window_t* kids = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto* a = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, kids[i]), nullptr);
            auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, kids[i]), nullptr);
            if (a && g && a->override_redirect && a->map_state == XCB_MAP_STATE_VIEWABLE) {
                out.push_back({g->x, g->y, g->width, g->height});
            }
            std::free(a);
            std::free(g);
        }
        std::free(tree);
        return out;
    }

    static test::Xvfb* server_;
    static bool monitors_;
    test::Xvfb& xvfb_ = *server_;
    xcb_connection_t* c_ = nullptr;
    std::vector<GammaRamps> original_;
};

test::Xvfb* Guard::server_ = nullptr;
bool Guard::monitors_ = false;

TEST_F(Guard, BlockingGrabsPhysicalDevicesWhileInjectedInputArrives) {
    test::X11Probe probe(xvfb_.display(), 0, 0, 1600, 600);
    ASSERT_TRUE(probe.ok());
    auto injector = input::make_injector({0, 0, 1600, 600}, xvfb_.display());
    auto guard = host_guard({xvfb_.display(), {}});
    EXPECT_TRUE(physical_free());

    EXPECT_TRUE(guard->set_block_input(true));
    EXPECT_TRUE(guard->set_block_input(true));  // idempotent
    EXPECT_TRUE(physical_grabbed());
    ASSERT_TRUE(injector->inject(InputEvent::Key{{0x04}, true, 0}));
    ASSERT_TRUE(injector->inject(InputEvent::Key{{0x04}, false, 0}));
    ASSERT_TRUE(injector->inject(InputEvent::PointerButton{0.5f, 0.5f, 0, true, 0}));
    ASSERT_TRUE(injector->inject(InputEvent::PointerButton{0.5f, 0.5f, 0, false, 0}));
    EXPECT_TRUE(probe.wait_count(XCB_KEY_PRESS, 1));
    EXPECT_TRUE(probe.wait_count(XCB_BUTTON_RELEASE, 1));

    EXPECT_FALSE(guard->set_block_input(false));
    EXPECT_FALSE(guard->set_block_input(false));
    EXPECT_TRUE(physical_free());
}

TEST_F(Guard, DroppingTheGuardLiftsBothMeasures) {
    auto guard = host_guard({xvfb_.display(), {}});
    guard->set_blank_screen(true);
    guard->set_blank_screen(true);
    ASSERT_TRUE(guard->set_block_input(true));
    EXPECT_TRUE(gamma_dark());  // the block answer came after the blank was done
    EXPECT_TRUE(guard->blank_hidden_from_capture());
    EXPECT_TRUE(covers().empty());
    guard.reset();
    EXPECT_TRUE(physical_free());
    EXPECT_EQ(gamma(), original_);
}

TEST_F(Guard, QuickBlankAndUnblankLeaveNothingBehind) {
    auto guard = host_guard({xvfb_.display(), {}});
    for (int i = 0; i < 5; ++i) {
        guard->set_blank_screen(true);
        guard->set_blank_screen(false);
    }
    EXPECT_FALSE(guard->set_block_input(false));  // requests run in order: the blanks are done
    EXPECT_EQ(gamma(), original_);
    guard->set_blank_screen(true);
    EXPECT_FALSE(guard->set_block_input(false));
    EXPECT_TRUE(gamma_dark());
    guard->set_blank_screen(false);
    EXPECT_FALSE(guard->set_block_input(false));
    EXPECT_EQ(gamma(), original_);
}

// A host process killed while `sessions` guards hold both measures, the second asking after the
// first: its grabs go with its connection, and its guardian puts back the ramps of before.
void killed_holder(Guard& t, int sessions);

TEST_F(Guard, AKilledHolderLeavesNeitherGrabsNorDarkScreens) {
    killed_holder(*this, 1);
}

TEST_F(Guard, AKilledHostOfTwoSessionsGetsTheRampsOfBeforeTheFirstBack) {
    killed_holder(*this, 2);
}

// Two sessions of one host ask for privacy; one lets go (by asking or by ending), then the other.
// The machine stays dark and locked until the last one lets go, which brings back the ramps found
// before the first blank.
TEST_F(Guard, TwoSessionsHoldPrivacyUntilTheLastLetsGo) {
    struct Case {
        const char* name;
        bool first_lets_go_first;
        bool by_request;  // asks for the measures off rather than ending
    };
    const Case cases[] = {
        {"the first ends first", true, false},
        {"the second ends first", false, false},
        {"the first asks off first", true, true},
        {"the second asks off first", false, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::unique_ptr<HostGuard> first = host_guard({xvfb_.display(), {}});
        std::unique_ptr<HostGuard> second = host_guard({xvfb_.display(), {}});

        first->set_blank_screen(true);
        ASSERT_TRUE(first->set_block_input(true));
        ASSERT_TRUE(gamma_dark());
        // The second asks while the first holds: confirmed, and nothing of the first is undone.
        second->set_blank_screen(true);
        EXPECT_TRUE(second->set_block_input(true));
        EXPECT_TRUE(second->blank_hidden_from_capture());
        EXPECT_TRUE(gamma_dark());
        EXPECT_TRUE(physical_grabbed());

        auto& early = tc.first_lets_go_first ? first : second;
        auto& late = tc.first_lets_go_first ? second : first;
        auto let_go = [&](std::unique_ptr<HostGuard>& g) {
            if (tc.by_request) {
                g->set_blank_screen(false);
                EXPECT_FALSE(g->set_block_input(false));
            } else {
                g.reset();
            }
        };
        let_go(early);
        EXPECT_TRUE(gamma_dark());
        EXPECT_TRUE(physical_grabbed());
        // The one still holding asks again (a viewer re-sending its wish): still confirmed.
        late->set_blank_screen(true);
        EXPECT_TRUE(late->set_block_input(true));
        EXPECT_TRUE(gamma_dark());

        let_go(late);
        EXPECT_EQ(gamma(), original_);
        EXPECT_TRUE(physical_free());
        first.reset();
        second.reset();
        EXPECT_EQ(gamma(), original_);
        EXPECT_TRUE(physical_free());
    }
}

// A session asking off what it never asked for leaves the other's privacy alone; each measure
// counts its own holders.
TEST_F(Guard, EachMeasureCountsItsOwnHolders) {
    auto blanker = host_guard({xvfb_.display(), {}});
    auto blocker = host_guard({xvfb_.display(), {}});
    blanker->set_blank_screen(true);
    EXPECT_TRUE(blocker->set_block_input(true));
    EXPECT_TRUE(gamma_dark());

    blocker->set_blank_screen(false);
    EXPECT_FALSE(blanker->set_block_input(false));
    EXPECT_TRUE(gamma_dark());
    EXPECT_TRUE(physical_grabbed());

    blanker->set_blank_screen(false);
    EXPECT_FALSE(blanker->set_block_input(false));
    EXPECT_EQ(gamma(), original_);
    EXPECT_TRUE(physical_grabbed());

    EXPECT_FALSE(blocker->set_block_input(false));
    EXPECT_TRUE(physical_free());
}

void killed_holder(Guard& t, int sessions) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::string display = t.display();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        std::vector<std::unique_ptr<HostGuard>> guards;
        bool all = true;
        for (int i = 0; i < sessions; ++i) {
            guards.push_back(host_guard({display, {}}));
            guards.back()->set_blank_screen(true);
            all = guards.back()->set_block_input(true) && all;
        }
        const char ok = all ? 'y' : 'n';
        (void)::write(ready[1], &ok, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(answer, 'y');
    EXPECT_TRUE(t.physical_grabbed());
    EXPECT_TRUE(t.gamma_dark());

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(eventually([&] { return t.physical_free(); }));
    EXPECT_TRUE(eventually([&] { return t.gamma() == t.original(); }));
}

// No gamma ramps (a server without them, seen through the seam): a window per monitor.
TEST_F(Guard, WithoutGammaEachMonitorGetsAWindowThatLetsClicksThrough) {
    test::X11Probe probe(xvfb_.display(), 100, 100, 200, 200);
    ASSERT_TRUE(probe.ok());
    auto injector = input::make_injector({0, 0, 1600, 600}, xvfb_.display());
    auto guard = host_guard({xvfb_.display(), [] { return std::unique_ptr<GammaControl>(); }});

    guard->set_blank_screen(true);
    guard->set_blank_screen(false);
    EXPECT_FALSE(guard->set_block_input(false));
    EXPECT_TRUE(covers().empty());

    guard->set_blank_screen(true);
    EXPECT_FALSE(guard->set_block_input(false));
    EXPECT_EQ(covers(), (std::vector<Box>{{0, 0, 800, 600}, {800, 0, 800, 600}}));
    EXPECT_FALSE(guard->blank_hidden_from_capture());
    EXPECT_EQ(gamma(), original_);
    ASSERT_TRUE(injector->inject(InputEvent::PointerButton{150.0f / 1600, 150.0f / 600, 0, true, 0}));
    ASSERT_TRUE(injector->inject(InputEvent::PointerButton{150.0f / 1600, 150.0f / 600, 0, false, 0}));
    EXPECT_TRUE(probe.wait_count(XCB_BUTTON_PRESS, 1));

    guard.reset();
    EXPECT_TRUE(eventually([&] { return covers().empty(); }));
}

// Without gamma two sessions share one set of windows, kept until the last lets go.
TEST_F(Guard, WindowsCoverWhileAnySessionAsks) {
    const GuardOptions no_gamma{xvfb_.display(), [] { return std::unique_ptr<GammaControl>(); }};
    const std::vector<Box> both = {{0, 0, 800, 600}, {800, 0, 800, 600}};
    for (bool first_ends_first : {true, false}) {
        SCOPED_TRACE(first_ends_first ? "the first ends first" : "the second ends first");
        auto first = host_guard(no_gamma);
        auto second = host_guard(no_gamma);
        first->set_blank_screen(true);
        second->set_blank_screen(true);
        EXPECT_FALSE(second->set_block_input(false));
        EXPECT_EQ(covers(), both);
        EXPECT_FALSE(second->blank_hidden_from_capture());

        (first_ends_first ? first : second).reset();
        auto& late = first_ends_first ? second : first;
        EXPECT_FALSE(late->set_block_input(false));
        EXPECT_EQ(covers(), both);
        EXPECT_FALSE(late->blank_hidden_from_capture());
        late.reset();
        EXPECT_TRUE(eventually([&] { return covers().empty(); }));
        EXPECT_EQ(gamma(), original_);
    }
}

// A server that refuses the dark ramps: what was changed goes back and windows cover instead.
TEST_F(Guard, RefusedRampsFallBackToWindows) {
    struct Refusing : GammaControl {
        std::vector<GammaRamps> ramps;
        explicit Refusing(std::vector<GammaRamps> r) : ramps(std::move(r)) {}
        std::vector<GammaRamps> read() override { return ramps; }
        bool write(const GammaRamps& r) override { return r == ramps.front(); }
    };
    auto saved = original_;
    auto guard = host_guard({xvfb_.display(), [saved] { return std::make_unique<Refusing>(saved); }});
    guard->set_blank_screen(true);
    EXPECT_FALSE(guard->set_block_input(false));
    EXPECT_EQ(covers().size(), 2u);
    EXPECT_FALSE(guard->blank_hidden_from_capture());
}

TEST(GuardServerGone, AnswersAtOnceAndDropsCleanly) {
    auto xvfb = std::make_unique<test::Xvfb>("320x240x24");
    ASSERT_TRUE(xvfb->ok());
    auto guard = host_guard({xvfb->display(), {}});
    ASSERT_TRUE(guard->set_block_input(true));
    guard->set_blank_screen(true);
    xvfb.reset();
    EXPECT_TRUE(eventually([&] { return !guard->set_block_input(true); }));
    guard->set_blank_screen(false);
    guard.reset();
}

TEST(GuardWithoutDisplay, BlocksNothing) {
    auto guard = host_guard({":9999", {}});
    guard->set_blank_screen(true);
    EXPECT_FALSE(guard->set_block_input(true));
    EXPECT_TRUE(guard->blank_hidden_from_capture());
}

}  // namespace
}  // namespace quenlaris::platform::guard
