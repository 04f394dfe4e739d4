#include "app/screen/sample_renderer.h"

#include <QMetaObject>
#include <QPointer>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>

#include "app/ql/text.h"
#include "codec/decoder.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace quenlaris::app {
namespace dec = codec::decoder;

namespace {

// Slice threads as the machine allows, on the GPU where one decodes.
const dec::DecoderOptions kDecoderOptions{0, dec::HardwareDecode::Prefer};

// The libavcodec stream of one format, and the converter to the target size.
struct Stream {
    uint64_t formatId = 0;
    std::optional<dec::SampleBuilder> builder;
    std::optional<dec::Decoder> decoder;
    bool prepared = false;  // the decoder was opened ahead and has no format yet
    SwsContext* sws = nullptr;
    ~Stream() { sws_freeContext(sws); }
};

QImage convert(Stream& s, const dec::Picture& p, QSize target) {
    if (target.isEmpty()) target = QSize(static_cast<int>(p.width), static_cast<int>(p.height));
    const AVPixelFormat src = p.format == dec::PictureFormat::NV12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    s.sws = sws_getCachedContext(s.sws, static_cast<int>(p.width), static_cast<int>(p.height), src, target.width(),
                                 target.height(), AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (s.sws == nullptr) return {};
    const int matrix = p.matrix == dec::ColorMatrix::BT601 ? SWS_CS_ITU601 : SWS_CS_ITU709;
    sws_setColorspaceDetails(s.sws, sws_getCoefficients(matrix), p.full_range ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT),
                             1, 0, 1 << 16, 1 << 16);
    QImage image(target, QImage::Format_RGB32);
    uint8_t* dst[4] = {image.bits(), nullptr, nullptr, nullptr};
    int dstStride[4] = {static_cast<int>(image.bytesPerLine()), 0, 0, 0};
    sws_scale(s.sws, p.planes, p.strides, 0, static_cast<int>(p.height), dst, dstStride);
    return image;
}

std::shared_ptr<const SampleRenderer::Planes> copyPlanes(const dec::Picture& p) {
    auto out = std::make_shared<SampleRenderer::Planes>();
    out->nv12 = p.format == dec::PictureFormat::NV12;
    out->width = static_cast<int>(p.width);
    out->height = static_cast<int>(p.height);
    out->bt601 = p.matrix == dec::ColorMatrix::BT601;
    out->fullRange = p.full_range;
    const int cw = (out->width + 1) / 2, ch = (out->height + 1) / 2;
    const int count = out->nv12 ? 2 : 3;
    for (int i = 0; i < count; ++i) {
        const int bytes = i == 0 ? out->width : out->nv12 ? cw * 2 : cw;
        const int lines = i == 0 ? out->height : ch;
        out->lineBytes[i] = bytes;
        out->lines[i] = lines;
        out->plane[i].resize(static_cast<size_t>(bytes) * static_cast<size_t>(lines));
        for (int y = 0; y < lines; ++y) {
            std::memcpy(out->plane[i].data() + static_cast<size_t>(y) * static_cast<size_t>(bytes),
                        p.planes[i] + static_cast<ptrdiff_t>(y) * p.strides[i], static_cast<size_t>(bytes));
        }
    }
    return out;
}

}  // namespace

uint64_t monotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

SampleRenderer::SampleRenderer(QObject* parent) : QObject(parent) { thread_ = std::thread([this] { run(); }); }

SampleRenderer::~SampleRenderer() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        dropQueueLocked();
    }
    wake_.notify_all();
    thread_.join();
}

void SampleRenderer::dropQueueLocked() {
    for (const Pending& p : queue_) ql_sample_release(p.sample);
    queue_.clear();
}

void SampleRenderer::needKeyframe() {
    ++keyframeRequests_;
    QPointer<SampleRenderer> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self && self->onKeyframeNeeded) self->onKeyframeNeeded();
        },
        Qt::QueuedConnection);
}

void SampleRenderer::enqueue(QlVideoSample* sample) {
    if (sample == nullptr ) return;
    const uint64_t sinkUs = monotonicUs();
    const bool key = ql_sample_is_key(sample);
    bool askKey = false;
    {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        if (key) {
            // A key frame makes whatever still waits useless.
            dropQueueLocked();
            waitingForKey_ = false;
        } else if (waitingForKey_) {
            // Damage, or a stream joined midway: hold the picture still until the next key
            // frame, and ask for one now and then (a request may be lost or held back).
            if (sinkUs - keyAskedUs_ < kKeyAskIntervalUs) return;
            keyAskedUs_ = sinkUs;
            askKey = true;
        } else if (queue_.size() + 1 >= kQueueBound) {
            // Decoding fell behind with no key frame in sight: drop it all and start again
            // from the next key frame.
            dropQueueLocked();
            waitingForKey_ = true;
            keyAskedUs_ = sinkUs;
            flushDecoder_ = true;
            askKey = true;
        }
        if (!askKey) queue_.push_back(Pending{ql_sample_retain(sample), sinkUs});
    }
    if (askKey) {
        needKeyframe();
        return;
    }
    wake_.notify_one();
}

void SampleRenderer::flush() {
    {
        std::lock_guard lock(mutex_);
        dropQueueLocked();
        waitingForKey_ = true;
        flushDecoder_ = true;
        ++epoch_;
        shown_ = Shown{};
    }
    emit pictureReady();
}

void SampleRenderer::setOutput(Output output) {
    std::lock_guard lock(mutex_);
    output_ = output;
}

void SampleRenderer::setTargetSize(QSize size) {
    std::lock_guard lock(mutex_);
    target_ = size;
}

SampleRenderer::Shown SampleRenderer::picture() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

void SampleRenderer::run() {
    Stream stream;
    // Opened while the session starts, so that the first key frame finds it ready. Sessions ask
    // for H.264; a stream of another codec gets a decoder of its own below.
    if (auto decoder = dec::Decoder::prepare(codec::VideoCodec::H264, kDecoderOptions)) {
        stream.decoder = std::move(*decoder);
        stream.prepared = true;
    }
    uint64_t sequence = 0;
    for (;;) {
        QlVideoSample* sample = nullptr;
        uint64_t sinkUs = 0;
        uint64_t epoch = 0;
        QSize target;
        Output output = Output::Image;
        bool flushNow = false;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            sample = queue_.front().sample;
            sinkUs = queue_.front().sinkUs;
            queue_.pop_front();
            epoch = epoch_;
            target = target_;
            output = output_;
            flushNow = std::exchange(flushDecoder_, false);
        }
        if (flushNow && stream.decoder) stream.decoder->flush();

        bool failed = false;
        // A new stream format makes a new decoder.
        const uint64_t formatId = ql_sample_format_id(sample);
        if (!stream.decoder || stream.prepared || formatId != stream.formatId) {
            std::optional<dec::Decoder> prepared;
            if (std::exchange(stream.prepared, false)) prepared = std::move(stream.decoder);
            stream.decoder.reset();
            stream.builder.reset();
            stream.formatId = formatId;
            size_t recordSize = 0;
            const uint8_t* record = ql_sample_extradata(sample, &recordSize);
            const auto codec = ql_sample_codec(sample) == QL_CODEC_HEVC ? codec::VideoCodec::H265 : codec::VideoCodec::H264;
            auto builder = dec::SampleBuilder::create(codec, ql_sample_width(sample), ql_sample_height(sample),
                                                      std::span<const uint8_t>(record, record ? recordSize : 0));
            if (builder) {
                if (prepared && prepared->configure(*builder->config())) {
                    stream.decoder = std::move(prepared);
                } else if (auto decoder = dec::Decoder::create(*builder->config(), kDecoderOptions)) {
                    stream.decoder = std::move(*decoder);
                }
                if (stream.decoder) stream.builder = std::move(*builder);
            }
            failed = !stream.decoder;
        }
        std::optional<QImage> image;
        std::shared_ptr<const Planes> planes;
        if (!failed) {
            size_t size = 0;
            const uint8_t* data = ql_sample_data(sample, &size);
            // Checked as length-prefixed NAL units of this stream before it reaches the decoder.
            auto checked = stream.builder->build_for_display(std::span<const uint8_t>(data, data ? size : 0), 0);
            if (!checked) {
                failed = true;
            } else {
                auto picture = stream.decoder->decode_picture(checked->data, ql_sample_host_timestamp(sample));
                if (!picture) {
                    failed = true;
                } else if (picture->has_value()) {
                    if (output == Output::Planes) {
                        planes = copyPlanes(**picture);
                    } else {
                        image = convert(stream, **picture, target);
                    }
                }
            }
        }
        ql_sample_release(sample);

        if (failed) {
            if (stream.decoder) stream.decoder->flush();
            {
                std::lock_guard lock(mutex_);
                dropQueueLocked();
                waitingForKey_ = true;
                keyAskedUs_ = monotonicUs();
            }
            needKeyframe();
            continue;
        }
        if (!planes && (!image || image->isNull())) continue;
        ++decoded_;
        {
            std::lock_guard lock(mutex_);
            if (epoch != epoch_) continue;  // flushed meanwhile: an old display's picture
            shown_ = Shown{image ? std::move(*image) : QImage(), std::move(planes), sinkUs, ++sequence};
        }
        if (!updatePending_.exchange(true)) {
            QPointer<SampleRenderer> self(this);
            QMetaObject::invokeMethod(
                this,
                [self] {
                    if (!self) return;
                    self->updatePending_ = false;
                    emit self->pictureReady();
                },
                Qt::QueuedConnection);
        }
    }
}

}  // namespace quenlaris::app
