// The host's keyboard layout as XKB describes it, for typing characters: which key carries a
// keysym, on which level, and which modifier keys select that level. Text is typed by keysym, so
// the modifiers in force must be the ones that level needs, not whatever the viewer holds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include <xcb/xcb.h>

struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace quenlaris::input::xkb_layout {

// What is in force on the server besides the keys the injector holds.
struct InForce {
    std::uint8_t others = 0;   // real modifiers held by other keyboards (the host's own)
    std::uint8_t latched = 0;
    std::uint8_t locked = 0;   // Caps Lock, Num Lock, ...
    std::uint32_t group = 0;   // the effective group
};

// How one keysym is typed: the key, and the modifier keys down while it is pressed.
struct Stroke {
    xcb_keycode_t key = 0;
    std::uint8_t mods = 0;  // the real modifiers that select the level
    std::vector<xcb_keycode_t> modifier_keys;  // plain modifier keys that hold `mods`
};

class Layout {
public:
    // The core keyboard's keymap read over `c`, on which the XKB extension is set up; none when
    // the server cannot describe it.
    static std::optional<Layout> read(xcb_connection_t* c);

    Layout(Layout&& other) noexcept;
    Layout& operator=(Layout&& other) noexcept;
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;
    ~Layout();

    // The real modifiers the key holds while it is down when it is a plain modifier key (Shift,
    // Control, AltGr...); 0 for any other key, locking and latching keys included.
    std::uint8_t holds(xcb_keycode_t key) const;

    // Every keysym the keys give in this state, each with its stroke of fewest modifiers (the
    // lowest key code among equals). Keys for which `skip` answers true are left out.
    std::unordered_map<std::uint32_t, Stroke> strokes(const InForce& in_force,
                                                      const std::function<bool(xcb_keycode_t)>& skip) const;
    // The stroke that types `sym` on that key, if one does.
    std::optional<Stroke> stroke_on(xcb_keycode_t key, std::uint32_t sym, const InForce& in_force) const;

private:
    struct LevelKey {
        xcb_keycode_t key;
        std::uint8_t mods;
    };
    Layout(xkb_context* context, xkb_keymap* keymap);
    // A subset is a bit set over level_keys_.
    std::uint8_t mods_of(std::uint32_t subset) const;
    Stroke stroke(xcb_keycode_t key, std::uint32_t subset) const;
    // The state with the level keys of `subset` down besides what is in force.
    void set(xkb_state* state, std::uint32_t subset, const InForce& in_force) const;
    // Subsets of the level keys, fewest keys first.
    std::vector<std::uint32_t> subsets() const;

    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    std::uint32_t min_key_ = 8, max_key_ = 255;
    std::unordered_map<xcb_keycode_t, std::uint8_t> holds_;
    std::vector<LevelKey> level_keys_;  // one key each for Shift, the third and the fifth level
};

}  // namespace quenlaris::input::xkb_layout
