// The injector's state logic, against a backend that records what would be posted.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "input/injector.h"
#include "input/keymap.h"
#include "input/recording.h"

namespace quenlaris::input {
namespace {

using proto::input::InputEvent;
using proto::input::KeyCode;
using namespace std::chrono_literals;

struct Fixture {
    std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
    std::chrono::steady_clock::time_point now{};
    Injector injector;

    explicit Fixture(Rect rect = {0, 0, 1920, 1080})
        : injector(backend, rect, [this] { return now; }) {}

    template <typename T>
    std::vector<T> take_of() {
        std::vector<T> out;
        for (auto& p : backend->take()) {
            if (auto* t = std::get_if<T>(&p)) out.push_back(*t);
        }
        return out;
    }
};

TEST(InjectorGeometry, NormalisedPositionsLandInsideTheDisplay) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        Rect rect;
        float x, y;
        Point want;
    } cases[] = {
        {{0, 0, 1920, 1080}, 1.0f, 1.0f, {1919, 1079}},
        {{0, 0, 1920, 1080}, 1.5f, -0.2f, {1919, 0}},
        {{0, 0, 1920, 1080}, nan, 0.5f, {0, 540}},
        {{1280, 0, 1280, 720}, 0.5f, 0.5f, {1920, 360}},
        {{-1024, -200, 1024, 768}, 0.0f, 1.0f, {-1024, 567}},
        {{0, 0, 0.5, 0.5}, 0.9f, 0.9f, {0, 0}},  // degenerate display: never below the origin
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Injector::to_global(c.rect, c.x, c.y), c.want) << c.x << "," << c.y;
    }
}

TEST(InjectorMove, RelativeMotionIsMeasuredFromTheLastPointWithTheCurrentGeometry) {
    Fixture f({0, 0, 10, 10});
    ASSERT_TRUE(f.injector.pointer_move(0, 0.25f, 0.0f));  // 2.5 points from the origin
    ASSERT_TRUE(f.injector.pointer_move(0, 0.0f, 0.0f));   // and back
    f.injector.set_geometry({0, 0, 4000, 4000});
    ASSERT_TRUE(f.injector.pointer_move(0x03, 1.0f, 1.0f));  // a jump across a large display
    auto moves = f.take_of<PostedMove>();
    ASSERT_EQ(moves.size(), 3u);
    EXPECT_EQ(moves[0].dx, 3);
    EXPECT_EQ(moves[1].dx, -3);
    EXPECT_EQ(moves[2].dx, kMaxRelativeMotion);
    EXPECT_EQ(moves[2].dy, kMaxRelativeMotion);
    EXPECT_EQ(moves[2].at, (Point{3999, 3999}));
    EXPECT_EQ(moves[2].mods, 0x03);
}

TEST(InjectorMove, HeldButtonsTurnMovesIntoDrags) {
    struct Case {
        std::vector<std::uint8_t> held;
        PointerKind want;
    } cases[] = {
        {{}, PointerKind::Moved},
        {{0}, PointerKind::LeftDragged},
        {{1}, PointerKind::RightDragged},
        {{0, 1}, PointerKind::LeftDragged},
        {{3}, PointerKind::OtherDragged},
        {{2, 1}, PointerKind::RightDragged},
        {{7}, PointerKind::Moved},  // no such button: nothing is held
    };
    for (const auto& c : cases) {
        Fixture f;
        for (auto b : c.held) ASSERT_TRUE(f.injector.pointer_button(0, 0.1f, 0.1f, b, true));
        ASSERT_TRUE(f.injector.pointer_move(0, 0.2f, 0.2f));
        auto moves = f.take_of<PostedMove>();
        ASSERT_EQ(moves.size(), 1u);
        EXPECT_EQ(moves[0].kind, c.want) << c.held.size();
    }
}

TEST(InjectorButton, ClicksCountWithinTimeAndDistance) {
    // Each press follows the previous one after `gap`, moved by `dx` points, with `button`.
    struct Step {
        std::chrono::milliseconds gap;
        double dx;
        std::uint8_t button;
        std::uint64_t clicks;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"quick and close", {{0ms, 0, 0, 1}, {400ms, 3, 0, 2}, {400ms, 3, 0, 3}, {400ms, 3, 0, 1}}},
        {"exactly 500 ms and 4 points", {{0ms, 0, 0, 1}, {500ms, 4, 0, 2}}},
        {"too slow", {{0ms, 0, 0, 1}, {600ms, 0, 0, 1}, {600ms, 0, 0, 1}}},
        {"too far", {{0ms, 0, 0, 1}, {100ms, 5, 0, 1}}},
        {"other button", {{0ms, 0, 0, 1}, {100ms, 0, 1, 1}, {100ms, 0, 0, 1}}},
    };
    for (const auto& c : cases) {
        Fixture f({0, 0, 1024, 1024});  // positions exact in binary
        double x = 100;
        for (const auto& s : c.steps) {
            f.now += s.gap;
            x += s.dx;
            const float nx = static_cast<float>(x / 1024.0);
            ASSERT_TRUE(f.injector.pointer_button(0, nx, 0.5f, s.button, true));
            ASSERT_TRUE(f.injector.pointer_button(0, nx, 0.5f, s.button, false));
            auto buttons = f.take_of<PostedButton>();
            ASSERT_EQ(buttons.size(), 2u);
            EXPECT_EQ(buttons[0].clicks, s.clicks) << c.name;
            EXPECT_EQ(buttons[1].clicks, s.clicks) << c.name << " (release carries its press's count)";
        }
    }
}

TEST(InjectorButton, ReleaseWithoutAnyPressCarriesOneClick) {
    Fixture f;
    ASSERT_TRUE(f.injector.pointer_button(0x01, 0.5f, 0.5f, 0, false));
    auto b = f.take_of<PostedButton>();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].clicks, 1u);
    EXPECT_EQ(b[0].mods, std::optional<std::uint8_t>(0x01));
    EXPECT_EQ(f.injector.held_buttons(), 0);
}

TEST(InjectorScroll, MovesFirstThenScrollsByWholeUnits) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float dx, dy;
        bool precise;
        std::int32_t want_dx, want_dy;
    } cases[] = {
        {0.0f, 2.0f, false, 0, 2},
        {-1.9f, 0.7f, true, -1, 0},
        {nan, -3.5f, true, 0, -3},
        {1e10f, -1e10f, false, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()},
    };
    for (const auto& c : cases) {
        Fixture f;
        ASSERT_TRUE(f.injector.scroll(0x04, 0.5f, 0.5f, c.dx, c.dy, c.precise));
        auto posted = f.backend->take();
        ASSERT_EQ(posted.size(), 2u);
        ASSERT_TRUE(std::holds_alternative<PostedMove>(posted[0]));
        EXPECT_EQ(std::get<PostedMove>(posted[0]).at, (Point{960, 540}));
        const auto& s = std::get<PostedScroll>(posted[1]);
        EXPECT_EQ(s, (PostedScroll{c.want_dx, c.want_dy, c.precise, 0x04}));
    }
}

TEST(InjectorScroll, AFailedMoveStopsTheScroll) {
    Fixture f;
    f.backend->set_failing(true);
    auto r = f.injector.scroll(0, 0.5f, 0.5f, 0, 1, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), InputError::EventCreation);
    f.backend->set_failing(false);
    EXPECT_TRUE(f.backend->take().empty());
}

TEST(InjectorKeys, HeldKeysAndReleaseAll) {
    Fixture f;
    ASSERT_TRUE(f.injector.key(KeyCode{0xE1}, true, 0x01));  // left shift
    ASSERT_TRUE(f.injector.key(KeyCode{0x04}, true, 0x01));  // a
    ASSERT_TRUE(f.injector.key(KeyCode{0x04}, true, 0x01));  // repeated press: one entry
    ASSERT_TRUE(f.injector.key(KeyCode{0x05}, true, 0x01));
    ASSERT_TRUE(f.injector.key(KeyCode{0x05}, false, 0x01));
    EXPECT_EQ(f.injector.held_keys(), (std::vector<KeyCode>{{0xE1}, {0x04}}));
    ASSERT_TRUE(f.injector.pointer_button(0, 0.25f, 0.5f, 0, true));
    ASSERT_TRUE(f.injector.pointer_button(0, 0.25f, 0.5f, 3, true));
    f.backend->take();

    f.injector.release_all();
    const std::vector<Posted> want = {
        PostedKey{0xE1, 50, false, std::nullopt},
        PostedKey{0x04, 38, false, std::nullopt},
        PostedButton{{480, 540}, 0, false, 0, std::nullopt},
        PostedButton{{480, 540}, 3, false, 0, std::nullopt},
        PostedResetModifiers{},
    };
    EXPECT_EQ(f.backend->take(), want);
    EXPECT_TRUE(f.injector.held_keys().empty());
    EXPECT_EQ(f.injector.held_buttons(), 0);

    // Nothing held: only the modifier reset.
    f.injector.release_all();
    EXPECT_EQ(f.backend->take(), (std::vector<Posted>{PostedResetModifiers{}}));
}

TEST(InjectorKeys, KeysWithoutAPlaceOnThisMachinePostNothing) {
    Fixture f;
    for (std::uint16_t usage : {0x00, 0x03, 0x66, 0xE8, 0xFFFF}) {
        EXPECT_TRUE(f.injector.key(KeyCode{usage}, true, 0)) << usage;
    }
    EXPECT_TRUE(f.backend->take().empty());
    EXPECT_TRUE(f.injector.held_keys().empty());
}

TEST(InjectorText, LongTextsAreDroppedByUtf16Length) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
    std::string emojis;
    for (int i = 0; i < 2048; ++i) emojis += emoji;
    struct Case {
        std::string text;
        bool typed;
    } cases[] = {
        {"", false},
        {std::string(4096, 'x'), true},
        {std::string(4097, 'x'), false},
        {emojis, true},
        {emojis + "a", false},
        {"ñ€😀", true},
    };
    for (const auto& c : cases) {
        Fixture f;
        EXPECT_TRUE(f.injector.text(c.text));
        auto posted = f.take_of<PostedText>();
        EXPECT_EQ(posted.size(), c.typed ? 1u : 0u) << c.text.size();
        if (c.typed) {
            EXPECT_EQ(posted[0].text, c.text);
        }
    }
}

TEST(InjectorDispatch, EventsReachTheirOperation) {
    Fixture f;
    ASSERT_TRUE(f.injector.inject(InputEvent::PointerMove{0.5f, 0.5f, 0x02}));
    ASSERT_TRUE(f.injector.inject(InputEvent::PointerButton{0.5f, 0.5f, 1, true, 0}));
    ASSERT_TRUE(f.injector.inject(InputEvent::Scroll{0.5f, 0.5f, 1.0f, 0.0f, false, 0}));
    ASSERT_TRUE(f.injector.inject(InputEvent::Key{KeyCode{0x28}, true, 0}));
    ASSERT_TRUE(f.injector.inject(InputEvent::Text{"hola"}));
    f.backend->set_failing(true);
    EXPECT_EQ(f.injector.inject(InputEvent::Key{KeyCode{0x28}, false, 0}).error(), InputError::EventCreation);
    EXPECT_TRUE(f.injector.inject(InputEvent::ReleaseAll{}));  // never fails
    f.backend->set_failing(false);
    auto posted = f.backend->take();
    ASSERT_EQ(posted.size(), 6u);
    EXPECT_EQ(std::get<PostedMove>(posted[0]).mods, 0x02);
    EXPECT_EQ(std::get<PostedButton>(posted[1]).button, 1);
    EXPECT_EQ(std::get<PostedScroll>(posted[3]).dx, 1);
    EXPECT_EQ(std::get<PostedKey>(posted[4]).code, 36u);
    EXPECT_EQ(std::get<PostedText>(posted[5]).text, "hola");
}

TEST(InjectorUnsupported, PostingFailsWithTheUnsupportedText) {
    Injector injector(unsupported_backend(), {0, 0, 100, 100});
    auto r = injector.inject(InputEvent::Key{KeyCode{0x04}, true, 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "la inyección de entrada no está implementada en esta plataforma");
    EXPECT_TRUE(injector.inject(InputEvent::Key{KeyCode{0x66}, true, 0}));  // unmapped: nothing to post
    EXPECT_EQ(to_string(InputError::NoPermission), "no hay permiso de accesibilidad para controlar este equipo");
    EXPECT_EQ(to_string(InputError::EventCreation), "el sistema rechazó crear el evento");
}

TEST(Keymap, PhysicalPositions) {
    struct Case {
        std::uint16_t usage;
        std::optional<std::uint16_t> evdev;
        std::optional<std::string_view> xkb;
        std::optional<std::uint16_t> macos;
    } cases[] = {
        {0x04, 30, "AC01", 0x00},   {0x1D, 44, "AB01", 0x06}, {0x27, 11, "AE10", 0x1D},
        {0x32, 43, "BKSL", {}},     {0x39, 58, "CAPS", 0x39}, {0x45, 88, "FK12", 0x6F},
        {0x46, 99, "PRSC", 0x69},   {0x49, 110, "INS", 0x72}, {0x4F, 106, "RGHT", 0x7C},
        {0x52, 103, "UP", 0x7E},    {0x62, 82, "KP0", 0x52},  {0x64, 86, "LSGT", 0x0A},
        {0x66, {}, {}, {}},         {0x68, 183, "FK13", {}},  {0x89, 124, "AE13", {}},
        {0xE1, 42, "LFSH", 0x38},   {0xE7, 126, "RWIN", 0x36}, {0x03, {}, {}, {}},
        {0xE8, {}, {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keymap::hid_to_evdev(c.usage), c.evdev) << c.usage;
        EXPECT_EQ(keymap::hid_to_xkb_name(c.usage), c.xkb) << c.usage;
        EXPECT_EQ(keymap::hid_to_macos(c.usage), c.macos) << c.usage;
    }
    // Every Linux key maps back to a usage at the same position.
    for (std::uint16_t usage = 0; usage < 0x100; ++usage) {
        auto evdev = keymap::hid_to_evdev(usage);
        if (!evdev) continue;
        auto back = keymap::evdev_to_hid(*evdev);
        ASSERT_TRUE(back) << usage;
        EXPECT_EQ(keymap::hid_to_evdev(*back), evdev) << usage;
    }
}

}  // namespace
}  // namespace quenlaris::input
