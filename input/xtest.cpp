#include "input/xtest.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
// xkb.h names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include "input/display.h"
#include "input/keymap.h"
#include "input/xkb_layout.h"
#include "logging/area.h"

namespace quenlaris::input {

namespace {
const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = logging::logger("quenlaris_input::xtest");
    return logger;
}
}  // namespace

namespace x11 {
namespace {

constexpr xcb_keysym_t kNoSymbol = 0;
// A temporary binding stays this long after its last use, so that clients which re-read the
// keyboard mapping on MappingNotify still find the character when they look up the key event.
constexpr auto kSpareHold = std::chrono::milliseconds(500);

struct ModifierKeys {
    std::uint8_t bit;
    std::uint16_t left;
    std::uint16_t right;
};
constexpr ModifierKeys kModifierKeys[] = {
    {proto::input::kModShift, 0xE1, 0xE5},
    {proto::input::kModControl, 0xE0, 0xE4},
    {proto::input::kModOption, 0xE2, 0xE6},
    {proto::input::kModCommand, 0xE3, 0xE7},
};
constexpr std::uint16_t kCapsLockUsage = 0x39;

// Decodes UTF-8 into code points; invalid bytes are skipped.
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) {
            ++i;
            continue;
        }
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = true;
        for (int k = 1; k < len; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (d & 0x3F);
        }
        i += ok ? len : 1;
        if (ok) out.push_back(cp);
    }
    return out;
}

// The keysym that types a code point: Latin-1 keysyms are the code point itself, everything else
// has a Unicode keysym. Control characters other than line breaks and tabs have none.
xcb_keysym_t keysym_for(char32_t cp) {
    if (cp == '\n' || cp == '\r') return 0xFF0D;  // Return
    if (cp == '\t') return 0xFF09;                // Tab
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp > 0x10FFFF) return kNoSymbol;
    if (cp <= 0xFF) return cp;
    return 0x01000000u | cp;
}

class XTestBackend final : public Backend {
public:
    XTestBackend(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {}

    ~XTestBackend() override {
        if (thread_.joinable()) {
            char b = 'q';
            (void)::write(wake_[1], &b, 1);
            thread_.join();
        }
        {
            std::lock_guard lock(mutex_);
            restore_spares_locked();
        }
        if (wake_[0] >= 0) ::close(wake_[0]);
        if (wake_[1] >= 0) ::close(wake_[1]);
        xcb_disconnect(c_);
    }

    bool start() {
        const xcb_setup_t* setup = xcb_get_setup(c_);
        min_keycode_ = setup->min_keycode;
        max_keycode_ = setup->max_keycode;
        resolve_keys();
        // Text is typed by the server's XKB keymap: its levels decide the modifiers of a character.
        if (!xkb_x11_setup_xkb_extension(c_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                         XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &xkb_first_event_,
                                         nullptr)) {
            return false;
        }
        if (!load_keymap()) return false;
        // Follow the Caps Lock state without asking the server at every pointer event, and layout
        // changes, which a client using XKB hears of through its events only.
        auto state = xcb_xkb_get_state_reply(c_, xcb_xkb_get_state(c_, XCB_XKB_ID_USE_CORE_KBD), nullptr);
        if (state) {
            caps_locked_ = (state->lockedMods & XCB_MOD_MASK_LOCK) != 0;
            std::free(state);
        }
        const auto events = static_cast<std::uint16_t>(XCB_XKB_EVENT_TYPE_STATE_NOTIFY |
                                                       XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY |
                                                       XCB_XKB_EVENT_TYPE_MAP_NOTIFY);
        constexpr std::uint16_t kAllParts = 0xff;  // the map parts whose change MapNotify reports
        xcb_xkb_select_events(c_, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, kAllParts, kAllParts, nullptr);
        xcb_flush(c_);
        if (::pipe2(wake_, O_CLOEXEC) != 0) return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }

    std::optional<std::uint32_t> key_code(std::uint16_t usage) override {
        if (usage >= keycodes_.size() || keycodes_[usage] == 0) return std::nullopt;
        return keycodes_[usage];
    }

    std::expected<void, InputError> move(const PostedMove& e) override {
        std::lock_guard lock(mutex_);
        auto synced = sync_modifiers(e.mods);
        motion(e.at);
        release(synced);
        return flush();
    }

    std::expected<void, InputError> button(const PostedButton& e) override {
        static constexpr std::uint8_t kXButton[] = {1, 3, 2, 8, 9};
        if (e.button >= std::size(kXButton)) return {};
        std::lock_guard lock(mutex_);
        auto synced = e.mods ? sync_modifiers(*e.mods) : std::vector<xcb_keycode_t>{};
        // XTest buttons act where the pointer is.
        motion(e.at);
        fake(e.pressed ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, kXButton[e.button]);
        release(synced);
        return flush();
    }

    std::expected<void, InputError> scroll(const PostedScroll& e) override {
        std::lock_guard lock(mutex_);
        int vertical = e.dy, horizontal = e.dx;
        if (e.pixels) {
            vertical = accumulate(pixel_dy_, e.dy);
            horizontal = accumulate(pixel_dx_, e.dx);
        }
        auto synced = sync_modifiers(e.mods);
        wheel(vertical, 4, 5);
        wheel(horizontal, 6, 7);
        release(synced);
        return flush();
    }

    std::expected<void, InputError> key(const PostedKey& e) override {
        const auto keycode = static_cast<xcb_keycode_t>(e.code);
        std::lock_guard lock(mutex_);
        if (e.pressed) {
            down_.insert(keycode);
            fake(XCB_KEY_PRESS, keycode);
        } else {
            // A release of a key this injector never pressed is not ours to post.
            if (down_.erase(keycode) == 0) return {};
            fake(XCB_KEY_RELEASE, keycode);
        }
        return flush();
    }

    std::expected<void, InputError> text(std::string_view utf8) override {
        std::lock_guard lock(mutex_);
        // What is in force now. The reply comes after every event the server sent before it, so a
        // layout change made before this text is among the queued events read next.
        auto* state = xcb_xkb_get_state_reply(c_, xcb_xkb_get_state(c_, XCB_XKB_ID_USE_CORE_KBD), nullptr);
        if (state == nullptr) return std::unexpected(InputError::EventCreation);
        xkb_layout::InForce in_force{.latched = state->latchedMods, .locked = state->lockedMods, .group = state->group};
        const std::uint8_t base = state->baseMods;
        std::free(state);
        while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(c_)) {
            handle_locked(ev);
            std::free(ev);
        }
        if (keymap_dirty_ && !load_keymap()) return std::unexpected(InputError::EventCreation);
        std::uint8_t ours = 0;
        for (xcb_keycode_t k : down_) ours |= layout_->holds(k);
        in_force.others = static_cast<std::uint8_t>(base & ~ours);
        const auto strokes = layout_->strokes(in_force, [this](xcb_keycode_t k) { return spares_.contains(k); });
        for (char32_t cp : code_points(utf8)) {
            if (cp == '\n' && last_cp_ == '\r') {
                last_cp_ = cp;
                continue;
            }
            last_cp_ = cp;
            const xcb_keysym_t sym = keysym_for(cp);
            if (sym == kNoSymbol) continue;
            std::optional<xkb_layout::Stroke> stroke;
            // Layouts carry many characters under their older keysyms ("EuroSign" for "€").
            auto it = strokes.find(sym);
            if (it == strokes.end()) it = strokes.find(xkb_utf32_to_keysym(cp));
            if (it != strokes.end()) {
                stroke = it->second;
            } else {
                const xcb_keycode_t spare = bind_spare(sym);
                if (spare == 0) {
                    log()->debug("carácter U+{:04X} sin tecla libre para escribirlo", static_cast<std::uint32_t>(cp));
                    continue;
                }
                stroke = layout_->stroke_on(spare, sym, in_force);
                if (!stroke) {
                    // Bound just now: the server's keymap with the binding tells its levels.
                    if (auto fresh = xkb_layout::Layout::read(c_)) layout_ = std::move(*fresh);
                    stroke = layout_->stroke_on(spare, sym, in_force);
                }
                if (!stroke) stroke = xkb_layout::Stroke{.key = spare};
            }
            type(*stroke);
        }
        last_cp_ = 0;
        if (!spares_.empty()) restore_at_ = std::chrono::steady_clock::now() + kSpareHold;
        auto result = flush();
        char b = 'w';
        (void)::write(wake_[1], &b, 1);  // let the event thread see the new restore time
        return result;
    }

    void reset_modifiers() override {
        std::lock_guard lock(mutex_);
        for (xcb_keycode_t k : down_) fake(XCB_KEY_RELEASE, k);
        down_.clear();
        (void)flush();
    }

private:
    // One character: the modifier keys the viewer holds that its level does not want are let go
    // around it, and the level's own ones pressed.
    void type(const xkb_layout::Stroke& stroke) {
        std::vector<xcb_keycode_t> lifted, pressed;
        std::uint8_t in_force = 0;
        for (xcb_keycode_t k : down_) {
            const std::uint8_t mods = layout_->holds(k);
            if (mods == 0) continue;
            if (mods & ~stroke.mods) lifted.push_back(k);
            else in_force |= mods;
        }
        for (xcb_keycode_t k : lifted) fake(XCB_KEY_RELEASE, k);
        for (xcb_keycode_t k : stroke.modifier_keys) {
            const std::uint8_t mods = layout_->holds(k);
            if ((mods & ~in_force) == 0) continue;
            fake(XCB_KEY_PRESS, k);
            pressed.push_back(k);
            in_force |= mods;
        }
        fake(XCB_KEY_PRESS, stroke.key);
        fake(XCB_KEY_RELEASE, stroke.key);
        for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) fake(XCB_KEY_RELEASE, *it);
        for (xcb_keycode_t k : lifted) fake(XCB_KEY_PRESS, k);
    }

    std::optional<std::uint32_t> key_code_locked(std::uint16_t usage) const {
        if (usage >= keycodes_.size() || keycodes_[usage] == 0) return std::nullopt;
        return keycodes_[usage];
    }

    // Physical positions: evdev key codes plus 8 when the server uses them (its key 38 is named
    // AC01), otherwise the key named like the position.
    void resolve_keys() {
        std::map<std::string, xcb_keycode_t> names;
        bool evdev = true;
        auto* xkb_ext = xcb_get_extension_data(c_, &xcb_xkb_id);
        if (xkb_ext && xkb_ext->present) {
            auto use = xcb_xkb_use_extension_reply(c_, xcb_xkb_use_extension(c_, 1, 0), nullptr);
            bool usable = use && use->supported;
            std::free(use);
            if (usable) {
                auto* reply = xcb_xkb_get_names_reply(
                    c_, xcb_xkb_get_names(c_, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_NAME_DETAIL_KEY_NAMES), nullptr);
                if (reply) {
                    xcb_xkb_get_names_value_list_t list{};
                    xcb_xkb_get_names_value_list_unpack(xcb_xkb_get_names_value_list(reply), reply->nTypes,
                                                        reply->indicators, reply->virtualMods, reply->groupNames,
                                                        reply->nKeys, reply->nKeyAliases, reply->nRadioGroups,
                                                        reply->which, &list);
                    for (int i = 0; list.keyNames && i < reply->nKeys; ++i) {
                        std::string name(list.keyNames[i].name, strnlen(list.keyNames[i].name, 4));
                        if (!name.empty()) names.emplace(name, static_cast<xcb_keycode_t>(reply->firstKey + i));
                    }
                    std::free(reply);
                }
            }
        }
        if (!names.empty()) {
            auto a = names.find("AC01");
            evdev = a != names.end() && a->second == 30 + keymap::kEvdevXOffset;
        }
        for (std::uint16_t usage = 0; usage < keycodes_.size(); ++usage) {
            std::uint32_t code = 0;
            if (evdev) {
                if (auto e = keymap::hid_to_evdev(usage)) code = *e + keymap::kEvdevXOffset;
            } else if (auto name = keymap::hid_to_xkb_name(usage)) {
                auto it = names.find(std::string(*name));
                if (it != names.end()) code = it->second;
            }
            if (code >= min_keycode_ && code <= max_keycode_) keycodes_[usage] = static_cast<std::uint8_t>(code);
        }
    }

    bool load_keymap() {
        if (!read_mapping()) return false;
        auto layout = xkb_layout::Layout::read(c_);
        if (!layout) return false;
        layout_ = std::move(*layout);
        keymap_dirty_ = false;
        return true;
    }

    // The core mapping as the server has it now.
    bool read_mapping() {
        const int count = max_keycode_ - min_keycode_ + 1;
        auto* reply = xcb_get_keyboard_mapping_reply(
            c_, xcb_get_keyboard_mapping(c_, min_keycode_, static_cast<std::uint8_t>(count)), nullptr);
        if (!reply) return false;
        per_ = reply->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        keymap_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
        std::free(reply);
        // A new keymap (another layout) replaced our bindings: those key codes are not ours to
        // type on or to clear any more. (The server reports a binding back in its own shape, so
        // only the first keysym is compared.)
        std::erase_if(spares_, [this](const auto& spare) {
            const std::size_t row = static_cast<std::size_t>(spare.first - min_keycode_) * per_;
            return per_ == 0 || row >= keymap_.size() || keymap_[row] != spare_syms(spare.second).front();
        });
        return true;
    }

    // Binds an unused key code to the keysym; zero when every unused key code is taken.
    xcb_keycode_t bind_spare(xcb_keysym_t sym) {
        for (auto& [keycode, bound] : spares_) {
            if (bound == sym) return keycode;
        }
        xcb_keycode_t chosen = 0;
        for (int i = static_cast<int>(keymap_.size() / std::max(per_, 1)) - 1; i >= 0 && chosen == 0; --i) {
            const auto keycode = static_cast<xcb_keycode_t>(min_keycode_ + i);
            if (spares_.contains(keycode)) continue;
            bool empty = true;
            for (int k = 0; k < per_; ++k) empty = empty && keymap_[i * per_ + k] == kNoSymbol;
            if (empty) chosen = keycode;
        }
        if (chosen == 0) {
            if (spares_.empty()) return 0;
            // Every unused key code carries a character typed just now: give clients a moment to
            // look the earlier ones up before one is rebound.
            (void)flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            chosen = spares_.begin()->first;
        }
        const auto syms = spare_syms(sym);
        xcb_change_keyboard_mapping(c_, 1, chosen, static_cast<std::uint8_t>(per_), syms.data());
        spares_[chosen] = sym;
        return chosen;
    }

    // What a spare key code carries for the keysym: it on every level, or a letter with its other
    // case on the second level, so that Shift can undo Caps Lock.
    std::vector<xcb_keysym_t> spare_syms(xcb_keysym_t sym) const {
        const xcb_keysym_t lower = xkb_keysym_to_lower(sym), upper = xkb_keysym_to_upper(sym);
        std::vector<xcb_keysym_t> syms(per_, sym);
        if (lower != upper) {
            for (int k = 0; k < per_; ++k) syms[k] = k % 2 == 0 ? lower : upper;
        }
        return syms;
    }

    void restore_spares_locked() {
        if (spares_.empty() || xcb_connection_has_error(c_) || !read_mapping()) {
            spares_.clear();
            return;
        }
        std::vector<xcb_keysym_t> none(per_, kNoSymbol);
        for (auto& [keycode, sym] : spares_) {
            xcb_change_keyboard_mapping(c_, 1, keycode, static_cast<std::uint8_t>(per_), none.data());
        }
        spares_.clear();
        xcb_flush(c_);
    }

    std::vector<xcb_keycode_t> sync_modifiers(std::uint8_t mods) {
        std::vector<xcb_keycode_t> pressed;
        for (const auto& m : kModifierKeys) {
            if (!(mods & m.bit)) continue;
            auto left = key_code_locked(m.left), right = key_code_locked(m.right);
            const bool held = (left && down_.contains(static_cast<xcb_keycode_t>(*left))) ||
                              (right && down_.contains(static_cast<xcb_keycode_t>(*right)));
            if (!held && left) {
                fake(XCB_KEY_PRESS, static_cast<xcb_keycode_t>(*left));
                pressed.push_back(static_cast<xcb_keycode_t>(*left));
            }
        }
        const bool want_caps = (mods & proto::input::kModCapsLock) != 0;
        if (want_caps != caps_locked_.load()) {
            if (auto caps = key_code_locked(kCapsLockUsage)) {
                fake(XCB_KEY_PRESS, static_cast<xcb_keycode_t>(*caps));
                caps_toggle_seq_ = fake(XCB_KEY_RELEASE, static_cast<xcb_keycode_t>(*caps));
                caps_locked_ = want_caps;
            }
        }
        return pressed;
    }

    void release(const std::vector<xcb_keycode_t>& synced) {
        for (auto it = synced.rbegin(); it != synced.rend(); ++it) fake(XCB_KEY_RELEASE, *it);
    }

    static int accumulate(int& acc, int delta) {
        acc += delta;
        const int clicks = acc / kPixelsPerWheelClick;
        acc -= clicks * kPixelsPerWheelClick;
        return clicks;
    }

    void wheel(int clicks, std::uint8_t positive, std::uint8_t negative) {
        const std::uint8_t b = clicks > 0 ? positive : negative;
        const long long n = std::min<long long>(std::llabs(clicks), kMaxWheelClicks);
        for (long long i = 0; i < n; ++i) {
            fake(XCB_BUTTON_PRESS, b);
            fake(XCB_BUTTON_RELEASE, b);
        }
    }

    void motion(Point at) {
        const auto x = static_cast<std::int16_t>(std::clamp(std::floor(at.x), -32768.0, 32767.0));
        const auto y = static_cast<std::int16_t>(std::clamp(std::floor(at.y), -32768.0, 32767.0));
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, x, y, 0);
    }

    // The request's sequence number.
    unsigned fake(std::uint8_t type, std::uint8_t detail) {
        return xcb_test_fake_input(c_, type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0).sequence;
    }

    std::expected<void, InputError> flush() {
        if (xcb_flush(c_) <= 0 || xcb_connection_has_error(c_)) return std::unexpected(InputError::EventCreation);
        return {};
    }

    // Follows mapping and lock changes and unbinds spare key codes once they are no longer needed.
    void run() {
        const int fd = xcb_get_file_descriptor(c_);
        for (;;) {
            int timeout = -1;
            {
                std::lock_guard lock(mutex_);
                if (!spares_.empty()) {
                    const auto left = restore_at_ - std::chrono::steady_clock::now();
                    if (left <= std::chrono::steady_clock::duration::zero()) {
                        restore_spares_locked();
                    } else {
                        timeout = static_cast<int>(
                            std::chrono::ceil<std::chrono::milliseconds>(left).count());
                    }
                }
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) {
                char buf[16];
                ssize_t n = ::read(wake_[0], buf, sizeof buf);
                if (n > 0 && std::memchr(buf, 'q', static_cast<std::size_t>(n))) return;
            }
            {
                // Taken with the lock, so text() finds every event either handled or still queued.
                std::lock_guard lock(mutex_);
                while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
                    handle_locked(ev);
                    std::free(ev);
                }
            }
            if (xcb_connection_has_error(c_)) return;
        }
    }

    void handle_locked(const xcb_generic_event_t* ev) {
        const std::uint8_t type = ev->response_type & 0x7F;
        if (type == XCB_MAPPING_NOTIFY) {
            keymap_dirty_ = true;
        } else if (xkb_first_event_ != 0 && type == xkb_first_event_) {
            auto* x = reinterpret_cast<const xcb_xkb_state_notify_event_t*>(ev);
            if (x->xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY || x->xkbType == XCB_XKB_MAP_NOTIFY) {
                keymap_dirty_ = true;
                return;
            }
            if (x->xkbType != XCB_XKB_STATE_NOTIFY) return;
            // A state from before our own last Caps Lock toggle was reached would undo it here
            // while the toggle stands on the server: only states from after it count.
            if (caps_toggle_seq_) {
                if (static_cast<std::int32_t>(ev->full_sequence - *caps_toggle_seq_) < 0) return;
                caps_toggle_seq_.reset();
            }
            caps_locked_ = (x->lockedMods & XCB_MOD_MASK_LOCK) != 0;
        }
    }

    xcb_connection_t* c_;
    xcb_window_t root_;
    xcb_keycode_t min_keycode_ = 8, max_keycode_ = 255;
    std::array<std::uint8_t, 256> keycodes_{};  // by HID usage; 0: none
    std::uint8_t xkb_first_event_ = 0;
    std::atomic<bool> caps_locked_ = false;

    std::mutex mutex_;  // everything below, and the order of what is posted
    std::optional<unsigned> caps_toggle_seq_;  // our last Caps Lock toggle, until the server's state follows it
    std::set<xcb_keycode_t> down_;
    std::vector<xcb_keysym_t> keymap_;  // the core mapping, for finding unused key codes
    int per_ = 0;
    std::optional<xkb_layout::Layout> layout_;
    bool keymap_dirty_ = false;
    std::map<xcb_keycode_t, xcb_keysym_t> spares_;
    std::chrono::steady_clock::time_point restore_at_;
    char32_t last_cp_ = 0;
    int pixel_dx_ = 0, pixel_dy_ = 0;

    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// Connects and checks for XTEST 2.2; null when the display cannot be driven.
xcb_connection_t* connect_xtest(std::string_view display, xcb_window_t* root) {
    const std::string name = x11_display(display);
    if (name.empty()) return nullptr;
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(name.c_str(), &screen_number);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return nullptr;
    }
    auto version = xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr);
    const bool ok = version && (version->major_version > 2 ||
                                (version->major_version == 2 && version->minor_version >= 2));
    std::free(version);
    if (!ok) {
        xcb_disconnect(c);
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    *root = it.data->root;
    return c;
}

}  // namespace

std::expected<std::shared_ptr<Backend>, InputError> open_xtest(std::string_view display) {
    xcb_window_t root = 0;
    xcb_connection_t* c = connect_xtest(display, &root);
    if (c == nullptr) return std::unexpected(InputError::Unsupported);
    auto backend = std::make_shared<XTestBackend>(c, root);
    if (!backend->start()) return std::unexpected(InputError::Unsupported);
    return backend;
}

}  // namespace x11

std::shared_ptr<Injector> make_injector(Rect initial, std::string_view display) {
    auto backend = x11::open_xtest(display);
    if (!backend) {
        log()->warn("sin servidor X utilizable: {}", to_string(backend.error()));
        return std::make_shared<Injector>(unsupported_backend(), initial);
    }
    return std::make_shared<Injector>(*backend, initial);
}

bool Injector::has_permission(std::string_view display) {
    xcb_window_t root = 0;
    xcb_connection_t* c = x11::connect_xtest(display, &root);
    if (c == nullptr) return false;
    xcb_disconnect(c);
    return true;
}

}  // namespace quenlaris::input
