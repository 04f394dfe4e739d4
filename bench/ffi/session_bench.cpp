// Viewer sessions through the C interface against the in-process viewer, in the same run, on
// loopback: a host core on a private 1920x1080 Xvfb (software H.264) whose screen a client
// changes 30 times per second. Twenty connections each way, alternating:
//   connect_first_frame_ms_p50/_p90: from ql_session_connect to the first FRAME whose sample
//     decodes (libavcodec), and connect_first_frame_inprocess_ms_p50 for link::connect plus
//     viewer::run with the decoder fed straight from the event queue; their ratio;
//   c_event_overhead_us_p50: per frame, the time from entering the event queue to the callback's
//     entry, minus the same time to an in-process consumer of the queue (p50 of each).
#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/decoder.h"
#include "core/viewer.h"
#include "crypto/identity.h"
#include "ffi/include/quenlaris.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "support/tempdir.h"
#include "support/xvfb.h"
#include "tests/capture/painter.h"
#include "transport/endpoint.h"
#include "transport/link.h"

namespace {

using namespace quenlaris;
using Clock = std::chrono::steady_clock;
namespace vw = core::viewer;
namespace dec = codec::decoder;

constexpr int kConnections = 20;
constexpr auto kFramesAfterFirst = std::chrono::milliseconds(1500);

std::uint64_t now_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// What the app does with frames: one builder and decoder per format, the first picture noted.
struct Screen {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<dec::SampleBuilder> builder;
    std::optional<dec::Decoder> decoder;
    std::optional<Clock::time_point> first;
    std::vector<double>* overhead = nullptr;

    void format(codec::VideoCodec codec, std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> record) {
        builder.reset();
        decoder.reset();
        auto b = dec::SampleBuilder::create(codec, w, h, record);
        if (!b) return;
        auto d = dec::Decoder::create(*b->config());
        if (!d) return;
        builder.emplace(std::move(*b));
        decoder.emplace(std::move(*d));
    }
    void frame(std::span<const std::uint8_t> data) {
        if (!builder) return;
        auto sample = builder->build_for_display(data, 0);
        if (!sample) return;
        auto picture = decoder->decode(*sample);
        if (picture && *picture) {
            std::lock_guard lock(mutex);
            if (!first) {
                first = Clock::now();
                cv.notify_all();
            }
        }
    }
    bool wait_first(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return first.has_value(); });
    }
};

// ---- through the C interface

struct CView {
    Screen screen;
    std::uint64_t format_id = 0;
    std::mutex mutex;
    std::vector<double> overhead;

    static void callback(void* user, QlViewerEvent e) {
        const std::uint64_t entry = now_us();
        auto* v = static_cast<CView*>(user);
        if (e.kind != QL_VIEWER_FRAME || e.sample == nullptr) return;
        {
            std::lock_guard lock(v->mutex);
            v->overhead.push_back(static_cast<double>(entry - ql_sample_received_us(e.sample)));
        }
        if (v->format_id != ql_sample_format_id(e.sample)) {
            std::size_t size = 0;
            const auto* extra = ql_sample_extradata(e.sample, &size);
            v->screen.format(ql_sample_codec(e.sample) == QL_CODEC_HEVC ? codec::VideoCodec::H265 : codec::VideoCodec::H264,
                             ql_sample_width(e.sample), ql_sample_height(e.sample), {extra, size});
            v->format_id = ql_sample_format_id(e.sample);
        }
        std::size_t size = 0;
        const auto* data = ql_sample_data(e.sample, &size);
        v->screen.frame({data, size});
    }
};

std::optional<double> through_c(QlCore* viewer, const std::string& address, const std::string& key,
                                const std::string& password, std::vector<double>& overhead) {
    CView v;
    const auto start = Clock::now();
    QlSession* s = ql_session_connect(viewer, address.c_str(), key.c_str(), password.c_str(), QL_MODE_CONTROL, 0, &v,
                                      &CView::callback);
    if (s == nullptr) return std::nullopt;
    const bool got = v.screen.wait_first(std::chrono::seconds(20));
    if (got) std::this_thread::sleep_for(kFramesAfterFirst);
    ql_session_free(s);
    overhead.insert(overhead.end(), v.overhead.begin(), v.overhead.end());
    if (!got) return std::nullopt;
    return std::chrono::duration<double, std::milli>(*v.screen.first - start).count();
}

// ---- in process

std::optional<double> in_process(runtime::Runtime& rt, asio::ip::udp::endpoint target,
                                 const crypto::identity::PublicKey& pin, const std::string& password,
                                 std::vector<double>& overhead) {
    auto id = crypto::identity::Identity::generate();
    auto ep = transport::endpoint::client_endpoint(rt.executor(), {asio::ip::address_v4::any(), 0});
    if (!id || !ep) return std::nullopt;
    auto identity = std::make_shared<crypto::identity::Identity>(std::move(*id));
    auto [input_tx, input_rx] = runtime::channel<proto::input::InputEvent>(rt.executor(), vw::kInputQueue);
    auto [command_tx, command_rx] = runtime::channel<vw::ViewerCommand>(rt.executor(), vw::kCommandQueue);
    auto [event_tx, event_rx] = runtime::channel<vw::ViewerEvent>(rt.executor(), vw::kEventQueue);
    auto ends = std::make_shared<std::tuple<runtime::Receiver<proto::input::InputEvent>,
                                            runtime::Receiver<vw::ViewerCommand>, runtime::Sender<vw::ViewerEvent>>>(
        std::move(input_rx), std::move(command_rx), std::move(event_tx));
    Screen screen;
    std::mutex mutex;
    std::vector<double> mine;
    const auto start = Clock::now();
    auto session = runtime::spawn(rt.executor(), [ep = *ep, target, identity, pin, password, ends]() -> asio::awaitable<void> {
        auto connecting = transport::link::connect(ep, target, *identity, pin);
        auto linked = co_await std::move(connecting);
        if (!linked) co_return;
        vw::ViewerConfig config;
        config.password = password;
        auto [input, commands, events] = std::move(*ends);
        auto running = vw::run(std::move(*linked), std::move(config), std::move(events), std::move(input),
                               std::move(commands));
        (void)co_await std::move(running);
    });
    auto rx = std::make_shared<runtime::Receiver<vw::ViewerEvent>>(std::move(event_rx));
    auto consumer = runtime::spawn(rt.executor(), [rx, &screen, &mutex, &mine]() -> asio::awaitable<void> {
        for (;;) {
            auto next = co_await rx->recv();
            if (!next) co_return;
            const std::uint64_t entry = now_us();
            if (auto* f = std::get_if<vw::ViewerEvent::StreamFormat>(&*next)) {
                screen.format(f->codec, f->width, f->height, f->parameter_sets);
            } else if (auto* f = std::get_if<vw::ViewerEvent::Frame>(&*next)) {
                {
                    std::lock_guard lock(mutex);
                    mine.push_back(static_cast<double>(entry - f->queued_us));
                }
                screen.frame(f->data);
            }
        }
    });
    const bool got = screen.wait_first(std::chrono::seconds(20));
    if (got) std::this_thread::sleep_for(kFramesAfterFirst);
    session.abort();
    consumer.abort();
    auto joined = asio::co_spawn(rt.executor(), session.join(), asio::use_future);
    joined.wait_for(std::chrono::seconds(10));
    auto joined_consumer = asio::co_spawn(rt.executor(), consumer.join(), asio::use_future);
    joined_consumer.wait_for(std::chrono::seconds(10));
    {
        std::lock_guard lock(mutex);
        overhead.insert(overhead.end(), mine.begin(), mine.end());
    }
    if (!got) return std::nullopt;
    return std::chrono::duration<double, std::milli>(*screen.first - start).count();
}

std::string owned(char* text) {
    std::string out = text ? text : "";
    ql_string_free(text);
    return out;
}

}  // namespace

int main() {
    test::Xvfb xvfb("1920x1080x24");
    if (!xvfb.ok()) {
        std::fprintf(stderr, "no se pudo arrancar Xvfb\n");
        return 1;
    }
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::unsetenv("QUENLARIS_CAPTURE");
    // The screen changes 30 times per second.
    test::Painter painter(xvfb.display());
    const std::size_t block = painter.add({200, 200, 400, 300, 0});
    painter.sync();
    std::atomic<bool> painting{true};
    std::thread changer([&] {
        auto next = Clock::now();
        std::uint32_t colour = 0;
        while (painting) {
            colour = (colour + 0x0a0d11) & 0xffffff;
            painter.set_colour(block, colour);
            painter.sync();
            next += std::chrono::microseconds(33'333);
            std::this_thread::sleep_until(next);
        }
    });

    test::TempDir home;
    QlCore* host = ql_core_new((home.path() / "host").c_str());
    QlCore* viewer = ql_core_new((home.path() / "viewer").c_str());
    if (host == nullptr || viewer == nullptr) {
        std::fprintf(stderr, "ql_core_new: %s\n", ql_last_error());
        return 1;
    }
    const std::uint16_t port = ql_host_start(host, 0, nullptr, nullptr);
    if (port == 0) {
        std::fprintf(stderr, "ql_host_start: %s\n", ql_last_error());
        return 1;
    }
    const std::string key = owned(ql_core_public_key(host));
    const std::string password = owned(ql_host_session_password(host));
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const auto pin = crypto::identity::PublicKey::from_text(key);
    runtime::Runtime rt(2);
    const asio::ip::udp::endpoint target{asio::ip::make_address("127.0.0.1"), port};

    std::vector<double> c_first, in_first, c_overhead, in_overhead;
    {  // warm-up of both paths
        std::vector<double> unused;
        through_c(viewer, address, key, password, unused);
        in_process(rt, target, *pin, password, unused);
    }
    for (int i = 0; i < kConnections; ++i) {
        if (auto ms = through_c(viewer, address, key, password, c_overhead)) c_first.push_back(*ms);
        if (auto ms = in_process(rt, target, *pin, password, in_overhead)) in_first.push_back(*ms);
    }
    painting = false;
    changer.join();
    ql_core_free(viewer);
    ql_core_free(host);

    const double c50 = percentile(c_first, 0.5), c90 = percentile(c_first, 0.9), in50 = percentile(in_first, 0.5);
    std::printf("connect_first_frame_ms_p50=%.1f\n", c50);
    std::printf("connect_first_frame_ms_p90=%.1f\n", c90);
    std::printf("connect_first_frame_inprocess_ms_p50=%.1f\n", in50);
    std::printf("connect_first_frame_ratio=%.2f\n", in50 > 0 ? c50 / in50 : -1.0);
    std::printf("c_event_overhead_us_p50=%.1f\n", percentile(c_overhead, 0.5) - percentile(in_overhead, 0.5));
    std::printf("c_event_frames=%zu\n", c_overhead.size());
    std::printf("inprocess_event_frames=%zu\n", in_overhead.size());
    return 0;
}
