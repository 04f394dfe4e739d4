#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "capture/synthetic.h"
#include "codec/bitstream.h"
#include "codec/decoder.h"
#include "codec/encoder.h"

namespace quenlaris::codec {
namespace {

using namespace bitstream;

// The decoder configuration record of a real encoder's first frame.
Bytes record_of(VideoCodec codec, std::uint32_t w = 640, std::uint32_t h = 360) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Bytes> record;
    auto encoder = Encoder::create({w, h, 1000, 30, 10, codec}, [&](EncodedFrame f) {
        std::lock_guard lock(m);
        if (f.parameter_sets) record = f.parameter_sets;
        cv.notify_all();
    });
    if (!encoder) return {};
    auto frame = std::make_shared<capture::PixelBuffer>(w, h);
    capture::synthetic::render(*frame, 0);
    (void)(*encoder)->encode_at(frame, 0, true);
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return record.has_value(); });
    return record.value_or(Bytes{});
}

struct RecordCase {
    VideoCodec codec;
    Format format;
};

class Records : public ::testing::TestWithParam<RecordCase> {
protected:
    static void SetUpTestSuite() {
        avcc_ = new Bytes(record_of(VideoCodec::H264));
        hvcc_ = new Bytes(record_of(VideoCodec::H265));
    }
    static void TearDownTestSuite() {
        delete avcc_;
        delete hvcc_;
    }
    const Bytes& record() const { return GetParam().format == Format::H264 ? *avcc_ : *hvcc_; }
    static inline Bytes* avcc_ = nullptr;
    static inline Bytes* hvcc_ = nullptr;
};

TEST_P(Records, ParseRebuildAndDescribeTheStream) {
    const Format f = GetParam().format;
    ASSERT_FALSE(record().empty());
    auto parsed = parse_record(f, record());
    ASSERT_TRUE(parsed.has_value()) << describe(parsed.error());
    EXPECT_EQ(parsed->length_size, 4);
    EXPECT_EQ(parsed->parameter_sets.sps.size(), 1u);
    EXPECT_EQ(parsed->parameter_sets.pps.size(), 1u);
    EXPECT_EQ(parsed->parameter_sets.vps.size(), f == Format::H265 ? 1u : 0u);
    // What we build from the parsed sets is the record byte for byte.
    auto rebuilt = f == Format::H264 ? build_avcc(parsed->parameter_sets) : build_hvcc(parsed->parameter_sets);
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_EQ(*rebuilt, record());
    auto sps = parse_sps(f, parsed->parameter_sets.sps[0]);
    ASSERT_TRUE(sps.has_value());
    EXPECT_EQ(sps->width, 640u);
    EXPECT_EQ(sps->height, 360u);
    EXPECT_EQ(sps->profile_idc, f == Format::H264 ? 100 : 1) << "High / Main profile";
    EXPECT_EQ(sps->chroma_format_idc, 1u);
    EXPECT_EQ(sps->bit_depth_luma, 8u);
}

TEST_P(Records, EveryDamagedRecordIsRefused) {
    const Format f = GetParam().format;
    const Bytes& good = record();
    ASSERT_FALSE(good.empty());
    // Cut anywhere, the record is refused; except that a High-profile avcC may legally end
    // before its 4-byte chroma and bit-depth extension.
    for (std::size_t n = 0; n < good.size(); ++n) {
        if (f == Format::H264 && n == good.size() - 4) continue;
        EXPECT_FALSE(parse_record(f, View(good).first(n)).has_value()) << "prefix of " << n << " bytes";
    }

    struct Damage { const char* what; std::function<void(Bytes&)> apply; Error error; };
    const std::size_t length_byte = f == Format::H264 ? 4 : 21;
    // Offset of the first parameter set's NAL header.
    const std::size_t first_nal = f == Format::H264 ? 8 : 28;
    const Damage damages[] = {
        {"trailing byte", [](Bytes& b) { b.push_back(0); }, Error::TrailingBytes},
        {"version 0", [](Bytes& b) { b[0] = 0; }, Error::BadVersion},
        {"3-byte lengths", [&](Bytes& b) { b[length_byte] = (b[length_byte] & 0xFC) | 2; }, Error::BadLengthSize},
        {"forbidden bit", [&](Bytes& b) { b[first_nal] |= 0x80; }, Error::BadNalUnit},
        {"wrong NAL type", [&](Bytes& b) { b[first_nal] = f == Format::H264 ? 0x68 : 0x44; }, Error::BadNalUnit},
    };
    for (const Damage& d : damages) {
        Bytes bad = good;
        d.apply(bad);
        auto r = parse_record(f, bad);
        ASSERT_FALSE(r.has_value()) << d.what;
        EXPECT_EQ(r.error(), d.error) << d.what;
    }
    // The viewer turns every one of them into the format-description error.
    Bytes bad = good;
    bad.push_back(0);
    auto builder = decoder::SampleBuilder::create(GetParam().codec, 640, 360, bad);
    ASSERT_FALSE(builder.has_value());
    EXPECT_EQ(builder.error().tag(), 4);
}

INSTANTIATE_TEST_SUITE_P(Formats, Records,
                         ::testing::Values(RecordCase{VideoCodec::H264, Format::H264}, RecordCase{VideoCodec::H265, Format::H265}),
                         [](const auto& info) { return codec_name(info.param.codec); });

TEST(AnnexB, ConvertsToLengthPrefixedUnitsWithoutDelimitersBannersOrParameterSets) {
    const Bytes sps = {0x67, 0x64, 0x00, 0x1f, 0xac};
    const Bytes pps = {0x68, 0xee, 0x3c, 0xb0};
    const Bytes sei_banner = {0x06, 0x05, 0x02, 0xaa, 0xbb, 0x80};
    const Bytes sei_other = {0x06, 0x06, 0x01, 0x44, 0x80}; // recovery point: kept
    const Bytes idr = {0x65, 0x88, 0x84, 0x00, 0x00, 0x03, 0x01, 0x20};
    Bytes stream;
    auto add = [&](const Bytes& nal, bool long_code) {
        if (long_code) stream.push_back(0);
        stream.insert(stream.end(), {0, 0, 1});
        stream.insert(stream.end(), nal.begin(), nal.end());
    };
    add({0x09, 0xf0}, true); // access unit delimiter
    add(sps, true);
    add(pps, false);
    add(sei_banner, false);
    add(sei_other, true);
    add(idr, true);
    stream.push_back(0); // trailing zero byte
    auto out = convert_annex_b(Format::H264, stream);
    EXPECT_TRUE(out.idr);
    EXPECT_EQ(out.parameter_sets.sps, std::vector<Bytes>{sps});
    EXPECT_EQ(out.parameter_sets.pps, std::vector<Bytes>{pps});
    Bytes want = {0, 0, 0, 5};
    want.insert(want.end(), sei_other.begin(), sei_other.end());
    want.insert(want.end(), {0, 0, 0, 8});
    want.insert(want.end(), idr.begin(), idr.end());
    EXPECT_EQ(out.data, want);
    EXPECT_EQ(check_sample(out.data, 4).value_or(0), 2u);

    // HEVC: delimiter 35 dropped, VPS/SPS/PPS 32-34 taken out, CRA (21) is not IDR, IDR_N_LP (20) is.
    Bytes hevc;
    for (Bytes nal : {Bytes{0x46, 0x01, 0x10}, Bytes{0x40, 0x01, 0x0c}, Bytes{0x42, 0x01, 0x01}, Bytes{0x44, 0x01, 0xc1},
                      Bytes{0x2a, 0x01, 0xaf}}) {
        hevc.insert(hevc.end(), {0, 0, 0, 1});
        hevc.insert(hevc.end(), nal.begin(), nal.end());
    }
    auto h = convert_annex_b(Format::H265, hevc);
    EXPECT_FALSE(h.idr);
    EXPECT_EQ(h.parameter_sets.vps.size(), 1u);
    EXPECT_EQ(h.parameter_sets.sps.size(), 1u);
    EXPECT_EQ(h.parameter_sets.pps.size(), 1u);
    EXPECT_EQ(h.data, (Bytes{0, 0, 0, 3, 0x2a, 0x01, 0xaf}));
    EXPECT_TRUE(is_idr(Format::H265, 20));
}

TEST(Samples, LengthPrefixedUnitsAreCheckedAgainstTheSample) {
    struct Case { Bytes sample; std::uint8_t length_size; std::expected<std::size_t, Error> result; };
    const Case cases[] = {
        {{}, 4, std::unexpected(Error::EmptySample)},
        {{0, 0, 0, 1, 0x65}, 4, 1},
        {{0, 0, 0, 1, 0x65, 0, 0, 0, 2, 0x41, 0x9a}, 4, 2},
        {{0, 0, 0, 0}, 4, std::unexpected(Error::ZeroLengthNal)},
        {{0, 0, 0, 5, 0x65}, 4, std::unexpected(Error::Truncated)},
        {{0, 0, 0, 1, 0x65, 0}, 4, std::unexpected(Error::Truncated)},
        {{0xff, 0xff, 0xff, 0xff, 0x65}, 4, std::unexpected(Error::Truncated)},
        {{0, 2, 0x65, 0x88}, 2, 1},
        {{2, 0x65, 0x88, 1, 0x41}, 1, 2},
        {{0, 0, 1, 0x65}, 3, std::unexpected(Error::BadLengthSize)},
    };
    for (const Case& c : cases) EXPECT_EQ(check_sample(c.sample, c.length_size), c.result);
    EXPECT_EQ(check_sample(Bytes{1, 0x65, 1, 0x65, 1, 0x65}, 1, 2), std::unexpected(Error::TooManyNalUnits));
}

TEST(SampleBuilder, RefusesWhatCannotBeDecodedAndMarksSamplesForDisplay) {
    const Bytes avcc = record_of(VideoCodec::H264, 320, 180);
    ASSERT_FALSE(avcc.empty());
    struct Case { VideoCodec codec; std::uint32_t w, h; Bytes record; const char* text; };
    const Case cases[] = {
        {VideoCodec::H264, 0, 180, avcc, "dimensiones inválidas: 0x180"},
        {VideoCodec::H264, 320, 0, avcc, "dimensiones inválidas: 320x0"},
        {VideoCodec::H264, 100000, 180, avcc, "dimensiones inválidas: 100000x180"},
        {VideoCodec::H264, 320, 180, {}, "faltan los parámetros del decodificador (avcC/hvcC)"},
        {VideoCodec::Av1, 320, 180, avcc, "no hay codificador por hardware para Av1 en esta máquina"},
        {VideoCodec::H265, 320, 180, avcc, "no se pudo construir la descripción de formato (AVERROR -1094995529)"},
        {VideoCodec::H264, 320, 180, {1, 2, 3}, "no se pudo construir la descripción de formato (AVERROR -1094995529)"},
    };
    for (const Case& c : cases) {
        auto b = decoder::SampleBuilder::create(c.codec, c.w, c.h, c.record);
        ASSERT_FALSE(b.has_value()) << c.text;
        EXPECT_EQ(to_string(b.error()), c.text);
    }
    auto builder = decoder::SampleBuilder::create(VideoCodec::H264, 320, 180, avcc);
    ASSERT_TRUE(builder.has_value());
    EXPECT_EQ(to_string(builder->build_for_display({}, 5).error()), "el fotograma llegó vacío");
    EXPECT_EQ(builder->build_for_display(Bytes{0, 0, 0, 9, 0x65}, 5).error().tag(), 6);
    auto sample = builder->build_for_display(Bytes{0, 0, 0, 1, 0x65}, 0);
    ASSERT_TRUE(sample.has_value());
    EXPECT_TRUE(sample->display_immediately);
    EXPECT_EQ(sample->pts_us, 0u);
    EXPECT_EQ(sample->config->width, 320u);
    EXPECT_EQ(sample->config->record, avcc);
}

TEST(CodecErrors, TextsCarryTheFfmpegCodeWhereTheSystemStatusWas) {
    const std::pair<CodecError, const char*> cases[] = {
        {{CodecError::CreateSession{-22}}, "no se pudo crear el codificador (AVERROR -22)"},
        {{CodecError::Property{"RealTime", -22}}, "el codificador rechazó la propiedad RealTime: AVERROR -22"},
        {{CodecError::Encode{-11}}, "fallo al codificar el fotograma (AVERROR -11)"},
        {{CodecError::Decode{-1}}, "fallo al decodificar el fotograma (AVERROR -1)"},
        {{CodecError::FormatDescription{-2}}, "no se pudo construir la descripción de formato (AVERROR -2)"},
        {{CodecError::BlockBuffer{-12}}, "no se pudo reservar el bloque de datos (AVERROR -12)"},
        {{CodecError::SampleBuffer{-3}}, "no se pudo construir el sample buffer (AVERROR -3)"},
        {{CodecError::MissingParameterSets{}}, "faltan los parámetros del decodificador (avcC/hvcC)"},
        {{CodecError::EmptyFrame{}}, "el fotograma llegó vacío"},
        {{CodecError::NoHardwareEncoder{VideoCodec::H265}}, "no hay codificador por hardware para H265 en esta máquina"},
        {{CodecError::InvalidDimensions{1279, 720}}, "dimensiones inválidas: 1279x720"},
        {{CodecError::Unsupported{}}, "la codificación no está implementada en esta plataforma"},
        {{CodecError::System{"x"}}, "el codificador del sistema falló: x"},
    };
    std::uint8_t tag = 0;
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(to_string(error), text);
        EXPECT_EQ(error.tag(), tag++);
    }
}

}  // namespace
}  // namespace quenlaris::codec
