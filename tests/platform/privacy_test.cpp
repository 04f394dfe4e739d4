// The privacy guard on a private Xvfb: XInput2 grabs of the physical devices, gamma blanking with
// its guardian process, and the window fallback.
#include <csignal>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <gtest/gtest.h>

#include "input/injector.h"
#include "platform/privacy.h"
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
        c_ = xcb_connect(xvfb_.display().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c_));
        std::free(xcb_input_xi_query_version_reply(c_, xcb_input_xi_query_version(c_, 2, 2), nullptr));
        // Xvfb starts with dark ramps; give it ordinary linear ones to tell blanking apart.
        auto control = randr_gamma(xvfb_.display())();
        ASSERT_TRUE(control);
        for (auto r : control->read()) {
            for (std::size_t i = 0; i < r.red.size(); ++i) {
                r.red[i] = r.green[i] = r.blue[i] = static_cast<std::uint16_t>(i * 65535 / (r.red.size() - 1));
            }
            ASSERT_TRUE(control->write(r));
        }
        original_ = gamma();
        ASSERT_FALSE(original_.empty());
        ASSERT_FALSE(gamma_dark());
    }
    void TearDown() override { xcb_disconnect(c_); }

    std::vector<GammaRamps> gamma() { return randr_gamma(xvfb_.display())()->read(); }

    bool gamma_dark() {
        auto now = gamma();
        return !now.empty() && std::all_of(now.begin(), now.end(), [](const GammaRamps& r) {
            return std::all_of(r.red.begin(), r.red.end(), [](auto v) { return v == 0; });
        });
    }

    // Tries to grab the named device from another client: AlreadyGrabbed while the guard holds it.
    std::uint8_t grab_status(std::string_view device) {
        auto* reply = xcb_input_xi_query_device_reply(c_, xcb_input_xi_query_device(c_, XCB_INPUT_DEVICE_ALL),
                                                      nullptr);
        xcb_input_device_id_t id = 0;
        for (auto it = xcb_input_xi_query_device_infos_iterator(reply); it.rem; xcb_input_xi_device_info_next(&it)) {
            std::string_view name(xcb_input_xi_device_info_name(it.data),
                                  static_cast<std::size_t>(xcb_input_xi_device_info_name_length(it.data)));
            if (name == device) id = it.data->deviceid;
        }
        std::free(reply);
        EXPECT_NE(id, 0) << device;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        const std::uint32_t mask = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS;
        auto* r = xcb_input_xi_grab_device_reply(
            c_, xcb_input_xi_grab_device(c_, root, XCB_CURRENT_TIME, XCB_NONE, id, XCB_INPUT_GRAB_MODE_22_ASYNC,
                                         XCB_INPUT_GRAB_MODE_22_ASYNC, 0, 1, &mask),
            nullptr);
        const std::uint8_t status = r ? r->status : 0xFF;
        std::free(r);
        if (status == XCB_GRAB_STATUS_SUCCESS) {
            xcb_input_xi_ungrab_device(c_, XCB_CURRENT_TIME, id);
            xcb_flush(c_);
        }
        return status;
    }

    bool physical_grabbed() {
        return grab_status("Xvfb keyboard") == XCB_GRAB_STATUS_ALREADY_GRABBED &&
               grab_status("Xvfb mouse") == XCB_GRAB_STATUS_ALREADY_GRABBED;
    }
    bool physical_free() {
        return grab_status("Xvfb keyboard") == XCB_GRAB_STATUS_SUCCESS &&
               grab_status("Xvfb mouse") == XCB_GRAB_STATUS_SUCCESS;
    }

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

TEST_F(Guard, AKilledHolderLeavesNeitherGrabsNorDarkScreens) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        auto guard = host_guard({xvfb_.display(), {}});
        guard->set_blank_screen(true);
        const char ok = guard->set_block_input(true) ? 'y' : 'n';
        (void)::write(ready[1], &ok, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(answer, 'y');
    EXPECT_TRUE(physical_grabbed());
    EXPECT_TRUE(gamma_dark());

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(eventually([&] { return physical_free(); }));
    EXPECT_TRUE(eventually([&] { return gamma() == original_; }));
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
