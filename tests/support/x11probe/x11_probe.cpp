#include "x11_probe.h"

#include <cstdlib>

#include <poll.h>
// xkb.h names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

namespace quenlaris::test {

X11Probe::X11Probe(const std::string& display, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    if (!xkb_x11_setup_xkb_extension(c_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &xkb_event_, nullptr))
        return;
    keyboard_ = xkb_x11_get_core_keyboard_device_id(c_);
    xkb_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    // A client that uses XKB hears of layout changes through its events, not the core ones.
    const auto changes = static_cast<std::uint16_t>(XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY);
    constexpr std::uint16_t kAllParts = 0xff;  // the map parts whose change MapNotify reports
    xcb_xkb_select_events(c_, XCB_XKB_ID_USE_CORE_KBD, changes, 0, changes, kAllParts, kAllParts, nullptr);
    load_keymap();
    if (state_ == nullptr) return;
    const xcb_window_t win = xcb_generate_id(c_);
    const std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK;
    const std::uint32_t values[] = {screen->white_pixel,
                                    XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                        XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                        XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, screen->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, mask, values);
    xcb_map_window(c_, win);
    // Wait until mapped before taking the focus.
    for (int i = 0; i < 200; ++i) {
        auto* attrs = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, win), nullptr);
        const bool viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attrs);
        if (viewable) break;
        ::poll(nullptr, 0, 10);
    }
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, win, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    window_ = win;
    thread_ = std::thread([this] { run(); });
}

X11Probe::~X11Probe() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    if (thread_.joinable()) thread_.join();
    if (state_) xkb_state_unref(state_);
    if (keymap_) xkb_keymap_unref(keymap_);
    if (xkb_) xkb_context_unref(xkb_);
    if (c_) xcb_disconnect(c_);
}

void X11Probe::load_keymap() {
    if (xkb_ == nullptr || keyboard_ < 0) return;
    xkb_keymap* keymap = xkb_x11_keymap_new_from_device(xkb_, c_, keyboard_, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (keymap == nullptr) return;
    if (state_) xkb_state_unref(state_);
    if (keymap_) xkb_keymap_unref(keymap_);
    keymap_ = keymap;
    state_ = xkb_state_new(keymap_);
}

void X11Probe::run() {
    const int fd = xcb_get_file_descriptor(c_);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
        }
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 50);
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
            const std::uint8_t type = ev->response_type & 0x7F;
            ProbeEvent rec;
            bool keep = true;
            switch (type) {
                case XCB_KEY_PRESS:
                case XCB_KEY_RELEASE: {
                    auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
                    rec = {type, k->detail, k->state, k->root_x, k->root_y, 0};
                    if (state_ != nullptr) {
                        // The state field: the eight modifiers, then the group in bits 13 and 14.
                        xkb_state_update_mask(state_, k->state & 0xff, 0, 0, 0, 0, (k->state >> 13) & 0x3);
                        rec.keysym = xkb_state_key_get_one_sym(state_, k->detail);
                    }
                    break;
                }
                case XCB_BUTTON_PRESS:
                case XCB_BUTTON_RELEASE: {
                    auto* b = reinterpret_cast<xcb_button_press_event_t*>(ev);
                    rec = {type, b->detail, b->state, b->root_x, b->root_y, 0};
                    break;
                }
                case XCB_MOTION_NOTIFY: {
                    auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(ev);
                    rec = {type, 0, m->state, m->root_x, m->root_y, 0};
                    break;
                }
                case XCB_MAPPING_NOTIFY:
                    load_keymap();  // in event order, as toolkits do
                    keep = false;
                    break;
                default:
                    if (xkb_event_ != 0 && type == xkb_event_) {
                        const auto kind = reinterpret_cast<const xcb_xkb_map_notify_event_t*>(ev)->xkbType;
                        if (kind == XCB_XKB_NEW_KEYBOARD_NOTIFY || kind == XCB_XKB_MAP_NOTIFY) load_keymap();
                    }
                    keep = false;
            }
            std::free(ev);
            if (keep) {
                std::lock_guard lock(mutex_);
                events_.push_back(rec);
                cv_.notify_all();
            }
        }
        if (xcb_connection_has_error(c_)) return;
    }
}

std::vector<ProbeEvent> X11Probe::events() {
    std::lock_guard lock(mutex_);
    return events_;
}

void X11Probe::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

bool X11Probe::wait_for(const std::function<bool(const std::vector<ProbeEvent>&)>& done,
                        std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return done(events_); });
}

bool X11Probe::wait_count(std::uint8_t type, std::size_t count) {
    return wait_for([&](const std::vector<ProbeEvent>& evs) {
        std::size_t n = 0;
        for (const auto& e : evs) n += e.type == type;
        return n >= count;
    });
}

std::string typed_text(const std::vector<ProbeEvent>& events) {
    std::string out;
    for (const auto& e : events) {
        if (e.type != XCB_KEY_PRESS) continue;
        const std::uint32_t cp = xkb_keysym_to_utf32(e.keysym);
        if (cp < 0x20 || cp == 0x7f) continue;
        char utf8[8] = {};
        xkb_keysym_to_utf8(e.keysym, utf8, sizeof utf8);
        out += utf8;
        if (e.state & (XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4)) out += "^";
    }
    return out;
}

std::vector<std::uint32_t> keyboard_mapping(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    std::vector<std::uint32_t> out;
    if (!xcb_connection_has_error(c)) {
        const xcb_setup_t* setup = xcb_get_setup(c);
        auto* reply = xcb_get_keyboard_mapping_reply(
            c, xcb_get_keyboard_mapping(c, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), nullptr);
        if (reply) {
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
            out.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
            std::free(reply);
        }
    }
    xcb_disconnect(c);
    return out;
}

}  // namespace quenlaris::test
