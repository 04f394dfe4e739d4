#pragma once
// The video sample a viewer session hands to the app: one received frame with its stream format,
// immutable and reference-counted, its bytes padded for libavcodec.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ffi/include/quenlaris.h"

namespace quenlaris::ffi {

// Zero bytes after every buffer handed out (libavcodec's AV_INPUT_BUFFER_PADDING_SIZE).
inline constexpr std::size_t kSamplePadding = 64;

// Bytes followed by kSamplePadding zero bytes.
struct PaddedBytes {
    std::vector<std::uint8_t> bytes;  // size + padding
    std::size_t size = 0;

    static PaddedBytes copy(std::span<const std::uint8_t> from);
    // Takes the vector and pads it in place.
    static PaddedBytes adopt(std::vector<std::uint8_t> from);
};

// Drops one reference to a sample; the last one frees it.
struct SampleRelease {
    void operator()(QlVideoSample* sample) const noexcept;
};
using SampleRef = std::unique_ptr<QlVideoSample, SampleRelease>;

}  // namespace quenlaris::ffi

struct QlVideoSample {
    std::atomic<std::uint32_t> refs{1};
    std::uint32_t codec = QL_CODEC_H264;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t display = 0;
    bool key = false;
    std::uint64_t format_id = 0;
    // Shared by every sample of one stream format.
    std::shared_ptr<const quenlaris::ffi::PaddedBytes> extradata;
    quenlaris::ffi::PaddedBytes data;
    std::uint32_t host_timestamp = 0;
    std::uint64_t received_us = 0;
    std::optional<std::uint32_t> latency_ms;
};
