#include "input/keymap.h"

#include <array>

namespace quenlaris::input::keymap {
namespace {

constexpr std::uint16_t kNone = 0xFFFF;

struct Key {
    std::uint16_t usage;
    std::uint16_t evdev;   // kNone: no Linux key
    const char* xkb;       // nullptr: no XKB name
    std::uint16_t macos;   // kNone: no macOS key
};

// By USB HID usage (Keyboard/Keypad page), in increasing order.
constexpr Key kKeys[] = {
    {0x04, 30, "AC01", 0x00}, {0x05, 48, "AB05", 0x0B}, {0x06, 46, "AB03", 0x08}, {0x07, 32, "AC03", 0x02},
    {0x08, 18, "AD03", 0x0E}, {0x09, 33, "AC04", 0x03}, {0x0A, 34, "AC05", 0x05}, {0x0B, 35, "AC06", 0x04},
    {0x0C, 23, "AD08", 0x22}, {0x0D, 36, "AC07", 0x26}, {0x0E, 37, "AC08", 0x28}, {0x0F, 38, "AC09", 0x25},
    {0x10, 50, "AB07", 0x2E}, {0x11, 49, "AB06", 0x2D}, {0x12, 24, "AD09", 0x1F}, {0x13, 25, "AD10", 0x23},
    {0x14, 16, "AD01", 0x0C}, {0x15, 19, "AD04", 0x0F}, {0x16, 31, "AC02", 0x01}, {0x17, 20, "AD05", 0x11},
    {0x18, 22, "AD07", 0x20}, {0x19, 47, "AB04", 0x09}, {0x1A, 17, "AD02", 0x0D}, {0x1B, 45, "AB02", 0x07},
    {0x1C, 21, "AD06", 0x10}, {0x1D, 44, "AB01", 0x06},
    {0x1E, 2, "AE01", 0x12}, {0x1F, 3, "AE02", 0x13}, {0x20, 4, "AE03", 0x14}, {0x21, 5, "AE04", 0x15},
    {0x22, 6, "AE05", 0x17}, {0x23, 7, "AE06", 0x16}, {0x24, 8, "AE07", 0x1A}, {0x25, 9, "AE08", 0x1C},
    {0x26, 10, "AE09", 0x19}, {0x27, 11, "AE10", 0x1D},
    {0x28, 28, "RTRN", 0x24}, {0x29, 1, "ESC", 0x35}, {0x2A, 14, "BKSP", 0x33}, {0x2B, 15, "TAB", 0x30},
    {0x2C, 57, "SPCE", 0x31}, {0x2D, 12, "AE11", 0x1B}, {0x2E, 13, "AE12", 0x18}, {0x2F, 26, "AD11", 0x21},
    {0x30, 27, "AD12", 0x1E}, {0x31, 43, "BKSL", 0x2A},
    // Non-US hash sits where the backslash key of US keyboards is; Linux folds the two together.
    {0x32, 43, "BKSL", kNone},
    {0x33, 39, "AC10", 0x29}, {0x34, 40, "AC11", 0x27}, {0x35, 41, "TLDE", 0x32}, {0x36, 51, "AB08", 0x2B},
    {0x37, 52, "AB09", 0x2F}, {0x38, 53, "AB10", 0x2C}, {0x39, 58, "CAPS", 0x39},
    {0x3A, 59, "FK01", 0x7A}, {0x3B, 60, "FK02", 0x78}, {0x3C, 61, "FK03", 0x63}, {0x3D, 62, "FK04", 0x76},
    {0x3E, 63, "FK05", 0x60}, {0x3F, 64, "FK06", 0x61}, {0x40, 65, "FK07", 0x62}, {0x41, 66, "FK08", 0x64},
    {0x42, 67, "FK09", 0x65}, {0x43, 68, "FK10", 0x6D}, {0x44, 87, "FK11", 0x67}, {0x45, 88, "FK12", 0x6F},
    {0x46, 99, "PRSC", 0x69}, {0x47, 70, "SCLK", 0x6B}, {0x48, 119, "PAUS", 0x71},
    {0x49, 110, "INS", 0x72}, {0x4A, 102, "HOME", 0x73}, {0x4B, 104, "PGUP", 0x74}, {0x4C, 111, "DELE", 0x75},
    {0x4D, 107, "END", 0x77}, {0x4E, 109, "PGDN", 0x79},
    {0x4F, 106, "RGHT", 0x7C}, {0x50, 105, "LEFT", 0x7B}, {0x51, 108, "DOWN", 0x7D}, {0x52, 103, "UP", 0x7E},
    {0x53, 69, "NMLK", 0x47}, {0x54, 98, "KPDV", 0x4B}, {0x55, 55, "KPMU", 0x43}, {0x56, 74, "KPSU", 0x4E},
    {0x57, 78, "KPAD", 0x45}, {0x58, 96, "KPEN", 0x4C},
    {0x59, 79, "KP1", 0x53}, {0x5A, 80, "KP2", 0x54}, {0x5B, 81, "KP3", 0x55}, {0x5C, 75, "KP4", 0x56},
    {0x5D, 76, "KP5", 0x57}, {0x5E, 77, "KP6", 0x58}, {0x5F, 71, "KP7", 0x59}, {0x60, 72, "KP8", 0x5B},
    {0x61, 73, "KP9", 0x5C}, {0x62, 82, "KP0", 0x52}, {0x63, 83, "KPDL", 0x41},
    {0x64, 86, "LSGT", 0x0A}, {0x65, 127, "COMP", 0x6E},
    // 0x66 Power: no key anywhere, so a remote keystroke cannot switch the host off.
    {0x67, 117, "KPEQ", 0x51},
    {0x68, 183, "FK13", kNone}, {0x69, 184, "FK14", kNone}, {0x6A, 185, "FK15", kNone}, {0x6B, 186, "FK16", kNone},
    {0x6C, 187, "FK17", kNone}, {0x6D, 188, "FK18", kNone}, {0x6E, 189, "FK19", kNone}, {0x6F, 190, "FK20", kNone},
    {0x70, 191, "FK21", kNone}, {0x71, 192, "FK22", kNone}, {0x72, 193, "FK23", kNone}, {0x73, 194, "FK24", kNone},
    {0x87, 89, "AB11", kNone}, {0x88, 93, "HKTG", kNone}, {0x89, 124, "AE13", kNone}, {0x8A, 92, "HENK", kNone},
    {0x8B, 94, "MUHE", kNone}, {0x90, 122, "HNGL", kNone}, {0x91, 123, "HJCV", kNone},
    {0xE0, 29, "LCTL", 0x3B}, {0xE1, 42, "LFSH", 0x38}, {0xE2, 56, "LALT", 0x3A}, {0xE3, 125, "LWIN", 0x37},
    {0xE4, 97, "RCTL", 0x3E}, {0xE5, 54, "RTSH", 0x3C}, {0xE6, 100, "RALT", 0x3D}, {0xE7, 126, "RWIN", 0x36},
};

const Key* find(std::uint16_t usage) {
    std::size_t lo = 0, hi = std::size(kKeys);
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        if (kKeys[mid].usage == usage) return &kKeys[mid];
        if (kKeys[mid].usage < usage) lo = mid + 1;
        else hi = mid;
    }
    return nullptr;
}

}  // namespace

std::optional<std::uint16_t> hid_to_evdev(std::uint16_t usage) {
    const Key* k = find(usage);
    if (k == nullptr || k->evdev == kNone) return std::nullopt;
    return k->evdev;
}

std::optional<std::string_view> hid_to_xkb_name(std::uint16_t usage) {
    const Key* k = find(usage);
    if (k == nullptr || k->xkb == nullptr) return std::nullopt;
    return std::string_view(k->xkb);
}

std::optional<std::uint16_t> evdev_to_hid(std::uint16_t evdev) {
    // First match wins, so the shared backslash position answers the US backslash usage.
    for (const Key& k : kKeys) {
        if (k.evdev == evdev) return k.usage;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> hid_to_macos(std::uint16_t usage) {
    const Key* k = find(usage);
    if (k == nullptr || k->macos == kNone) return std::nullopt;
    return k->macos;
}

}  // namespace quenlaris::input::keymap
