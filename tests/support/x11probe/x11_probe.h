// A small X client standing in for an application on the host: one window that records the key,
// button and motion events it receives, with each key's keysym as the client saw it then.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace quenlaris::test {

struct ProbeEvent {
    std::uint8_t type = 0;  // XCB_KEY_PRESS, XCB_BUTTON_RELEASE, XCB_MOTION_NOTIFY, ...
    std::uint8_t detail = 0;  // key code or button
    std::uint16_t state = 0;  // modifier and button mask before the event
    std::int16_t root_x = 0, root_y = 0;
    // Key events: the keysym the client reads, as toolkits do: the key's level for that state's
    // modifiers and group in the server's XKB keymap, capitalised under an unconsumed Caps Lock.
    std::uint32_t keysym = 0;
};

class X11Probe {
public:
    // A mapped window at the rectangle given, with the input focus.
    X11Probe(const std::string& display, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h);
    ~X11Probe();
    X11Probe(const X11Probe&) = delete;
    X11Probe& operator=(const X11Probe&) = delete;

    bool ok() const { return window_ != 0; }
    xcb_window_t window() const { return window_; }

    std::vector<ProbeEvent> events();
    void clear();
    // Waits (generously) until the recorded events satisfy `done`; answers whether they did.
    bool wait_for(const std::function<bool(const std::vector<ProbeEvent>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until `count` events of `type` have arrived.
    bool wait_count(std::uint8_t type, std::size_t count);

private:
    void run();
    void load_keymap();

    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<ProbeEvent> events_;
    xkb_context* xkb_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    xkb_state* state_ = nullptr;
    std::int32_t keyboard_ = -1;
    std::uint8_t xkb_event_ = 0;  // the XKB extension's event code
    bool stop_ = false;
};

// The characters a client reads from the key presses recorded, each followed by "^" when Control,
// Alt or Super was in force for it: typed text carries none of them.
std::string typed_text(const std::vector<ProbeEvent>& events);

// The server's whole core keyboard mapping, to compare before and after a change.
std::vector<std::uint32_t> keyboard_mapping(const std::string& display);

}  // namespace quenlaris::test
