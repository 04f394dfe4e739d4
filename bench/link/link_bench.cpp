// Video over a session link on loopback: frame latency from send_frame to the complete frame at
// the viewer, with and without 2% loss, the share delivered at 2% loss, and the largest frame rate
// the link carries for 40 KB frames without dropping any. The baseline, measured in the same run:
// the same datagrams (count and size per frame, same pace) between two plain UDP sockets, from
// the first send to the last arrival of each frame, in rounds that alternate with the link's.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "support/udp_socket.h"
#include "tests/link/video_run.h"

// GCC 12 misreads the sized delete of Asio's coroutine frames as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace quenlaris::test::link;
using namespace std::chrono_literals;
namespace runtime = quenlaris::runtime;

// 1080p-like video: key frames of 250 KB every 2 s, other frames of 40 KB, at `fps`.
VideoRunConfig video(int fps, double seconds) {
    VideoRunConfig c;
    c.frames = static_cast<int>(fps * seconds);
    c.period = std::chrono::microseconds(1'000'000 / fps);
    c.frame_size = 40'000;
    c.key_size = 250'000;
    c.key_every = fps * 2;
    c.fec = 10;
    c.settle = 10s;
    return c;
}

// Without loss the viewer dials the host directly, as the baseline's sockets meet: the figure is
// the link's, not the loss shim's.
VideoRunResult measure(runtime::Runtime& rt, const Identity& host, const Identity& viewer, double loss,
                       const VideoRunConfig& cfg) {
    auto link = LossyLink::open(rt, host, viewer, loss == 0.0);
    link.shim->set_config({.drop = loss, .seed = 7});
    auto r = run_video(rt, *link.host, *link.viewer, cfg);
    link.host.reset();
    link.viewer.reset();
    settle(rt);
    return r;
}

// Frames of `datagrams` datagrams of `size` bytes each, every `period`, sent with one sendmmsg()
// per frame to a receiving thread; per frame, the time from the send to the last datagram's
// arrival, in milliseconds.
std::vector<double> raw_udp_latency(std::size_t datagrams, std::size_t size, int frames,
                                    std::chrono::microseconds period) {
    using Clock = std::chrono::steady_clock;
    sockaddr_in a{};
    const int rx = quenlaris::test::bound_loopback_udp(&a), tx = quenlaris::test::bound_loopback_udp();

    std::vector<Clock::time_point> sent_at(static_cast<std::size_t>(frames));
    std::vector<std::atomic<std::int64_t>> arrived_ns(static_cast<std::size_t>(frames));
    std::atomic<bool> stop{false};
    std::thread receiver([&] {
        std::vector<int> count(static_cast<std::size_t>(frames), 0);
        std::vector<std::uint8_t> buf(65536);
        while (!stop.load()) {
            pollfd p{rx, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            auto n = ::recv(rx, buf.data(), buf.size(), 0);
            if (n < 4) continue;
            std::uint32_t f;
            std::memcpy(&f, buf.data(), 4);
            if (f >= static_cast<std::uint32_t>(frames)) continue;
            if (++count[f] == static_cast<int>(datagrams))
                arrived_ns[f] = Clock::now().time_since_epoch().count();
        }
    });
    std::vector<std::vector<std::uint8_t>> bodies(datagrams, std::vector<std::uint8_t>(size, 0x5a));
    std::vector<iovec> iov(datagrams);
    std::vector<mmsghdr> msgs(datagrams);
    const auto begin = Clock::now();
    for (int f = 0; f < frames; ++f) {
        std::this_thread::sleep_until(begin + f * period);
        for (std::size_t i = 0; i < datagrams; ++i) {
            std::memcpy(bodies[i].data(), &f, 4);
            iov[i] = {bodies[i].data(), size};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &a;
            msgs[i].msg_hdr.msg_namelen = sizeof a;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        sent_at[static_cast<std::size_t>(f)] = Clock::now();
        for (std::size_t done = 0; done < datagrams;) {
            int n = ::sendmmsg(tx, msgs.data() + done, static_cast<unsigned>(datagrams - done), 0);
            if (n > 0) done += static_cast<std::size_t>(n);
        }
    }
    std::this_thread::sleep_for(200ms);
    stop = true;
    receiver.join();
    ::close(rx);
    ::close(tx);
    std::vector<double> ms;
    for (int f = 0; f < frames; ++f) {
        const auto at = arrived_ns[static_cast<std::size_t>(f)].load();
        if (at == 0) continue;
        ms.push_back(std::chrono::duration<double, std::milli>(
                         std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at)) -
                         sent_at[static_cast<std::size_t>(f)])
                         .count());
    }
    return ms;
}

}  // namespace

int main() {
    runtime::Runtime rt(2);
    const auto host = *Identity::generate();
    const auto viewer = *Identity::generate();

    // The link and its baseline take turns, so a change in the machine's load during the run
    // weighs on both alike; each round's baseline copies that round's datagrams.
    std::vector<double> link_ms, raw_ms;
    std::size_t per_frame = 0;
    for (int round = 0; round < 3; ++round) {
        const auto cfg = video(60, 2);
        const auto clean = measure(rt, host, viewer, 0.0, cfg);
        link_ms.insert(link_ms.end(), clean.latency_ms.begin(), clean.latency_ms.end());
        // The same datagrams as the link's frames: their count and sealed size per frame.
        const auto frames = std::max<std::uint64_t>(clean.host.frames_sent, 1);
        const auto datagrams = std::max<std::uint64_t>(clean.host.datagrams_sent, 1);
        per_frame = static_cast<std::size_t>((datagrams + frames - 1) / frames);
        const auto size = static_cast<std::size_t>(clean.host.bytes_sent / datagrams);
        const auto raw = raw_udp_latency(per_frame, size, cfg.frames, cfg.period);
        raw_ms.insert(raw_ms.end(), raw.begin(), raw.end());
    }
    const double p50 = percentile(link_ms, 0.50);
    std::printf("link_latency_p50_ms=%.2f\n", p50);
    std::printf("link_latency_p99_ms=%.2f\n", percentile(link_ms, 0.99));
    const double raw_p50 = percentile(raw_ms, 0.50);
    std::printf("raw_udp_latency_p50_ms=%.3f\n", raw_p50);
    std::printf("raw_udp_datagrams_per_frame=%zu\n", per_frame);
    std::printf("link_latency_ratio=%.2f\n", raw_p50 > 0 ? p50 / raw_p50 : 0.0);

    const auto lossy = measure(rt, host, viewer, 0.02, video(60, 6));
    std::printf("link_loss2_latency_p99_ms=%.2f\n", percentile(lossy.latency_ms, 0.99));
    std::printf("link_loss2_delivered=%.3f\n",
                lossy.produced ? static_cast<double>(lossy.delivered) / static_cast<double>(lossy.produced) : 0.0);

    // Raise the rate of 40 KB frames until the link drops one.
    int sustained = 0;
    for (int fps : {30, 60, 90, 120, 180, 240, 360, 480}) {
        auto cfg = video(fps, 2);
        cfg.key_every = cfg.frames + 1;  // one key frame at the start only
        cfg.key_size = cfg.frame_size;
        const auto r = measure(rt, host, viewer, 0.0, cfg);
        if (r.host.frames_dropped != 0 || r.delivered != r.produced) break;
        sustained = fps;
    }
    std::printf("link_max_fps_40k=%d\n", sustained);
    return 0;
}
