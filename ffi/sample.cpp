#include "ffi/sample.h"

namespace quenlaris::ffi {

PaddedBytes PaddedBytes::copy(std::span<const std::uint8_t> from) {
    PaddedBytes out;
    out.bytes.assign(from.size() + kSamplePadding, 0);
    std::copy(from.begin(), from.end(), out.bytes.begin());
    out.size = from.size();
    return out;
}

PaddedBytes PaddedBytes::adopt(std::vector<std::uint8_t> from) {
    PaddedBytes out;
    out.size = from.size();
    out.bytes = std::move(from);
    out.bytes.resize(out.size + kSamplePadding, 0);
    return out;
}

void SampleRelease::operator()(QlVideoSample* sample) const noexcept {
    if (sample == nullptr) return;
    if (sample->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete sample;
}

}  // namespace quenlaris::ffi
