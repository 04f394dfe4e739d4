#pragma once
// The keyboard by position: an X key code becomes the USB HID usage of the key at that place,
// through the XKB key name the server gives the code (the names are positions, whatever the
// layout), or through the evdev numbering where a code has no name.
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace quenlaris::app {

class KeyMapper {
public:
    // The keymap of the app's X display, or the evdev rules' names when there is none (offscreen).
    static KeyMapper forDisplay();
    // The evdev rules' keymap for a layout ("us", "es").
    static KeyMapper fromRules(const char* layout);

    std::optional<uint16_t> usage(uint32_t xKeyCode) const;

    KeyMapper withCodes(std::unordered_map<uint32_t, uint16_t> codes);

private:
    std::unordered_map<uint32_t, uint16_t> byCode_;
};

// HID usages of the modifier keys.
namespace hid {
inline constexpr uint16_t kCapsLock = 0x39;
inline constexpr uint16_t kLeftControl = 0xE0, kLeftShift = 0xE1, kLeftAlt = 0xE2, kLeftGui = 0xE3;
inline constexpr uint16_t kRightControl = 0xE4, kRightShift = 0xE5, kRightAlt = 0xE6, kRightGui = 0xE7;
}  // namespace hid

}  // namespace quenlaris::app
