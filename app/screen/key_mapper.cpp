#include "app/screen/key_mapper.h"

#include <QGuiApplication>
#include <string>
#include <string_view>
#include <unordered_map>

#include "input/keymap.h"

#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

namespace quenlaris::app {
namespace {

// The usages the host accepts: the keyboard page's keys and the eight modifiers.
bool sendable(uint16_t usage) { return (usage >= 0x04 && usage <= 0x67) || (usage >= 0xE0 && usage <= 0xE7); }

const std::unordered_map<std::string, uint16_t>& usageByName() {
    static const auto table = [] {
        std::unordered_map<std::string, uint16_t> t;
        for (uint16_t u = 0; u <= 0xE7; ++u) {
            if (!sendable(u)) continue;
            if (auto name = input::keymap::hid_to_xkb_name(u)) t.emplace(std::string(*name), u);
        }
        return t;
    }();
    return table;
}

KeyMapper fromKeymap(xkb_keymap* keymap) {
    KeyMapper mapper;
    if (keymap == nullptr) return mapper;
    struct Ctx { std::unordered_map<uint32_t, uint16_t>* out; };
    std::unordered_map<uint32_t, uint16_t> codes;
    Ctx ctx{&codes};
    xkb_keymap_key_for_each(
        keymap,
        [](xkb_keymap* km, xkb_keycode_t code, void* data) {
            const char* name = xkb_keymap_key_get_name(km, code);
            if (name == nullptr) return;
            const auto& names = usageByName();
            if (auto it = names.find(name); it != names.end()) static_cast<Ctx*>(data)->out->emplace(code, it->second);
        },
        &ctx);
    xkb_keymap_unref(keymap);
    return mapper.withCodes(std::move(codes));
}

}  // namespace

KeyMapper KeyMapper::withCodes(std::unordered_map<uint32_t, uint16_t> codes) {
    byCode_ = std::move(codes);
    return std::move(*this);
}

KeyMapper KeyMapper::fromRules(const char* layout) {
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (ctx == nullptr) return {};
    xkb_rule_names names{"evdev", "pc105", layout, nullptr, nullptr};
    KeyMapper m = fromKeymap(xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    xkb_context_unref(ctx);
    return m;
}

KeyMapper KeyMapper::forDisplay() {
    if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
        xcb_connection_t* conn = x11->connection();
        if (conn != nullptr && xkb_x11_setup_xkb_extension(conn, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                                           XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr,
                                                           nullptr, nullptr)) {
            const int32_t device = xkb_x11_get_core_keyboard_device_id(conn);
            xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
            if (ctx != nullptr && device >= 0) {
                KeyMapper m = fromKeymap(xkb_x11_keymap_new_from_device(ctx, conn, device, XKB_KEYMAP_COMPILE_NO_FLAGS));
                xkb_context_unref(ctx);
                return m;
            }
            if (ctx != nullptr) xkb_context_unref(ctx);
        }
    }
    return fromRules("us");
}

std::optional<uint16_t> KeyMapper::usage(uint32_t xKeyCode) const {
    if (auto it = byCode_.find(xKeyCode); it != byCode_.end()) return it->second;
    if (xKeyCode < input::keymap::kEvdevXOffset) return std::nullopt;
    auto u = input::keymap::evdev_to_hid(static_cast<uint16_t>(xKeyCode - input::keymap::kEvdevXOffset));
    if (u && sendable(*u)) return u;
    return std::nullopt;
}

}  // namespace quenlaris::app
