// Turns the viewer's keyboard and mouse events into input events of the host machine.
//
// The Injector holds all the state that must survive between events (held keys and buttons,
// click counting, the last pointer position, the input display's rectangle) and hands each event
// to a Backend that posts it: XTest on X11 (input/xtest.h), a recording backend in tests
// (input/recording.h), or one that answers Unsupported where the host has no X display.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/input.h"

namespace quenlaris::input {

enum class InputError {
    NoPermission,
    EventCreation,
    Unsupported,
};

// The Spanish sentence shown for the error.
std::string to_string(InputError error);

// The input display's rectangle in the global (root window) coordinate space, in pixels.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 1;
    double height = 1;
    bool operator==(const Rect&) const = default;
};

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

// What a move becomes, chosen from the buttons held when it happens.
enum class PointerKind { Moved, LeftDragged, RightDragged, OtherDragged };

// The events an injector asks its backend to post. `mods` is the viewer's modifier byte; it is
// absent where the event is posted with no modifier flags (releases of release_all).
struct PostedMove {
    Point at;
    int dx = 0;  // relative motion, -500..500
    int dy = 0;
    PointerKind kind = PointerKind::Moved;
    std::uint8_t mods = 0;
    bool operator==(const PostedMove&) const = default;
};
struct PostedButton {
    Point at;
    std::uint8_t button = 0;  // 0 left, 1 right, 2 middle, 3 and 4 extra
    bool pressed = false;
    std::uint64_t clicks = 0;  // 1..3; 0 for the releases of release_all, which carry none
    std::optional<std::uint8_t> mods;
    bool operator==(const PostedButton&) const = default;
};
struct PostedScroll {
    std::int32_t dx = 0;  // horizontal, positive scrolls left
    std::int32_t dy = 0;  // vertical, positive scrolls up
    bool pixels = false;  // pixels when true, lines (wheel steps) otherwise
    std::uint8_t mods = 0;
    bool operator==(const PostedScroll&) const = default;
};
struct PostedKey {
    std::uint16_t usage = 0;  // the viewer's HID usage
    std::uint32_t code = 0;   // the backend's key code for it
    bool pressed = false;
    std::optional<std::uint8_t> mods;
    bool operator==(const PostedKey&) const = default;
};

// Posts events into the machine's input stream. Called with no injector lock held, from any
// thread the injector is called on (one event at a time per injector is not guaranteed).
class Backend {
public:
    virtual ~Backend() = default;
    // The key code of the key at the HID usage's position, or none when this machine has none.
    virtual std::optional<std::uint32_t> key_code(std::uint16_t usage) = 0;
    virtual std::expected<void, InputError> move(const PostedMove& event) = 0;
    virtual std::expected<void, InputError> button(const PostedButton& event) = 0;
    virtual std::expected<void, InputError> scroll(const PostedScroll& event) = 0;
    virtual std::expected<void, InputError> key(const PostedKey& event) = 0;
    // Types a UTF-8 text as it is, whatever keys the layout has and whatever modifiers the viewer
    // holds at the time.
    virtual std::expected<void, InputError> text(std::string_view utf8) = 0;
    // The last step of release_all: leave no modifier set by this backend in force.
    virtual void reset_modifiers() = 0;
};

// A backend that refuses everything with Unsupported: the host has no X display it can drive.
std::shared_ptr<Backend> unsupported_backend();

// Texts longer than this many UTF-16 code units are not typed.
inline constexpr std::size_t kMaxTextUnits = 4096;
// Relative motion is clamped to this many points on each axis.
inline constexpr int kMaxRelativeMotion = 500;

class Injector {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `clock` defaults to the steady clock; tests give their own to time clicks.
    Injector(std::shared_ptr<Backend> backend, Rect initial, Clock clock = {});

    void set_geometry(Rect rect);
    Rect geometry() const;

    // Dispatches one event of the viewer. ReleaseAll always succeeds.
    std::expected<void, InputError> inject(const proto::input::InputEvent& event);

    std::expected<void, InputError> pointer_move(std::uint8_t mods, float x, float y);
    std::expected<void, InputError> pointer_button(std::uint8_t mods, float x, float y, std::uint8_t button,
                                                   bool pressed);
    std::expected<void, InputError> scroll(std::uint8_t mods, float x, float y, float dx, float dy, bool precise);
    std::expected<void, InputError> key(proto::input::KeyCode code, bool pressed, std::uint8_t mods);
    std::expected<void, InputError> text(std::string_view utf8);

    // Releases every key and button the viewer holds, then clears the modifiers. Never fails.
    void release_all();

    // Whether this process can control the machine's input: an X display (the one given, or
    // $DISPLAY) with XTEST 2.2 or later. Needs no injector.
    static bool has_permission(std::string_view display = {});

    // Keys held, in order of first press (for the session's own bookkeeping and tests).
    std::vector<proto::input::KeyCode> held_keys() const;
    std::uint8_t held_buttons() const;

    // Normalised (0..1) to global position on `rect`: clamped, not-a-number as 0, never past
    // the last pixel.
    static Point to_global(Rect rect, float x, float y);

private:
    struct LastPress {
        std::chrono::steady_clock::time_point time;
        Point at;
        std::uint64_t clicks = 1;
        std::uint8_t button = 0;
    };

    std::shared_ptr<Backend> backend_;
    Clock clock_;

    // Never held together with geometry_mutex_, and never while posting.
    mutable std::mutex state_mutex_;
    std::vector<proto::input::KeyCode> held_keys_;
    std::optional<LastPress> last_press_;
    float last_x_ = 0;
    float last_y_ = 0;
    std::uint8_t held_buttons_ = 0;

    mutable std::mutex geometry_mutex_;
    Rect geometry_;
};

// The injector of this machine: XTest on the display given (or $DISPLAY), otherwise one whose
// every posting fails with Unsupported.
std::shared_ptr<Injector> make_injector(Rect initial, std::string_view display = {});

}  // namespace quenlaris::input
