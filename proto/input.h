// Keyboard and mouse input as the viewer sends it to the host.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace quenlaris::proto::input {

// Modifier byte bits; other bits are sent as zero and ignored when read.
inline constexpr std::uint8_t kModShift = 0x01;
inline constexpr std::uint8_t kModControl = 0x02;
inline constexpr std::uint8_t kModOption = 0x04;
inline constexpr std::uint8_t kModCommand = 0x08;
inline constexpr std::uint8_t kModCapsLock = 0x10;

// A USB HID keyboard usage.
struct KeyCode {
  std::uint16_t usage = 0;
  bool operator==(const KeyCode&) const = default;
};

// "KeyCode(4)"
std::string to_string(KeyCode code);

namespace input_events {
// Positions are normalised to the input display: 0.0 left/top, 1.0 right/bottom.
struct PointerMove {
  float x = 0;
  float y = 0;
  std::uint8_t mods = 0;
  bool operator==(const PointerMove&) const = default;
};
struct PointerButton {
  float x = 0;
  float y = 0;
  std::uint8_t button = 0;  // 0 left, 1 right, 2 middle, 3 and 4 extra
  bool pressed = false;
  std::uint8_t mods = 0;
  bool operator==(const PointerButton&) const = default;
};
struct Scroll {
  float x = 0;
  float y = 0;
  float dx = 0;
  float dy = 0;
  bool precise = false;  // pixels when true, lines when false
  std::uint8_t mods = 0;
  bool operator==(const Scroll&) const = default;
};
struct Key {
  KeyCode code;
  bool pressed = false;
  std::uint8_t mods = 0;
  bool operator==(const Key&) const = default;
};
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct ReleaseAll {
  bool operator==(const ReleaseAll&) const = default;
};
}  // namespace input_events

struct InputEvent : std::variant<input_events::PointerMove, input_events::PointerButton, input_events::Scroll,
                                 input_events::Key, input_events::Text, input_events::ReleaseAll> {
  using PointerMove = input_events::PointerMove;
  using PointerButton = input_events::PointerButton;
  using Scroll = input_events::Scroll;
  using Key = input_events::Key;
  using Text = input_events::Text;
  using ReleaseAll = input_events::ReleaseAll;
  using variant::variant;
  bool operator==(const InputEvent&) const = default;
};

}  // namespace quenlaris::proto::input
