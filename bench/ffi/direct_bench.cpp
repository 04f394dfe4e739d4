// Direct listener, its host on a private Xvfb: time from a viewer's dial to
// QL_HOST_PEER_AUTHENTICATED on loopback (the link, the viewer's greeting and its session
// password), p50 over 50 connections, alone and again while junk attempts from another loopback
// address keep about 1,000 in flight (the ratio shows what the attempt caps leave of the
// listener's speed). A viewer not admitted within the limit counts as failed; more than a few
// failures end the benchmark with status 1.
#include <asio.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/viewer.h"
#include "crypto/identity.h"
#include "bench/common/leftovers.h"
#include "ffi/include/quenlaris.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "support/child_program.h"
#include "support/tempdir.h"
#include "support/xvfb.h"
#include "transport/endpoint.h"
#include "transport/link.h"

namespace {

constexpr int kJunk = 1000;
constexpr auto kJunkPause = std::chrono::milliseconds(100);

using Clock = std::chrono::steady_clock;
namespace lk = quenlaris::transport::link;

struct Arrivals {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, Clock::time_point> authenticated;

    static void callback(void* user, QlHostEvent e) {
        if (e.kind != QL_HOST_PEER_AUTHENTICATED || e.text == nullptr) return;
        auto* a = static_cast<Arrivals*>(user);
        std::lock_guard lock(a->mutex);
        a->authenticated.emplace(e.text, Clock::now());
        a->cv.notify_all();
    }
    std::optional<Clock::time_point> wait(const std::string& fingerprint, std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, limit, [&] { return authenticated.contains(fingerprint); })) return std::nullopt;
        return authenticated[fingerprint];
    }
};

constexpr auto kAdmitLimit = std::chrono::seconds(10);
constexpr int kMaxFailures = 5;

// One viewer as the app runs it: the link, then the session, which greets and gives the password.
// Ends when aborted.
asio::awaitable<void> view(quenlaris::transport::Endpoint ep, asio::ip::udp::endpoint target,
                           std::shared_ptr<quenlaris::crypto::identity::Identity> id,
                           quenlaris::crypto::identity::PublicKey pin, std::string password) {
    namespace vw = quenlaris::core::viewer;
    namespace rt = quenlaris::runtime;
    auto executor = co_await asio::this_coro::executor;
    auto linked = co_await lk::connect(ep, target, *id, pin);
    if (!linked) co_return;
    auto [input_tx, input_rx] = rt::channel<quenlaris::proto::input::InputEvent>(executor, vw::kInputQueue);
    auto [command_tx, command_rx] = rt::channel<vw::ViewerCommand>(executor, vw::kCommandQueue);
    auto [event_tx, event_rx] = rt::channel<vw::ViewerEvent>(executor, vw::kEventQueue);
    vw::ViewerConfig config;
    config.password = std::move(password);
    // Events are drained so that a full queue never holds the session back.
    auto rx = std::make_shared<rt::Receiver<vw::ViewerEvent>>(std::move(event_rx));
    auto drain = rt::spawn(executor, [rx]() -> asio::awaitable<void> {
        while (co_await rx->recv()) {
        }
    });
    (void)co_await vw::run(std::move(*linked), std::move(config), std::move(event_tx), std::move(input_rx),
                           std::move(command_rx));
    drain.abort();
}

// p50 of the dial-to-authenticated times of `count` viewers, one after another, in milliseconds.
double measure(quenlaris::runtime::Runtime& rt, Arrivals& arrivals, asio::ip::udp::endpoint target,
               const quenlaris::crypto::identity::PublicKey& pin, const std::string& password, int count,
               const char* what) {
    std::vector<double> ms;
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        auto id = quenlaris::crypto::identity::Identity::generate();
        auto ep = quenlaris::transport::endpoint::client_endpoint(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
        if (!id || !ep) {
            std::fprintf(stderr, "%s: no viewer identity or socket\n", what);
            std::exit(1);
        }
        auto identity = std::make_shared<quenlaris::crypto::identity::Identity>(std::move(*id));
        const std::string fingerprint = identity->fingerprint().str();
        const auto start = Clock::now();
        auto session = quenlaris::runtime::spawn(rt.executor(), [ep = *ep, target, identity, pin, password] {
            return view(ep, target, identity, pin, password);
        });
        auto at = arrivals.wait(fingerprint, kAdmitLimit);
        session.abort();
        auto joined = asio::co_spawn(rt.executor(), session.join(), asio::use_future);
        if (joined.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            std::fprintf(stderr, "%s: a viewer session did not end when aborted\n", what);
            std::exit(1);
        }
        ep->close(0, "fin");
        if (at) {
            ms.push_back(std::chrono::duration<double, std::milli>(*at - start).count());
        } else if (++failures > kMaxFailures) {
            std::fprintf(stderr, "%s: %d viewers not admitted within %lld s\n", what, failures,
                         static_cast<long long>(kAdmitLimit.count()));
            std::exit(1);
        }
    }
    if (failures > 0) std::fprintf(stderr, "%s: %d of %d viewers not admitted\n", what, failures, count);
    if (ms.empty()) return -1;
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

std::string owned(char* text) {
    std::string out = text ? text : "";
    ql_string_free(text);
    return out;
}

}  // namespace

// Junk from another process (so its own work does not slow the measuring viewer's runtime):
// 1,000 slots on 127.0.0.2, each dialing again a moment after its attempt ended. Forked before
// this process has threads; it starts when the listener's port arrives on `start`.
[[noreturn]] void junk_process(int start) {
    std::uint16_t port = 0;
    if (::read(start, &port, sizeof port) != sizeof port) ::_exit(0);
    const asio::ip::udp::endpoint target{asio::ip::make_address("127.0.0.1"), port};
    quenlaris::runtime::Runtime junk_rt(2);
    auto junk = quenlaris::transport::endpoint::client_endpoint(junk_rt.executor(),
                                                                {asio::ip::make_address("127.0.0.2"), 0});
    for (int i = 0; junk && i < kJunk; ++i) {
        quenlaris::runtime::spawn(junk_rt.executor(), [ep = *junk, target]() mutable -> asio::awaitable<void> {
            for (;;) {
                auto c = co_await ep.dial(target, lk::kServerName);
                if (c) c->close(0, "basura");
                co_await quenlaris::runtime::sleep_for(kJunkPause);
            }
        });
    }
    for (;;) ::pause();
}

int main() {
    bench_common::guard_leftovers();
    int start[2];
    if (::pipe(start) != 0) return 1;
    const pid_t parent = ::getpid();
    const pid_t junk_pid = ::fork();
    if (junk_pid < 0) return 1;
    if (junk_pid == 0) {
        ::close(start[1]);
        if (!quenlaris::test::tie_to_caller(parent)) ::_exit(0);
        junk_process(start[0]);
    }
    ::close(start[0]);

    // The host's session opens the screen before it admits anyone.
    quenlaris::test::Xvfb xvfb("1280x720x24");
    if (!xvfb.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    quenlaris::test::TempDir home;
    bench_common::remove_at_end(home.path());
    QlCore* core = ql_core_new((home.path() / "config").c_str());
    if (core == nullptr) {
        std::fprintf(stderr, "ql_core_new: %s\n", ql_last_error());
        return 1;
    }
    Arrivals arrivals;
    const std::uint16_t port = ql_host_start(core, 0, &arrivals, &Arrivals::callback);
    if (port == 0) {
        std::fprintf(stderr, "ql_host_start: %s\n", ql_last_error());
        return 1;
    }
    const auto pin = quenlaris::crypto::identity::PublicKey::from_text(owned(ql_core_public_key(core)));
    const std::string password = owned(ql_host_session_password(core));
    if (!pin || password.empty()) {
        std::fprintf(stderr, "no host key or session password\n");
        return 1;
    }
    quenlaris::runtime::Runtime rt(2);
    const asio::ip::udp::endpoint target{asio::ip::make_address("127.0.0.1"), port};
    measure(rt, arrivals, target, *pin, password, 3, "warm-up");
    const double alone = measure(rt, arrivals, target, *pin, password, 50, "alone");

    if (::write(start[1], &port, sizeof port) != sizeof port) {
        std::fprintf(stderr, "junk process gone\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const double with_junk = measure(rt, arrivals, target, *pin, password, 50, "with junk");
    ::kill(junk_pid, SIGKILL);
    ::waitpid(junk_pid, nullptr, 0);
    ql_core_free(core);

    std::printf("direct_auth_ms_p50=%.2f\n", alone);
    std::printf("direct_auth_junk_ms_p50=%.2f\n", with_junk);
    std::printf("direct_auth_junk_ratio=%.2f\n", alone > 0 ? with_junk / alone : -1.0);
    return 0;
}
