#pragma once
// BGRX (X11 ZPixmap, 32 bits per pixel) to NV12, BT.709 limited range, without scaling or at
// exactly half size (2x2 box filter). Other sizes go through swscale.

#include <cstddef>
#include <cstdint>

#include "capture/frame.h"

namespace quenlaris::capture::convert {

// `out` has the source's size (even width and height are not required).
void bgrx_to_nv12(const std::uint8_t* src, std::size_t src_stride, PixelBuffer& out);
// `out` is half the source's size in each direction (source sides at least twice the output's).
void bgrx_to_nv12_half(const std::uint8_t* src, std::size_t src_stride, PixelBuffer& out);

}  // namespace quenlaris::capture::convert
