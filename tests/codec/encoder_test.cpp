#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "capture/capture.h"
#include "capture/synthetic.h"
#include "codec/bitstream.h"
#include "codec/decoder.h"
#include "codec/encoder.h"

namespace quenlaris::codec {
namespace {

using namespace std::chrono_literals;
using capture::PixelBuffer;

// Frames handed on by an encoder, in order.
class Output {
public:
    Encoder::FrameCallback callback() {
        return [this](EncodedFrame f) {
            std::unique_lock lock(mutex_);
            blocked_ = held_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
            blocked_ = false;
            frames_.push_back(std::move(f));
            changed_.notify_all();
        };
    }
    bool wait_for(std::size_t count, std::chrono::seconds timeout = 30s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
    }
    std::vector<EncodedFrame> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // While held, the callback blocks: the encoder's worker is busy.
    void hold(bool on) {
        std::lock_guard lock(mutex_);
        held_ = on;
        changed_.notify_all();
    }
    // Waits until the worker sits blocked in the callback.
    bool wait_blocked() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return blocked_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<EncodedFrame> frames_;
    bool held_ = false;
    bool blocked_ = false;
};

std::shared_ptr<PixelBuffer> synthetic_frame(std::uint32_t w, std::uint32_t h, std::uint64_t index) {
    auto b = std::make_shared<PixelBuffer>(w, h);
    capture::synthetic::render(*b, index);
    return b;
}

double psnr(const PixelBuffer& source, const decoder::DecodedFrame& d) {
    double sum = 0;
    std::size_t n = 0;
    for (std::uint32_t row = 0; row < d.height; ++row)
        for (std::uint32_t col = 0; col < d.width; ++col) {
            double e = double(source.y()[row * source.stride() + col]) - d.y[row * d.width + col];
            sum += e * e;
            ++n;
        }
    const std::uint32_t cw = (d.width + 1) / 2;
    for (std::uint32_t row = 0; row < (d.height + 1) / 2; ++row)
        for (std::uint32_t col = 0; col < cw; ++col) {
            double eu = double(source.uv()[row * source.stride() + 2 * col]) - d.u[row * cw + col];
            double ev = double(source.uv()[row * source.stride() + 2 * col + 1]) - d.v[row * cw + col];
            sum += eu * eu + ev * ev;
            n += 2;
        }
    double mse = sum / double(n);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

bitstream::Format format_of(VideoCodec c) { return c == VideoCodec::H265 ? bitstream::Format::H265 : bitstream::Format::H264; }

// Encodes frames [first, first + count) one at a time (waiting for each), forcing key frames at
// the listed indices.
void encode_each(Encoder& encoder, Output& out, std::uint32_t w, std::uint32_t h, std::uint64_t first, std::size_t count,
                 std::vector<std::uint64_t> forced = {}) {
    std::size_t before = out.frames().size();
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t index = first + i;
        bool force = std::find(forced.begin(), forced.end(), index) != forced.end();
        ASSERT_TRUE(encoder.encode_at(synthetic_frame(w, h, index), 1000 + index * 33'333, force).has_value());
        ASSERT_TRUE(out.wait_for(before + i + 1)) << "frame " << index << " never came out";
    }
}

// The first four frames of a stream of w x h, the first a key frame carrying the record.
void encode_four(VideoCodec codec, std::uint32_t w, std::uint32_t h, std::vector<EncodedFrame>& frames) {
    Output out;
    auto encoder = Encoder::create({w, h, 3000, 30, 10, codec}, out.callback());
    ASSERT_TRUE(encoder.has_value());
    encode_each(**encoder, out, w, h, 0, 4);
    frames = out.frames();
    ASSERT_EQ(frames.size(), 4u);
    ASSERT_TRUE(frames[0].parameter_sets.has_value());
}

class EncoderRoundTrip : public ::testing::TestWithParam<VideoCodec> {};

// A key frame of new encoder settings carries its own parameter sets: a decoder still holding the
// old record (the new one travels apart and may come later) decodes it and what follows without
// a fault, though the two speeds differ in entropy coder and references.
TEST_P(EncoderRoundTrip, AKeyFrameOfNewSettingsDecodesWithTheOldRecord) {
    const VideoCodec codec = GetParam();
    constexpr std::uint32_t w = 640, h = 360;
    auto run = [&](Speed speed, std::uint64_t first) {
        Output out;
        EncoderConfig config{w, h, 3000, 30, 10, codec};
        config.hardware = HardwarePolicy::Never;
        config.speed = speed;
        config.adapt_speed = false;
        auto encoder = Encoder::create(config, out.callback());
        EXPECT_TRUE(encoder.has_value());
        if (encoder) encode_each(**encoder, out, w, h, first, 4);
        return out.frames();
    };
    const auto old_frames = run(Speed::VeryFast, 0);
    const auto new_frames = run(Speed::UltraFast, 4);
    ASSERT_EQ(old_frames.size(), 4u);
    ASSERT_EQ(new_frames.size(), 4u);
    ASSERT_TRUE(old_frames[0].parameter_sets && new_frames[0].parameter_sets);
    ASSERT_NE(*old_frames[0].parameter_sets, *new_frames[0].parameter_sets);

    auto builder = decoder::SampleBuilder::create(codec, w, h, *old_frames[0].parameter_sets);
    ASSERT_TRUE(builder.has_value());
    decoder::DecoderOptions strict;
    strict.fail_on_errors = true;
    auto dec = decoder::Decoder::create(*builder->config(), strict);
    ASSERT_TRUE(dec.has_value());
    std::uint64_t index = 0;
    for (const auto* frames : {&old_frames, &new_frames}) {
        for (const auto& f : *frames) {
            auto sample = builder->build_for_display(f.data, f.pts_us);
            ASSERT_TRUE(sample.has_value()) << index;
            auto picture = dec->decode(*sample);
            ASSERT_TRUE(picture.has_value()) << "frame " << index << ": " << to_string(picture.error());
            ASSERT_TRUE(picture->has_value()) << index;
            EXPECT_GT(psnr(*synthetic_frame(w, h, index), **picture), 30.0) << index;
            ++index;
        }
    }
}

TEST_P(EncoderRoundTrip, DecodesWithQualityCountersKeyFramesAndRecordOnlyWhenChanged) {
    const VideoCodec codec = GetParam();
    constexpr std::uint32_t w = 640, h = 360;
    Output out;
    auto encoder = Encoder::create({w, h, 3000, 30, 10, codec}, out.callback());
    ASSERT_TRUE(encoder.has_value()) << to_string(encoder.error());
    EXPECT_FALSE((*encoder)->hardware());
    encode_each(**encoder, out, w, h, 0, 30, {12, 25});
    auto frames = out.frames();
    ASSERT_EQ(frames.size(), 30u);

    // The record travels with the first frame only: later key frames repeat the same one.
    ASSERT_TRUE(frames[0].parameter_sets.has_value());
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_FALSE(frames[i].parameter_sets) << "frame " << i;

    auto builder = decoder::SampleBuilder::create(codec, w, h, *frames[0].parameter_sets);
    ASSERT_TRUE(builder.has_value()) << to_string(builder.error());
    auto dec = decoder::Decoder::create(*builder->config());
    ASSERT_TRUE(dec.has_value());
    const auto format = format_of(codec);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const EncodedFrame& f = frames[i];
        EXPECT_EQ(f.pts_us, 1000 + i * 33'333);
        EXPECT_FALSE(f.size.has_value());
        bool forced = i == 0 || i == 12 || i == 25;
        EXPECT_EQ(f.key, forced) << "frame " << i;
        bool idr = false;
        auto nals = bitstream::sample_nal_units(f.data, 4);
        ASSERT_FALSE(nals.empty());
        // Only a key frame carries parameter sets, the record's own, ahead of its picture.
        bitstream::ParameterSets in_band;
        bool picture_seen = false;
        for (auto nal : nals) {
            const auto type = bitstream::nal_type(format, nal);
            if (bitstream::is_parameter_set(format, type)) {
                EXPECT_TRUE(forced && !picture_seen) << "frame " << i;
                auto& list = format == bitstream::Format::H265 && type == 32 ? in_band.vps
                             : (format == bitstream::Format::H265 ? type == 33 : type == 7) ? in_band.sps
                                                                                               : in_band.pps;
                list.emplace_back(nal.begin(), nal.end());
            } else {
                picture_seen = true;
            }
            idr |= bitstream::is_idr(format, type);
        }
        if (forced) {
            EXPECT_EQ(in_band, bitstream::parse_record(format, *frames[0].parameter_sets)->parameter_sets) << i;
        }
        EXPECT_EQ(idr, forced) << "frame " << i;

        auto sample = builder->build_for_display(f.data, f.pts_us);
        ASSERT_TRUE(sample.has_value()) << to_string(sample.error());
        EXPECT_TRUE(sample->display_immediately);
        auto picture = dec->decode(*sample);
        ASSERT_TRUE(picture.has_value()) << to_string(picture.error());
        ASSERT_TRUE(picture->has_value()) << "no picture for frame " << i;
        const auto& p = **picture;
        ASSERT_EQ(p.width, w);
        ASSERT_EQ(p.height, h);
        EXPECT_EQ(capture::synthetic::read_counter(p.y.data(), p.width, p.width, p.height), std::optional<std::uint16_t>(i));
        EXPECT_GE(psnr(*synthetic_frame(w, h, i), p), 30.0) << "frame " << i;
    }
}

TEST_P(EncoderRoundTrip, NewSizeBringsANewRecordAndLowerBitrateSmallerFrames) {
    const VideoCodec codec = GetParam();
    Output first, second;
    auto a = Encoder::create({640, 360, 2000, 30, 10, codec}, first.callback());
    auto b = Encoder::create({320, 180, 2000, 30, 10, codec}, second.callback());
    ASSERT_TRUE(a && b);
    encode_each(**a, first, 640, 360, 0, 1);
    encode_each(**b, second, 320, 180, 0, 1);
    ASSERT_TRUE(first.frames()[0].parameter_sets && second.frames()[0].parameter_sets);
    EXPECT_NE(*first.frames()[0].parameter_sets, *second.frames()[0].parameter_sets);

    // The same 60 frames at 4000 kbps throughout, and with the rate cut to 150 kbps after 20.
    Output steady, cut;
    auto high = Encoder::create({640, 360, 4000, 30, 10, codec}, steady.callback());
    auto live = Encoder::create({640, 360, 4000, 30, 10, codec}, cut.callback());
    ASSERT_TRUE(high && live);
    encode_each(**high, steady, 640, 360, 0, 60);
    encode_each(**live, cut, 640, 360, 0, 20);
    ASSERT_TRUE((*live)->set_bitrate(150).has_value());
    encode_each(**live, cut, 640, 360, 20, 40);
    auto bytes = [](const std::vector<EncodedFrame>& frames, std::size_t from) {
        std::size_t total = 0;
        for (std::size_t i = from; i < frames.size(); ++i) total += frames[i].data.size();
        return total;
    };
    auto steady_frames = steady.frames(), cut_frames = cut.frames();
    ASSERT_EQ(cut_frames.size(), 60u);
    EXPECT_LT(bytes(cut_frames, 30) * 2, bytes(steady_frames, 30));
    EXPECT_EQ((*live)->rate_control().average_bits_per_second, 150'000);
    // A record travels only with a key frame and only when it differs from the last one sent
    // (an encoder reopened for the new rate may or may not change it).
    std::vector<std::uint8_t> last = *cut_frames[0].parameter_sets;
    for (std::size_t i = 1; i < cut_frames.size(); ++i) {
        if (!cut_frames[i].parameter_sets) continue;
        EXPECT_TRUE(cut_frames[i].key) << i;
        EXPECT_NE(*cut_frames[i].parameter_sets, last) << i;
        last = *cut_frames[i].parameter_sets;
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncoderRoundTrip, ::testing::Values(VideoCodec::H264, VideoCodec::H265),
                         [](const auto& info) { return codec_name(info.param); });

// The app's form: slice threads, pictures that reference the decoder's frame, and a flush that
// forgets the reference pictures (a delta frame after it decodes to nothing usable until a key).
TEST_P(EncoderRoundTrip, SliceThreadedPicturesWithoutCopyAndFlush) {
    const VideoCodec codec = GetParam();
    constexpr std::uint32_t w = 640, h = 360;
    Output out;
    auto encoder = Encoder::create({w, h, 3000, 30, 10, codec}, out.callback());
    ASSERT_TRUE(encoder.has_value());
    encode_each(**encoder, out, w, h, 0, 6, {4});
    auto frames = out.frames();
    ASSERT_EQ(frames.size(), 6u);
    auto builder = decoder::SampleBuilder::create(codec, w, h, *frames[0].parameter_sets);
    ASSERT_TRUE(builder.has_value());
    auto dec = decoder::Decoder::create(*builder->config(), decoder::DecoderOptions{4});
    ASSERT_TRUE(dec.has_value());
    auto reference = decoder::Decoder::create(*builder->config());
    ASSERT_TRUE(reference.has_value());
    for (std::size_t i = 0; i < 3; ++i) {
        auto copy = reference->decode(*builder->build_for_display(frames[i].data, frames[i].pts_us));
        auto picture = dec->decode_picture(frames[i].data, frames[i].pts_us);
        ASSERT_TRUE(picture.has_value() && picture->has_value()) << "no picture for frame " << i;
        ASSERT_TRUE(copy.has_value() && copy->has_value());
        const auto& p = **picture;
        EXPECT_EQ(p.width, w);
        EXPECT_EQ(p.height, h);
        EXPECT_EQ(p.format, decoder::PictureFormat::YUV420P);
        EXPECT_EQ(p.key, i == 0);
        // Slice threads give the very same picture as one thread, row by row.
        for (std::uint32_t row = 0; row < h; row += 37)
            EXPECT_EQ(0, std::memcmp(p.planes[0] + row * p.strides[0], &(**copy).y[row * w], w)) << "row " << row;
    }
    dec->flush();
    auto after = dec->decode_picture(frames[4].data, frames[4].pts_us); // the forced key frame
    ASSERT_TRUE(after.has_value() && after->has_value());
    EXPECT_TRUE((**after).key);
    EXPECT_FALSE(dec->decode_picture({}, 0).has_value());
}

// With the GPU preferred the stream decodes all the same: in software on a machine without a
// working render node, else as NV12 from the GPU within a few levels of the software picture.
TEST_P(EncoderRoundTrip, HardwarePreferredDecodesTheSameStream) {
    const VideoCodec codec = GetParam();
    constexpr std::uint32_t w = 640, h = 360;
    std::vector<EncodedFrame> frames;
    ASSERT_NO_FATAL_FAILURE(encode_four(codec, w, h, frames));
    auto builder = decoder::SampleBuilder::create(codec, w, h, *frames[0].parameter_sets);
    ASSERT_TRUE(builder.has_value());
    auto preferred = decoder::Decoder::create(*builder->config(), {0, decoder::HardwareDecode::Prefer});
    auto software = decoder::Decoder::create(*builder->config(), {1, decoder::HardwareDecode::Never});
    ASSERT_TRUE(preferred.has_value() && software.has_value());
    EXPECT_FALSE(software->hardware());
    if (!std::filesystem::exists("/dev/dri")) {
        EXPECT_FALSE(preferred->hardware());
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto reference = software->decode_picture(frames[i].data, frames[i].pts_us);
        auto picture = preferred->decode_picture(frames[i].data, frames[i].pts_us);
        ASSERT_TRUE(reference.has_value() && reference->has_value());
        ASSERT_TRUE(picture.has_value() && picture->has_value()) << "no picture for frame " << i;
        const auto& a = **reference;
        const auto& b = **picture;
        EXPECT_EQ(b.format, preferred->hardware() ? decoder::PictureFormat::NV12 : decoder::PictureFormat::YUV420P);
        ASSERT_EQ(b.width, w);
        ASSERT_EQ(b.height, h);
        const int tolerance = preferred->hardware() ? 3 : 0;
        for (std::uint32_t row = 0; row < h; row += 37) {
            for (std::uint32_t col = 0; col < w; col += 13) {
                const int diff = int(a.planes[0][row * a.strides[0] + col]) - int(b.planes[0][row * b.strides[0] + col]);
                ASSERT_LE(std::abs(diff), tolerance) << "frame " << i << " at " << col << "," << row;
            }
        }
    }
}

// A decoder opened with only its codec decodes the stream once it is given the format, picture
// for picture as one made with the format; before that, or for another codec, it refuses, and
// the announced size still bounds what it allocates.
TEST_P(EncoderRoundTrip, PreparedDecoderTakesTheFormatLater) {
    const VideoCodec codec = GetParam();
    const VideoCodec other = codec == VideoCodec::H264 ? VideoCodec::H265 : VideoCodec::H264;
    constexpr std::uint32_t w = 640, h = 360;
    std::vector<EncodedFrame> frames;
    ASSERT_NO_FATAL_FAILURE(encode_four(codec, w, h, frames));
    auto builder = decoder::SampleBuilder::create(codec, w, h, *frames[0].parameter_sets);
    ASSERT_TRUE(builder.has_value());
    auto reference = decoder::Decoder::create(*builder->config());
    auto prepared = decoder::Decoder::prepare(codec);
    ASSERT_TRUE(reference.has_value() && prepared.has_value());
    EXPECT_FALSE(prepared->decode_picture(frames[0].data, frames[0].pts_us).has_value()) << "decoded without a format";

    auto wrong = decoder::Decoder::prepare(other);
    ASSERT_TRUE(wrong.has_value());
    EXPECT_FALSE(wrong->configure(*builder->config()));
    ASSERT_TRUE(prepared->configure(*builder->config()));
    EXPECT_FALSE(prepared->configure(*builder->config())) << "configured twice";
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto a = reference->decode_picture(frames[i].data, frames[i].pts_us);
        auto b = prepared->decode_picture(frames[i].data, frames[i].pts_us);
        ASSERT_TRUE(a.has_value() && a->has_value());
        ASSERT_TRUE(b.has_value() && b->has_value()) << "no picture for frame " << i;
        ASSERT_EQ((*b)->width, w);
        ASSERT_EQ((*b)->height, h);
        for (std::uint32_t row = 0; row < h; ++row)
            ASSERT_EQ(0, std::memcmp((*a)->planes[0] + row * (*a)->strides[0], (*b)->planes[0] + row * (*b)->strides[0], w))
                << "frame " << i << " row " << row;
    }

    // Announced smaller than it is: the decoder will not allocate the picture.
    auto small = decoder::SampleBuilder::create(codec, 64, 64, *frames[0].parameter_sets);
    auto bounded = decoder::Decoder::prepare(codec);
    ASSERT_TRUE(small.has_value() && bounded.has_value());
    ASSERT_TRUE(bounded->configure(*small->config()));
    auto refused = bounded->decode_picture(frames[0].data, frames[0].pts_us);
    EXPECT_FALSE(refused.has_value() && refused->has_value()) << "decoded beyond the announced size";
}

TEST(Encoder, RateControlFollowsTheRequestedBitrate) {
    struct Case { std::uint32_t kbps; std::int64_t average, limit_bytes; };
    const Case cases[] = {{40, 100'000, 25'000}, {100, 100'000, 25'000}, {8000, 8'000'000, 2'000'000}};
    Output out;
    auto encoder = Encoder::create({320, 180, 1000, 30, 10, VideoCodec::H264}, out.callback());
    ASSERT_TRUE(encoder.has_value());
    EXPECT_EQ((*encoder)->rate_control().average_bits_per_second, 1'000'000);
    std::uint64_t index = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE((*encoder)->set_bitrate(c.kbps).has_value());
        encode_each(**encoder, out, 320, 180, index++, 1);
        RateControl rc = (*encoder)->rate_control();
        EXPECT_EQ(rc.average_bits_per_second, c.average) << c.kbps;
        EXPECT_EQ(rc.limit_bytes_per_second(), c.limit_bytes) << c.kbps;
        EXPECT_EQ(rc.buffer_bits, 2 * c.average) << c.kbps;
    }
}

// The key-frame interval is fps x seconds frames, with fps 0 taken as 1 and an interval of 0 as
// one second: at (0, 0) every frame is a key frame, at (300, 0) only the first of a few.
TEST(Encoder, KeyFrameIntervalFollowsTheClampedRateAndInterval) {
    struct Case { std::uint32_t fps, interval; bool all_key; };
    for (Case c : {Case{0, 0, true}, Case{1, 1, true}, Case{300, 0, false}, Case{30, 10, false}}) {
        Output out;
        auto encoder = Encoder::create({320, 180, 1000, c.fps, c.interval, VideoCodec::H264}, out.callback());
        ASSERT_TRUE(encoder.has_value());
        encode_each(**encoder, out, 320, 180, 0, 5);
        auto frames = out.frames();
        for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].key, c.all_key) << c.fps << "/" << c.interval << " frame " << i;
    }
}

TEST(Encoder, RefusesBadSettingsWithTheirTexts) {
    struct Case { EncoderConfig config; CodecError error; const char* text; };
    const Case cases[] = {
        {{1279, 720, 1000, 30, 10, VideoCodec::H264}, {CodecError::InvalidDimensions{1279, 720}}, "dimensiones inválidas: 1279x720"},
        {{0, 720, 1000, 30, 10, VideoCodec::H264}, {CodecError::InvalidDimensions{0, 720}}, "dimensiones inválidas: 0x720"},
        {{1280, 0, 1000, 30, 10, VideoCodec::H265}, {CodecError::InvalidDimensions{1280, 0}}, "dimensiones inválidas: 1280x0"},
        {{1280, 721, 1000, 30, 10, VideoCodec::H264}, {CodecError::InvalidDimensions{1280, 721}}, "dimensiones inválidas: 1280x721"},
        {{1280, 720, 1000, 30, 10, VideoCodec::Av1}, {CodecError::NoHardwareEncoder{VideoCodec::Av1}},
         "no hay codificador por hardware para Av1 en esta máquina"},
    };
    for (const Case& c : cases) {
        auto encoder = Encoder::create(c.config, [](EncodedFrame) {});
        ASSERT_FALSE(encoder.has_value());
        EXPECT_EQ(encoder.error(), c.error);
        EXPECT_EQ(to_string(encoder.error()), c.text);
    }
    // A frame of another size than configured.
    auto encoder = Encoder::create({320, 180, 1000, 30, 10, VideoCodec::H264}, [](EncodedFrame) {});
    ASSERT_TRUE(encoder.has_value());
    auto r = (*encoder)->encode_at(synthetic_frame(640, 360, 0), 0, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().tag(), 2);
}

TEST(Encoder, RequiringHardwareWithoutAVideoDeviceFails) {
    if (std::filesystem::exists("/dev/dri")) GTEST_SKIP() << "this machine has a video device";
    auto encoder = Encoder::create({320, 180, 1000, 30, 10, VideoCodec::H264, HardwarePolicy::Require}, [](EncodedFrame) {});
    ASSERT_FALSE(encoder.has_value());
    EXPECT_EQ(encoder.error(), (CodecError{CodecError::NoHardwareEncoder{VideoCodec::H264}}));
    auto fallback = Encoder::create({320, 180, 1000, 30, 10, VideoCodec::H264, HardwarePolicy::Prefer}, [](EncodedFrame) {});
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ((*fallback)->backend(), "libx264");
}

TEST(Encoder, BusyWorkerKeepsOnlyTheNewestFrameAndItsKeyRequest) {
    Output out;
    auto encoder = Encoder::create({320, 180, 1000, 30, 10, VideoCodec::H264}, out.callback());
    ASSERT_TRUE(encoder.has_value());
    encode_each(**encoder, out, 320, 180, 0, 3);
    // The worker blocks inside the callback of frame 3; frames 4 and 5 wait meanwhile.
    out.hold(true);
    ASSERT_TRUE((*encoder)->encode_at(synthetic_frame(320, 180, 3), 3, false).has_value());
    ASSERT_TRUE(out.wait_blocked());
    ASSERT_TRUE((*encoder)->encode_at(synthetic_frame(320, 180, 4), 4, true).has_value());
    ASSERT_TRUE((*encoder)->encode_at(synthetic_frame(320, 180, 5), 5, false).has_value());
    out.hold(false);
    ASSERT_TRUE(out.wait_for(5));
    std::this_thread::sleep_for(200ms);
    auto frames = out.frames();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[3].pts_us, 3u);
    EXPECT_EQ(frames[4].pts_us, 5u) << "frame 4 was replaced by frame 5";
    EXPECT_TRUE(frames[4].key) << "the replaced frame's key request passes on";
    // What the quality controller hears of it: six frames offered, one never encoded.
    auto load = (*encoder)->take_load();
    EXPECT_EQ(load.submitted, 6u);
    EXPECT_EQ(load.dropped, 1u);
    EXPECT_EQ(load.encoded, 5u);
    EXPECT_GT(load.encode_us_mean, 0u);
    EXPECT_EQ(load.interval_us, 33'333u);
    auto next = (*encoder)->take_load();
    EXPECT_EQ(next.submitted + next.dropped + next.encoded, 0u) << "each look starts afresh";
}

TEST(Encoder, DroppingFlushesPendingFramesAndStopsCallbacks) {
    auto out = std::make_shared<Output>();
    std::atomic<int> calls{0};
    {
        auto encoder = Encoder::create({320, 180, 1000, 30, 10, VideoCodec::H264}, [out, &calls](EncodedFrame f) {
            ++calls;
            out->callback()(std::move(f));
        });
        ASSERT_TRUE(encoder.has_value());
        ASSERT_TRUE((*encoder)->encode_at(synthetic_frame(320, 180, 0), 10, false).has_value());
        // Dropped at once: the waiting frame is still encoded and handed on before the drop returns.
    }
    EXPECT_EQ(calls.load(), 1);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), 1);
}

TEST(Encoder, SyntheticCaptureFeedsTheEncoderWithoutWaiting) {
    auto source = capture::Source::synthetic({{{0, 0, 640, 360}}});
    Output out;
    auto encoder = Encoder::create({640, 360, 3000, 60, 10, VideoCodec::H264}, out.callback());
    ASSERT_TRUE(encoder.has_value());
    std::shared_ptr<Encoder> shared = *encoder;
    std::atomic<bool> first{true};
    auto capturer = capture::Capturer::start(source, capture::CaptureConfig{1, 60, 1.0f, false}, [&](capture::CapturedFrame f) {
        (void)shared->encode_at(f.pixel_buffer, f.pts_us, first.exchange(false));
    });
    ASSERT_TRUE(capturer.has_value());
    ASSERT_TRUE(out.wait_for(20));
    capturer = std::unexpected(capture::CaptureError{capture::CaptureError::NoDisplay{}}); // stop capturing
    auto frames = out.frames();
    auto builder = decoder::SampleBuilder::create(VideoCodec::H264, 640, 360, *frames[0].parameter_sets);
    ASSERT_TRUE(builder.has_value());
    auto dec = decoder::Decoder::create(*builder->config());
    ASSERT_TRUE(dec.has_value());
    int last = -1;
    for (const auto& f : frames) {
        auto picture = dec->decode(*builder->build_for_display(f.data, f.pts_us));
        ASSERT_TRUE(picture && *picture);
        auto counter = capture::synthetic::read_counter((**picture).y.data(), 640, 640, 360);
        ASSERT_TRUE(counter.has_value());
        EXPECT_GT(int(*counter), last) << "frames come out in capture order";
        last = *counter;
    }
}

// Pictures of a run of frames decoded in order, the decoder rebuilt whenever a record comes.
std::vector<std::optional<std::uint16_t>> decode_counters(VideoCodec codec, std::uint32_t w, std::uint32_t h,
                                                          const std::vector<EncodedFrame>& frames) {
    std::vector<std::optional<std::uint16_t>> out;
    std::optional<decoder::SampleBuilder> builder;
    std::optional<decoder::Decoder> dec;
    for (const auto& f : frames) {
        if (f.parameter_sets) {
            auto b = decoder::SampleBuilder::create(codec, w, h, *f.parameter_sets);
            if (!b) return out;
            auto d = decoder::Decoder::create(*b->config());
            if (!d) return out;
            builder.emplace(std::move(*b));
            dec.emplace(std::move(*d));
        }
        if (!builder) return out;
        auto sample = builder->build_for_display(f.data, f.pts_us);
        if (!sample) return out;
        auto picture = dec->decode(*sample);
        if (!picture || !*picture) return out;
        out.push_back(capture::synthetic::read_counter((**picture).y.data(), w, w, h));
    }
    return out;
}

// An encoder too slow for its frame interval steps its speed down, keeps a decodable stream
// across the change, and the next encoder for the same workload starts where it ended.
// A lower frame rate from the quality controller must not cost the viewer a key frame: libx264
// follows it in the same stream, and the load is judged against the new interval.
TEST(Encoder, FollowsANewFrameRateWithoutAKeyFrame) {
    EncoderConfig config{320, 180, 1000, 60, 10, VideoCodec::H264};
    config.hardware = HardwarePolicy::Never;
    Output out;
    auto encoder = Encoder::create(config, out.callback());
    ASSERT_TRUE(encoder.has_value());
    ASSERT_TRUE((*encoder)->follows_frame_rate());
    const auto before = key_frame_tally();
    encode_each(**encoder, out, 320, 180, 0, 4);
    (void)(*encoder)->take_load();
    ASSERT_TRUE((*encoder)->set_frame_rate(42).has_value());
    encode_each(**encoder, out, 320, 180, 4, 4);
    ASSERT_TRUE((*encoder)->set_frame_rate(0).has_value()) << "taken as 1, like the configuration's";
    encode_each(**encoder, out, 320, 180, 8, 2);
    const auto load = (*encoder)->take_load();
    EXPECT_EQ(load.interval_us, 1'000'000u);
    // The rate asked for stays what it was; only what the codec is handed is scaled.
    EXPECT_EQ((*encoder)->rate_control().average_bits_per_second, 1'000'000);
    auto frames = out.frames();
    ASSERT_EQ(frames.size(), 10u);
    EXPECT_TRUE(frames[0].key);
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_FALSE(frames[i].key) << i;
        EXPECT_FALSE(frames[i].parameter_sets) << i;
    }
    auto counters = decode_counters(VideoCodec::H264, 320, 180, frames);
    ASSERT_EQ(counters.size(), frames.size()) << "one stream, decodable throughout";
    const auto after = key_frame_tally();
    EXPECT_EQ(after.opened - before.opened, 1u);
    EXPECT_EQ(after.speed_change + after.rate_change + after.forced + after.periodic,
              before.speed_change + before.rate_change + before.forced + before.periodic);

    // A codec that would need a new session says so instead.
    detail::set_fake_hardware(detail::FakeHardware{"libx264", "tune=zerolatency:preset=ultrafast:forced-idr=1", false});
    Output hw_out;
    EncoderConfig hw = config;
    hw.hardware = HardwarePolicy::Require;
    auto device = Encoder::create(hw, hw_out.callback());
    detail::set_fake_hardware(std::nullopt);
    ASSERT_TRUE(device.has_value());
    EXPECT_FALSE((*device)->follows_frame_rate());
    EXPECT_FALSE((*device)->set_frame_rate(30).has_value());
}

TEST(Encoder, TooSlowForTheIntervalStepsDownToTheFastestSpeed) {
    constexpr std::uint32_t w = 1920, h = 1080;
    EncoderConfig config{w, h, 8000, 240, 10, VideoCodec::H264};
    config.threads = 1;
    config.hardware = HardwarePolicy::Never;
    config.speed = Speed::VeryFast;
    Output out;
    auto encoder = Encoder::create(config, out.callback());
    ASSERT_TRUE(encoder.has_value());
    // A 4.2 ms interval at 1080p on one thread: no speed of x264 fits, so it ends at the fastest.
    const std::size_t frames = 2 * SpeedGovernor::kSlowWindows * SpeedGovernor::kWindow + 4;
    encode_each(**encoder, out, w, h, 0, frames);
    EXPECT_EQ((*encoder)->speed(), Speed::UltraFast);
    auto load = (*encoder)->take_load();
    EXPECT_TRUE(load.at_fastest);
    EXPECT_EQ(load.speed, Speed::UltraFast);
    auto counters = decode_counters(VideoCodec::H264, w, h, out.frames());
    ASSERT_EQ(counters.size(), frames) << "the stream decodes across both changes";
    for (std::size_t i = 0; i < frames; ++i) EXPECT_EQ(counters[i], std::optional<std::uint16_t>(i)) << i;

    config.speed.reset();
    Output again;
    auto next = Encoder::create(config, again.callback());
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ((*next)->speed(), Speed::UltraFast);
}

// Frames late against the budget whose mean still fits the interval make the encoder choose a
// faster speed, but a new codec starts with a key frame: the change waits for the next key frame
// the stream sends anyway, asked for or periodic, and the stream has no key frame of its own.
TEST(Encoder, ASpeedChangeTheMeanFitsRidesTheNextKeyFrame) {
    constexpr std::uint32_t w = 320, h = 180;
    struct Restore {
        ~Restore() { detail::set_software_encode_time(std::chrono::microseconds(0)); }
    } restore;
    struct Case {
        const char* what;
        std::uint32_t keyframe_interval;   // seconds, at 10 fps
        std::vector<std::uint64_t> forced; // frames asked to be key frames
        std::size_t frames;
        std::vector<std::size_t> keys;     // the frames that are key frames
        std::uint64_t periodic, forced_keys;
    };
    // Two windows of 30 frames at 86 ms make the choice (over 85 % of the 100 ms interval, and
    // under all of it); it is waiting from frame 60 on.
    const Case cases[] = {
        {"asked for", 10, {70}, 75, {0, 70}, 0, 1},
        {"periodic, every 8 s", 8, {}, 85, {0, 80}, 1, 0},
    };
    for (const Case& c : cases) {
        detail::set_software_encode_time(std::chrono::milliseconds(86));
        EncoderConfig config{w, h, 1000, 10, c.keyframe_interval, VideoCodec::H264};
        config.hardware = HardwarePolicy::Never;
        config.speed = Speed::VeryFast;
        Output out;
        auto encoder = Encoder::create(config, out.callback());
        ASSERT_TRUE(encoder.has_value());
        const auto before = key_frame_tally();
        encode_each(**encoder, out, w, h, 0, 65, c.forced);
        EXPECT_EQ((*encoder)->speed(), Speed::VeryFast) << c.what << ": no key frame came yet";
        encode_each(**encoder, out, w, h, 65, c.frames - 65, c.forced);
        EXPECT_EQ((*encoder)->speed(), Speed::SuperFast) << c.what;
        const auto after = key_frame_tally();
        EXPECT_EQ(after.speed_change, before.speed_change) << c.what;
        EXPECT_EQ(after.periodic - before.periodic, c.periodic) << c.what;
        EXPECT_EQ(after.forced - before.forced, c.forced_keys) << c.what;
        const auto frames = out.frames();
        std::vector<std::size_t> keys;
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (frames[i].key) keys.push_back(i);
        // The periodic key frame comes where the old codec would have made it.
        EXPECT_EQ(keys, c.keys) << c.what;
        auto counters = decode_counters(VideoCodec::H264, w, h, frames);
        ASSERT_EQ(counters.size(), c.frames) << c.what << ": the stream decodes across the change";
        for (std::size_t i = 0; i < c.frames; ++i) EXPECT_EQ(counters[i], std::optional<std::uint16_t>(i)) << i;
    }
}

// There is no GPU here: a software codec stands in for the hardware encoder.
class FakeHardwareEncoder : public ::testing::Test {
protected:
    void TearDown() override { detail::set_fake_hardware(std::nullopt); }
    static constexpr const char* kWorks = "tune=zerolatency:preset=ultrafast:forced-idr=1";
};

TEST_F(FakeHardwareEncoder, FailingToOpenOrToEncodeTheFirstFrameFallsBackToSoftware) {
    struct Case {
        const char* what;
        detail::FakeHardware fake;
    };
    const Case cases[] = {
        {"the encoder does not open", {"libx264", kWorks, true}},
        {"the first frame does not come back at once", {"libx264", "preset=medium", false}},
    };
    for (const Case& c : cases) {
        detail::set_fake_hardware(c.fake);
        Output out;
        auto encoder = Encoder::create({320, 180, 1000, 30, 10, VideoCodec::H264}, out.callback());
        ASSERT_TRUE(encoder.has_value()) << c.what;
        EXPECT_FALSE((*encoder)->hardware()) << c.what;
        EXPECT_EQ((*encoder)->backend(), "libx264") << c.what;
        encode_each(**encoder, out, 320, 180, 0, 3);
        auto counters = decode_counters(VideoCodec::H264, 320, 180, out.frames());
        EXPECT_EQ(counters.size(), 3u) << c.what;
        EXPECT_TRUE(out.frames()[0].key);
        // Requiring hardware refuses instead.
        auto required = Encoder::create({320, 180, 1000, 30, 10, VideoCodec::H264, HardwarePolicy::Require},
                                        [](EncodedFrame) {});
        ASSERT_FALSE(required.has_value()) << c.what;
        EXPECT_EQ(required.error(), (CodecError{CodecError::NoHardwareEncoder{VideoCodec::H264}}));
    }
    // Once hardware failed, later encoders go to software without trying it again.
    detail::FakeHardware broken{"libx264", "preset=medium", false};
    broken.attempts = std::make_shared<std::atomic<int>>(0);
    detail::set_fake_hardware(broken);
    ASSERT_TRUE(Encoder::create({320, 180, 1000, 30, 10, VideoCodec::H264}, [](EncodedFrame) {}).has_value());
    ASSERT_TRUE(Encoder::create({320, 180, 1000, 30, 10, VideoCodec::H264}, [](EncodedFrame) {}).has_value());
    EXPECT_EQ(broken.attempts->load(), 1);
}

TEST_F(FakeHardwareEncoder, AWorkingOneIsUsedStartsWithAKeyFrameAndReopensOnlyForLargeSpacedChanges) {
    detail::set_fake_hardware(detail::FakeHardware{"libx264", kWorks, false});
    Output out;
    auto encoder = Encoder::create({320, 180, 1000, 30, 10, VideoCodec::H264}, out.callback());
    ASSERT_TRUE(encoder.has_value());
    EXPECT_TRUE((*encoder)->hardware());
    EXPECT_EQ((*encoder)->backend(), "fake-libx264");
    Encoder& e = **encoder;
    std::uint64_t index = 0;
    encode_each(e, out, 320, 180, index, 2);
    index += 2;
    EXPECT_TRUE(out.frames()[0].key) << "the probe's frame was not handed on: the first real one is a key frame";
    EXPECT_TRUE(out.frames()[0].parameter_sets.has_value());
    EXPECT_FALSE(out.frames()[1].key);

    struct Step { std::uint32_t kbps; std::int64_t applied; };
    // 10 % is not worth a reopen; 40 % is; another 50 % right after waits for the 2 s spacing.
    for (Step step : {Step{900, 1'000'000}, Step{600, 600'000}, Step{300, 600'000}}) {
        ASSERT_TRUE(e.set_bitrate(step.kbps).has_value());
        encode_each(e, out, 320, 180, index++, 1);
        EXPECT_EQ(e.rate_control().average_bits_per_second, step.applied) << step.kbps;
    }
    auto frames = out.frames();
    EXPECT_TRUE(frames[3].key) << "the reopened session starts with a key frame";
    EXPECT_FALSE(frames[4].key);
    auto counters = decode_counters(VideoCodec::H264, 320, 180, frames);
    ASSERT_EQ(counters.size(), frames.size());
    for (std::size_t i = 0; i < counters.size(); ++i) EXPECT_EQ(counters[i], std::optional<std::uint16_t>(i)) << i;
}

}  // namespace
}  // namespace quenlaris::codec
