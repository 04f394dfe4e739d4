#include "bench/session/rig.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/prctl.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

extern "C" {
#include <libavutil/log.h>
}

#include "capture/capture.h"
#include "core/auth.h"
#include "core/host.h"
#include "core/viewer.h"
#include "crypto/identity.h"
#include "input/injector.h"
#include "platform/clipboard.h"
#include "platform/privacy.h"
#include "runtime/runtime.h"
#include "transport/endpoint.h"
#include "transport/link.h"

namespace quenlaris::bench {
namespace lk = transport::link;
namespace vw = core::viewer;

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

double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

namespace {
std::atomic<std::uint64_t> libav_error_count{0};

// Counts libavcodec's errors, then lets its own printer have them.
void count_libav_errors() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_callback([](void* avcl, int level, const char* fmt, va_list args) {
            if (level <= AV_LOG_ERROR) libav_error_count.fetch_add(1, std::memory_order_relaxed);
            av_log_default_callback(avcl, level, fmt, args);
        });
    });
}
}  // namespace

std::uint64_t libav_errors() {
    count_libav_errors();
    return libav_error_count.load(std::memory_order_relaxed);
}

BusyCores::BusyCores(unsigned count) {
    const pid_t parent = getpid();
    for (unsigned i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(0);
            volatile std::uint64_t spin = 0;
            for (;;) spin = spin * 6364136223846793005ull + 1;
        }
        if (pid > 0) pids_.push_back(pid);
    }
}

BusyCores::~BusyCores() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
}

namespace {
// The host process is forked from the bench, whose own encoders have counted already: it reports
// what it made since it started.
std::string key_report(const codec::KeyFrameTally& k0, const core::host::KeyRequestTally& r0) {
    auto k = codec::key_frame_tally();
    auto r = core::host::key_request_tally();
    k.opened -= k0.opened;
    k.speed_change -= k0.speed_change;
    k.rate_change -= k0.rate_change;
    k.fallback -= k0.fallback;
    k.forced -= k0.forced;
    k.periodic -= k0.periodic;
    r.viewer -= r0.viewer;
    r.link -= r0.link;
    r.format -= r0.format;
    r.starts -= r0.starts;
    r.quality_restarts -= r0.quality_restarts;
    r.ceiling_restarts -= r0.ceiling_restarts;
    std::ostringstream out;
    out << "key_opened=" << k.opened << "\nkey_speed_change=" << k.speed_change << "\nkey_rate_change=" << k.rate_change
        << "\nkey_fallback=" << k.fallback << "\nkey_forced=" << k.forced << "\nkey_periodic=" << k.periodic
        << "\nrequest_viewer=" << r.viewer << "\nrequest_link=" << r.link << "\nrequest_format=" << r.format
        << "\nrequest_starts=" << r.starts << "\nrequest_quality_restarts=" << r.quality_restarts
        << "\nrequest_ceiling_restarts=" << r.ceiling_restarts << "\n";
    return out.str();
}
}  // namespace

// The host's process: serves one viewer on a loopback port it writes to `fd`.
[[noreturn]] void host_process(const std::string& display, int fd) {
    // SIGTERM is taken by this thread alone (the runtime's threads inherit the mask), which then
    // writes the key-frame report.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    const auto keys_before = codec::key_frame_tally();
    const auto requests_before = core::host::key_request_tally();
    runtime::Runtime rt(2);
    auto ep = transport::endpoint::server_endpoint(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    if (!ep) _exit(2);
    const std::uint16_t port = ep->local_address().port();
    if (write(fd, &port, sizeof port) != sizeof port) _exit(2);
    auto identity = *crypto::identity::Identity::generate();
    auto policy = std::make_shared<core::auth::SharedPolicy>(core::auth::AccessPolicy{});
    policy->policy.set_allow_passwordless(true);
    core::host::Approver approver = [&rt](core::host::ApprovalRequest) {
        auto [tx, rx] = runtime::oneshot<quenlaris::core::host::ApprovalAnswer>(rt.executor());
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
    const timespec limit{300, 0};
    (void)sigtimedwait(&term, nullptr, &limit);
    const std::string report = key_report(keys_before, requests_before);
    (void)!write(fd, report.data(), report.size());
    _exit(0);
}

HostProcess start_host(const std::string& display) {
    HostProcess out;
    int fds[2];
    if (pipe(fds) != 0) return out;
    out.pid = fork();
    if (out.pid == 0) {
        close(fds[0]);
        host_process(display, fds[1]);
    }
    close(fds[1]);
    if (out.pid < 0 || read(fds[0], &out.port, sizeof out.port) != sizeof out.port) out.port = 0;
    out.report_fd = fds[0];
    return out;
}

std::string stop_host(HostProcess& host) {
    std::string report;
    if (host.pid > 0) {
        kill(host.pid, SIGTERM);
        char buffer[1024];
        ssize_t n;
        while (host.report_fd >= 0 && (n = read(host.report_fd, buffer, sizeof buffer)) > 0) report.append(buffer, std::size_t(n));
        waitpid(host.pid, nullptr, 0);
        host.pid = -1;
    }
    if (host.report_fd >= 0) close(host.report_fd);
    host.report_fd = -1;
    return report;
}

E2eResult run_e2e(Client& client, std::uint16_t port, pid_t host, const std::vector<Phase>& phases) {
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
    const std::uint64_t errors_before = libav_errors();
    const auto start = Clock::now();
    std::optional<Clock::time_point> measure_from;
    double cpu_start = 0;
    std::uint64_t bytes_start = 0;
    // After the main measurement: phase `phase`, settling until `phase_from`, then measured.
    std::size_t phase = 0;
    Clock::time_point phase_from{};
    bool phase_measuring = false;
    std::size_t phase_bytes = 0, phase_key_bytes = 0, phase_keys = 0, phase_pictures = 0;
    auto finish_main = [&](Clock::time_point now) {
        const double seconds = std::chrono::duration<double>(now - *measure_from).count();
        out.host_cpu_percent = (cpu_seconds(host) - cpu_start) / seconds * 100.0;
        out.wire_kbps = double(handle.snapshot().bytes_received - bytes_start) * 8.0 / 1000.0 / seconds;
        out.fps = double(latencies.measured_pictures) / seconds;
        out.video_kbps = double(out.video_bytes) * 8.0 / 1000.0 / seconds;
    };
    auto begin_phase = [&](Clock::time_point now) {
        if (phases[phase].begin) phases[phase].begin();
        phase_from = now + phases[phase].settle;
        phase_measuring = false;
    };
    bool main_done = false;
    while (true) {
        const auto now = Clock::now();
        if (now - start > std::chrono::seconds(120)) break;
        if (!measure_from && builder && now - start >= kWarmup) {
            measure_from = now;
            cpu_start = cpu_seconds(host);
            bytes_start = handle.snapshot().bytes_received;
        }
        if (measure_from && !main_done && now - *measure_from >= kMeasure) {
            finish_main(now);
            main_done = true;
            if (phase == phases.size()) break;
            begin_phase(now);
        }
        if (main_done && !phase_measuring && now >= phase_from) {
            phase_measuring = true;
            phase_bytes = phase_key_bytes = phase_keys = 0;
            phase_pictures = latencies.pictures;
        }
        if (phase_measuring && now - phase_from >= phases[phase].length) {
            const double seconds = std::chrono::duration<double>(now - phase_from).count();
            auto kbps = [&](std::size_t bytes) { return double(bytes) * 8.0 / 1000.0 / seconds; };
            out.phases.push_back({phases[phase].name, kbps(phase_bytes), kbps(phase_bytes - phase_key_bytes),
                                  double(latencies.pictures - phase_pictures) / seconds, phase_keys});
            if (++phase == phases.size()) break;
            begin_phase(now);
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
            if (measure_from && !main_done) {
                out.video_bytes += fr->data.size();
                if (fr->key) {
                    ++out.key_frames;
                    out.key_bytes += fr->data.size();
                }
            }
            if (phase_measuring) {
                phase_bytes += fr->data.size();
                if (fr->key) {
                    ++phase_keys;
                    phase_key_bytes += fr->data.size();
                }
            }
            auto sample = builder->build_for_display(fr->data, 0);
            if (!sample) continue;
            auto picture = decoder->decode(*sample);
            if (!picture) ++out.decode_errors;
            else if (*picture) latencies.picture(client, **picture, measure_from.has_value() && !main_done);
        }
    }
    if (measure_from && !main_done) finish_main(Clock::now());
    out.decode_errors += libav_errors() - errors_before;
    out.latency = std::move(latencies.values);
    // The session unwinds on the runtime before the runtime goes.
    task.abort();
    asio::co_spawn(rt.executor(), task.join(), asio::use_future).wait_for(std::chrono::seconds(10));
    return out;
}

}  // namespace quenlaris::bench
