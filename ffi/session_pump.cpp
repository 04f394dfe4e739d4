// The viewer event pump: session-loop events become viewer callbacks.
#include <nlohmann/json.hpp>

#include <cstring>
#include <limits>

#include "codec/error.h"
#include "core/session_text.h"
#include "ffi/session.h"
#include "ffi/strings.h"

namespace quenlaris::ffi {

namespace viewer = core::viewer;
using Event = viewer::ViewerEvent;

namespace {

QlViewerEvent zeroed(std::uint32_t kind) {
    QlViewerEvent event;
    std::memset(&event, 0, sizeof event);  // padding included
    event.kind = kind;
    return event;
}

}  // namespace

std::string connected_text(std::string_view name, std::string_view system) {
    using core::session_text::clean_peer_text;
    constexpr auto any = std::numeric_limits<std::size_t>::max();
    return clean_peer_text(name, any, kPeerTextMax) + "\n" + clean_peer_text(system, any, kPeerTextMax);
}

std::string listing_json(const proto::control::FsListing& listing) {
    nlohmann::ordered_json out;
    out["path"] = listing.path;
    out["parent"] = listing.parent ? nlohmann::ordered_json(*listing.parent) : nlohmann::ordered_json(nullptr);
    auto entries = nlohmann::ordered_json::array();
    for (const auto& e : listing.entries) {
        nlohmann::ordered_json entry;
        entry["name"] = e.name;
        entry["is_dir"] = e.is_dir;
        entry["size"] = e.size;
        entry["modified"] = e.modified;
        entries.push_back(std::move(entry));
    }
    out["entries"] = std::move(entries);
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void EventPump::deliver(QlViewerEvent& event, std::optional<std::string_view> text) {
    EventText lent(text);
    event.text = lent.get();
    state_->delegate->emit(event);
}

EventPump::Step EventPump::frame(Event::Frame& frame) {
    auto it = formats_.find(frame.stream);
    if (it == formats_.end()) return Step::More;  // no format yet: nothing could show it
    auto built = it->second.builder.build_for_display(frame.data, 0);
    if (!built) return Step::More;  // not this stream's NAL units: dropped
    auto* sample = new QlVideoSample;
    SampleRef held(sample);
    const auto& config = *it->second.builder.config();
    sample->codec = config.codec == proto::control::VideoCodec::H265 ? QL_CODEC_HEVC : QL_CODEC_H264;
    sample->width = config.width;
    sample->height = config.height;
    sample->display = frame.stream;
    sample->key = frame.key;
    sample->format_id = it->second.id;
    sample->extradata = it->second.extradata;
    sample->data = PaddedBytes::adopt(std::move(built->data));
    sample->host_timestamp = frame.host_timestamp;
    sample->received_us = frame.queued_us;
    sample->latency_ms = frame.latency_ms;
    QlViewerEvent event = zeroed(QL_VIEWER_FRAME);
    event.code = frame.stream;
    event.sample = sample;
    deliver(event, std::nullopt);
    return Step::More;  // `held` gives back the pump's reference
}

EventPump::Step EventPump::take(Event event) {
    if (auto* e = std::get_if<Event::Connected>(&event)) {
        QlViewerEvent out = zeroed(QL_VIEWER_CONNECTED);
        out.code = static_cast<std::uint32_t>(e->displays.size());
        deliver(out, connected_text(e->host_name, e->host_os));
    } else if (auto* e = std::get_if<Event::Auth>(&event)) {
        QlViewerEvent out = zeroed(QL_VIEWER_AUTH);
        out.code = static_cast<std::uint32_t>(e->outcome.index());
        if (e->denial) out.arg = static_cast<std::uint32_t>(*e->denial) + 1;  // 0 stays "not said"
        deliver(out, std::nullopt);
    } else if (std::holds_alternative<Event::ConfirmHost>(event)) {
        QlViewerEvent out = zeroed(QL_VIEWER_CONFIRM_HOST);
        auto key = state_->host_key();
        deliver(out, key ? key->fingerprint().str() : std::string());
    } else if (std::holds_alternative<Event::Started>(event)) {
        QlViewerEvent out = zeroed(QL_VIEWER_STARTED);
        state_->started = true;
        deliver(out, std::nullopt);
    } else if (auto* e = std::get_if<Event::StreamFormat>(&event)) {
        auto builder = codec::decoder::SampleBuilder::create(e->codec, e->width, e->height, e->parameter_sets);
        if (!builder) {
            failure_ = codec::to_string(builder.error());
            formats_.clear();
            emit_disconnect(*state_->delegate, QL_DISCONNECT_INTERNAL, failure_);
            return Step::UnusableFormat;
        }
        auto extradata = std::make_shared<const PaddedBytes>(PaddedBytes::copy(e->parameter_sets));
        formats_.insert_or_assign(e->stream, Format{std::move(*builder), std::move(extradata), next_format_++});
        QlViewerEvent out = zeroed(QL_VIEWER_VIDEO_SIZE);
        out.code = e->stream;
        out.arg = e->width;
        out.height = e->height;
        deliver(out, std::nullopt);
    } else if (auto* e = std::get_if<Event::Frame>(&event)) {
        return frame(*e);
    } else if (auto* e = std::get_if<Event::Stats>(&event)) {
        QlViewerEvent out = zeroed(QL_VIEWER_STATS);
        out.fps = e->fps;
        out.loss = e->loss;
        out.kbps = e->kbps;
        out.rtt_us = e->rtt_us;
        if (e->latency_ms) {
            out.has_latency = 1;
            out.latency_ms = *e->latency_ms;
        }
        out.frames_received = e->link.frames_received;
        out.slices_recovered = e->link.slices_recovered;
        out.retransmits = e->retransmits;
        out.arg = e->quiet_ms;
        deliver(out, std::nullopt);
    } else if (auto* e = std::get_if<Event::HostPrivacy>(&event)) {
        QlViewerEvent out = zeroed(QL_VIEWER_HOST_PRIVACY);
        out.code = (e->blank ? 1u : 0u) | (e->block ? 2u : 0u);
        deliver(out, std::nullopt);
    } else if (auto* e = std::get_if<Event::FileIncoming>(&event)) {
        QlViewerEvent out = zeroed(QL_VIEWER_FILE_INCOMING);
        out.code = e->id;
        out.total = e->size;
        deliver(out, e->name);
    } else if (auto* e = std::get_if<Event::FileOutgoing>(&event)) {
        QlViewerEvent out = zeroed(QL_VIEWER_FILE_OUTGOING);
        out.code = e->id;
        out.total = e->size;
        deliver(out, e->name);
    } else if (auto* e = std::get_if<Event::FileProgress>(&event)) {
        QlViewerEvent out = zeroed(QL_VIEWER_FILE_PROGRESS);
        out.code = e->id;
        out.arg = e->sending ? 1 : 0;
        out.done = e->done;
        out.total = e->total;
        deliver(out, std::nullopt);
    } else if (auto* e = std::get_if<Event::FileComplete>(&event)) {
        QlViewerEvent out = zeroed(QL_VIEWER_FILE_COMPLETE);
        out.code = e->id;
        deliver(out, e->path ? std::string_view(*e->path) : std::string_view());
    } else if (auto* e = std::get_if<Event::FileFailed>(&event)) {
        QlViewerEvent out = zeroed(QL_VIEWER_FILE_FAILED);
        out.code = e->id;
        deliver(out, e->reason);
    } else if (auto* e = std::get_if<Event::FsListing>(&event)) {
        QlViewerEvent out = zeroed(QL_VIEWER_FS_LISTING);
        out.code = e->id;
        if (e->listing) {
            out.arg = 1;
            deliver(out, listing_json(*e->listing));
        } else {
            deliver(out, e->listing.error());
        }
    } else if (auto* e = std::get_if<Event::FsDone>(&event)) {
        QlViewerEvent out = zeroed(QL_VIEWER_FS_DONE);
        out.code = e->id;
        out.arg = e->error ? 0 : 1;
        deliver(out, e->error ? std::string_view(*e->error) : std::string_view());
    } else if (auto* e = std::get_if<Event::Disconnected>(&event)) {
        // Set first, so a close from inside this callback finds the session ended by the host.
        state_->host_ended = true;
        QlViewerEvent out = zeroed(QL_VIEWER_DISCONNECTED);
        out.code = e->reason == proto::control::DisconnectReason::NoDisplay
                       ? static_cast<std::uint32_t>(QL_DISCONNECT_NO_DISPLAY)
                       : static_cast<std::uint32_t>(e->reason);
        deliver(out, std::nullopt);
        formats_.clear();
        return Step::HostEnded;
    }
    return Step::More;
}

asio::awaitable<void> pump_events(runtime::Receiver<Event> events, std::shared_ptr<SessionState> state,
                                  std::shared_ptr<PumpControl> control) {
    EventPump pump(state);
    for (;;) {
        auto next = co_await events.recv();
        if (!next) break;
        // A closed session takes nothing more: dropping the queue lets the loop's sends fail.
        if (state->delegate->closed()) break;
        if (control->marker.load() && std::holds_alternative<Event::Disconnected>(*next)) break;
        const auto step = pump.take(std::move(*next));
        if (step == EventPump::Step::UnusableFormat) {
            control->stop_loop(pump.failure());
            break;
        }
        if (step == EventPump::Step::HostEnded) break;
    }
}

}  // namespace quenlaris::ffi
