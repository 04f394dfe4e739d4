// A host sending a paced video stream over a link and a viewer taking it as a session would:
// checking every frame's bytes and order, asking for retransmission of what is missing. Shared by
// the link's suites and its benchmark.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/link/loopback.h"
#include "tests/support/lossy_udp.h"

namespace quenlaris::test::link {

// A link whose viewer reaches the host through a lossy shim, or directly when asked (the shim
// then stays idle): a shim forwarding one datagram at a time adds its own delay.
struct LossyLink {
    Endpoint host_ep, viewer_ep;
    std::unique_ptr<LossyUdp> shim;
    std::optional<lk::Link> host, viewer;

    static LossyLink open(runtime::Runtime& rt, const Identity& host_id, const Identity& viewer_id,
                          bool direct = false) {
        LossyLink l;
        l.host_ep = *transport::endpoint::server_endpoint(rt.executor(), loopback());
        l.shim = std::make_unique<LossyUdp>(l.host_ep.local_address().port(), LossyConfig{});
        l.viewer_ep = *transport::endpoint::client_endpoint(rt.executor(), loopback());
        auto incoming = start(rt, accept_one(l.host_ep));
        const auto port = direct ? l.host_ep.local_address().port() : l.shim->port();
        auto dialed = run(rt, l.viewer_ep.dial({asio::ip::make_address("127.0.0.1"), port}, lk::kServerName));
        if (!dialed) throw std::runtime_error("dialing failed: " + dialed.error().message());
        auto [v, h] = handshake(rt, std::move(*dialed), wait(incoming), viewer_id, host_id);
        if (!v || !h) throw std::runtime_error("no link");
        l.viewer.emplace(std::move(*v));
        l.host.emplace(std::move(*h));
        return l;
    }
};

struct VideoRunConfig {
    int frames = 120;
    std::chrono::microseconds period{16'667};  // 60 frames per second
    std::size_t frame_size = 60'000;
    std::size_t key_size = 60'000;
    int key_every = 120;  // a key frame every this many frames (and whenever the link asks)
    std::uint8_t fec = 10;
    std::chrono::seconds settle{30};  // how long to wait for the last frames after sending
};

struct VideoRunResult {
    std::uint64_t produced = 0;    // frames handed to send_frame
    std::uint64_t delivered = 0;   // complete frames of the measured stream the viewer got
    std::uint64_t delivered_all = 0;  // fillers included
    std::uint64_t lost = 0;        // measured frames the stream skipped (given up or overwritten)
    std::uint64_t reported_lost = 0;  // frames the link reported lost, fillers included
    std::uint64_t corrupt = 0;     // delivered frames whose bytes differ from what was sent
    std::uint64_t out_of_order = 0;
    std::uint64_t retransmit_requests = 0;
    std::uint64_t sent = 0;   // frames of the measured stream the host sent out
    bool accounted = false;   // every one of them delivered or reported lost
    std::vector<double> latency_ms;
    lk::LinkStats host, viewer;
};

// The bytes of the frame with timestamp `seq`.
inline lk::Bytes frame_bytes(std::uint32_t seq, std::size_t size) {
    lk::Bytes b(size);
    std::uint32_t x = seq * 2654435761u + 1;
    for (auto& byte : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<std::uint8_t>(x);
    }
    return b;
}

inline VideoRunResult run_video(runtime::Runtime& rt, lk::Link& host, lk::Link& viewer, const VideoRunConfig& cfg) {
    using Clock = std::chrono::steady_clock;
    struct Shared {
        std::mutex mutex;
        std::map<std::uint32_t, std::pair<std::shared_ptr<const lk::Bytes>, Clock::time_point>> sent;
        std::atomic<std::uint64_t> delivered{0}, delivered_all{0}, lost{0}, reported_lost{0};
        std::atomic<std::uint32_t> last_measured{0xFFFFFFFF};  // frame number of the last measured frame
        std::atomic<bool> measured_done{false}, resolved{false};
        VideoRunResult result;
    };
    auto shared = std::make_shared<Shared>();
    host.handle.set_fec(cfg.fec);

    // The viewer: checks every frame, asks for what is missing, counts what was given up.
    auto consumer = runtime::spawn(rt.executor(), [shared, &viewer, handle = host.handle]() -> asio::awaitable<void> {
        std::optional<std::uint32_t> last;
        while (auto event = co_await viewer.receiver.video.recv()) {
            const auto now = Clock::now();
            if (auto* f = std::get_if<lk::VideoEvent::Frame>(&event->value)) {
                std::lock_guard lock(shared->mutex);
                auto& r = shared->result;
                auto it = shared->sent.find(f->frame.timestamp);
                if (it == shared->sent.end() || *it->second.first != f->frame.data) {
                    ++r.corrupt;
                } else if (f->frame.timestamp < 0x80000000u) {
                    r.latency_ms.push_back(std::chrono::duration<double, std::milli>(now - it->second.second).count());
                }
                // A frame is checked once (a second delivery counts as corrupt), and the run's own
                // memory does not grow with its length: a heap that only grows hands the viewer
                // fresh pages for every frame, which no viewer in a process of its own sees.
                if (it != shared->sent.end()) shared->sent.erase(it);
                if (last && f->frame.frame <= *last) {
                    ++r.out_of_order;
                } else {
                    // Frame numbers run from 0 without holes: the ones passed over were given up.
                    // The link reports them after the frames it released behind them, so they
                    // are counted here, by number, and only the measured ones.
                    const std::uint32_t expected = last ? *last + 1 : 0;
                    std::int64_t hi = static_cast<std::int64_t>(f->frame.frame) - 1;
                    if (shared->measured_done) hi = std::min<std::int64_t>(hi, shared->last_measured);
                    if (hi >= expected) shared->lost.fetch_add(static_cast<std::uint64_t>(hi - expected + 1));
                }
                last = f->frame.frame;
                if (f->frame.timestamp < 0x80000000u) shared->delivered.fetch_add(1);
                shared->delivered_all.fetch_add(1);
                // A frame after the measured ones: everything before it has been settled.
                if (shared->measured_done && f->frame.frame > shared->last_measured) shared->resolved = true;
            } else if (auto* m = std::get_if<lk::VideoEvent::Missing>(&event->value)) {
                handle.request_retransmit(m->stream, m->frame, m->missing);
                std::lock_guard lock(shared->mutex);
                ++shared->result.retransmit_requests;
            } else if (auto* l = std::get_if<lk::VideoEvent::Lost>(&event->value)) {
                shared->reported_lost.fetch_add(l->count);
            }
        }
    });

    // The host: paced frames, a key frame when due or when the link asks for one. After the
    // measured frames small filler frames keep the stream alive (as a live session does) until
    // every measured frame is delivered or given up; their timestamps have the top bit set.
    auto producer = runtime::spawn(rt.executor(), [shared, cfg, handle = host.handle]() -> asio::awaitable<void> {
        const auto begin = Clock::now();
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto& counters = handle.counters();
        for (std::uint32_t seq = 0;; ++seq) {
            const bool measured = seq < static_cast<std::uint32_t>(cfg.frames);
            if (!measured && !shared->measured_done) {
                shared->last_measured = static_cast<std::uint32_t>(counters.frames_sent.load() - 1);
                shared->result.sent = counters.frames_sent.load();
                shared->measured_done = true;
            }
            if (!measured && (shared->resolved || Clock::now() > begin + cfg.frames * cfg.period + cfg.settle)) break;
            timer.expires_at(begin + seq * cfg.period);
            co_await timer.async_wait(asio::use_awaitable);
            bool key = seq % cfg.key_every == 0 || lk::keyframe_requested(counters, 0);
            if (key) counters.keyframe_needed.fetch_and(~lk::keyframe_bit(0));
            const std::uint32_t stamp = measured ? seq : (seq | 0x80000000u);
            const std::size_t size = !measured ? 2'000 : key ? cfg.key_size : cfg.frame_size;
            auto data = std::make_shared<const lk::Bytes>(frame_bytes(stamp, size));
            {
                std::lock_guard lock(shared->mutex);
                shared->sent[stamp] = {data, Clock::now()};
                if (measured) ++shared->result.produced;
            }
            (void)handle.send_frame({0, stamp, key, data});
        }
    });

    run(rt, producer.join(), cfg.settle + std::chrono::seconds(cfg.frames) + std::chrono::seconds(30));
    // The last events may still be on their way to the viewer.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (shared->resolved && Clock::now() < deadline &&
           (shared->delivered.load() + shared->lost.load() < shared->result.sent ||
            shared->reported_lost.load() < shared->lost.load()))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The link counts a frame before handing it on, so the viewer's statistics are read once the
    // consumer has taken as many frames as they count: a count that never gets there is wrong.
    lk::LinkStats viewer_stats = viewer.handle.snapshot();
    const auto caught_up = Clock::now() + std::chrono::seconds(5);
    while (viewer_stats.frames_received > shared->delivered_all.load() && Clock::now() < caught_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        viewer_stats = viewer.handle.snapshot();
    }
    consumer.abort();
    run(rt, consumer.join());

    std::lock_guard lock(shared->mutex);
    VideoRunResult r = shared->result;
    r.delivered = shared->delivered.load();
    r.delivered_all = shared->delivered_all.load();
    r.lost = shared->lost.load();
    r.reported_lost = shared->reported_lost.load();
    r.accounted = shared->resolved && r.delivered + r.lost >= r.sent;
    r.host = host.handle.snapshot();
    r.viewer = viewer_stats;
    return r;
}

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace quenlaris::test::link
