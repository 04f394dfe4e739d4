#include "capture/convert.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace quenlaris::capture::convert {

namespace {

// Fixed-point BT.709 coefficients for limited range, scaled by 2^14.
constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1.0 - kKr - kKb;
constexpr int fx(double v) { return static_cast<int>(v * 16384.0 + (v < 0 ? -0.5 : 0.5)); }
constexpr int kYR = fx(kKr * 219.0 / 255.0), kYG = fx(kKg * 219.0 / 255.0), kYB = fx(kKb * 219.0 / 255.0);
constexpr int kUR = fx(-kKr / (2 * (1 - kKb)) * 224.0 / 255.0), kUG = fx(-kKg / (2 * (1 - kKb)) * 224.0 / 255.0),
              kUB = fx(0.5 * 224.0 / 255.0);
constexpr int kVR = fx(0.5 * 224.0 / 255.0), kVG = fx(-kKg / (2 * (1 - kKr)) * 224.0 / 255.0),
              kVB = fx(-kKb / (2 * (1 - kKr)) * 224.0 / 255.0);
constexpr int kHalf = 1 << 13;

inline std::uint8_t luma(int r, int g, int b) {
    return static_cast<std::uint8_t>(16 + ((kYR * r + kYG * g + kYB * b + kHalf) >> 14));
}
// r, g, b are sums of four samples: the 2x2 average is folded into the shift.
inline std::uint8_t cb4(int r, int g, int b) {
    return static_cast<std::uint8_t>(128 + ((kUR * r + kUG * g + kUB * b + 4 * kHalf) >> 16));
}
inline std::uint8_t cr4(int r, int g, int b) {
    return static_cast<std::uint8_t>(128 + ((kVR * r + kVG * g + kVB * b + 4 * kHalf) >> 16));
}

// X11 ZPixmap rows hold 32-bit little-endian pixels 0x00RRGGBB.
inline std::uint32_t pixel(const std::uint8_t* row, std::uint32_t col) {
    std::uint32_t p;
    std::memcpy(&p, row + 4 * std::size_t{col}, 4);
    return p;
}

// Cb and Cr of four pixels.
inline void chroma(std::uint32_t p0, std::uint32_t p1, std::uint32_t p2, std::uint32_t p3, std::uint8_t* uv) {
    const int bl = static_cast<int>((p0 & 0xFF) + (p1 & 0xFF) + (p2 & 0xFF) + (p3 & 0xFF));
    const int gr = static_cast<int>(((p0 >> 8) & 0xFF) + ((p1 >> 8) & 0xFF) + ((p2 >> 8) & 0xFF) + ((p3 >> 8) & 0xFF));
    const int rd = static_cast<int>(((p0 >> 16) & 0xFF) + ((p1 >> 16) & 0xFF) + ((p2 >> 16) & 0xFF) + ((p3 >> 16) & 0xFF));
    uv[0] = cb4(rd, gr, bl);
    uv[1] = cr4(rd, gr, bl);
}

}  // namespace

__attribute__((target_clones("avx2", "default"))) void bgrx_to_nv12(const std::uint8_t* src, std::size_t src_stride,
                                                                         PixelBuffer& out) {
    const std::uint32_t w = out.width(), h = out.height();
    const std::size_t stride = out.stride();
    // Whole 32-bit pixels and no branches in the inner loops, so the compiler can vectorise them.
    for (std::uint32_t row = 0; row < h; ++row) {
        const std::uint8_t* s = src + row * src_stride;
        std::uint8_t* y = out.y() + row * stride;
        for (std::uint32_t col = 0; col < w; ++col) {
            const std::uint32_t p = pixel(s, col);
            y[col] = luma(static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF));
        }
    }
    const std::uint32_t even_w = w / 2;
    for (std::uint32_t row = 0; row < (h + 1) / 2; ++row) {
        // An odd last row or column pairs with itself.
        const std::uint8_t* a = src + (2 * row) * src_stride;
        const std::uint8_t* b = src + std::min(2 * row + 1, h - 1) * src_stride;
        std::uint8_t* uv = out.uv() + row * stride;
        for (std::uint32_t col = 0; col < even_w; ++col)
            chroma(pixel(a, 2 * col), pixel(a, 2 * col + 1), pixel(b, 2 * col), pixel(b, 2 * col + 1), uv + 2 * col);
        if (w % 2) chroma(pixel(a, w - 1), pixel(a, w - 1), pixel(b, w - 1), pixel(b, w - 1), uv + 2 * even_w);
    }
}

__attribute__((target_clones("avx2", "default"))) void bgrx_to_nv12_half(const std::uint8_t* src, std::size_t src_stride,
                                                                              PixelBuffer& out) {
    const std::uint32_t w = out.width(), h = out.height();
    const std::size_t stride = out.stride();
    // Luma at full resolution with six extra bits, then averaged over 2x2: both loops are plain
    // streams the compiler vectorises.
    const std::uint32_t src_w = 2 * w;
    std::vector<std::uint16_t> fine(2 * std::size_t{src_w});
    std::uint16_t* top = fine.data();
    std::uint16_t* bottom = top + src_w;
    for (std::uint32_t row = 0; row < h; ++row) {
        const std::uint8_t* a = src + (2 * row) * src_stride;
        const std::uint8_t* b = a + src_stride;
        for (std::uint32_t col = 0; col < src_w; ++col) {
            const std::uint32_t p = pixel(a, col), q = pixel(b, col);
            top[col] = static_cast<std::uint16_t>((kYR * static_cast<int>((p >> 16) & 0xFF) + kYG * static_cast<int>((p >> 8) & 0xFF) +
                                                   kYB * static_cast<int>(p & 0xFF)) >> 8);
            bottom[col] = static_cast<std::uint16_t>((kYR * static_cast<int>((q >> 16) & 0xFF) + kYG * static_cast<int>((q >> 8) & 0xFF) +
                                                      kYB * static_cast<int>(q & 0xFF)) >> 8);
        }
        std::uint8_t* y = out.y() + row * stride;
        for (std::uint32_t col = 0; col < w; ++col)
            y[col] = static_cast<std::uint8_t>(
                16 + ((top[2 * col] + top[2 * col + 1] + bottom[2 * col] + bottom[2 * col + 1] + 128) >> 8));
    }
    // Chroma: four samples spread over each 4x4 block of the source, clamped to the rows and
    // columns that exist.
    const std::uint32_t last_row = 2 * h - 1, last_col = 2 * w - 1;
    for (std::uint32_t row = 0; row < (h + 1) / 2; ++row) {
        const std::uint8_t* a = src + std::min(4 * row, last_row) * src_stride;
        const std::uint8_t* b = src + std::min(4 * row + 2, last_row) * src_stride;
        std::uint8_t* uv = out.uv() + row * stride;
        for (std::uint32_t col = 0; col < w / 2; ++col)
            chroma(pixel(a, 4 * col), pixel(a, 4 * col + 2), pixel(b, 4 * col), pixel(b, 4 * col + 2), uv + 2 * col);
        if (w % 2) {
            const std::uint32_t c = std::min(4 * (w / 2), last_col);
            chroma(pixel(a, c), pixel(a, c), pixel(b, c), pixel(b, c), uv + 2 * (w / 2));
        }
    }
}

}  // namespace quenlaris::capture::convert
