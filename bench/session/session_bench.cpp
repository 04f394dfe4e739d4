// A whole remote session on loopback: a host (own process) on a private 1920x1080 Xvfb, a test
// client changing its screen 30 times per second, and a viewer decoding every frame with
// libavcodec. Measures the time from a change being drawn to the viewer having decoded the
// picture that shows it, the same time for the bare pipeline (capture, encode and decode in one
// process, no network) on the same screen, the host's CPU time and the video bytes on the wire.
// Prints name=value lines.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "capture/capture.h"
#include "codec/decoder.h"
#include "codec/encoder.h"
#include "core/auth.h"
#include "core/host.h"
#include "core/viewer.h"
#include "crypto/identity.h"
#include "input/injector.h"
#include "platform/clipboard.h"
#include "platform/privacy.h"
#include "runtime/runtime.h"
#include "support/xvfb.h"
#include "tests/capture/painter.h"
#include "transport/endpoint.h"
#include "transport/link.h"

namespace {

using namespace quenlaris;
using Clock = std::chrono::steady_clock;
namespace lk = transport::link;
namespace vw = core::viewer;

constexpr int kBits = 8, kBlockX = 40, kBlockY = 40, kBlockSide = 64, kBlockStep = 72;
constexpr auto kChangePeriod = std::chrono::microseconds(33'333);  // 30 changes per second
constexpr auto kWarmup = std::chrono::seconds(3);
constexpr auto kMeasure = std::chrono::seconds(10);

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * double(v.size() - 1))];
}

// The test client: an 8-bit counter in Gray-code blocks, one step every period, remembering when
// each value was on the screen.
class Client {
public:
    explicit Client(const std::string& display) : painter_(display) {
        for (int i = 0; i < kBits; ++i)
            blocks_.push_back(painter_.add({static_cast<std::int16_t>(kBlockX + i * kBlockStep),
                                            static_cast<std::int16_t>(kBlockY), kBlockSide, kBlockSide, 0}));
        // Something to encode besides the counter: a large grey area.
        painter_.add({300, 300, 1200, 600, 0x808080});
        painter_.sync();
        thread_ = std::thread([this] {
            auto next = Clock::now();
            std::uint8_t v = 0;
            std::uint32_t jitter = 1;
            while (!stop_) {
                ++v;
                const std::uint8_t gray = v ^ (v >> 1);
                for (int i = 0; i < kBits; ++i) painter_.set_colour(blocks_[i], (gray >> i) & 1 ? 0xffffff : 0);
                painter_.sync();
                {
                    std::lock_guard lock(mutex_);
                    drawn_[v] = Clock::now();
                }
                // 30 changes a second on average; a little jitter spreads the changes over the
                // capture's 60 Hz ticks, so that the two runs do not each sit at one fixed phase.
                jitter = jitter * 1103515245u + 12345u;
                next += kChangePeriod + std::chrono::microseconds(static_cast<int>((jitter >> 16) % 8001) - 4000);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~Client() {
        stop_ = true;
        thread_.join();
    }
    std::optional<Clock::time_point> drawn(std::uint8_t v) {
        std::lock_guard lock(mutex_);
        return drawn_[v];
    }

private:
    test::Painter painter_;
    std::vector<std::size_t> blocks_;
    std::mutex mutex_;
    std::array<std::optional<Clock::time_point>, 256> drawn_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::optional<std::uint8_t> counter_of(const codec::decoder::DecodedFrame& f) {
    std::uint8_t gray = 0;
    for (int i = 0; i < kBits; ++i) {
        auto l = f.y[static_cast<std::size_t>(kBlockY + kBlockSide / 2) * f.width + kBlockX + i * kBlockStep +
                     kBlockSide / 2];
        if (l > 190) gray |= static_cast<std::uint8_t>(1u << i);
        else if (l >= 60) return std::nullopt;
    }
    std::uint8_t v = gray;
    for (std::uint8_t s = gray >> 1; s != 0; s >>= 1) v ^= s;
    return v;
}

// Change-to-decoded times: a value counts once, the first time a decoded picture shows it.
struct Latencies {
    std::vector<double> values;
    std::optional<std::uint8_t> last;
    void picture(Client& client, const codec::decoder::DecodedFrame& f, bool measuring) {
        auto v = counter_of(f);
        if (!v || v == last) return;
        last = v;
        auto drawn = client.drawn(*v);
        if (measuring && drawn) values.push_back(ms(Clock::now() - *drawn));
    }
};

double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The host's process: serves one viewer on a loopback port it writes to `fd`.
[[noreturn]] void host_process(const std::string& display, int fd) {
    runtime::Runtime rt(2);
    auto ep = transport::endpoint::server_endpoint(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    if (!ep) _exit(2);
    const std::uint16_t port = ep->local_address().port();
    if (write(fd, &port, sizeof port) != sizeof port) _exit(2);
    auto identity = *crypto::identity::Identity::generate();
    auto policy = std::make_shared<core::auth::SharedPolicy>(core::auth::AccessPolicy{});
    policy->policy.set_allow_passwordless(true);
    core::host::Approver approver = [&rt](core::host::ApprovalRequest) {
        auto [tx, rx] = runtime::oneshot<bool>(rt.executor());
        tx.send(true);
        return std::move(rx);
    };
    core::host::HostServices services;
    services.capture = capture::Source::x11(display);
    services.injector = [display](input::Rect rect) { return input::make_injector(rect, display); };
    services.guard = [] { return std::make_unique<platform::guard::RecordingGuard>(); };
    services.clipboard = [] { return std::make_unique<platform::clipboard::MemoryClipboard>(); };
    services.keep_awake = [](std::string_view) { return std::shared_ptr<void>(); };
    services.blocking = &rt.blocking_pool();
    auto host = core::host::Host::with_services(
        core::host::Host::with_approver(
            core::host::Host::with_shared_policy(crypto::identity::Identity::from_secret(identity.secret()),
                                                 core::host::HostInfo::from("Banco", "12"), policy),
            approver),
        std::move(services));
    auto done = asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
            auto incoming = co_await ep->accept();
            if (!incoming) co_return;
            auto conn = co_await incoming->accept();
            if (!conn) co_return;
            auto link = co_await lk::accept(std::move(*conn), identity);
            if (!link) co_return;
            auto viewer_link = std::move(*link);
            (void)co_await host.serve(std::move(viewer_link));
        },
        asio::use_future);
    done.wait_for(std::chrono::seconds(300));
    _exit(0);
}

struct E2eResult {
    std::vector<double> latency;
    double host_cpu_percent = 0;
    double wire_kbps = 0;
};

E2eResult run_e2e(Client& client, std::uint16_t port, pid_t host) {
    E2eResult out;
    runtime::Runtime rt(2);
    auto ep = *transport::endpoint::client_endpoint(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    auto identity = *crypto::identity::Identity::generate();
    auto link = asio::co_spawn(
                    rt.executor(),
                    [&]() -> asio::awaitable<std::optional<lk::Link>> {
                        auto conn = co_await ep.dial({asio::ip::make_address("127.0.0.1"), port}, lk::kServerName);
                        if (!conn) co_return std::nullopt;
                        auto l = co_await lk::connect_over(std::move(*conn), identity, std::nullopt);
                        if (!l) co_return std::nullopt;
                        co_return std::move(*l);
                    },
                    asio::use_future)
                    .get();
    if (!link) return out;
    auto handle = link->handle;

    auto [in_tx, in_rx] = runtime::channel<proto::input::InputEvent>(rt.executor(), vw::kInputQueue);
    auto [cmd_tx, cmd_rx] = runtime::channel<vw::ViewerCommand>(rt.executor(), vw::kCommandQueue);
    auto [ev_tx, ev_rx] = runtime::channel<vw::ViewerEvent>(rt.executor(), vw::kEventQueue);
    vw::ViewerServices services;
    services.clipboard = [] { return std::make_unique<platform::clipboard::MemoryClipboard>(); };
    services.keep_awake = [](std::string_view) { return std::shared_ptr<void>(); };
    services.blocking = &rt.blocking_pool();
    struct Parts {
        lk::Link link;
        runtime::Sender<vw::ViewerEvent> events;
        runtime::Receiver<proto::input::InputEvent> input;
        runtime::Receiver<vw::ViewerCommand> commands;
        vw::ViewerServices services;
    };
    auto parts = std::make_shared<Parts>(
        Parts{std::move(*link), std::move(ev_tx), std::move(in_rx), std::move(cmd_rx), std::move(services)});
    auto task = runtime::spawn(rt.executor(), [parts]() -> asio::awaitable<void> {
        vw::ViewerConfig config;  // balanced, display 0, control
        (void)co_await vw::run(std::move(parts->link), std::move(config), std::move(parts->events),
                               std::move(parts->input), std::move(parts->commands), std::move(parts->services));
    });

    // The app side: decode every frame as it comes.
    std::optional<codec::decoder::SampleBuilder> builder;
    std::optional<codec::decoder::Decoder> decoder;
    Latencies latencies;
    const auto start = Clock::now();
    std::optional<Clock::time_point> measure_from;
    double cpu_start = 0;
    std::uint64_t bytes_start = 0;
    while (true) {
        const auto now = Clock::now();
        if (now - start > std::chrono::seconds(120)) break;
        if (measure_from && now - *measure_from >= kMeasure) break;
        if (!measure_from && builder && now - start >= kWarmup) {
            measure_from = now;
            cpu_start = cpu_seconds(host);
            bytes_start = handle.snapshot().bytes_received;
        }
        auto event = asio::co_spawn(rt.executor(), ev_rx.recv(), asio::use_future).get();
        if (!event) break;
        if (auto* f = std::get_if<vw::ViewerEvent::StreamFormat>(&*event)) {
            auto b = codec::decoder::SampleBuilder::create(f->codec, f->width, f->height, f->parameter_sets);
            if (!b) continue;
            auto d = codec::decoder::Decoder::create(*b->config());
            if (!d) continue;
            builder.emplace(std::move(*b));
            decoder.emplace(std::move(*d));
        } else if (auto* fr = std::get_if<vw::ViewerEvent::Frame>(&*event); fr && builder && fr->stream == 0) {
            auto sample = builder->build_for_display(fr->data, 0);
            if (!sample) continue;
            auto picture = decoder->decode(*sample);
            if (picture && *picture) latencies.picture(client, **picture, measure_from.has_value());
        }
    }
    if (measure_from) {
        const double seconds = std::chrono::duration<double>(Clock::now() - *measure_from).count();
        out.host_cpu_percent = (cpu_seconds(host) - cpu_start) / seconds * 100.0;
        out.wire_kbps = double(handle.snapshot().bytes_received - bytes_start) * 8.0 / 1000.0 / seconds;
    }
    out.latency = std::move(latencies.values);
    // The session unwinds on the runtime before the runtime goes.
    task.abort();
    asio::co_spawn(rt.executor(), task.join(), asio::use_future).wait_for(std::chrono::seconds(10));
    return out;
}

// Capture, encode and decode in this process, on the same screen and settings.
std::vector<double> run_bare(Client& client, const std::string& display) {
    auto source = capture::Source::x11(display);
    auto list = capture::displays(source);
    if (!list || list->empty()) return {};
    const auto& d = list->front();
    capture::CaptureConfig cc;
    cc.display_id = d.id;
    cc.fps = 60;
    const auto [w, h] = cc.output_size(d);
    auto ceiling = core::quality::preset_ceiling(core::quality::QualityPreset::Balanced, d.width, d.height);

    // As in the viewer's app, pictures are decoded on a thread of their own, not the encoder's.
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<codec::EncodedFrame> queue;
    bool finished = false;
    Latencies latencies;
    std::atomic<bool> measuring{false};
    std::thread decoding([&] {
        std::optional<codec::decoder::SampleBuilder> builder;
        std::optional<codec::decoder::Decoder> decoder;
        for (;;) {
            codec::EncodedFrame frame;
            {
                std::unique_lock lock(mutex);
                ready.wait(lock, [&] { return finished || !queue.empty(); });
                if (queue.empty()) return;
                frame = std::move(queue.front());
                queue.pop_front();
            }
            if (frame.parameter_sets) {
                auto b = codec::decoder::SampleBuilder::create(codec::VideoCodec::H264, w, h, *frame.parameter_sets);
                if (!b) continue;
                auto dec = codec::decoder::Decoder::create(*b->config());
                if (!dec) continue;
                builder.emplace(std::move(*b));
                decoder.emplace(std::move(*dec));
            }
            if (!builder) continue;
            auto sample = builder->build_for_display(frame.data, 0);
            if (!sample) continue;
            auto picture = decoder->decode(*sample);
            if (picture && *picture) latencies.picture(client, **picture, measuring);
        }
    });
    codec::EncoderConfig ec;
    ec.width = w;
    ec.height = h;
    ec.kbps = ceiling.kbps;
    ec.fps = ceiling.fps;
    auto encoder = codec::Encoder::create(ec, [&](codec::EncodedFrame frame) {
        std::lock_guard lock(mutex);
        queue.push_back(std::move(frame));
        ready.notify_one();
    });
    auto stop_decoding = [&] {
        {
            std::lock_guard lock(mutex);
            finished = true;
            ready.notify_one();
        }
        decoding.join();
    };
    if (!encoder) {
        stop_decoding();
        return {};
    }
    std::shared_ptr<codec::Encoder> enc = *encoder;
    bool first = true;
    auto started = capture::Capturer::start(source, cc, [&](capture::CapturedFrame frame) {
        (void)enc->encode_at(frame.pixel_buffer, frame.pts_us, first);
        first = false;
    });
    if (!started) {
        enc.reset();
        stop_decoding();
        return {};
    }
    std::optional<capture::Capturer> capturer(std::move(*started));
    std::this_thread::sleep_for(kWarmup);
    measuring = true;
    std::this_thread::sleep_for(kMeasure);
    measuring = false;
    capturer.reset();
    enc.reset();
    stop_decoding();
    return latencies.values;
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    spdlog::set_level(spdlog::level::off);  // only the figures on standard output
    test::Xvfb xvfb("1920x1080x24");
    if (!xvfb.ok()) {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t host = fork();
    if (host == 0) {
        close(fds[0]);
        host_process(xvfb.display(), fds[1]);
    }
    close(fds[1]);
    std::uint16_t port = 0;
    if (read(fds[0], &port, sizeof port) != sizeof port) {
        std::fprintf(stderr, "the host did not start\n");
        return 1;
    }
    Client client(xvfb.display());
    auto e2e = run_e2e(client, port, host);
    kill(host, SIGTERM);
    waitpid(host, nullptr, 0);
    auto bare = run_bare(client, xvfb.display());

    const double e2e_p50 = percentile(e2e.latency, 0.5);
    const double bare_p50 = percentile(bare, 0.5);
    std::printf("e2e_latency_p50_ms=%.2f\n", e2e_p50);
    std::printf("e2e_latency_p99_ms=%.2f\n", percentile(e2e.latency, 0.99));
    std::printf("bare_latency_p50_ms=%.2f\n", bare_p50);
    std::printf("e2e_overhead_ratio=%.3f\n", bare_p50 > 0 ? e2e_p50 / bare_p50 : 0.0);
    std::printf("host_cpu_percent=%.1f\n", e2e.host_cpu_percent);
    std::printf("wire_kbps=%.0f\n", e2e.wire_kbps);
    std::printf("e2e_samples=%zu\n", e2e.latency.size());
    std::printf("bare_samples=%zu\n", bare.size());
    std::fflush(stdout);
    return 0;
}
