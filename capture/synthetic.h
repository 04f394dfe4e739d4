#pragma once
// The synthetic capture source's picture: deterministic moving content with the frame number
// drawn as black and white luma blocks along the top row, coarse enough to survive encoding.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "capture/frame.h"

namespace quenlaris::capture::synthetic {

// Side of one counter block for a frame of this width (16 pixels from 512 pixels up).
std::uint32_t counter_block(std::uint32_t width);

// Paints frame number `index` into `buffer` (any size; the counter needs a width of at least 64
// and a height of at least one block).
void render(PixelBuffer& buffer, std::uint64_t index);

// Reads the frame counter back from a luma plane (16 bits: the low bits of the frame number).
// Absent when the blocks do not hold a valid counter (its check bits disagree).
std::optional<std::uint16_t> read_counter(const std::uint8_t* luma, std::size_t stride, std::uint32_t width,
                                          std::uint32_t height);

}  // namespace quenlaris::capture::synthetic
