#include "core/viewer_input.h"

#include <gtest/gtest.h>

using namespace quenlaris::core::viewer;
namespace ev = quenlaris::proto::input::input_events;
namespace fe = quenlaris::proto::control::fs_errors;

TEST(KeyframeGate, HoldsOnlyTheLostStreamUntilItsKeyFrame) {
    KeyframeGate gate;
    EXPECT_TRUE(gate.admit(0, false));
    gate.on_lost(0);
    gate.on_lost(0);
    EXPECT_EQ(gate.awaiting(), std::vector<std::uint8_t>{0});
    EXPECT_TRUE(gate.admit(1, false));   // another stream flows on
    EXPECT_FALSE(gate.admit(0, false));  // held and counted
    EXPECT_FALSE(gate.admit(0, false));
    EXPECT_EQ(gate.held, 2u);
    EXPECT_TRUE(gate.admit(0, true));    // the key frame reopens it
    EXPECT_TRUE(gate.awaiting().empty());
    EXPECT_TRUE(gate.admit(0, false));
}

TEST(Shortcuts, SwapRuleComparesBothPlatforms) {
    struct Case {
        const char* host;
        bool local_mac;
        bool want;
    };
    const Case cases[] = {
        {"", false, false},          {"", true, false},
        {"macos 14.5", false, true}, {"MacOS", false, true},   {"macOS", true, false},
        {"linux 12", false, false},  {"linux 12", true, true}, {"windows 11", true, true},
        {"android 14", false, false}, {"mac", true, true},     {"mac", false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(swaps_ctrl_cmd(c.host, c.local_mac), c.want) << c.host << c.local_mac;
}

TEST(Shortcuts, AdaptExchangesControlAndCommand) {
    using quenlaris::proto::input::InputEvent;
    struct Case {
        InputEvent in, want;
    };
    const Case cases[] = {
        {ev::Key{{224}, true, 0x02 | 0x01}, ev::Key{{227}, true, 0x08 | 0x01}},
        {ev::Key{{231}, false, 0x08}, ev::Key{{228}, false, 0x02}},
        {ev::Key{{4}, true, 0x08}, ev::Key{{4}, true, 0x02}},
        {ev::Key{{4}, true, 0x0A | 0x04}, ev::Key{{4}, true, 0x0A | 0x04}},
        {ev::PointerMove{0.5F, 0.5F, 0x02}, ev::PointerMove{0.5F, 0.5F, 0x08}},
        {ev::PointerButton{0.1F, 0.2F, 1, true, 0x08}, ev::PointerButton{0.1F, 0.2F, 1, true, 0x02}},
        {ev::Scroll{0, 0, 1, 2, true, 0x12}, ev::Scroll{0, 0, 1, 2, true, 0x18}},
        {ev::Text{"hola"}, ev::Text{"hola"}},
        {ev::ReleaseAll{}, ev::ReleaseAll{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(adapt_shortcut(c.in, true), c.want);
        EXPECT_EQ(adapt_shortcut(c.in, false), c.in);
    }
}

TEST(Shortcuts, PasteEventsFollowTheHostsSystem) {
    std::vector<quenlaris::proto::input::InputEvent> mac = {
        ev::Key{{227}, true, 0x08}, ev::Key{{25}, true, 0x08}, ev::Key{{25}, false, 0x08}, ev::Key{{227}, false, 0}};
    std::vector<quenlaris::proto::input::InputEvent> other = {
        ev::Key{{224}, true, 0x02}, ev::Key{{25}, true, 0x02}, ev::Key{{25}, false, 0x02}, ev::Key{{224}, false, 0}};
    EXPECT_EQ(paste_events("macOS 14"), mac);
    EXPECT_EQ(paste_events(""), other);
    EXPECT_EQ(paste_events("mac"), other);
    EXPECT_EQ(paste_events("linux 12"), other);
}

TEST(Texts, FsErrorsAndLossyPaths) {
    EXPECT_EQ(describe_fs_error(fe::NotFound{}), "No se encontró.");
    EXPECT_EQ(describe_fs_error(fe::PermissionDenied{}), "Sin permiso.");
    EXPECT_EQ(describe_fs_error(fe::NotADirectory{}), "No es una carpeta.");
    EXPECT_EQ(describe_fs_error(fe::AlreadyExists{}), "Ya existe.");
    EXPECT_EQ(describe_fs_error(fe::Other{""}), "");
    EXPECT_EQ(describe_fs_error(fe::Other{"disco lleno"}), "disco lleno");

    EXPECT_EQ(lossy_utf8("/home/ana/año.txt"), "/home/ana/año.txt");
    EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(lossy_utf8("a\xC3"), "a\xEF\xBF\xBD");               // truncated sequence
    EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD");             // overlong
    EXPECT_EQ(lossy_utf8("\xED\xA0\x80x"), "\xEF\xBF\xBDx");       // surrogate
}
