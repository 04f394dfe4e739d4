#include "capture/synthetic.h"

#include <algorithm>

namespace quenlaris::capture::synthetic {

namespace {
constexpr int kBits = 16;
constexpr int kBlocks = 2 * kBits; // the counter, then its complement as a check
constexpr std::uint8_t kBlack = 16, kWhite = 235;
}  // namespace

std::uint32_t counter_block(std::uint32_t width) { return std::clamp<std::uint32_t>(width / kBlocks / 2 * 2, 2, 16); }

void render(PixelBuffer& buffer, std::uint64_t index) {
    const std::uint32_t w = buffer.width(), h = buffer.height();
    const std::size_t stride = buffer.stride();
    std::uint8_t* y = buffer.y();
    std::uint8_t* uv = buffer.uv();
    // Background: smooth diagonal gradients that drift by a few pixels per frame.
    const std::uint32_t shift = static_cast<std::uint32_t>(index * 3);
    for (std::uint32_t row = 0; row < h; ++row) {
        std::uint8_t* line = y + row * stride;
        for (std::uint32_t col = 0; col < w; ++col)
            line[col] = static_cast<std::uint8_t>(40 + ((col + row + shift) % 256) * 150 / 255);
    }
    for (std::uint32_t row = 0; row < (h + 1) / 2; ++row) {
        std::uint8_t* line = uv + row * stride;
        for (std::uint32_t col = 0; col < (w + 1) / 2; ++col) {
            line[2 * col] = static_cast<std::uint8_t>(96 + ((col * 2 + shift) % 64));
            line[2 * col + 1] = static_cast<std::uint8_t>(96 + ((row * 2 + shift / 2) % 64));
        }
    }
    // A bright square bouncing across the picture below the counter row.
    const std::uint32_t top = 2 * counter_block(w);
    const std::uint32_t side = std::max<std::uint32_t>(2, std::min(w, h) / 6);
    if (w > side && h > side + top) {
        auto bounce = [](std::uint64_t t, std::uint32_t span) -> std::uint32_t {
            std::uint64_t period = 2ull * span;
            std::uint64_t p = t % period;
            return static_cast<std::uint32_t>(p < span ? p : period - p);
        };
        std::uint32_t sx = bounce(index * 7, w - side), sy = top + bounce(index * 5, h - side - top);
        for (std::uint32_t row = sy; row < sy + side; ++row)
            std::fill(y + row * stride + sx, y + row * stride + sx + side, std::uint8_t{200});
    }
    // The counter: kBits blocks of the frame number, then kBits blocks of its complement.
    const std::uint32_t block = counter_block(w);
    if (w < block * kBlocks || h < block) return;
    const std::uint16_t value = static_cast<std::uint16_t>(index);
    for (int i = 0; i < kBlocks; ++i) {
        bool bit = i < kBits ? (value >> (kBits - 1 - i)) & 1 : !((value >> (kBlocks - 1 - i)) & 1);
        std::uint8_t shade = bit ? kWhite : kBlack;
        for (std::uint32_t row = 0; row < block; ++row)
            std::fill(y + row * stride + i * block, y + row * stride + (i + 1) * block, shade);
        // Neutral chroma under the blocks keeps them black and white.
        for (std::uint32_t row = 0; row < block / 2; ++row)
            std::fill(uv + row * stride + i * block, uv + row * stride + (i + 1) * block, std::uint8_t{128});
    }
}

std::optional<std::uint16_t> read_counter(const std::uint8_t* luma, std::size_t stride, std::uint32_t width,
                                          std::uint32_t height) {
    const std::uint32_t block = counter_block(width);
    if (!luma || width < block * kBlocks || height < block) return std::nullopt;
    // The inner half of each block: encoders smear the edges.
    const std::uint32_t margin = block / 4, inner = std::max<std::uint32_t>(1, block - 2 * margin);
    std::uint32_t bits = 0;
    for (int i = 0; i < kBlocks; ++i) {
        std::uint32_t sum = 0;
        for (std::uint32_t row = margin; row < margin + inner; ++row)
            for (std::uint32_t col = i * block + margin; col < i * block + margin + inner; ++col)
                sum += luma[row * stride + col];
        bits = (bits << 1) | (sum / (inner * inner) >= (kBlack + kWhite) / 2 ? 1u : 0u);
    }
    std::uint16_t value = static_cast<std::uint16_t>(bits >> kBits);
    std::uint16_t check = static_cast<std::uint16_t>(bits & 0xFFFF);
    if (static_cast<std::uint16_t>(~value) != check) return std::nullopt;
    return value;
}

}  // namespace quenlaris::capture::synthetic

#include "capture/backend.h"

namespace quenlaris::capture::detail {

namespace {
class SyntheticGrabber final : public Grabber {
public:
    // The picture moves every frame, so there is always a change to deliver.
    bool changed() override { return true; }
    bool fetch() override { return true; }
    bool convert(PixelBuffer& out) override {
        synthetic::render(out, index_++);
        return true;
    }

private:
    std::uint64_t index_ = 0;
};
}  // namespace

std::vector<DisplayHandle> synthetic_displays(const SyntheticOptions& options) {
    std::vector<DisplayHandle> list;
    for (std::size_t i = 0; i < options.screens.size(); ++i) {
        const auto& s = options.screens[i];
        list.push_back(make_handle(i, static_cast<std::uint32_t>(i + 1), s.x, s.y, s.width, s.height));
    }
    return list;
}

std::unique_ptr<Grabber> synthetic_grabber() { return std::make_unique<SyntheticGrabber>(); }

}  // namespace quenlaris::capture::detail
