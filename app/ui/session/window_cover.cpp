#include "app/ui/session/window_cover.h"

#include <QGuiApplication>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace quenlaris::app {

namespace {
xcb_connection_t* conn(void* c) { return static_cast<xcb_connection_t*>(c); }

// A CARDINAL property's first value, when it has one.
std::optional<uint32_t> cardinal(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
    auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    std::optional<uint32_t> out;
    if (reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
        out = *static_cast<const uint32_t*>(xcb_get_property_value(reply));
    }
    std::free(reply);
    return out;
}

// Adds `mask` to the events this connection takes from `window`.
void selectMore(xcb_connection_t* c, xcb_window_t window, uint32_t mask) {
    auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    if (attributes == nullptr) return;
    const uint32_t wanted = attributes->your_event_mask | mask;
    std::free(attributes);
    xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &wanted);
}

constexpr uint32_t kAllDesktops = 0xffffffffu;
}  // namespace

WindowCover* WindowCover::instance() {
    static WindowCover* watcher = [] () -> WindowCover* {
        auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if (x11 == nullptr || x11->connection() == nullptr) return nullptr;
        return new WindowCover();
    }();
    return watcher;
}

WindowCover::WindowCover() : QObject(qGuiApp) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    connection_ = x11->connection();
    xcb_connection_t* c = conn(connection_);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    netWmState_ = atom("_NET_WM_STATE");
    netWmStateHidden_ = atom("_NET_WM_STATE_HIDDEN");
    netWmDesktop_ = atom("_NET_WM_DESKTOP");
    netCurrentDesktop_ = atom("_NET_CURRENT_DESKTOP");
    selectMore(c, root_, XCB_EVENT_MASK_PROPERTY_CHANGE);
    readCurrentDesktop();
    xcb_flush(c);
    qGuiApp->installNativeEventFilter(this);
}

uint32_t WindowCover::atom(const char* name) {
    xcb_connection_t* c = conn(connection_);
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const uint32_t a = reply != nullptr ? reply->atom : 0;
    std::free(reply);
    return a;
}

void WindowCover::track(QWidget* window) {
    if (window == nullptr || window->windowHandle() == nullptr) return;
    const auto id = static_cast<uint32_t>(window->winId());
    // Another widget may have taken over an id whose window is gone.
    if (auto it = windows_.find(id); it != windows_.end() && it->widget == window) return;
    State state;
    state.widget = window;
    xcb_connection_t* c = conn(connection_);
    selectMore(c, id, XCB_EVENT_MASK_VISIBILITY_CHANGE | XCB_EVENT_MASK_PROPERTY_CHANGE);
    readWindow(id, state);
    xcb_flush(c);
    windows_.insert(id, state);
    connect(window, &QObject::destroyed, this, [this, id] { windows_.remove(id); });
}

void WindowCover::readWindow(uint32_t id, State& state) {
    xcb_connection_t* c = conn(connection_);
    state.desktop = cardinal(c, id, netWmDesktop_);
    state.hidden = false;
    auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, id, netWmState_, XCB_ATOM_ATOM, 0, 64), nullptr);
    if (reply != nullptr && reply->format == 32) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
        const int n = xcb_get_property_value_length(reply) / 4;
        for (int i = 0; i < n; ++i) state.hidden = state.hidden || atoms[i] == netWmStateHidden_;
    }
    std::free(reply);
}

void WindowCover::readCurrentDesktop() { currentDesktop_ = cardinal(conn(connection_), root_, netCurrentDesktop_); }

bool WindowCover::covered(const QWidget* window) const {
    if (window == nullptr || window->windowHandle() == nullptr) return false;
    auto it = windows_.constFind(static_cast<uint32_t>(window->winId()));
    if (it == windows_.cend() || it->widget != window) return false;
    const bool elsewhere = it->desktop && currentDesktop_ && *it->desktop != kAllDesktops && *it->desktop != *currentDesktop_;
    return it->obscured || it->hidden || elsewhere;
}

bool WindowCover::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    switch (event->response_type & 0x7f) {
        case XCB_VISIBILITY_NOTIFY: {
            auto* v = reinterpret_cast<xcb_visibility_notify_event_t*>(event);
            auto it = windows_.find(v->window);
            if (it == windows_.end()) break;
            const bool obscured = v->state == XCB_VISIBILITY_FULLY_OBSCURED;
            if (it->obscured == obscured) break;
            it->obscured = obscured;
            emit changed(it->widget);
            break;
        }
        case XCB_PROPERTY_NOTIFY: {
            auto* p = reinterpret_cast<xcb_property_notify_event_t*>(event);
            if (p->window == root_ && p->atom == netCurrentDesktop_) {
                readCurrentDesktop();
                emit changed(nullptr);
                break;
            }
            if (p->atom != netWmState_ && p->atom != netWmDesktop_) break;
            auto it = windows_.find(p->window);
            if (it == windows_.end()) break;
            readWindow(p->window, *it);
            emit changed(it->widget);
            break;
        }
        default: break;
    }
    return false;  // Qt handles every event as before
}

}  // namespace quenlaris::app
