#pragma once
// H.264 / HEVC bitstream helpers: Annex B to length-prefixed NAL units, the decoder configuration
// records (avcC, hvcC) and strict parsers for records and samples that arrive from a peer.
// Pure code (no FFmpeg, no I/O): the fuzz build compiles this file on its own.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quenlaris::codec::bitstream {

enum class Format : std::uint8_t { H264, H265 };

enum class Error : std::uint8_t {
    Truncated,        // a length or count runs past the end
    TrailingBytes,    // bytes left after the last declared element
    BadVersion,       // configurationVersion is not 1
    BadLengthSize,    // lengthSizeMinusOne is 2 (a 3-byte length is not allowed)
    MissingSps,       // no sequence parameter set (or no picture parameter set)
    BadNalUnit,       // a parameter set with the wrong type or a forbidden bit
    BadParameterSet,  // a parameter set that cannot be read
    EmptySample,
    ZeroLengthNal,
    TooManyNalUnits,
};
std::string_view describe(Error error);

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// NAL units of an Annex B stream (start codes 00 00 01 or 00 00 00 01), without start codes.
std::vector<View> split_annex_b(View stream);

// The NAL unit type (H.264: 5 bits; HEVC: 6 bits of the two-byte header).
std::uint8_t nal_type(Format format, View nal);
bool is_parameter_set(Format format, std::uint8_t type); // SPS/PPS (and VPS for HEVC)
bool is_idr(Format format, std::uint8_t type);

// Parameter sets of one stream, each without start code.
struct ParameterSets {
    std::vector<Bytes> vps; // HEVC only
    std::vector<Bytes> sps;
    std::vector<Bytes> pps;
    bool empty() const { return vps.empty() && sps.empty() && pps.empty(); }
    bool operator==(const ParameterSets&) const = default;
};

// One encoder packet rewritten for the wire: every NAL with a 4-byte big-endian length, access
// unit delimiters and the encoder's version SEI dropped, parameter sets moved to `parameter_sets`.
struct Converted {
    Bytes data;
    ParameterSets parameter_sets;
    bool idr = false;
};
Converted convert_annex_b(Format format, View packet);

// Decoder configuration records from parameter sets (length size 4).
std::expected<Bytes, Error> build_avcc(const ParameterSets& sets);
std::expected<Bytes, Error> build_hvcc(const ParameterSets& sets);

// A strictly parsed record: the version, the NAL length size and the parameter sets it holds.
struct Record {
    std::uint8_t length_size = 4;
    ParameterSets parameter_sets;
    std::uint8_t profile = 0;
    std::uint8_t level = 0;
};
// Every length and count is checked against the bytes left; trailing bytes are refused, as are
// records without SPS and PPS (and VPS for HEVC) and parameter sets of the wrong NAL type.
std::expected<Record, Error> parse_avcc(View record);
std::expected<Record, Error> parse_hvcc(View record);
std::expected<Record, Error> parse_record(Format format, View record);

// Checks a length-prefixed sample against the record's length size: non-empty, every NAL unit
// non-empty and inside the sample, no bytes left over, at most `max_nal_units`. Returns the count.
std::expected<std::size_t, Error> check_sample(View sample, std::uint8_t length_size,
                                               std::size_t max_nal_units = 4096);

// The NAL units of a checked sample (views into it).
std::vector<View> sample_nal_units(View sample, std::uint8_t length_size);

// Reads the basic fields of a sequence parameter set.
struct SpsInfo {
    std::uint8_t profile_idc = 0;
    std::uint8_t constraint_flags = 0; // H.264 constraint_set flags byte
    std::uint8_t level_idc = 0;
    std::uint32_t chroma_format_idc = 1;
    std::uint32_t bit_depth_luma = 8;
    std::uint32_t bit_depth_chroma = 8;
    std::uint32_t width = 0;  // coded size after cropping
    std::uint32_t height = 0;
    // HEVC profile_tier_level (general_*)
    std::uint8_t profile_space = 0, tier = 0;
    std::uint32_t compatibility_flags = 0;
    std::uint64_t constraint_indicator_flags = 0; // 48 bits
    std::uint8_t max_sub_layers = 1;
    bool temporal_id_nested = false;
};
std::optional<SpsInfo> parse_sps(Format format, View nal);

}  // namespace quenlaris::codec::bitstream
