#include "transport/link_video.h"

#include <algorithm>
#include <limits>

#include "transport/link_log.h"

namespace quenlaris::transport::link {

namespace assembler = proto::assembler;
namespace media = proto::media;

bool send_sealed(DatagramPath& path, crypto::seal::MediaSender& sender, std::span<const std::uint8_t> datagram,
                 Counters& counters) {
    auto sealed = sender.seal(datagram);
    if (!sealed) {
        logger()->error("contador de nonce agotado; hay que renegociar");
        return false;
    }
    const std::size_t size = sealed->size();
    if (path.send_datagram(std::move(*sealed))) {
        counters.datagrams_sent.fetch_add(1, std::memory_order_relaxed);
        counters.bytes_sent.fetch_add(size, std::memory_order_relaxed);
        return true;
    }
    counters.datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void drop_frame(Counters& counters, std::set<std::uint8_t>& waiting, std::uint8_t stream) {
    counters.frames_dropped.fetch_add(1, std::memory_order_relaxed);
    request_keyframe(counters, stream);
    waiting.insert(stream);
}

namespace {

media::FrameSlicer initial_slicer(const DatagramPath& path) {
    // The budget is never below 21, which every slicer accepts.
    return *media::FrameSlicer::create(datagram_budget(path.max_datagram_size()));
}

}  // namespace

VideoSender::VideoSender(DatagramPath& path, Counters& counters, crypto::seal::MediaSender sender)
    : path_(path), counters_(counters), sender_(std::move(sender)), slicer_(initial_slicer(path)) {}

void VideoSender::set_fec(std::uint8_t group) { slicer_.set_fec_group(group); }

void VideoSender::retransmit(const VideoCommand::Retransmit& request) {
    const auto* datagrams = cache_.find(request.stream, request.frame);
    if (!datagrams) return;
    // The receiver repeats its request every retry interval whether or not the last resend has
    // left yet. Resending behind more than an ordinary frame's allowance would only pile
    // duplicates into the send buffer until it starves every frame; the next request is served.
    if (!link::admit_ordinary(0, path_.send_buffer_space(), path_.cwnd(), path_.rtt())) return;
    Burst burst(path_);
    for (std::uint16_t index : request.missing) {
        if (index >= datagrams->size()) continue;
        if (send_sealed(path_, sender_, (*datagrams)[index], counters_))
            counters_.slices_retransmitted.fetch_add(1, std::memory_order_relaxed);
    }
}

std::optional<PreparedFrame> VideoSender::prepare(const VideoCommand::Frame& frame) {
    if (frame.key) {
        waiting_.erase(frame.stream);
    } else if (waiting_.contains(frame.stream) || keyframe_requested(counters_, frame.stream)) {
        drop(frame.stream);
        return std::nullopt;
    }

    const std::uint64_t budget = datagram_budget(path_.max_datagram_size());
    if (budget != std::uint64_t{slicer_.payload_len()} + media::kHeaderLen &&
        !slicer_.set_datagram_len(budget))
        logger()->warn("presupuesto de datagrama inservible: {}", budget);

    const std::uint32_t number = next_frame_.try_emplace(frame.stream, 0).first->second;
    static const Bytes empty;
    const Bytes& data = frame.data ? *frame.data : empty;
    auto datagrams = slicer_.slice(data, number, frame.stream, frame.key, frame.timestamp);
    if (!datagrams) {
        logger()->error("no se pudo trocear el fotograma: {}", media::to_string(datagrams.error()));
        return std::nullopt;
    }
    PreparedFrame prepared{frame.stream, number, frame.key, std::move(*datagrams), 0};
    prepared.needed = sealed_size(prepared.datagrams);
    return prepared;
}

bool VideoSender::admit_ordinary(const PreparedFrame& frame) {
    if (link::admit_ordinary(frame.needed, path_.send_buffer_space(), path_.cwnd(), path_.rtt())) return true;
    drop(frame.stream);
    return false;
}

KeyframeVerdict VideoSender::admit_keyframe_step(const PreparedFrame& frame, Clock::time_point now,
                                                 Clock::time_point deadline) {
    const auto verdict = keyframe_step(frame.needed, path_.send_buffer_space(), now, deadline, path_.is_open());
    if (verdict == KeyframeVerdict::TooLarge)
        logger()->warn("keyframe de {} bytes: no cabe en el buffer de envío; baja la calidad", frame.needed);
    if (verdict == KeyframeVerdict::TooLarge || verdict == KeyframeVerdict::Drop) drop(frame.stream);
    return verdict;
}

void VideoSender::send(PreparedFrame frame) {
    bool complete = true;
    std::vector<Bytes> data;
    {
        // The frame leaves in parts of one send each: the viewer opens the first datagrams while
        // the rest are still being sealed here.
        Burst burst(path_);
        std::size_t in_part = 0;
        for (auto& datagram : frame.datagrams) {
            if (!send_sealed(path_, sender_, datagram, counters_)) complete = false;
            if (datagram.front() == media::kKindData) data.push_back(std::move(datagram));
            if (++in_part == kBurstDatagrams) {
                path_.send_part();
                in_part = 0;
            }
        }
    }
    if (!complete) {
        logger()->debug("fotograma {} del stream {} salió incompleto", frame.number, frame.stream);
        drop(frame.stream);
    }
    cache_.put(frame.stream, frame.number, std::move(data));
    counters_.frames_sent.fetch_add(1, std::memory_order_relaxed);
    next_frame_[frame.stream] = frame.number + 1;
}

VideoReceiver::VideoReceiver(Counters& counters, crypto::seal::MediaReceiver receiver)
    : counters_(counters), receiver_(std::move(receiver)) {}

namespace {

void release_ready(assembler::FrameAssembler& a, std::vector<VideoEvent>& out, Counters* counted) {
    while (auto next = a.take_ready()) {
        if (counted) counted->frames_received.fetch_add(1, std::memory_order_relaxed);
        out.push_back(VideoEvent{VideoEvent::Frame{std::move(*next)}});
    }
}

}  // namespace

void VideoReceiver::on_datagram(std::span<const std::uint8_t> sealed, Clock::time_point now,
                                std::vector<VideoEvent>& out) {
    on_datagram(Bytes(sealed.begin(), sealed.end()), now, out);
}

void VideoReceiver::on_datagram(Bytes&& sealed, Clock::time_point now, std::vector<VideoEvent>& out) {
    counters_.bytes_received.fetch_add(sealed.size(), std::memory_order_relaxed);
    auto opened = receiver_.open_in_place(sealed);
    if (!opened) {
        counters_.datagrams_rejected.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const std::span<const std::uint8_t> plain = *opened;
    const std::uint8_t stream = plain.size() >= 3 ? plain[2] : 0;
    auto [it, created] = streams_.try_emplace(stream, in_flight_);
    StreamRx& rx = it->second;
    if (created) rx.last_progress = now;

    auto pushed = rx.assembler.push(plain);
    if (!pushed) {
        logger()->trace("datagrama mal formado: {}", media::to_string(pushed.error()));
        counters_.datagrams_rejected.fetch_add(1, std::memory_order_relaxed);
    } else if (auto* ready = std::get_if<assembler::PushOutcome::Ready>(&*pushed)) {
        counters_.frames_received.fetch_add(1, std::memory_order_relaxed);
        out.push_back(VideoEvent{VideoEvent::Frame{std::move(ready->frame)}});
        release_ready(rx.assembler, out, &counters_);
    }

    if (auto header = media::MediaHeader::decode(plain);
        header && rx.assembler.newest() && *rx.assembler.newest() == header->frame)
        rx.last_progress = now;
}

void VideoReceiver::service_gaps(Clock::time_point now, std::chrono::nanoseconds rtt, std::vector<VideoEvent>& out) {
    const auto retry = retry_interval(rtt);
    const auto window = give_up_window(rtt);
    std::uint64_t recovered = 0, slices_lost = 0, frames_lost = 0;

    for (auto& [stream, rx] : streams_) {
        auto& a = rx.assembler;
        // Held frames whose older frame went to make room for another stream's are free now.
        release_ready(a, out, nullptr);
        auto gap = a.oldest_gap();
        if (rx.retry_at && (!gap || gap->frame != rx.gap_frame)) rx.retry_at.reset();

        if (gap && rx.retry_at) {
            if (gap->missing.size() < rx.fewest_missing) {
                rx.fewest_missing = gap->missing.size();
                rx.give_up_at = now + window;
            }
            if (now >= rx.give_up_at && a.has_held()) {
                a.give_up(gap->frame);
                rx.retry_at.reset();
                release_ready(a, out, nullptr);  // released behind a gap: not counted as received
            } else if (now >= *rx.retry_at) {
                rx.retry_at = now + retry;
                out.push_back(VideoEvent{VideoEvent::Missing{gap->missing, gap->frame, stream}});
            }
        } else if (gap) {
            const bool settled = now - rx.last_progress >= kSettleTime;
            if (gap->frame != a.newest() || settled) {
                rx.retry_at = now + retry;
                rx.give_up_at = now + window;
                rx.fewest_missing = gap->missing.size();
                rx.gap_frame = gap->frame;
                out.push_back(VideoEvent{VideoEvent::Missing{std::move(gap->missing), gap->frame, stream}});
            }
        }

        const auto& counts = a.counts();
        if (counts.frames_lost > rx.lost_reported) {
            const std::uint64_t lost = counts.frames_lost - rx.lost_reported;
            const auto capped = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(lost, std::numeric_limits<std::uint32_t>::max()));
            out.push_back(VideoEvent{VideoEvent::Lost{capped, stream}});
            rx.lost_reported = counts.frames_lost;
        }
        recovered += counts.slices_recovered;
        slices_lost += counts.slices_lost;
        frames_lost += counts.frames_lost;
    }
    counters_.slices_recovered.store(recovered, std::memory_order_relaxed);
    counters_.slices_lost.store(slices_lost, std::memory_order_relaxed);
    counters_.frames_lost.store(frames_lost, std::memory_order_relaxed);
}

std::optional<Clock::time_point> VideoReceiver::wake_at(Clock::time_point now) const {
    std::optional<Clock::time_point> wake;
    auto consider = [&](Clock::time_point t) {
        if (!wake || t < *wake) wake = t;
    };
    for (const auto& [stream, rx] : streams_) {
        if (rx.retry_at) {
            consider(*rx.retry_at);
            // A give-up time already passed waits for a held frame, which only a datagram brings;
            // waking for it again would spin.
            if (rx.give_up_at > now) consider(rx.give_up_at);
        } else if (rx.assembler.oldest_gap()) {
            consider(rx.last_progress + kSettleTime);
        }
    }
    return wake;
}

}  // namespace quenlaris::transport::link
