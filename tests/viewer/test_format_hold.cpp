// Frames that come ahead of their format wait for it, within bounds.
#include "core/format_hold.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "capture/synthetic.h"
#include "codec/encoder.h"

namespace quenlaris::core::viewer {
namespace {

using proto::assembler::AssembledFrame;
using proto::control::VideoCodec;
using Verdict = FormatHold::Verdict;

// Four frames of a small stream at one speed: a key frame carrying its parameter sets, then
// three deltas, numbered from `first`, with the stream's record.
struct Encoded {
    std::vector<AssembledFrame> frames;
    std::vector<std::uint8_t> record;
};
Encoded encode(codec::Speed speed, std::uint32_t first) {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<codec::EncodedFrame> out;
    codec::EncoderConfig config{64, 64, 500, 30, 10, VideoCodec::H264};
    config.hardware = codec::HardwarePolicy::Never;
    config.speed = speed;
    config.adapt_speed = false;
    auto encoder = codec::Encoder::create(config, [&](codec::EncodedFrame f) {
        std::lock_guard lock(mutex);
        out.push_back(std::move(f));
        done.notify_all();
    });
    EXPECT_TRUE(encoder.has_value());
    Encoded e;
    if (!encoder) return e;
    for (std::uint32_t i = 0; i < 4; ++i) {
        auto buffer = std::make_shared<capture::PixelBuffer>(64, 64);
        capture::synthetic::render(*buffer, first + i);
        EXPECT_TRUE((*encoder)->encode_at(buffer, 1000 + i * 33'333, false).has_value());
        std::unique_lock lock(mutex);
        EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return out.size() > i; }));
    }
    encoder->reset();
    for (std::uint32_t i = 0; i < out.size(); ++i) {
        if (out[i].parameter_sets) e.record = *out[i].parameter_sets;
        e.frames.push_back(AssembledFrame{std::move(out[i].data), first + i, 0, 0, 0, out[i].key ? std::uint8_t{1} : std::uint8_t{0}});
    }
    return e;
}

// The same pictures at two speeds: two formats of one stream, the second numbered after the first.
struct TwoFormats {
    Encoded old_stream, new_stream;
    bool usable() const {
        return old_stream.frames.size() == 4 && new_stream.frames.size() == 4 && old_stream.record != new_stream.record;
    }
};
TwoFormats two_formats() { return {encode(codec::Speed::VeryFast, 0), encode(codec::Speed::UltraFast, 4)}; }

std::vector<std::uint32_t> numbers(const std::vector<AssembledFrame>& frames) {
    std::vector<std::uint32_t> n;
    for (const auto& f : frames) n.push_back(f.frame);
    return n;
}

TEST(FormatHold, AKeyFrameOfAFormatStillComingWaitsWithItsFollowers) {
    const TwoFormats formats = two_formats();
    ASSERT_TRUE(formats.usable());
    const auto& [old_stream, new_stream] = formats;
    ASSERT_FALSE(in_band_sets(VideoCodec::H264, new_stream.frames[0].data).empty());
    EXPECT_TRUE(in_band_sets(VideoCodec::H264, new_stream.frames[1].data).empty());

    struct Case {
        const char* what;
        bool first_format_known;             // the old format came before
        std::vector<std::uint8_t> arriving;  // the record that comes next
        std::vector<std::uint32_t> released;
        bool dropped;
    };
    const Case cases[] = {
        {"a new format overtaken by its key frame", true, new_stream.record, {4, 5, 6, 7}, false},
        {"the first format overtaken by the first key frame", false, new_stream.record, {4, 5, 6, 7}, false},
        {"another format than the held key frame's", true, old_stream.record, {}, true},
    };
    for (const Case& tc : cases) {
        FormatHold hold(VideoCodec::H264);
        if (tc.first_format_known) {
            EXPECT_TRUE(hold.on_format(0, VideoCodec::H264, old_stream.record).frames.empty());
            for (auto f : old_stream.frames) EXPECT_EQ(hold.offer(f), Verdict::Pass) << tc.what << ": the format's own";
        }
        for (auto f : new_stream.frames) EXPECT_EQ(hold.offer(f), Verdict::Held) << tc.what;
        EXPECT_TRUE(hold.holding(0));
        // Another stream is not held up.
        auto other = old_stream.frames[1];
        other.stream = 1;
        EXPECT_EQ(hold.offer(other), Verdict::Pass) << tc.what;
        auto released = hold.on_format(0, VideoCodec::H264, tc.arriving);
        EXPECT_EQ(numbers(released.frames), tc.released) << tc.what;
        EXPECT_EQ(released.dropped, tc.dropped) << tc.what;
        EXPECT_FALSE(hold.holding(0));
        if (!tc.dropped) {
            auto again = new_stream.frames[0];
            EXPECT_EQ(hold.offer(again), Verdict::Pass) << tc.what << ": the key frame now matches its format";
        }
    }
}

// After asking for a key frame the host sends the format again with it: a key frame of the known
// format that comes first waits for that format too, or the app's new decoder would start
// without it and ask again, and again.
TEST(FormatHold, AfterAskingAKeyFrameWaitsForTheFormatSentAgain) {
    const auto stream = encode(codec::Speed::UltraFast, 0);
    ASSERT_EQ(stream.frames.size(), 4u);
    for (bool format_first : {false, true}) {
        FormatHold hold(VideoCodec::H264);
        hold.on_format(0, VideoCodec::H264, stream.record);
        auto key = stream.frames[0];
        EXPECT_EQ(hold.offer(key), Verdict::Pass) << "not asked for";
        hold.expect(0);
        if (format_first) {
            EXPECT_TRUE(hold.on_format(0, VideoCodec::H264, stream.record).frames.empty());
        }
        auto again = stream.frames[0];
        auto next = stream.frames[1];
        if (format_first) {
            EXPECT_EQ(hold.offer(again), Verdict::Pass);
            EXPECT_EQ(hold.offer(next), Verdict::Pass);
            continue;
        }
        EXPECT_EQ(hold.offer(again), Verdict::Held);
        EXPECT_EQ(hold.offer(next), Verdict::Held);
        EXPECT_EQ(numbers(hold.on_format(0, VideoCodec::H264, stream.record).frames),
                  (std::vector<std::uint32_t>{0, 1}));
        auto later = stream.frames[0];
        EXPECT_EQ(hold.offer(later), Verdict::Pass) << "the format came: nothing more expected";
    }
}

// The app starts a new decoder with each format: a key frame that went on before a format is
// lost to it only when it may be that format's own, and the old format's key frame is not.
TEST(FormatHold, TellsWhetherTheFormatsKeyFrameWentOnBeforeIt) {
    const TwoFormats formats = two_formats();
    ASSERT_TRUE(formats.usable());
    const auto& [old_stream, new_stream] = formats;
    AssembledFrame bare = old_stream.frames[1];
    bare.keyframe = 1;
    struct Case {
        const char* what;
        std::optional<AssembledFrame> key;  // what went on after the old format
        std::vector<std::uint8_t> arriving;
        bool went_ahead;
    };
    const Case cases[] = {
        {"the old format's key frame, then a new format", old_stream.frames[0], new_stream.record, false},
        {"no key frame since the old format", std::nullopt, new_stream.record, false},
        {"a key frame with no sets of its own", bare, new_stream.record, true},
        {"the same format sent again after its key frame", old_stream.frames[0], old_stream.record, true},
    };
    for (const Case& tc : cases) {
        FormatHold hold(VideoCodec::H264);
        hold.on_format(0, VideoCodec::H264, old_stream.record);
        if (tc.key) {
            auto key = *tc.key;
            EXPECT_EQ(hold.offer(key), Verdict::Pass) << tc.what;
        }
        auto delta = old_stream.frames[2];
        EXPECT_EQ(hold.offer(delta), Verdict::Pass) << tc.what;
        const auto released = hold.on_format(0, VideoCodec::H264, tc.arriving);
        EXPECT_EQ(released.key_went_ahead, tc.went_ahead) << tc.what;
        EXPECT_FALSE(hold.on_format(0, VideoCodec::H264, tc.arriving).key_went_ahead) << tc.what << ": once";
    }
}

TEST(FormatHold, KeyFramesWithoutTheirOwnSetsAndLongWaitsGoOn) {
    const auto stream = encode(codec::Speed::UltraFast, 0);
    ASSERT_EQ(stream.frames.size(), 4u);
    // An older host's key frame carries no parameter sets: nothing to tell, it goes on.
    FormatHold hold(VideoCodec::H264);
    AssembledFrame bare = stream.frames[1];
    bare.keyframe = 1;
    EXPECT_EQ(hold.offer(bare), Verdict::Pass);

    // A wait longer than the bound lets everything go; the stream then goes on as usual.
    auto key = stream.frames[0];
    EXPECT_EQ(hold.offer(key), Verdict::Held);
    for (std::size_t i = 1; i < FormatHold::kMaxFrames; ++i) {
        auto f = stream.frames[1];
        EXPECT_EQ(hold.offer(f), Verdict::Held) << i;
    }
    auto one_more = stream.frames[1];
    EXPECT_EQ(hold.offer(one_more), Verdict::Overflow);
    EXPECT_FALSE(hold.holding(0));
    auto after = stream.frames[2];
    EXPECT_EQ(hold.offer(after), Verdict::Pass);
    // A gap lets go of what was held.
    auto key_again = stream.frames[0];
    EXPECT_EQ(hold.offer(key_again), Verdict::Held);
    EXPECT_TRUE(hold.drop(0));
    EXPECT_FALSE(hold.drop(0));
}

}  // namespace
}  // namespace quenlaris::core::viewer
