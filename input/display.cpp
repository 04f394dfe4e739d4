#include "input/display.h"

#include <cstdlib>

namespace quenlaris::input {

std::string x11_display(std::string_view requested) {
    if (!requested.empty()) return std::string(requested);
    const char* session = std::getenv("XDG_SESSION_TYPE");
    if (session != nullptr && std::string_view(session) == "wayland") return {};
    const char* env = std::getenv("DISPLAY");
    return env != nullptr ? env : "";
}

}  // namespace quenlaris::input
