#include <thread>
#include "codec/decoder.h"

#include <algorithm>
#include <cstring>

#include <atomic>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
}

#include "codec/bitstream.h"
#include "codec/vaapi.h"
#include "logging/area.h"

namespace quenlaris::codec::decoder {

namespace {
bitstream::Format format_of(VideoCodec codec) {
    return codec == VideoCodec::H265 ? bitstream::Format::H265 : bitstream::Format::H264;
}
}  // namespace

std::expected<SampleBuilder, CodecError> SampleBuilder::create(VideoCodec codec, std::uint32_t width,
                                                               std::uint32_t height,
                                                               std::span<const std::uint8_t> record) {
    if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension)
        return std::unexpected(CodecError{CodecError::InvalidDimensions{width, height}});
    if (record.empty()) return std::unexpected(CodecError{CodecError::MissingParameterSets{}});
    if (codec != VideoCodec::H264 && codec != VideoCodec::H265)
        return std::unexpected(CodecError{CodecError::NoHardwareEncoder{codec}});
    // The record comes from the peer: it must parse completely before a decoder sees it.
    auto parsed = bitstream::parse_record(format_of(codec), record);
    if (!parsed) return std::unexpected(CodecError{CodecError::FormatDescription{AVERROR_INVALIDDATA}});
    auto config = std::make_shared<DecoderConfig>();
    config->codec = codec;
    config->width = width;
    config->height = height;
    config->record.assign(record.begin(), record.end());
    config->length_size = parsed->length_size;
    return SampleBuilder(std::move(config));
}

std::expected<CompressedSample, CodecError> SampleBuilder::build_for_display(std::span<const std::uint8_t> data,
                                                                             std::uint64_t pts_us) const {
    return build_inner(data, pts_us, true);
}

std::expected<CompressedSample, CodecError> SampleBuilder::build_inner(std::span<const std::uint8_t> data,
                                                                       std::uint64_t pts_us,
                                                                       bool display_immediately) const {
    if (data.empty()) return std::unexpected(CodecError{CodecError::EmptyFrame{}});
    if (!bitstream::check_sample(data, config_->length_size))
        return std::unexpected(CodecError{CodecError::SampleBuffer{AVERROR_INVALIDDATA}});
    CompressedSample sample;
    sample.config = config_;
    sample.data.assign(data.begin(), data.end());
    sample.pts_us = pts_us;
    sample.display_immediately = display_immediately;
    return sample;
}

struct Decoder::Impl {
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVFrame* transferred = nullptr;  // a hardware picture copied to memory
    AVPacket* packet = nullptr;
    DecoderConfig config;
    DecoderOptions options;
    bool hardware = false;
    bool decoded_once = false;
    bool configured = true;        // false while prepared without a format
    bool record_pending = false;   // the record goes with the next packet as new extradata
    ~Impl() {
        av_packet_free(&packet);
        av_frame_free(&transferred);
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
    }
};

namespace {

const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = logging::logger("quenlaris_codec::decoder");
    return logger;
}

// Once hardware decoding failed in this process, later decoders go straight to software.
std::atomic<bool> hardware_decode_broken{false};

void hardware_decode_failed(int code) {
    hardware_decode_broken = true;
    static std::once_flag once;
    std::call_once(once, [&] {
        log()->warn("decodificador: la decodificación por hardware no funciona aquí; se usa la de software ({})", code);
    });
}

AVPixelFormat pick_vaapi(AVCodecContext*, const AVPixelFormat* offered) {
    for (const AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; ++f)
        if (*f == AV_PIX_FMT_VAAPI) return *f;
    return offered[0];  // no hardware form of this stream: the decoder's own software format
}

// A peer's stream cannot make the decoder allocate beyond the announced size (plus the
// macroblock rounding of coded sizes); libavcodec reads the bound at each allocation.
void bound_pixels(AVCodecContext* ctx, const DecoderConfig& config) {
    ctx->max_pixels = (std::int64_t{config.width} + 64) * (std::int64_t{config.height} + 64);
}

// A decoder context for the stream, on the GPU when `hardware` and a device opens.
std::expected<AVCodecContext*, int> open_context(const DecoderConfig& config, const DecoderOptions& options,
                                                 bool hardware) {
    const AVCodec* codec = avcodec_find_decoder(config.codec == VideoCodec::H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec) return std::unexpected(AVERROR_DECODER_NOT_FOUND);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx) return std::unexpected(AVERROR(ENOMEM));
    auto fail = [&](int r) {
        avcodec_free_context(&ctx);
        return std::unexpected(r);
    };
    if (!config.record.empty()) {
        ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(config.record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx->extradata) return fail(AVERROR(ENOMEM));
        std::memcpy(ctx->extradata, config.record.data(), config.record.size());
        ctx->extradata_size = static_cast<int>(config.record.size());
    }
    bound_pixels(ctx, config);
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (options.fail_on_errors) ctx->err_recognition |= AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
    if (hardware) {
        AVBufferRef* device = vaapi::open_render_node();
        if (device == nullptr) return fail(AVERROR(ENODEV));
        ctx->hw_device_ctx = device;
        ctx->get_format = pick_vaapi;
    } else {
        const unsigned threads = options.slice_threads == 0
                                     ? std::min(4u, std::max(1u, std::thread::hardware_concurrency()))
                                     : options.slice_threads;
        ctx->thread_count = static_cast<int>(threads);
        ctx->thread_type = FF_THREAD_SLICE;
    }
    if (int r = avcodec_open2(ctx, codec, nullptr); r < 0) return fail(r);
    return ctx;
}

}  // namespace

Decoder::Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

std::expected<Decoder, CodecError> Decoder::create(const DecoderConfig& config, const DecoderOptions& options) {
    auto impl = std::make_unique<Impl>();
    impl->frame = av_frame_alloc();
    impl->transferred = av_frame_alloc();
    impl->packet = av_packet_alloc();
    if (!impl->frame || !impl->transferred || !impl->packet)
        return std::unexpected(CodecError{CodecError::Decode{AVERROR(ENOMEM)}});
    impl->config = config;
    impl->options = options;
    if (options.hardware == HardwareDecode::Prefer && !hardware_decode_broken) {
        auto ctx = open_context(config, options, true);
        if (ctx) {
            impl->ctx = *ctx;
            impl->hardware = true;
        } else if (ctx.error() != AVERROR(ENODEV)) {
            hardware_decode_failed(ctx.error());
        }
    }
    if (!impl->ctx) {
        auto ctx = open_context(config, options, false);
        if (!ctx) return std::unexpected(CodecError{CodecError::Decode{ctx.error()}});
        impl->ctx = *ctx;
    }
    return Decoder(std::move(impl));
}

std::expected<Decoder, CodecError> Decoder::prepare(VideoCodec codec, const DecoderOptions& options) {
    if (codec != VideoCodec::H264 && codec != VideoCodec::H265)
        return std::unexpected(CodecError{CodecError::NoHardwareEncoder{codec}});
    // No size yet: the smallest bound until the format comes, so nothing sizeable is decoded.
    DecoderConfig unknown;
    unknown.codec = codec;
    unknown.width = 16;
    unknown.height = 16;
    auto decoder = create(unknown, options);
    if (decoder) decoder->impl_->configured = false;
    return decoder;
}

bool Decoder::configure(const DecoderConfig& config) {
    Impl& impl = *impl_;
    if (impl.configured || config.codec != impl.config.codec || config.record.empty()) return false;
    impl.config = config;
    impl.configured = true;
    impl.record_pending = true;
    bound_pixels(impl.ctx, config);
    return true;
}

bool Decoder::hardware() const { return impl_->hardware; }

namespace {

// Sends one packet and takes the picture it makes: 0 with a picture in `frame`, EAGAIN without
// one, another negative code on an error. A hardware picture is copied to memory as NV12.
int send_and_receive(AVCodecContext* ctx, AVPacket* pkt, AVFrame* frame, AVFrame* transferred, AVFrame** out) {
    av_frame_unref(frame);
    av_frame_unref(transferred);
    if (int r = avcodec_send_packet(ctx, pkt); r < 0) return r;
    if (int r = avcodec_receive_frame(ctx, frame); r < 0) return r;
    *out = frame;
    if (frame->format == AV_PIX_FMT_VAAPI) {
        transferred->format = AV_PIX_FMT_NV12;
        if (int r = av_hwframe_transfer_data(transferred, frame, 0); r < 0) return r;
        if (int r = av_frame_copy_props(transferred, frame); r < 0) return r;
        *out = transferred;
    }
    return 0;
}

}  // namespace

namespace {

// One packet through the decoder, as send_and_receive; a hardware decoder that fails before its
// first picture is reopened in software and given the packet again.
int run_packet(Decoder::Impl& impl, std::span<const std::uint8_t> data, std::uint64_t pts_us, AVFrame** out) {
    for (;;) {
        if (!impl.configured) return AVERROR(EINVAL);
        AVPacket* pkt = impl.packet;
        if (int r = av_new_packet(pkt, static_cast<int>(data.size())); r < 0) return r;
        std::memcpy(pkt->data, data.data(), data.size());
        if (impl.record_pending) {
            // A prepared decoder learns its stream's parameter sets as new extradata.
            const std::vector<std::uint8_t>& record = impl.config.record;
            std::uint8_t* side = av_packet_new_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, record.size());
            if (side == nullptr) {
                av_packet_unref(pkt);
                return AVERROR(ENOMEM);
            }
            std::memcpy(side, record.data(), record.size());
        }
        pkt->pts = static_cast<std::int64_t>(std::min<std::uint64_t>(pts_us, INT64_MAX));
        int r = send_and_receive(impl.ctx, pkt, impl.frame, impl.transferred, out);
        av_packet_unref(pkt);
        if (r == 0 && impl.options.fail_on_errors && (*out)->decode_error_flags != 0) {
            av_frame_unref(impl.frame);
            av_frame_unref(impl.transferred);
            r = AVERROR_INVALIDDATA;
        }
        if (r == 0 || r == AVERROR(EAGAIN)) impl.record_pending = false;
        if (r == 0) impl.decoded_once = true;
        if (r == 0 || r == AVERROR(EAGAIN) || !impl.hardware || impl.decoded_once) return r;
        hardware_decode_failed(r);
        auto ctx = open_context(impl.config, impl.options, false);
        if (!ctx) return ctx.error();
        avcodec_free_context(&impl.ctx);
        impl.ctx = *ctx;
        impl.hardware = false;
    }
}

}  // namespace

std::expected<std::optional<Picture>, CodecError> Decoder::decode_picture(std::span<const std::uint8_t> data,
                                                                          std::uint64_t pts_us) {
    if (data.empty()) return std::unexpected(CodecError{CodecError::EmptyFrame{}});
    AVFrame* f = nullptr;
    const int r = run_packet(*impl_, data, pts_us, &f);
    if (r == AVERROR(EAGAIN)) return std::optional<Picture>{};
    if (r < 0) return std::unexpected(CodecError{CodecError::Decode{r}});
    Picture p;
    if (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) {
        p.format = PictureFormat::YUV420P;
    } else if (f->format == AV_PIX_FMT_NV12) {
        p.format = PictureFormat::NV12;
    } else {
        av_frame_unref(f);
        return std::unexpected(CodecError{CodecError::Decode{AVERROR_PATCHWELCOME}});
    }
    p.width = static_cast<std::uint32_t>(f->width);
    p.height = static_cast<std::uint32_t>(f->height);
    for (int i = 0; i < 3; ++i) {
        p.planes[i] = f->data[i];
        p.strides[i] = f->linesize[i];
    }
    p.matrix = (f->colorspace == AVCOL_SPC_BT470BG || f->colorspace == AVCOL_SPC_SMPTE170M) ? ColorMatrix::BT601
                                                                                             : ColorMatrix::BT709;
    p.full_range = f->color_range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P;
    p.pts_us = f->pts > 0 ? static_cast<std::uint64_t>(f->pts) : 0;
    p.key = f->key_frame != 0;
    return std::optional<Picture>(p);
}

void Decoder::flush() {
    av_frame_unref(impl_->frame);
    av_frame_unref(impl_->transferred);
    avcodec_flush_buffers(impl_->ctx);
}

std::expected<std::optional<DecodedFrame>, CodecError> Decoder::decode(const CompressedSample& sample) {
    if (sample.data.empty()) return std::unexpected(CodecError{CodecError::EmptyFrame{}});
    AVFrame* f = nullptr;
    const int r = run_packet(*impl_, sample.data, sample.pts_us, &f);
    if (r == AVERROR(EAGAIN)) return std::optional<DecodedFrame>{};
    if (r < 0) return std::unexpected(CodecError{CodecError::Decode{r}});

    DecodedFrame out;
    out.width = static_cast<std::uint32_t>(f->width);
    out.height = static_cast<std::uint32_t>(f->height);
    out.pts_us = f->pts > 0 ? static_cast<std::uint64_t>(f->pts) : 0;
    out.key = f->key_frame != 0;
    const std::size_t w = out.width, h = out.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    out.y.resize(w * h);
    out.u.resize(cw * ch);
    out.v.resize(cw * ch);
    for (std::size_t row = 0; row < h; ++row) std::memcpy(&out.y[row * w], f->data[0] + row * f->linesize[0], w);
    if (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) {
        for (std::size_t row = 0; row < ch; ++row) {
            std::memcpy(&out.u[row * cw], f->data[1] + row * f->linesize[1], cw);
            std::memcpy(&out.v[row * cw], f->data[2] + row * f->linesize[2], cw);
        }
    } else if (f->format == AV_PIX_FMT_NV12) {
        for (std::size_t row = 0; row < ch; ++row)
            for (std::size_t col = 0; col < cw; ++col) {
                out.u[row * cw + col] = f->data[1][row * f->linesize[1] + 2 * col];
                out.v[row * cw + col] = f->data[1][row * f->linesize[1] + 2 * col + 1];
            }
    } else {
        av_frame_unref(f);
        return std::unexpected(CodecError{CodecError::Decode{AVERROR_PATCHWELCOME}});
    }
    av_frame_unref(f);
    return std::optional<DecodedFrame>(std::move(out));
}

}  // namespace quenlaris::codec::decoder
