#pragma once
// Screen capture: the displays of this machine and one capture stream per shown display.
//
// Blocking: `displays`, `request_permission` and `Capturer::start` talk to the display server and
// may wait up to 30 seconds for it. They are synchronous on purpose: async sessions must call them
// from the runtime's blocking pool, never from a worker thread.
//
// Sources: by default the X11 server named by $DISPLAY. Setting QUENLARIS_CAPTURE=synthetic in the
// environment replaces every display with the synthetic test source (a warning is logged), and
// tests can name a source explicitly with the overloads taking a `Source`.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "capture/frame.h"
#include "proto/control.h"

namespace quenlaris::capture {

// One capturable display, produced only by `displays`.
struct DisplayHandle {
    std::string name;        // "Pantalla N", N = 1-based position in the system's order
    double bounds[4] = {};   // x, y, width, height in root-window coordinates (also the injector's)
    std::uint32_t id = 0;    // stable identifier of the display (from the RandR monitor's name)
    std::uint32_t width = 0; // pixels
    std::uint32_t height = 0;
    float scale = 1.0f;
    bool main = false;       // bounds' origin is (0, 0)

    // The control-message description of this display at position `index` of the list.
    proto::control::DisplayInfo to_proto(std::uint8_t index) const;
    bool operator==(const DisplayHandle&) const = default;
};

struct CaptureConfig {
    std::uint32_t display_id = 0;
    std::uint32_t fps = 30;   // 0 is taken as 1, above 240 as 240
    float scale = 1.0f;       // clamped to 0.1 ... 1.0
    bool show_cursor = false; // the pointer is never composited on X11 (the host always passes false)

    // Frame size a capturer of this configuration produces for `display`: each side scaled,
    // below 3 taken as 2, else rounded down to even.
    std::pair<std::uint32_t, std::uint32_t> output_size(const DisplayHandle& display) const;
    // fps with the clamps applied.
    std::uint32_t effective_fps() const;
};

// One frame handed to the callback. The pixel buffer is reference counted: keeping the shared
// pointer keeps the pooled buffer out of the pool (a full pool makes the capturer skip ticks).
struct CapturedFrame {
    std::shared_ptr<const PixelBuffer> pixel_buffer;
    std::uint64_t pts_us = 0; // CLOCK_MONOTONIC microseconds
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct CaptureError {
    struct PermissionDenied { bool operator==(const PermissionDenied&) const = default; };
    struct UnknownDisplay { std::uint32_t id; bool operator==(const UnknownDisplay&) const = default; };
    struct Enumerate { std::string text; bool operator==(const Enumerate&) const = default; };
    struct Start { std::string text; bool operator==(const Start&) const = default; };
    struct Unsupported { bool operator==(const Unsupported&) const = default; };
    struct NoDisplay { bool operator==(const NoDisplay&) const = default; };
    std::variant<PermissionDenied, UnknownDisplay, Enumerate, Start, Unsupported, NoDisplay> kind;

    bool operator==(const CaptureError&) const = default;
};
std::string to_string(const CaptureError& error);

// Where frames come from.
struct SyntheticOptions {
    // Each display: x, y, width, height in pixels. Default: 1920x1080 at (0,0) and 1280x720 to its right.
    struct Screen { std::int32_t x, y; std::uint32_t width, height; };
    std::vector<Screen> screens = {{0, 0, 1920, 1080}, {1920, 0, 1280, 720}};
};
class Source {
public:
    // From the environment: the synthetic source when QUENLARIS_CAPTURE=synthetic (logs a warning),
    // otherwise X11 on $DISPLAY; Unsupported when there is no X display or the session is Wayland.
    static Source system();
    static Source x11(std::string display);
    static Source synthetic(SyntheticOptions options = {});

    bool is_synthetic() const { return synthetic_.has_value(); }
    const std::string& x11_display() const { return display_; }
    const SyntheticOptions* synthetic_options() const { return synthetic_ ? &*synthetic_ : nullptr; }
    bool unsupported() const { return unsupported_; }

private:
    std::string display_;
    std::optional<SyntheticOptions> synthetic_;
    bool unsupported_ = false;
};

// The displays that can be captured now, in the system's order (never empty on success).
std::expected<std::vector<DisplayHandle>, CaptureError> displays();
std::expected<std::vector<DisplayHandle>, CaptureError> displays(const Source& source);

// X11 has no capture permission: answers whether capture works with this source.
bool request_permission();
bool request_permission(const Source& source);

using FrameCallback = std::function<void(CapturedFrame)>;
// Asked once per tick when the screen showed no change: true captures a frame all the same
// (a key frame is wanted for a static screen). Must be cheap and thread-safe.
using FrameWanted = std::function<bool()>;

// One running capture stream with its own thread ("ql-capture"). The callback runs on that
// thread, once per frame, never re-entered; it must not block. Frames arrive at most `fps` per
// second and only when the display changed (the first frame after start always comes), or when
// `frame_wanted` asks for one. Destruction stops the thread; no callback runs after it returns.
class Capturer {
public:
    static std::expected<Capturer, CaptureError> start(const CaptureConfig& config, FrameCallback callback,
                                                       FrameWanted frame_wanted = {});
    static std::expected<Capturer, CaptureError> start(const Source& source, const CaptureConfig& config,
                                                       FrameCallback callback, FrameWanted frame_wanted = {});

    Capturer(Capturer&&) noexcept;
    Capturer& operator=(Capturer&&) noexcept;
    ~Capturer();

    std::pair<std::uint32_t, std::uint32_t> output_size() const;
    // Asks for one frame on the next tick even if nothing changed (same effect as `frame_wanted`).
    void request_frame();

    struct Impl;

private:
    explicit Capturer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quenlaris::capture
