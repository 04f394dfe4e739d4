// Video over a session link on loopback: frame latency from send_frame to the complete frame at
// the viewer, with and without 2% loss, the share delivered at 2% loss, and the largest frame rate
// the link carries for 40 KB frames without dropping any.
#include <cstdio>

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

VideoRunResult measure(runtime::Runtime& rt, const Identity& host, const Identity& viewer, double loss,
                       const VideoRunConfig& cfg) {
    auto link = LossyLink::open(rt, host, viewer);
    link.shim->set_config({.drop = loss, .seed = 7});
    auto r = run_video(rt, *link.host, *link.viewer, cfg);
    link.host.reset();
    link.viewer.reset();
    settle(rt);
    return r;
}

}  // namespace

int main() {
    runtime::Runtime rt(2);
    const auto host = *Identity::generate();
    const auto viewer = *Identity::generate();

    const auto clean = measure(rt, host, viewer, 0.0, video(60, 6));
    std::printf("link_latency_p50_ms=%.2f\n", percentile(clean.latency_ms, 0.50));
    std::printf("link_latency_p99_ms=%.2f\n", percentile(clean.latency_ms, 0.99));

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
