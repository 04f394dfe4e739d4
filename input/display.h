// Which X display the host's services talk to.
#pragma once

#include <string>
#include <string_view>

namespace quenlaris::input {

// The display asked for, else $DISPLAY. Empty when there is none, or when the desktop session is
// Wayland (its X server reaches only X clients, so neither injection nor grabs would act on the
// desktop); callers then answer as on a platform they do not support.
std::string x11_display(std::string_view requested = {});

}  // namespace quenlaris::input
