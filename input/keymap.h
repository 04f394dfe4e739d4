// The viewer's keyboard codes are USB HID usages (Keyboard/Keypad page); the host maps them by
// physical position to its own key codes, so the host's active layout decides the character.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quenlaris::input::keymap {

// Linux input-event code (KEY_*) of the key at that position, or none. Power (0x66) is
// deliberately absent: a remote keystroke must not switch the host off.
std::optional<std::uint16_t> hid_to_evdev(std::uint16_t usage);

// The XKB key name ("AC01", "LFSH", "FK01", ...) of the key at that position, for X servers whose
// key codes are not the evdev ones.
std::optional<std::string_view> hid_to_xkb_name(std::uint16_t usage);

// The reverse of hid_to_evdev, for a Linux viewer reading scan codes of its own keyboard.
std::optional<std::uint16_t> evdev_to_hid(std::uint16_t evdev);

// The macOS virtual key code of the key at that position, for peers that compare platforms.
std::optional<std::uint16_t> hid_to_macos(std::uint16_t usage);

// X key codes of evdev-based servers are the evdev code plus 8.
inline constexpr std::uint16_t kEvdevXOffset = 8;

}  // namespace quenlaris::input::keymap
