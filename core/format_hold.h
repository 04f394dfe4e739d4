// Frames that came ahead of their stream's format. A host's key frame carries its parameter sets;
// when they are not those of the format the viewer has, a new format is on its way on the control
// channel, which video overtakes. Rather than hand the app pictures its decoder cannot read (or
// drop them and ask for another key frame), the viewer keeps that key frame and what follows it
// until the format comes, within bounds. Pure logic, owned by the viewer session's task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "codec/bitstream.h"
#include "proto/assembler.h"
#include "proto/control.h"

namespace quenlaris::core::viewer {

class FormatHold {
public:
    // About a second of video at 60 frames per second; a key frame and its followers rarely take
    // more than a few MiB.
    static constexpr std::size_t kMaxFrames = 60;
    static constexpr std::size_t kMaxBytes = 16u << 20;

    enum class Verdict : std::uint8_t {
        Pass,     // the frame goes on as usual
        Held,     // kept until its format comes
        Overflow, // the wait outgrew its bounds: everything held was let go, the frame too
    };

    // The codec a stream is expected to use before its first format (what the viewer asked for).
    explicit FormatHold(proto::control::VideoCodec expected) : expected_(expected) {}

    // A frame in the order the link released it.
    Verdict offer(proto::assembler::AssembledFrame& frame);

    struct Released {
        std::vector<proto::assembler::AssembledFrame> frames; // for the new format, in order
        bool dropped = false; // frames were held for another format and let go
        bool key_went_ahead = false; // a key frame that may be this format's went on before it
    };
    // The stream's format arrived: what was held for it comes back to be handed on.
    Released on_format(std::uint8_t stream, proto::control::VideoCodec codec, std::span<const std::uint8_t> record);

    // A key frame was asked for: the host sends the stream's format again with the next one, so
    // that key frame waits for the format even when it carries the sets already known.
    void expect(std::uint8_t stream) { expecting_.insert(stream); }

    bool holding(std::uint8_t stream) const { return held_.contains(stream); }
    // Whether a stream holds more than the key frame that started its wait.
    bool holding_more(std::uint8_t stream) const {
        auto it = held_.find(stream);
        return it != held_.end() && it->second.frames.size() > 1;
    }
    // Lets go of what a stream held; true when it held something.
    bool drop(std::uint8_t stream) { return held_.erase(stream) != 0; }

private:
    struct Known {
        proto::control::VideoCodec codec = proto::control::VideoCodec::H264;
        codec::bitstream::ParameterSets sets;
    };
    struct Held {
        codec::bitstream::ParameterSets sets; // of the key frame that started the wait
        std::vector<proto::assembler::AssembledFrame> frames;
        std::size_t bytes = 0;
    };
    proto::control::VideoCodec expected_;
    std::map<std::uint8_t, Known> formats_;
    std::map<std::uint8_t, Held> held_;
    std::set<std::uint8_t> expecting_;
    // Per stream, the sets of the last key frame let through since its format (none when it
    // carried none).
    std::map<std::uint8_t, codec::bitstream::ParameterSets> passed_keys_;
};

// The parameter sets carried inside a length-prefixed sample (none for a sample that does not
// parse or carries none).
codec::bitstream::ParameterSets in_band_sets(proto::control::VideoCodec codec, std::span<const std::uint8_t> sample);

}  // namespace quenlaris::core::viewer
