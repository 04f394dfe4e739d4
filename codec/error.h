#pragma once
// Failures of the video codec library. Where the display texts of the original design name an
// operating-system status, these carry the FFmpeg error code (AVERROR, decimal) in its place.

#include <cstdint>
#include <string>
#include <variant>

#include "proto/control.h"

namespace quenlaris::codec {

using proto::control::VideoCodec;

// "H264", "H265" or "Av1".
std::string codec_name(VideoCodec codec);

struct CodecError {
    struct CreateSession { int status; bool operator==(const CreateSession&) const = default; };         // 0
    struct Property { std::string name; int status; bool operator==(const Property&) const = default; };   // 1
    struct Encode { int status; bool operator==(const Encode&) const = default; };                         // 2
    struct Decode { int status; bool operator==(const Decode&) const = default; };                         // 3
    struct FormatDescription { int status; bool operator==(const FormatDescription&) const = default; };   // 4
    struct BlockBuffer { int status; bool operator==(const BlockBuffer&) const = default; };               // 5
    struct SampleBuffer { int status; bool operator==(const SampleBuffer&) const = default; };             // 6
    struct MissingParameterSets { bool operator==(const MissingParameterSets&) const = default; };         // 7
    struct EmptyFrame { bool operator==(const EmptyFrame&) const = default; };                             // 8
    struct NoHardwareEncoder { VideoCodec codec; bool operator==(const NoHardwareEncoder&) const = default; }; // 9
    struct InvalidDimensions { std::uint32_t width, height; bool operator==(const InvalidDimensions&) const = default; }; // 10
    struct Unsupported { bool operator==(const Unsupported&) const = default; };                           // 11
    struct System { std::string text; bool operator==(const System&) const = default; };                   // 12
    std::variant<CreateSession, Property, Encode, Decode, FormatDescription, BlockBuffer, SampleBuffer,
                 MissingParameterSets, EmptyFrame, NoHardwareEncoder, InvalidDimensions, Unsupported, System>
        kind;

    // The one-byte tag (0 to 12).
    std::uint8_t tag() const { return static_cast<std::uint8_t>(kind.index()); }
    bool operator==(const CodecError&) const = default;
};
std::string to_string(const CodecError& error);

}  // namespace quenlaris::codec
