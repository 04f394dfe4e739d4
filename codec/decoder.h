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

// A decoded picture that references the decoder's own frame, without a copy: valid until the
// next call on its decoder. Colour follows the stream (BT.709 limited range when it says none).
enum class PictureFormat : std::uint8_t { YUV420P, NV12 };
enum class ColorMatrix : std::uint8_t { BT601, BT709 };
struct Picture {
    PictureFormat format = PictureFormat::YUV420P;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    const std::uint8_t* planes[3] = {nullptr, nullptr, nullptr}; // NV12: Y and interleaved CbCr
    int strides[3] = {0, 0, 0};
    ColorMatrix matrix = ColorMatrix::BT709;
    bool full_range = false;
    std::uint64_t pts_us = 0;
    bool key = false;
};

// Whether a decoder may use the GPU: `Prefer` decodes with VAAPI when a render node opens, and
// falls back to software (logged once per process) when opening or the first decode fails;
// `Never` decodes in software. Tests use `Never`.
enum class HardwareDecode : std::uint8_t { Prefer, Never };

struct DecoderOptions {
    // Slice threads (never frame threads, which hold back one picture per thread); 0 chooses.
    unsigned slice_threads = 1;
    HardwareDecode hardware = HardwareDecode::Never;
    // Any fault libavcodec finds in the stream is an error instead of being concealed: for
    // checking that a stream decodes cleanly.
    bool fail_on_errors = false;
};

// Decoding with libavcodec (no reordering: one sample in, at most one picture out); hardware
// pictures come back as NV12 in memory.
class Decoder {
public:
    static std::expected<Decoder, CodecError> create(const DecoderConfig& config, const DecoderOptions& options = {});
    // A decoder opened before its stream's format is known, only its codec: libavcodec's set-up
    // (threads, tables) is then out of the way of the first key frame. It decodes nothing until
    // `configure` gives it the format.
    static std::expected<Decoder, CodecError> prepare(VideoCodec codec, const DecoderOptions& options = {});
    // Gives a prepared decoder that has decoded nothing its stream's format, which reaches
    // libavcodec with the next access unit; false (and nothing changed) for another codec or a
    // decoder already configured.
    bool configure(const DecoderConfig& config);
    Decoder(Decoder&&) noexcept;
    Decoder& operator=(Decoder&&) noexcept;
    ~Decoder();

    // Decode errors are CodecError::Decode with the FFmpeg code.
    std::expected<std::optional<DecodedFrame>, CodecError> decode(const CompressedSample& sample);
    // One access unit (length-prefixed NAL units of this stream) to a picture without a copy.
    std::expected<std::optional<Picture>, CodecError> decode_picture(std::span<const std::uint8_t> data,
                                                                     std::uint64_t pts_us);
    // Forgets every reference picture: after an error, or before another display's stream.
    void flush();
    // Whether pictures come from the GPU.
    bool hardware() const;

    struct Impl;

private:
    explicit Decoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quenlaris::codec::decoder
