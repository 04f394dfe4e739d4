#pragma once
// Pure helpers of the viewer session: the key-frame gate, shortcut adaptation to the host's
// system, the paste keystrokes and the texts of failed remote file operations.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "proto/control.h"

namespace quenlaris::core::viewer {

using proto::input::InputEvent;

// Holds back a stream's frames after a loss until its next key frame, so the decoder never
// sees a frame whose reference is missing.
class KeyframeGate {
public:
    bool admit(std::uint8_t stream, bool key_frame);
    void on_lost(std::uint8_t stream) { waiting_.insert(stream); }
    std::vector<std::uint8_t> awaiting() const { return {waiting_.begin(), waiting_.end()}; }
    // Frames refused since the last statistics window; the caller resets it.
    std::uint32_t held = 0;

private:
    std::set<std::uint8_t> waiting_;
};

// Whether a system text ("macos 14.5", "linux 12") names a Mac.
bool is_macos(std::string_view os);

#if defined(__APPLE__)
inline constexpr bool kLocalIsMac = true;
#else
inline constexpr bool kLocalIsMac = false;
#endif

// Whether Control and Command must be exchanged between this viewer and the host: the person's
// shortcut key is Command on a Mac and Control elsewhere, so the swap is needed exactly when one
// side is a Mac and the other is not. An unknown (empty) host system never swaps.
bool swaps_ctrl_cmd(std::string_view host_os, bool local_is_mac = kLocalIsMac);

// Exchanges the Control and Command modifier bits (and keys) of an event when `swap` is set.
InputEvent adapt_shortcut(const InputEvent& event, bool swap);

// The four key events that make the host paste, in the host's own shortcut.
std::vector<InputEvent> paste_events(std::string_view host_os);

// The text shown for a failed remote file operation.
std::string describe_fs_error(const proto::control::FsError& error);

// Path bytes as text, invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace quenlaris::core::viewer
