#include "codec/bitstream.h"

#include <algorithm>

namespace quenlaris::codec::bitstream {

namespace {

// ---- reading bits of an RBSP ----

// Removes emulation-prevention bytes (00 00 03 -> 00 00).
Bytes unescape(View nal) {
    Bytes out;
    out.reserve(nal.size());
    int zeros = 0;
    for (std::uint8_t b : nal) {
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

class BitReader {
public:
    explicit BitReader(View data) : data_(data) {}
    bool ok() const { return ok_; }

    std::uint32_t u(int bits) {
        std::uint32_t v = 0;
        for (int i = 0; i < bits; ++i) v = (v << 1) | bit();
        return v;
    }
    // Exp-Golomb; values that need more than 31 bits are refused.
    std::uint32_t ue() {
        int zeros = 0;
        while (ok_ && bit() == 0) {
            if (++zeros > 31) {
                ok_ = false;
                return 0;
            }
        }
        if (!ok_) return 0;
        std::uint64_t v = (std::uint64_t{1} << zeros) - 1 + u(zeros);
        if (v > 0xFFFFFFFEu) ok_ = false;
        return static_cast<std::uint32_t>(v);
    }
    std::int32_t se() {
        std::uint32_t k = ue();
        return (k & 1) ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
    }
    void fail() { ok_ = false; }
    void skip(std::size_t bits) {
        for (std::size_t i = 0; i < bits && ok_; ++i) bit();
    }

private:
    std::uint32_t bit() {
        if (pos_ >= data_.size() * 8) {
            ok_ = false;
            return 0;
        }
        std::uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return b;
    }
    View data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

bool h264_high_profile(std::uint32_t profile) {
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
        return true;
    default:
        return false;
    }
}

// Profiles whose avcC carries the chroma / bit depth extension.
bool avcc_has_extension(std::uint8_t profile) { return profile == 100 || profile == 110 || profile == 122 || profile == 144; }

void skip_scaling_list(BitReader& r, int size) {
    std::int32_t last = 8, next = 8;
    for (int j = 0; j < size && r.ok(); ++j) {
        if (next != 0) {
            std::int32_t delta = r.se();
            if (delta < -128 || delta > 127) return r.fail();
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

std::optional<SpsInfo> parse_h264_sps(View nal) {
    if (nal.size() < 4) return std::nullopt;
    Bytes rbsp = unescape(nal.subspan(1));
    BitReader r(rbsp);
    SpsInfo s;
    s.profile_idc = static_cast<std::uint8_t>(r.u(8));
    s.constraint_flags = static_cast<std::uint8_t>(r.u(8));
    s.level_idc = static_cast<std::uint8_t>(r.u(8));
    if (r.ue() > 31) return std::nullopt;
    bool separate_colour_plane = false;
    if (h264_high_profile(s.profile_idc)) {
        s.chroma_format_idc = r.ue();
        if (s.chroma_format_idc > 3) return std::nullopt;
        if (s.chroma_format_idc == 3) separate_colour_plane = r.u(1);
        s.bit_depth_luma = r.ue() + 8;
        s.bit_depth_chroma = r.ue() + 8;
        if (s.bit_depth_luma > 14 || s.bit_depth_chroma > 14) return std::nullopt;
        r.u(1); // qpprime_y_zero_transform_bypass_flag
        if (r.u(1)) {
            for (int i = 0; i < (s.chroma_format_idc != 3 ? 8 : 12) && r.ok(); ++i)
                if (r.u(1)) skip_scaling_list(r, i < 6 ? 16 : 64);
        }
    }
    if (r.ue() > 12) return std::nullopt; // log2_max_frame_num_minus4
    std::uint32_t poc_type = r.ue();
    if (poc_type == 0) {
        if (r.ue() > 12) return std::nullopt;
    } else if (poc_type == 1) {
        r.u(1);
        r.se();
        r.se();
        std::uint32_t cycle = r.ue();
        if (cycle > 255) return std::nullopt;
        for (std::uint32_t i = 0; i < cycle && r.ok(); ++i) r.se();
    } else if (poc_type != 2) {
        return std::nullopt;
    }
    r.ue(); // max_num_ref_frames
    r.u(1); // gaps_in_frame_num_value_allowed_flag
    std::uint64_t width_mbs = std::uint64_t{r.ue()} + 1;
    std::uint64_t height_units = std::uint64_t{r.ue()} + 1;
    bool frame_mbs_only = r.u(1);
    if (!frame_mbs_only) r.u(1);
    r.u(1); // direct_8x8_inference_flag
    std::uint64_t crop[4] = {0, 0, 0, 0};
    if (r.u(1))
        for (auto& c : crop) c = r.ue();
    if (!r.ok()) return std::nullopt;
    std::uint64_t sub_w = 1, sub_h = 1;
    if (!separate_colour_plane && s.chroma_format_idc == 1) sub_w = sub_h = 2;
    if (!separate_colour_plane && s.chroma_format_idc == 2) sub_w = 2;
    std::uint64_t unit_x = (separate_colour_plane || s.chroma_format_idc == 0) ? 1 : sub_w;
    std::uint64_t unit_y = ((separate_colour_plane || s.chroma_format_idc == 0) ? 1 : sub_h) * (2 - frame_mbs_only);
    std::uint64_t w = width_mbs * 16, h = height_units * 16 * (2 - frame_mbs_only);
    std::uint64_t cw = unit_x * (crop[0] + crop[1]), ch = unit_y * (crop[2] + crop[3]);
    if (cw >= w || ch >= h || w > 0xFFFFFFFF || h > 0xFFFFFFFF) return std::nullopt;
    s.width = static_cast<std::uint32_t>(w - cw);
    s.height = static_cast<std::uint32_t>(h - ch);
    return s;
}

std::optional<SpsInfo> parse_h265_sps(View nal) {
    if (nal.size() < 16) return std::nullopt;
    Bytes rbsp = unescape(nal.subspan(2));
    BitReader r(rbsp);
    SpsInfo s;
    r.u(4); // sps_video_parameter_set_id
    std::uint32_t sub_layers_minus1 = r.u(3);
    if (sub_layers_minus1 > 6) return std::nullopt;
    s.max_sub_layers = static_cast<std::uint8_t>(sub_layers_minus1 + 1);
    s.temporal_id_nested = r.u(1);
    s.profile_space = static_cast<std::uint8_t>(r.u(2));
    s.tier = static_cast<std::uint8_t>(r.u(1));
    s.profile_idc = static_cast<std::uint8_t>(r.u(5));
    s.compatibility_flags = r.u(32);
    s.constraint_indicator_flags = (std::uint64_t{r.u(32)} << 16) | r.u(16);
    s.level_idc = static_cast<std::uint8_t>(r.u(8));
    bool profile_present[8] = {}, level_present[8] = {};
    for (std::uint32_t i = 0; i < sub_layers_minus1; ++i) {
        profile_present[i] = r.u(1);
        level_present[i] = r.u(1);
    }
    if (sub_layers_minus1 > 0)
        for (std::uint32_t i = sub_layers_minus1; i < 8; ++i) r.u(2);
    for (std::uint32_t i = 0; i < sub_layers_minus1; ++i) {
        if (profile_present[i]) r.skip(88);
        if (level_present[i]) r.skip(8);
    }
    if (r.ue() > 15) return std::nullopt; // sps_seq_parameter_set_id
    s.chroma_format_idc = r.ue();
    if (s.chroma_format_idc > 3) return std::nullopt;
    bool separate_colour_plane = false;
    if (s.chroma_format_idc == 3) separate_colour_plane = r.u(1);
    std::uint64_t w = r.ue(), h = r.ue();
    std::uint64_t crop[4] = {0, 0, 0, 0};
    if (r.u(1))
        for (auto& c : crop) c = r.ue();
    s.bit_depth_luma = r.ue() + 8;
    s.bit_depth_chroma = r.ue() + 8;
    if (!r.ok() || s.bit_depth_luma > 16 || s.bit_depth_chroma > 16) return std::nullopt;
    std::uint64_t sub_w = 1, sub_h = 1;
    if (!separate_colour_plane && s.chroma_format_idc == 1) sub_w = sub_h = 2;
    if (!separate_colour_plane && s.chroma_format_idc == 2) sub_w = 2;
    std::uint64_t cw = sub_w * (crop[0] + crop[1]), ch = sub_h * (crop[2] + crop[3]);
    if (cw >= w || ch >= h) return std::nullopt;
    s.width = static_cast<std::uint32_t>(w - cw);
    s.height = static_cast<std::uint32_t>(h - ch);
    return s;
}

// A SEI NAL unit whose first message is user data unregistered (payload type 5): the encoder's
// version banner, which peers need not learn.
bool is_user_data_sei(Format format, View nal) {
    std::size_t at = format == Format::H264 ? 1 : 2;
    std::uint32_t type = 0;
    while (at < nal.size() && nal[at] == 0xFF) {
        type += 255;
        ++at;
    }
    return at < nal.size() && type + nal[at] == 5;
}

void put16(Bytes& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void add_unique(std::vector<Bytes>& list, View nal) {
    Bytes b(nal.begin(), nal.end());
    if (std::find(list.begin(), list.end(), b) == list.end()) list.push_back(std::move(b));
}

// A cursor over bytes that refuses to read past the end.
class Cursor {
public:
    explicit Cursor(View data) : data_(data) {}
    std::size_t left() const { return data_.size() - pos_; }
    bool u8(std::uint8_t& v) {
        if (left() < 1) return false;
        v = data_[pos_++];
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (left() < 2) return false;
        v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool bytes(std::size_t n, View& v) {
        if (left() < n) return false;
        v = data_.subspan(pos_, n);
        pos_ += n;
        return true;
    }

private:
    View data_;
    std::size_t pos_ = 0;
};

bool forbidden_bit(View nal) { return nal.empty() || (nal[0] & 0x80) != 0; }

// One length-prefixed parameter set of a record, checked to be of type `type`.
std::expected<Bytes, Error> read_parameter_set(Cursor& c, Format format, std::uint8_t type) {
    std::uint16_t len = 0;
    View nal;
    if (!c.u16(len) || !c.bytes(len, nal)) return std::unexpected(Error::Truncated);
    std::size_t header = format == Format::H264 ? 1 : 2;
    if (nal.size() < header + 1 || forbidden_bit(nal) || nal_type(format, nal) != type)
        return std::unexpected(Error::BadNalUnit);
    return Bytes(nal.begin(), nal.end());
}

}  // namespace

std::string_view describe(Error error) {
    switch (error) {
    case Error::Truncated: return "truncated";
    case Error::TrailingBytes: return "trailing bytes";
    case Error::BadVersion: return "bad configuration version";
    case Error::BadLengthSize: return "bad NAL length size";
    case Error::MissingSps: return "missing parameter sets";
    case Error::BadNalUnit: return "bad NAL unit";
    case Error::BadParameterSet: return "unreadable parameter set";
    case Error::EmptySample: return "empty sample";
    case Error::ZeroLengthNal: return "zero-length NAL unit";
    case Error::TooManyNalUnits: return "too many NAL units";
    }
    return "unknown";
}

std::vector<View> split_annex_b(View s) {
    std::vector<View> nals;
    std::size_t n = s.size();
    std::size_t start = SIZE_MAX;
    std::size_t i = 0;
    auto finish = [&](std::size_t end) {
        if (start == SIZE_MAX) return;
        while (end > start && s[end - 1] == 0) --end; // trailing_zero_8bits and 4-byte start codes
        if (end > start) nals.push_back(s.subspan(start, end - start));
    };
    while (i + 2 < n) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            finish(i);
            start = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    finish(n);
    return nals;
}

std::uint8_t nal_type(Format format, View nal) {
    if (nal.empty()) return 0xFF;
    return format == Format::H264 ? nal[0] & 0x1F : (nal[0] >> 1) & 0x3F;
}

bool is_parameter_set(Format format, std::uint8_t type) {
    return format == Format::H264 ? (type == 7 || type == 8) : (type >= 32 && type <= 34);
}

bool is_idr(Format format, std::uint8_t type) {
    return format == Format::H264 ? type == 5 : (type == 19 || type == 20);
}

Converted convert_annex_b(Format format, View packet) {
    Converted out;
    out.data.reserve(packet.size() + 16);
    for (View nal : split_annex_b(packet)) {
        std::uint8_t type = nal_type(format, nal);
        if (format == Format::H264 ? type == 9 : type == 35) continue; // access unit delimiter
        if ((format == Format::H264 ? type == 6 : type == 39) && is_user_data_sei(format, nal)) continue;
        if (is_parameter_set(format, type)) {
            auto& list = format == Format::H264 ? (type == 7 ? out.parameter_sets.sps : out.parameter_sets.pps)
                                                : (type == 32   ? out.parameter_sets.vps
                                                   : type == 33 ? out.parameter_sets.sps
                                                                : out.parameter_sets.pps);
            add_unique(list, nal);
            continue;
        }
        if (is_idr(format, type)) out.idr = true;
        std::size_t len = nal.size();
        out.data.push_back(static_cast<std::uint8_t>(len >> 24));
        out.data.push_back(static_cast<std::uint8_t>(len >> 16));
        out.data.push_back(static_cast<std::uint8_t>(len >> 8));
        out.data.push_back(static_cast<std::uint8_t>(len));
        out.data.insert(out.data.end(), nal.begin(), nal.end());
    }
    return out;
}

std::optional<SpsInfo> parse_sps(Format format, View nal) {
    if (forbidden_bit(nal) || nal_type(format, nal) != (format == Format::H264 ? 7 : 33)) return std::nullopt;
    return format == Format::H264 ? parse_h264_sps(nal) : parse_h265_sps(nal);
}

std::expected<Bytes, Error> build_avcc(const ParameterSets& sets) {
    if (sets.sps.empty() || sets.pps.empty()) return std::unexpected(Error::MissingSps);
    if (sets.sps.size() > 31 || sets.pps.size() > 255) return std::unexpected(Error::BadParameterSet);
    auto sps = parse_sps(Format::H264, sets.sps.front());
    if (!sps) return std::unexpected(Error::BadParameterSet);
    Bytes out{1, sets.sps.front()[1], sets.sps.front()[2], sets.sps.front()[3], 0xFF,
              static_cast<std::uint8_t>(0xE0 | sets.sps.size())};
    for (const Bytes& s : sets.sps) {
        if (s.size() > 0xFFFF) return std::unexpected(Error::BadParameterSet);
        put16(out, s.size());
        out.insert(out.end(), s.begin(), s.end());
    }
    out.push_back(static_cast<std::uint8_t>(sets.pps.size()));
    for (const Bytes& p : sets.pps) {
        if (p.size() > 0xFFFF || p.empty()) return std::unexpected(Error::BadParameterSet);
        put16(out, p.size());
        out.insert(out.end(), p.begin(), p.end());
    }
    if (avcc_has_extension(sps->profile_idc)) {
        out.push_back(static_cast<std::uint8_t>(0xFC | sps->chroma_format_idc));
        out.push_back(static_cast<std::uint8_t>(0xF8 | (sps->bit_depth_luma - 8)));
        out.push_back(static_cast<std::uint8_t>(0xF8 | (sps->bit_depth_chroma - 8)));
        out.push_back(0); // no SPS extensions
    }
    return out;
}

std::expected<Bytes, Error> build_hvcc(const ParameterSets& sets) {
    if (sets.vps.empty() || sets.sps.empty() || sets.pps.empty()) return std::unexpected(Error::MissingSps);
    auto sps = parse_sps(Format::H265, sets.sps.front());
    if (!sps) return std::unexpected(Error::BadParameterSet);
    Bytes out;
    out.push_back(1);
    out.push_back(static_cast<std::uint8_t>((sps->profile_space << 6) | (sps->tier << 5) | (sps->profile_idc & 0x1F)));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(sps->compatibility_flags >> shift));
    for (int shift = 40; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(sps->constraint_indicator_flags >> shift));
    out.push_back(sps->level_idc);
    put16(out, 0xF000);                                   // min_spatial_segmentation_idc 0
    out.push_back(0xFC);                                  // parallelismType 0 (unknown)
    out.push_back(static_cast<std::uint8_t>(0xFC | sps->chroma_format_idc));
    out.push_back(static_cast<std::uint8_t>(0xF8 | (sps->bit_depth_luma - 8)));
    out.push_back(static_cast<std::uint8_t>(0xF8 | (sps->bit_depth_chroma - 8)));
    put16(out, 0);                                        // avgFrameRate unknown
    out.push_back(static_cast<std::uint8_t>(((sps->max_sub_layers & 7) << 3) | (sps->temporal_id_nested ? 4 : 0) | 3));
    out.push_back(3);
    const std::pair<std::uint8_t, const std::vector<Bytes>*> arrays[] = {{32, &sets.vps}, {33, &sets.sps}, {34, &sets.pps}};
    for (auto [type, list] : arrays) {
        if (list->size() > 0xFFFF) return std::unexpected(Error::BadParameterSet);
        out.push_back(static_cast<std::uint8_t>(0x80 | type)); // array_completeness
        put16(out, list->size());
        for (const Bytes& nal : *list) {
            if (nal.size() > 0xFFFF) return std::unexpected(Error::BadParameterSet);
            put16(out, nal.size());
            out.insert(out.end(), nal.begin(), nal.end());
        }
    }
    return out;
}

std::expected<Record, Error> parse_avcc(View record) {
    Cursor c(record);
    std::uint8_t version = 0, profile = 0, compat = 0, level = 0, length_byte = 0, sps_count = 0, pps_count = 0;
    if (!c.u8(version) || !c.u8(profile) || !c.u8(compat) || !c.u8(level) || !c.u8(length_byte) || !c.u8(sps_count))
        return std::unexpected(Error::Truncated);
    if (version != 1) return std::unexpected(Error::BadVersion);
    Record out;
    out.profile = profile;
    out.level = level;
    std::uint8_t length_minus_one = length_byte & 3;
    if (length_minus_one == 2) return std::unexpected(Error::BadLengthSize);
    out.length_size = static_cast<std::uint8_t>(length_minus_one + 1);
    sps_count &= 0x1F;
    for (int i = 0; i < sps_count; ++i) {
        auto sps = read_parameter_set(c, Format::H264, 7);
        if (!sps) return std::unexpected(sps.error());
        out.parameter_sets.sps.push_back(std::move(*sps));
    }
    if (!c.u8(pps_count)) return std::unexpected(Error::Truncated);
    for (int i = 0; i < pps_count; ++i) {
        auto pps = read_parameter_set(c, Format::H264, 8);
        if (!pps) return std::unexpected(pps.error());
        out.parameter_sets.pps.push_back(std::move(*pps));
    }
    if (out.parameter_sets.sps.empty() || out.parameter_sets.pps.empty()) return std::unexpected(Error::MissingSps);
    // High profiles may add chroma format, bit depths and SPS extensions; older writers leave them out.
    if (c.left() > 0 && avcc_has_extension(profile)) {
        std::uint8_t chroma = 0, luma_depth = 0, chroma_depth = 0, ext_count = 0;
        if (!c.u8(chroma) || !c.u8(luma_depth) || !c.u8(chroma_depth) || !c.u8(ext_count))
            return std::unexpected(Error::Truncated);
        for (int i = 0; i < ext_count; ++i) {
            auto ext = read_parameter_set(c, Format::H264, 13);
            if (!ext) return std::unexpected(ext.error());
        }
    }
    if (c.left() > 0) return std::unexpected(Error::TrailingBytes);
    return out;
}

std::expected<Record, Error> parse_hvcc(View record) {
    Cursor c(record);
    View header;
    if (!c.bytes(23, header)) return std::unexpected(Error::Truncated);
    if (header[0] != 1) return std::unexpected(Error::BadVersion);
    Record out;
    out.profile = header[1] & 0x1F;
    out.level = header[12];
    std::uint8_t length_minus_one = header[21] & 3;
    if (length_minus_one == 2) return std::unexpected(Error::BadLengthSize);
    out.length_size = static_cast<std::uint8_t>(length_minus_one + 1);
    std::uint8_t arrays = header[22];
    for (int a = 0; a < arrays; ++a) {
        std::uint8_t type_byte = 0;
        std::uint16_t count = 0;
        if (!c.u8(type_byte) || !c.u16(count)) return std::unexpected(Error::Truncated);
        std::uint8_t type = type_byte & 0x3F;
        for (int i = 0; i < count; ++i) {
            auto nal = read_parameter_set(c, Format::H265, type);
            if (!nal) return std::unexpected(nal.error());
            if (type == 32) out.parameter_sets.vps.push_back(std::move(*nal));
            else if (type == 33) out.parameter_sets.sps.push_back(std::move(*nal));
            else if (type == 34) out.parameter_sets.pps.push_back(std::move(*nal));
        }
    }
    if (c.left() > 0) return std::unexpected(Error::TrailingBytes);
    if (out.parameter_sets.vps.empty() || out.parameter_sets.sps.empty() || out.parameter_sets.pps.empty())
        return std::unexpected(Error::MissingSps);
    return out;
}

std::expected<Record, Error> parse_record(Format format, View record) {
    return format == Format::H264 ? parse_avcc(record) : parse_hvcc(record);
}

std::expected<std::size_t, Error> check_sample(View sample, std::uint8_t length_size, std::size_t max_nal_units) {
    if (sample.empty()) return std::unexpected(Error::EmptySample);
    if (length_size != 1 && length_size != 2 && length_size != 4) return std::unexpected(Error::BadLengthSize);
    std::size_t at = 0, count = 0;
    while (at < sample.size()) {
        if (sample.size() - at < length_size) return std::unexpected(Error::Truncated);
        std::size_t len = 0;
        for (int i = 0; i < length_size; ++i) len = (len << 8) | sample[at + i];
        at += length_size;
        if (len == 0) return std::unexpected(Error::ZeroLengthNal);
        if (len > sample.size() - at) return std::unexpected(Error::Truncated);
        at += len;
        if (++count > max_nal_units) return std::unexpected(Error::TooManyNalUnits);
    }
    return count;
}

std::vector<View> sample_nal_units(View sample, std::uint8_t length_size) {
    std::vector<View> nals;
    std::size_t at = 0;
    while (at + length_size <= sample.size()) {
        std::size_t len = 0;
        for (int i = 0; i < length_size; ++i) len = (len << 8) | sample[at + i];
        at += length_size;
        if (len > sample.size() - at) break;
        nals.push_back(sample.subspan(at, len));
        at += len;
    }
    return nals;
}

}  // namespace quenlaris::codec::bitstream
