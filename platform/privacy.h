// The host's privacy guard: blanks the host's screens for the person in front of them and blocks
// the host's local keyboard and mouse, on the viewer's request.
//
// On X11 blocking grabs every physical input device with XInput2 (the XTest devices that carry
// the viewer's injected input are left alone), and blanking zeroes the gamma ramps of every active
// CRTC, which darkens the monitors while the framebuffer that capture reads stays intact. A small
// guardian process restores the ramps if this process dies. Where the server has no gamma ramps a
// black override-redirect window covers each monitor instead; capture then sees it too, and the
// guard says so (`blank_hidden_from_capture`). Grabs and windows end with the X connection, so a
// dead process never leaves the machine locked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quenlaris::platform::guard {

class HostGuard {
public:
    virtual ~HostGuard() = default;
    // Asynchronous and idempotent; requests take effect in the order they were made.
    virtual void set_blank_screen(bool on) = 0;
    // Answers whether local input is blocked after the call. Waits a bounded time for the X
    // server; on any failure nothing stays grabbed and the answer is false. Off answers false.
    virtual bool set_block_input(bool on) = 0;
    // False while the screens are blanked by windows that screen capture also sees.
    virtual bool blank_hidden_from_capture() const = 0;
};

// A guard that only records what it is asked, for tests of the sessions. `refuse_block` plays a
// machine where blocking is refused.
class RecordingGuard final : public HostGuard {
public:
    explicit RecordingGuard(bool refuse_block = false) : refuse_block_(refuse_block) {}
    void set_blank_screen(bool on) override;
    bool set_block_input(bool on) override;
    bool blank_hidden_from_capture() const override { return true; }

    struct Request {
        enum Kind { Blank, Block } kind;
        bool on;
        bool operator==(const Request&) const = default;
    };
    std::vector<Request> requests() const;

private:
    bool refuse_block_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

// One CRTC's gamma ramps (red, green and blue, each `size` entries).
struct GammaRamps {
    std::uint32_t crtc = 0;
    std::vector<std::uint16_t> red, green, blue;
    bool operator==(const GammaRamps&) const = default;
};

// The gamma ramps of the active CRTCs: the X implementation goes through RandR; tests give a fake.
class GammaControl {
public:
    virtual ~GammaControl() = default;
    // The current ramps of every active CRTC with a gamma size above zero; empty when there is
    // none, in which case blanking falls back to windows.
    virtual std::vector<GammaRamps> read() = 0;
    // Sets the ramps of one CRTC; false when the server refuses.
    virtual bool write(const GammaRamps& ramps) = 0;
};

// Builds a gamma control on its own connection; called in this process and in the guardian
// process (which must not share this process's connections). None when it cannot connect.
using GammaFactory = std::function<std::unique_ptr<GammaControl>()>;

// RandR gamma on the display given (or $DISPLAY).
GammaFactory randr_gamma(std::string display = {});

struct GuardOptions {
    std::string display;  // empty: $DISPLAY
    GammaFactory gamma;   // empty: randr_gamma(display)
};

}  // namespace quenlaris::platform::guard

namespace quenlaris::platform {

// A new guard with neither measure active; cheap. Without an X display blanking does nothing
// (with a warning) and blocking answers false.
//
// Every guard of this process on one display is a hold on one shared set of measures: the screens
// stay dark and input blocked while any guard asks for it, a guard that asks while another already
// holds is answered as if it had done it itself, and the ramps found before the first blank go
// back when the last guard lets go (as does the guardian). A guard dropped while holding lets go.
// The options of the first guard of a display serve all the guards made while it lives.
std::unique_ptr<guard::HostGuard> host_guard(guard::GuardOptions options = {});

}  // namespace quenlaris::platform
