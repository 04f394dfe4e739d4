#include "input/xkb_layout.h"

#include <algorithm>
#include <bit>
#include <utility>

#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

namespace quenlaris::input::xkb_layout {

std::optional<Layout> Layout::read(xcb_connection_t* c) {
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(c);
    if (device < 0) return std::nullopt;
    xkb_context* context = xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    if (context == nullptr) return std::nullopt;
    xkb_keymap* keymap = xkb_x11_keymap_new_from_device(context, c, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (keymap == nullptr) {
        xkb_context_unref(context);
        return std::nullopt;
    }
    return Layout(context, keymap);
}

Layout::Layout(xkb_context* context, xkb_keymap* keymap) : context_(context), keymap_(keymap) {
    min_key_ = std::max<std::uint32_t>(xkb_keymap_min_keycode(keymap_), 8);
    max_key_ = std::min<std::uint32_t>(xkb_keymap_max_keycode(keymap_), 255);
    // A plain modifier key holds its modifiers while down and leaves nothing latched or locked.
    xkb_state* probe = xkb_state_new(keymap_);
    if (probe == nullptr) return;
    std::vector<std::pair<xcb_keycode_t, xkb_keysym_t>> named;
    for (std::uint32_t key = min_key_; key <= max_key_; ++key) {
        xkb_state_update_key(probe, key, XKB_KEY_DOWN);
        const auto held = static_cast<std::uint8_t>(xkb_state_serialize_mods(probe, XKB_STATE_MODS_DEPRESSED) & 0xff);
        xkb_state_update_key(probe, key, XKB_KEY_UP);
        const bool lingers = xkb_state_serialize_mods(probe, XKB_STATE_MODS_LATCHED) != 0 ||
                             xkb_state_serialize_mods(probe, XKB_STATE_MODS_LOCKED) != 0 ||
                             xkb_state_serialize_layout(probe, XKB_STATE_LAYOUT_LATCHED) != 0 ||
                             xkb_state_serialize_layout(probe, XKB_STATE_LAYOUT_LOCKED) != 0;
        if (lingers) {
            // Undo the lock or latch so the next key starts clean.
            xkb_state_unref(probe);
            probe = xkb_state_new(keymap_);
            if (probe == nullptr) return;
            continue;
        }
        if (held == 0) continue;
        holds_[static_cast<xcb_keycode_t>(key)] = held;
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(keymap_, key, 0, 0, &syms) == 1) {
            named.emplace_back(static_cast<xcb_keycode_t>(key), syms[0]);
        }
    }
    xkb_state_unref(probe);
    // The keys that choose levels: the first (lowest) key of each kind.
    for (xkb_keysym_t kind : {XKB_KEY_Shift_L, XKB_KEY_ISO_Level3_Shift, XKB_KEY_ISO_Level5_Shift}) {
        for (const auto& [key, sym] : named) {
            const bool match = sym == kind || (kind == XKB_KEY_Shift_L && sym == XKB_KEY_Shift_R);
            if (!match) continue;
            const std::uint8_t mods = holds_[key];
            const bool known = std::any_of(level_keys_.begin(), level_keys_.end(),
                                           [&](const LevelKey& k) { return k.mods == mods; });
            if (!known) level_keys_.push_back({key, mods});
            break;
        }
    }
}

Layout::Layout(Layout&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), keymap_(std::exchange(other.keymap_, nullptr)),
      min_key_(other.min_key_), max_key_(other.max_key_), holds_(std::move(other.holds_)),
      level_keys_(std::move(other.level_keys_)) {}

Layout& Layout::operator=(Layout&& other) noexcept {
    if (this != &other) {
        Layout gone(std::move(*this));
        context_ = std::exchange(other.context_, nullptr);
        keymap_ = std::exchange(other.keymap_, nullptr);
        min_key_ = other.min_key_;
        max_key_ = other.max_key_;
        holds_ = std::move(other.holds_);
        level_keys_ = std::move(other.level_keys_);
    }
    return *this;
}

Layout::~Layout() {
    if (keymap_ != nullptr) xkb_keymap_unref(keymap_);
    if (context_ != nullptr) xkb_context_unref(context_);
}

std::uint8_t Layout::holds(xcb_keycode_t key) const {
    auto it = holds_.find(key);
    return it == holds_.end() ? 0 : it->second;
}

std::vector<std::uint32_t> Layout::subsets() const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t s = 0; s < (1u << level_keys_.size()); ++s) out.push_back(s);
    std::stable_sort(out.begin(), out.end(),
                     [](std::uint32_t a, std::uint32_t b) { return std::popcount(a) < std::popcount(b); });
    return out;
}

std::uint8_t Layout::mods_of(std::uint32_t subset) const {
    std::uint8_t mods = 0;
    for (std::size_t i = 0; i < level_keys_.size(); ++i) {
        if (subset & (1u << i)) mods |= level_keys_[i].mods;
    }
    return mods;
}

Stroke Layout::stroke(xcb_keycode_t key, std::uint32_t subset) const {
    Stroke s{.key = key, .mods = mods_of(subset)};
    for (std::size_t i = 0; i < level_keys_.size(); ++i) {
        if (subset & (1u << i)) s.modifier_keys.push_back(level_keys_[i].key);
    }
    return s;
}

void Layout::set(xkb_state* state, std::uint32_t subset, const InForce& in_force) const {
    xkb_state_update_mask(state, mods_of(subset) | in_force.others, in_force.latched, in_force.locked, 0, 0,
                          in_force.group);
}

// Keysyms are read with xkb_state_key_get_one_sym, as clients read them: Caps Lock capitalises
// where the level did not use it.

std::unordered_map<std::uint32_t, Stroke> Layout::strokes(const InForce& in_force,
                                                          const std::function<bool(xcb_keycode_t)>& skip) const {
    std::unordered_map<std::uint32_t, Stroke> out;
    xkb_state* state = keymap_ ? xkb_state_new(keymap_) : nullptr;
    if (state == nullptr) return out;
    for (std::uint32_t subset : subsets()) {
        set(state, subset, in_force);
        for (std::uint32_t k = min_key_; k <= max_key_; ++k) {
            const auto key = static_cast<xcb_keycode_t>(k);
            if (holds(key) != 0 || skip(key)) continue;
            const std::uint32_t sym = xkb_state_key_get_one_sym(state, key);
            if (sym != XKB_KEY_NoSymbol && !out.contains(sym)) out.emplace(sym, stroke(key, subset));
        }
    }
    xkb_state_unref(state);
    return out;
}

std::optional<Stroke> Layout::stroke_on(xcb_keycode_t key, std::uint32_t sym, const InForce& in_force) const {
    xkb_state* state = keymap_ ? xkb_state_new(keymap_) : nullptr;
    if (state == nullptr) return std::nullopt;
    std::optional<Stroke> found;
    for (std::uint32_t subset : subsets()) {
        set(state, subset, in_force);
        if (xkb_state_key_get_one_sym(state, key) == sym) {
            found = stroke(key, subset);
            break;
        }
    }
    xkb_state_unref(state);
    return found;
}

}  // namespace quenlaris::input::xkb_layout
