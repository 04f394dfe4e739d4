#include "capture/painter.h"

#include <cstdlib>

#include <xcb/xcb.h>

namespace quenlaris::test {

Painter::Painter(const std::string& display) {
    int screen_number = 0;
    conn_ = xcb_connect(display.c_str(), &screen_number);
    if (xcb_connection_has_error(conn_)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    visual_ = it.data->root_visual;
    ok_ = true;
}

Painter::~Painter() {
    if (conn_) xcb_disconnect(conn_);
}

std::size_t Painter::add(const Rect& r) {
    xcb_window_t w = xcb_generate_id(conn_);
    const std::uint32_t values[] = {r.rgb, 1};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, root_, r.x, r.y, r.width, r.height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, visual_, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(conn_, w);
    windows_.push_back(w);
    sync();
    return windows_.size() - 1;
}

void Painter::set_colour(std::size_t index, std::uint32_t rgb) {
    xcb_change_window_attributes(conn_, windows_.at(index), XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(conn_, 0, windows_.at(index), 0, 0, 0, 0);
    sync();
}

void Painter::sync() {
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

}  // namespace quenlaris::test
