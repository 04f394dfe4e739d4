#include "core/format_hold.h"

namespace quenlaris::core::viewer {

namespace bs = codec::bitstream;
using proto::control::VideoCodec;

codec::bitstream::ParameterSets in_band_sets(VideoCodec codec, std::span<const std::uint8_t> sample) {
    bs::ParameterSets sets;
    if (codec != VideoCodec::H264 && codec != VideoCodec::H265) return sets;
    const auto format = codec == VideoCodec::H265 ? bs::Format::H265 : bs::Format::H264;
    if (!bs::check_sample(sample, 4)) return sets;
    for (auto nal : bs::sample_nal_units(sample, 4)) {
        const std::uint8_t type = bs::nal_type(format, nal);
        if (!bs::is_parameter_set(format, type)) continue;
        const bool vps = format == bs::Format::H265 && type == 32;
        const bool sps = format == bs::Format::H265 ? type == 33 : type == 7;
        auto& list = vps ? sets.vps : sps ? sets.sps : sets.pps;
        list.emplace_back(nal.begin(), nal.end());
    }
    return sets;
}

FormatHold::Verdict FormatHold::offer(proto::assembler::AssembledFrame& frame) {
    if (auto it = held_.find(frame.stream); it != held_.end()) {
        Held& held = it->second;
        if (held.frames.size() >= kMaxFrames || held.bytes + frame.data.size() > kMaxBytes) {
            held_.erase(it);
            return Verdict::Overflow;
        }
        held.bytes += frame.data.size();
        held.frames.push_back(std::move(frame));
        return Verdict::Held;
    }
    if ((frame.keyframe & 1) == 0) return Verdict::Pass;
    const auto known = formats_.find(frame.stream);
    const VideoCodec codec = known != formats_.end() ? known->second.codec : expected_;
    auto sets = in_band_sets(codec, frame.data);
    // A key frame without sets of its own (an older host) goes on, and so does one with the
    // format's sets unless the format is being sent again.
    if (sets.empty() ||
        (known != formats_.end() && sets == known->second.sets && !expecting_.contains(frame.stream))) {
        passed_keys_.insert_or_assign(frame.stream, std::move(sets));
        return Verdict::Pass;
    }
    const std::uint8_t stream = frame.stream;
    Held held{std::move(sets), {}, frame.data.size()};
    held.frames.push_back(std::move(frame));
    held_.insert_or_assign(stream, std::move(held));
    return Verdict::Held;
}

FormatHold::Released FormatHold::on_format(std::uint8_t stream, VideoCodec codec, std::span<const std::uint8_t> record) {
    Known known{codec, {}};
    if (codec == VideoCodec::H264 || codec == VideoCodec::H265) {
        const auto format = codec == VideoCodec::H265 ? bs::Format::H265 : bs::Format::H264;
        if (auto parsed = bs::parse_record(format, record)) known.sets = std::move(parsed->parameter_sets);
    }
    Released released;
    if (auto it = held_.find(stream); it != held_.end()) {
        if (!known.sets.empty() && it->second.sets == known.sets) {
            released.frames = std::move(it->second.frames);
        } else {
            released.dropped = true;
        }
        held_.erase(it);
    }
    // A key frame let through since the last format belongs to this one when it had no sets
    // of its own to tell, or this format's: the app's new decoder never saw it.
    if (auto it = passed_keys_.find(stream); it != passed_keys_.end()) {
        released.key_went_ahead = it->second.empty() || it->second == known.sets;
        passed_keys_.erase(it);
    }
    formats_.insert_or_assign(stream, std::move(known));
    expecting_.erase(stream);
    return released;
}

}  // namespace quenlaris::core::viewer
