// The injector posting through XTest into a private Xvfb, observed by a client window.
#include <gtest/gtest.h>

#include "input/injector.h"
#include "support/xvfb.h"
#include "x11_probe.h"

namespace quenlaris::input {
namespace {

using proto::input::InputEvent;
using proto::input::KeyCode;
using test::ProbeEvent;

constexpr std::uint32_t XK_a = 0x61, XK_A = 0x41, XK_Right = 0xff53, XK_Up = 0xff52, XK_F5 = 0xffc2,
                        XK_F12 = 0xffc9, XK_Return = 0xff0d, XK_1 = 0x31, XK_exclam = 0x21;

class XTestInjection : public ::testing::Test {
protected:
    // One server for the suite: each test makes its own window and injector.
    static void SetUpTestSuite() { server_ = new test::Xvfb("2560x800x24"); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok());
        probe_ = std::make_unique<test::X11Probe>(xvfb_.display(), 0, 0, 2560, 800);
        ASSERT_TRUE(probe_->ok());
        injector_ = make_injector({0, 0, 1280, 800}, xvfb_.display());
    }

    std::vector<ProbeEvent> of_type(std::uint8_t type) {
        std::vector<ProbeEvent> out;
        for (const auto& e : probe_->events()) {
            if (e.type == type) out.push_back(e);
        }
        return out;
    }

    // Taps "a" and waits for its release: everything posted before it has then arrived.
    void marker() {
        tap(0x04);
        ASSERT_TRUE(probe_->wait_for([](const auto& evs) {
            for (const auto& e : evs) {
                if (e.type == XCB_KEY_RELEASE && e.detail == 38) return true;
            }
            return false;
        }));
    }

    void tap(std::uint16_t usage, std::uint8_t mods = 0) {
        ASSERT_TRUE(injector_->inject(InputEvent::Key{KeyCode{usage}, true, mods}));
        ASSERT_TRUE(injector_->inject(InputEvent::Key{KeyCode{usage}, false, mods}));
    }

    static test::Xvfb* server_;
    test::Xvfb& xvfb_ = *server_;
    std::unique_ptr<test::X11Probe> probe_;
    std::shared_ptr<Injector> injector_;
};

test::Xvfb* XTestInjection::server_ = nullptr;

TEST_F(XTestInjection, KeysArriveAsTheLayoutsKeysyms) {
    EXPECT_TRUE(Injector::has_permission(xvfb_.display()));
    struct Case {
        std::vector<std::uint16_t> held;
        std::uint16_t usage;
        std::uint32_t keysym;
    } cases[] = {
        {{}, 0x04, XK_a},          {{0xE1}, 0x04, XK_A},      {{0xE5}, 0x1E, XK_exclam}, {{}, 0x1E, XK_1},
        {{}, 0x4F, XK_Right},      {{}, 0x52, XK_Up},         {{}, 0x3E, XK_F5},         {{}, 0x45, XK_F12},
        {{0xE1}, 0x28, XK_Return},
    };
    for (const auto& c : cases) {
        probe_->clear();
        for (auto h : c.held) ASSERT_TRUE(injector_->inject(InputEvent::Key{KeyCode{h}, true, 0x01}));
        tap(c.usage);
        for (auto h : c.held) ASSERT_TRUE(injector_->inject(InputEvent::Key{KeyCode{h}, false, 0}));
        const std::size_t presses = c.held.size() + 1;
        ASSERT_TRUE(probe_->wait_count(XCB_KEY_RELEASE, presses)) << c.usage;
        auto pressed = of_type(XCB_KEY_PRESS);
        ASSERT_EQ(pressed.size(), presses);
        EXPECT_EQ(pressed.back().keysym, c.keysym) << "usage " << c.usage;
    }
}

TEST_F(XTestInjection, PointerLandsOnTheSecondMonitorAndButtonsMapToXButtons) {
    injector_->set_geometry({1280, 0, 1280, 720});
    ASSERT_TRUE(injector_->inject(InputEvent::PointerMove{0.5f, 0.5f, 0}));
    ASSERT_TRUE(probe_->wait_for([](const auto& evs) {
        for (const auto& e : evs) {
            if (e.type == XCB_MOTION_NOTIFY && e.root_x == 1920 && e.root_y == 360) return true;
        }
        return false;
    }));

    const std::uint8_t x_button[] = {1, 3, 2, 8, 9};
    for (std::uint8_t b = 0; b < 5; ++b) {
        probe_->clear();
        ASSERT_TRUE(injector_->inject(InputEvent::PointerButton{1.0f, 1.0f, b, true, 0}));
        ASSERT_TRUE(injector_->inject(InputEvent::PointerButton{1.0f, 1.0f, b, false, 0}));
        ASSERT_TRUE(probe_->wait_count(XCB_BUTTON_RELEASE, 1)) << int(b);
        auto press = of_type(XCB_BUTTON_PRESS);
        ASSERT_EQ(press.size(), 1u);
        EXPECT_EQ(press[0].detail, x_button[b]);
        EXPECT_EQ(press[0].root_x, 2559);
        EXPECT_EQ(press[0].root_y, 719);
    }
}

TEST_F(XTestInjection, ScrollBecomesWheelClicks) {
    struct Case {
        float dx, dy;
        bool precise;
        std::vector<std::uint8_t> buttons;
    } cases[] = {
        {0, 2, false, {4, 4}},
        {0, -1, false, {5}},
        {1, 0, false, {6}},
        {-2, 1, false, {4, 7, 7}},
        {0, 30, true, {}},   // less than one click of pixels: kept for later
        {0, 30, true, {4}},  // together a click
    };
    for (const auto& c : cases) {
        probe_->clear();
        ASSERT_TRUE(injector_->inject(InputEvent::Scroll{0.5f, 0.5f, c.dx, c.dy, c.precise, 0}));
        marker();
        std::vector<std::uint8_t> got;
        for (const auto& e : of_type(XCB_BUTTON_PRESS)) got.push_back(e.detail);
        EXPECT_EQ(got, c.buttons) << c.dx << "," << c.dy;
    }
}

TEST_F(XTestInjection, ModifierByteIsInForceAroundPointerEvents) {
    // Shift and Caps Lock wanted: both in the button event's state; then a plain click clears them.
    ASSERT_TRUE(injector_->inject(InputEvent::PointerButton{0.5f, 0.5f, 0, true, 0x01 | 0x10}));
    ASSERT_TRUE(injector_->inject(InputEvent::PointerButton{0.5f, 0.5f, 0, false, 0x01 | 0x10}));
    ASSERT_TRUE(probe_->wait_count(XCB_BUTTON_RELEASE, 1));
    auto press = of_type(XCB_BUTTON_PRESS);
    ASSERT_EQ(press.size(), 1u);
    EXPECT_TRUE(press[0].state & XCB_MOD_MASK_SHIFT);
    EXPECT_TRUE(press[0].state & XCB_MOD_MASK_LOCK);

    probe_->clear();
    ASSERT_TRUE(injector_->inject(InputEvent::PointerButton{0.5f, 0.5f, 0, true, 0}));
    ASSERT_TRUE(injector_->inject(InputEvent::PointerButton{0.5f, 0.5f, 0, false, 0}));
    marker();
    press = of_type(XCB_BUTTON_PRESS);
    ASSERT_EQ(press.size(), 1u);
    EXPECT_FALSE(press[0].state & (XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK));
    EXPECT_EQ(of_type(XCB_KEY_PRESS).back().keysym, XK_a);
}

TEST_F(XTestInjection, UnicodeTextIsTypedAndTheKeymapRestored) {
    const auto before = test::keyboard_mapping(xvfb_.display());
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(injector_->inject(InputEvent::Text{"añ€😀A\n"}));
    ASSERT_TRUE(probe_->wait_for([](const auto& evs) {
        return !evs.empty() && evs.back().type == XCB_KEY_RELEASE && evs.back().keysym == XK_Return;
    }));
    std::vector<std::uint32_t> typed;
    for (const auto& e : of_type(XCB_KEY_PRESS)) {
        if (e.keysym != 0xffe1) typed.push_back(e.keysym);  // the Shift pressed for "A"
    }
    const std::vector<std::uint32_t> want = {XK_a, 0xf1, 0x10020ac, 0x101f600, XK_A, XK_Return};
    EXPECT_EQ(typed, want);
    bool restored = false;
    for (int i = 0; i < 100 && !restored; ++i) {
        restored = test::keyboard_mapping(xvfb_.display()) == before;
        if (!restored) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(restored);
}

// Text goes in as typed whatever level of the host's layout holds each character and whatever the
// viewer holds there at the time: Shift for "<" where "<" has a key of its own, AltGr, Control,
// Caps Lock.
TEST_F(XTestInjection, TextArrivesAsTypedWhateverTheViewerHolds) {
    constexpr std::uint16_t kShift = 0xE1, kControl = 0xE0, kAltGr = 0xE6;
    struct Case {
        const char* layout;
        std::vector<std::uint16_t> held;
        bool caps;
        std::string text;
    } cases[] = {
        {"us", {kShift}, false, "<>?:\"~!@|"},
        {"us", {}, false, "<>,.;'`"},
        {"us", {}, true, "aA<ñÑ€"},
        // Loading the layout again replaced the spare keys that typed "ñ" and "€" just before.
        {"us", {kControl}, false, "a@ñ€"},
        {"us", {kAltGr}, false, "@a"},
        {"es", {kShift}, false, "<>;:_ñÑ!\"·/"},
        {"es", {kAltGr}, false, "@#€|[]{}\\<a"},
        {"es", {}, true, "ñÑaA"},
        {"de", {kShift}, false, "<>;:_?'*äÄ"},
        {"de", {kAltGr}, false, "@€{[]}\\~|<>µ¿q"},
        {"de", {}, false, "zyäöüß²"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(xvfb_.run(std::string("setxkbmap ") + c.layout), 0);
        probe_->clear();
        std::uint8_t mods = 0;
        for (auto h : c.held) mods |= h == kShift ? 0x01 : h == kControl ? 0x02 : 0;
        if (c.caps) {
            ASSERT_TRUE(injector_->inject(InputEvent::PointerMove{0.5f, 0.5f, 0x10}));
        }
        for (auto h : c.held) ASSERT_TRUE(injector_->inject(InputEvent::Key{KeyCode{h}, true, mods}));
        ASSERT_TRUE(injector_->inject(InputEvent::Text{c.text}));
        for (auto h : c.held) ASSERT_TRUE(injector_->inject(InputEvent::Key{KeyCode{h}, false, mods}));
        if (c.caps) {
            ASSERT_TRUE(injector_->inject(InputEvent::PointerMove{0.5f, 0.5f, 0}));
        }
        tap(0x28);  // Return: everything before it has arrived with its release
        ASSERT_TRUE(probe_->wait_for([](const auto& evs) {
            return !evs.empty() && evs.back().type == XCB_KEY_RELEASE && evs.back().keysym == XK_Return;
        })) << c.layout << " " << c.text;
        EXPECT_EQ(test::typed_text(probe_->events()), c.text) << c.layout;
    }
    ASSERT_EQ(xvfb_.run("setxkbmap us"), 0);
}

TEST_F(XTestInjection, ReleaseAllReleasesWhatTheViewerHeld) {
    ASSERT_TRUE(injector_->inject(InputEvent::Key{KeyCode{0xE1}, true, 0x01}));
    ASSERT_TRUE(injector_->inject(InputEvent::PointerButton{0.25f, 0.25f, 0, true, 0x01}));
    ASSERT_TRUE(probe_->wait_count(XCB_BUTTON_PRESS, 1));
    ASSERT_TRUE(injector_->inject(InputEvent::ReleaseAll{}));
    ASSERT_TRUE(probe_->wait_count(XCB_BUTTON_RELEASE, 1));
    ASSERT_TRUE(probe_->wait_count(XCB_KEY_RELEASE, 1));
    EXPECT_EQ(of_type(XCB_KEY_RELEASE)[0].detail, 50);
    EXPECT_EQ(of_type(XCB_BUTTON_RELEASE)[0].detail, 1);
}

TEST_F(XTestInjection, ReleasesOfKeysNeverPressedAreNotPosted) {
    ASSERT_TRUE(injector_->inject(InputEvent::Key{KeyCode{0x05}, false, 0}));  // b, never pressed
    marker();
    auto released = of_type(XCB_KEY_RELEASE);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].keysym, XK_a);
}

TEST(XTestWithoutDisplay, AnswersUnsupported) {
    EXPECT_FALSE(Injector::has_permission(":9999"));
    auto injector = make_injector({0, 0, 100, 100}, ":9999");
    auto r = injector->inject(InputEvent::PointerMove{0.5f, 0.5f, 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), InputError::Unsupported);
}

}  // namespace
}  // namespace quenlaris::input
