// Atoms and properties read, and the close a window manager asks for, on the tests' own X
// connections.
#pragma once

#include <QByteArray>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace apptest {

// The atom named `name` on connection `c` (0 when the server does not answer).
inline xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r != nullptr ? r->atom : 0;
    std::free(r);
    return a;
}

// The raw value of a window's property (empty when it has none), at most 1 KiB.
inline QByteArray windowProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name) {
    auto* p = xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
    QByteArray value;
    if (p != nullptr) value = QByteArray(static_cast<const char*>(xcb_get_property_value(p)), xcb_get_property_value_length(p));
    std::free(p);
    return value;
}

// What a window manager sends when the window's close button is pressed.
inline void askToClose(xcb_connection_t* c, xcb_window_t window) {
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = window;
    m.type = internAtom(c, "WM_PROTOCOLS");
    m.data.data32[0] = internAtom(c, "WM_DELETE_WINDOW");
    m.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
    xcb_flush(c);
}

}  // namespace apptest
