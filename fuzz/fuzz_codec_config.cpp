// Decoder configuration records (avcC / hvcC) and samples as a peer may send them.
#include <cstddef>
#include <cstdint>

#include "codec/bitstream.h"

using namespace quenlaris::codec::bitstream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Layout: a format byte, the record's length (16 bits, big-endian), the record, a sample.
    if (size < 3) return 0;
    const Format format = (data[0] & 1) ? Format::H265 : Format::H264;
    const std::size_t record_size = std::min<std::size_t>((std::size_t{data[1]} << 8) | data[2], size - 3);
    View record(data + 3, record_size);
    View rest(data + 3 + record_size, size - 3 - record_size);

    auto parsed = parse_record(format, record);
    std::uint8_t length_size = parsed ? parsed->length_size : static_cast<std::uint8_t>((data[0] >> 1) % 5);
    if (parsed) {
        for (const auto& sps : parsed->parameter_sets.sps) (void)parse_sps(format, sps);
        // What we build from accepted parameter sets must parse back to the same sets.
        auto rebuilt = format == Format::H264 ? build_avcc(parsed->parameter_sets) : build_hvcc(parsed->parameter_sets);
        if (rebuilt) {
            auto again = parse_record(format, *rebuilt);
            if (!again || again->parameter_sets != parsed->parameter_sets) __builtin_trap();
        }
    }
    if (auto count = check_sample(rest, length_size)) {
        if (sample_nal_units(rest, length_size).size() != *count) __builtin_trap();
    }
    // The encoder side's Annex B rewriting, on the same bytes.
    auto converted = convert_annex_b(format, rest);
    if (!converted.data.empty() && !check_sample(converted.data, 4)) __builtin_trap();
    (void)parse_sps(format, rest);
    return 0;
}
