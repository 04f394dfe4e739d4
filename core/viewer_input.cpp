#include "core/viewer_input.h"

#include <algorithm>
#include <cctype>

namespace quenlaris::core::viewer {

namespace {

namespace ev = proto::input::input_events;
using proto::input::kModCommand;
using proto::input::kModControl;

constexpr std::uint16_t kLeftControl = 224;
constexpr std::uint16_t kLeftCommand = 227;
constexpr std::uint16_t kRightControl = 228;
constexpr std::uint16_t kRightCommand = 231;
constexpr std::uint16_t kKeyV = 25;

std::uint8_t swap_mods(std::uint8_t mods) {
    std::uint8_t rest = mods & static_cast<std::uint8_t>(~(kModControl | kModCommand));
    std::uint8_t out = rest;
    if (mods & kModControl) out |= kModCommand;
    if (mods & kModCommand) out |= kModControl;
    return out;
}

std::uint16_t swap_usage(std::uint16_t usage) {
    switch (usage) {
        case kLeftControl: return kLeftCommand;
        case kLeftCommand: return kLeftControl;
        case kRightControl: return kRightCommand;
        case kRightCommand: return kRightControl;
        default: return usage;
    }
}

}  // namespace

bool KeyframeGate::admit(std::uint8_t stream, bool key_frame) {
    if (key_frame) {
        waiting_.erase(stream);
        return true;
    }
    if (waiting_.empty() || !waiting_.contains(stream)) return true;
    ++held;  // unsigned: wraps on overflow
    return false;
}

bool is_macos(std::string_view os) {
    constexpr std::string_view mac = "macos";
    if (os.size() < mac.size()) return false;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(os[i])) != mac[i]) return false;
    }
    return true;
}

bool swaps_ctrl_cmd(std::string_view host_os, bool local_is_mac) {
    if (host_os.empty()) return false;
    return is_macos(host_os) != local_is_mac;
}

InputEvent adapt_shortcut(const InputEvent& event, bool swap) {
    if (!swap) return event;
    InputEvent out = event;
    std::visit(
        [](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ev::PointerMove> || std::is_same_v<T, ev::PointerButton> ||
                          std::is_same_v<T, ev::Scroll>) {
                e.mods = swap_mods(e.mods);
            } else if constexpr (std::is_same_v<T, ev::Key>) {
                e.mods = swap_mods(e.mods);
                e.code.usage = swap_usage(e.code.usage);
            }
        },
        static_cast<InputEvent::variant&>(out));
    return out;
}

std::vector<InputEvent> paste_events(std::string_view host_os) {
    const bool mac = is_macos(host_os);
    const std::uint16_t k = mac ? kLeftCommand : kLeftControl;
    const std::uint8_t m = mac ? kModCommand : kModControl;
    return {
        ev::Key{{k}, true, m},
        ev::Key{{kKeyV}, true, m},
        ev::Key{{kKeyV}, false, m},
        ev::Key{{k}, false, 0},
    };
}

std::string describe_fs_error(const proto::control::FsError& error) {
    namespace fe = proto::control::fs_errors;
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, fe::NotFound>) return "No se encontró.";
            else if constexpr (std::is_same_v<T, fe::PermissionDenied>) return "Sin permiso.";
            else if constexpr (std::is_same_v<T, fe::NotADirectory>) return "No es una carpeta.";
            else if constexpr (std::is_same_v<T, fe::AlreadyExists>) return "Ya existe.";
            else return e.text;
        },
        static_cast<const proto::control::FsError::variant&>(error));
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        std::size_t len = 0;
        std::uint32_t min = 0;
        if (c < 0x80) len = 1;
        else if ((c & 0xE0) == 0xC0) { len = 2; min = 0x80; }
        else if ((c & 0xF0) == 0xE0) { len = 3; min = 0x800; }
        else if ((c & 0xF8) == 0xF0) { len = 4; min = 0x10000; }
        bool ok = len > 0 && i + len <= n;
        std::uint32_t cp = 0;
        if (ok) {
            cp = len == 1 ? c : (c & (0x7F >> len));
            for (std::size_t k = 1; k < len && ok; ++k) {
                if ((p[i + k] & 0xC0) != 0x80) ok = false;
                cp = (cp << 6) | (p[i + k] & 0x3F);
            }
            if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        }
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // Skip the lead byte and any continuation bytes that belonged to it.
            ++i;
            while (i < n && (p[i] & 0xC0) == 0x80 && c >= 0xC0) ++i;
        }
    }
    return out;
}

}  // namespace quenlaris::core::viewer
