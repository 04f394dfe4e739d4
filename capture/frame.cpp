#include "capture/frame.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

namespace quenlaris::capture {

namespace {
constexpr std::size_t kAlign = 64;

std::size_t padded(std::uint32_t width) { return (static_cast<std::size_t>(width) + kAlign - 1) / kAlign * kAlign; }
}  // namespace

void PixelBuffer::Free::operator()(std::uint8_t* p) const { std::free(p); }

PixelBuffer::PixelBuffer(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), stride_(padded(width)) {
    // Rounded up to whole alignment units, plus one row of slack for vector reads past the end.
    std::size_t bytes = (size_bytes() + stride_ + kAlign - 1) / kAlign * kAlign;
    auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(kAlign, bytes));
    if (!p) throw std::bad_alloc();
    data_.reset(p);
    // Black in video range, so a partly written frame is never garbage.
    std::fill(p, p + stride_ * height_, std::uint8_t{16});
    std::fill(p + stride_ * height_, p + bytes, std::uint8_t{128});
}

BufferPool::BufferPool(std::uint32_t width, std::uint32_t height, std::size_t capacity)
    : width_(width), height_(height), capacity_(capacity), state_(std::make_shared<State>()) {}

std::shared_ptr<PixelBuffer> BufferPool::acquire() {
    std::unique_ptr<PixelBuffer> buffer;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->free.empty()) {
            buffer = std::move(state_->free.back());
            state_->free.pop_back();
        } else if (state_->created < capacity_) {
            ++state_->created;
        } else {
            return nullptr;
        }
    }
    if (!buffer) buffer = std::make_unique<PixelBuffer>(width_, height_);
    // The deleter holds the pool's state, so buffers released after the pool is gone are freed.
    std::weak_ptr<State> weak = state_;
    return std::shared_ptr<PixelBuffer>(buffer.release(), [weak](PixelBuffer* b) {
        std::unique_ptr<PixelBuffer> owned(b);
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->free.push_back(std::move(owned));
        }
    });
}

std::size_t BufferPool::in_use() const {
    std::lock_guard lock(state_->mutex);
    return state_->created - state_->free.size();
}

Yuv rgb_to_yuv709(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    constexpr double kr = 0.2126, kb = 0.0722, kg = 1.0 - kr - kb;
    double rf = r / 255.0, gf = g / 255.0, bf = b / 255.0;
    double yf = kr * rf + kg * gf + kb * bf;
    double cb = (bf - yf) / (2.0 * (1.0 - kb));
    double cr = (rf - yf) / (2.0 * (1.0 - kr));
    auto clamp8 = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
    return {clamp8(16.0 + 219.0 * yf), clamp8(128.0 + 224.0 * cb), clamp8(128.0 + 224.0 * cr)};
}

}  // namespace quenlaris::capture
