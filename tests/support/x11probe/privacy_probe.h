// What the host's privacy guard leaves on an X server, seen by another client: the gamma ramps of
// the monitors and whether the physical keyboard and mouse are grabbed. For tests that link the
// platform library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include "platform/privacy.h"

namespace quenlaris::test {

inline std::vector<platform::guard::GammaRamps> gamma_of(const std::string& display) {
    auto control = platform::guard::randr_gamma(display)();
    return control ? control->read() : std::vector<platform::guard::GammaRamps>{};
}

// Xvfb starts with dark ramps: ordinary linear ones tell blanking apart. Answers the ramps set,
// none when the server refused them.
inline std::vector<platform::guard::GammaRamps> set_linear_gamma(const std::string& display) {
    auto control = platform::guard::randr_gamma(display)();
    if (!control) return {};
    for (auto r : control->read()) {
        for (std::size_t i = 0; i < r.red.size(); ++i) {
            r.red[i] = r.green[i] = r.blue[i] = static_cast<std::uint16_t>(i * 65535 / (r.red.size() - 1));
        }
        if (!control->write(r)) return {};
    }
    return control->read();
}

// Every monitor's ramps are zero: the screens are dark.
inline bool gamma_dark(const std::string& display) {
    const auto now = gamma_of(display);
    return !now.empty() && std::all_of(now.begin(), now.end(), [](const platform::guard::GammaRamps& r) {
        return std::all_of(r.red.begin(), r.red.end(), [](auto v) { return v == 0; });
    });
}

// Tries to grab the named device on `c` (which has asked for XInput 2.2): AlreadyGrabbed while
// another client holds it; a grab that succeeds is let go at once.
inline std::uint8_t grab_status(xcb_connection_t* c, std::string_view device) {
    auto* reply = xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr);
    xcb_input_device_id_t id = 0;
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply); it.rem; xcb_input_xi_device_info_next(&it)) {
        std::string_view name(xcb_input_xi_device_info_name(it.data),
                              static_cast<std::size_t>(xcb_input_xi_device_info_name_length(it.data)));
        if (name == device) id = it.data->deviceid;
    }
    std::free(reply);
    if (id == 0) return 0xFF;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const std::uint32_t mask = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS;
    auto* r = xcb_input_xi_grab_device_reply(
        c, xcb_input_xi_grab_device(c, root, XCB_CURRENT_TIME, XCB_NONE, id, XCB_INPUT_GRAB_MODE_22_ASYNC,
                                    XCB_INPUT_GRAB_MODE_22_ASYNC, 0, 1, &mask),
        nullptr);
    const std::uint8_t status = r ? r->status : 0xFF;
    std::free(r);
    if (status == XCB_GRAB_STATUS_SUCCESS) {
        xcb_input_xi_ungrab_device(c, XCB_CURRENT_TIME, id);
        xcb_flush(c);
    }
    return status;
}

// Xvfb's own keyboard and mouse, the devices a person at the machine would use.
inline bool physical_grabbed(xcb_connection_t* c) {
    return grab_status(c, "Xvfb keyboard") == XCB_GRAB_STATUS_ALREADY_GRABBED &&
           grab_status(c, "Xvfb mouse") == XCB_GRAB_STATUS_ALREADY_GRABBED;
}
inline bool physical_free(xcb_connection_t* c) {
    return grab_status(c, "Xvfb keyboard") == XCB_GRAB_STATUS_SUCCESS &&
           grab_status(c, "Xvfb mouse") == XCB_GRAB_STATUS_SUCCESS;
}

// A connection that may ask about grabs, for the checks above.
inline xcb_connection_t* connect_for_grabs(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (!xcb_connection_has_error(c)) {
        std::free(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    }
    return c;
}

}  // namespace quenlaris::test
