#pragma once
// The viewer side of the codec: a validated decoder configuration made from the host's record,
// compressed samples for the app, and a small libavcodec decoder used by the app and the tests.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "codec/error.h"

namespace quenlaris::codec::decoder {

// Largest side accepted from a peer: bounds what a decoder is asked to allocate.
inline constexpr std::uint32_t kMaxDimension = 16384;

// One display's stream format: codec, size and the strictly parsed avcC / hvcC record.
struct DecoderConfig {
    VideoCodec codec = VideoCodec::H264;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> record;
    std::uint8_t length_size = 4;
};

// One compressed frame ready for the decoder, sharing its stream's configuration.
struct CompressedSample {
    std::shared_ptr<const DecoderConfig> config;
    std::vector<std::uint8_t> data; // length-prefixed NAL units, checked
    std::uint64_t pts_us = 0;
    bool display_immediately = false;
};

class SampleBuilder {
public:
    // InvalidDimensions for a zero side (or one above kMaxDimension), MissingParameterSets for an
    // empty record, NoHardwareEncoder for a codec other than H264/H265, FormatDescription for a
    // record that does not parse.
    static std::expected<SampleBuilder, CodecError> create(VideoCodec codec, std::uint32_t width,
                                                           std::uint32_t height,
                                                           std::span<const std::uint8_t> record);

    // EmptyFrame for no bytes; SampleBuffer for bytes that are not length-prefixed NAL units of
    // this stream. The data is copied once; the sample is marked to be shown immediately.
    std::expected<CompressedSample, CodecError> build_for_display(std::span<const std::uint8_t> data,
                                                                  std::uint64_t pts_us) const;

    const std::shared_ptr<const DecoderConfig>& config() const { return config_; }
    std::uint32_t width() const { return config_->width; }
    std::uint32_t height() const { return config_->height; }

private:
    explicit SampleBuilder(std::shared_ptr<const DecoderConfig> config) : config_(std::move(config)) {}
    std::expected<CompressedSample, CodecError> build_inner(std::span<const std::uint8_t> data,
                                                            std::uint64_t pts_us, bool display_immediately) const;
    std::shared_ptr<const DecoderConfig> config_;
};

// A decoded picture as 8-bit planar 4:2:0 (Y, Cb, Cr planes, tightly packed).
struct DecodedFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> y, u, v;
    std::uint64_t pts_us = 0;
    bool key = false;
};

// Software decoding with libavcodec (no reordering: one sample in, at most one picture out).
class Decoder {
public:
    static std::expected<Decoder, CodecError> create(const DecoderConfig& config);
    Decoder(Decoder&&) noexcept;
    Decoder& operator=(Decoder&&) noexcept;
    ~Decoder();

    // Decode errors are CodecError::Decode with the FFmpeg code.
    std::expected<std::optional<DecodedFrame>, CodecError> decode(const CompressedSample& sample);

    struct Impl;

private:
    explicit Decoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quenlaris::codec::decoder
