#pragma once
// Inside the capture library: what a frame source provides to the capture loop.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "capture/capture.h"

namespace quenlaris::capture::detail {

// Produces frames for one capturer; used only on the capturer's thread.
class Grabber {
public:
    virtual ~Grabber() = default;
    // Whether the captured area changed since the last call (damage), processing pending events.
    virtual bool changed() = 0;
    // Reads the area from the display server into the grabber's own memory.
    virtual bool fetch() = 0;
    // Writes what `fetch` read, scaled and converted, into `out`.
    virtual bool convert(PixelBuffer& out) = 0;
    // One frame: fetch, then convert. False on failure.
    bool grab(PixelBuffer& out) { return fetch() && convert(out); }
};

// X11 backend.
std::expected<std::vector<DisplayHandle>, CaptureError> x11_displays(const std::string& display);
bool x11_works(const std::string& display);
// Opens everything a capturer of `display_id` needs; runs on the capture thread.
std::expected<std::unique_ptr<Grabber>, CaptureError> x11_grabber(const std::string& display, std::uint32_t display_id,
                                                                  std::uint32_t out_width, std::uint32_t out_height,
                                                                  const CaptureConfig& config);

// Synthetic backend.
std::vector<DisplayHandle> synthetic_displays(const SyntheticOptions& options);
std::unique_ptr<Grabber> synthetic_grabber();

// The display handle for a position in the list, with the name and main flag rules applied.
DisplayHandle make_handle(std::size_t position, std::uint32_t id, double x, double y, std::uint32_t width,
                          std::uint32_t height);

}  // namespace quenlaris::capture::detail
