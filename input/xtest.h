// The X11 backend of the injector: posts through XTest on its own connection. Keys are found by
// physical position (evdev key codes, or the server's XKB key names when its key codes are not
// evdev's). Text is typed by character on the server's XKB layout (input/xkb_layout.h): each on
// the key and level that carry it, with that level's modifiers and not the ones the viewer holds;
// characters with no key on the host's layout are typed through a spare key code bound for the
// moment and unbound shortly after.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "input/injector.h"

namespace quenlaris::input::x11 {

// Connects to the display given (or $DISPLAY). Unsupported without an X display or without
// XTEST 2.2.
std::expected<std::shared_ptr<Backend>, InputError> open_xtest(std::string_view display = {});

// Wheel clicks per precise (pixel) scroll distance.
inline constexpr int kPixelsPerWheelClick = 40;
// At most this many wheel clicks are posted for one scroll event on each axis.
inline constexpr int kMaxWheelClicks = 50;

}  // namespace quenlaris::input::x11
