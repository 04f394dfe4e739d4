#pragma once
// NV12 frames (BT.709, limited "video" range) in a small pool of reusable buffers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace quenlaris::capture {

// One NV12 image: a full-size luma plane and a half-size interleaved Cb/Cr plane. Rows are
// padded to 64 bytes so SIMD converters and encoders can read whole vectors.
class PixelBuffer {
public:
    PixelBuffer(std::uint32_t width, std::uint32_t height);
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::size_t stride() const { return stride_; } // same for both planes
    std::uint8_t* y() { return data_.get(); }
    std::uint8_t* uv() { return data_.get() + stride_ * height_; }
    const std::uint8_t* y() const { return data_.get(); }
    const std::uint8_t* uv() const { return data_.get() + stride_ * height_; }
    std::size_t size_bytes() const { return stride_ * (height_ + (height_ + 1) / 2); }

private:
    struct Free { void operator()(std::uint8_t* p) const; };
    std::uint32_t width_, height_;
    std::size_t stride_;
    std::unique_ptr<std::uint8_t[], Free> data_;
};

// Buffers of one size, handed out as shared pointers that return to the pool when released.
// `acquire` never waits: with every buffer in use it gives nullptr and the caller skips a frame.
class BufferPool {
public:
    BufferPool(std::uint32_t width, std::uint32_t height, std::size_t capacity);
    std::shared_ptr<PixelBuffer> acquire();
    std::size_t in_use() const;

private:
    struct State {
        std::mutex mutex;
        std::vector<std::unique_ptr<PixelBuffer>> free;
        std::size_t created = 0;
    };
    std::uint32_t width_, height_;
    std::size_t capacity_;
    std::shared_ptr<State> state_;
};

// BT.709 limited-range conversion of one 8-bit R'G'B' colour, as the converters produce it.
struct Yuv { std::uint8_t y, u, v; };
Yuv rgb_to_yuv709(std::uint8_t r, std::uint8_t g, std::uint8_t b);

}  // namespace quenlaris::capture
