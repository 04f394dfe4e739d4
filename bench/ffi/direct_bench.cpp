// Direct listener: time from a viewer's dial to QL_HOST_PEER_AUTHENTICATED on loopback, p50 over
// 50 connections, alone and again while junk attempts from another loopback address keep about
// 1,000 in flight (the ratio shows what the attempt caps leave of the listener's speed).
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

#include "crypto/identity.h"
#include "ffi/include/quenlaris.h"
#include "runtime/runtime.h"
#include "support/tempdir.h"
#include "transport/endpoint.h"
#include "transport/link.h"

namespace {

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

template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> op) {
    co_return co_await std::move(op);
}

// p50 of the dial-to-authenticated times of `count` viewers, one after another, in milliseconds.
double measure(quenlaris::runtime::Runtime& rt, Arrivals& arrivals, asio::ip::udp::endpoint target, int count) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        auto id = quenlaris::crypto::identity::Identity::generate();
        auto ep = quenlaris::transport::endpoint::client_endpoint(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
        if (!id || !ep) continue;
        const std::string fingerprint = id->fingerprint().str();
        const auto start = Clock::now();
        auto linked = asio::co_spawn(rt.executor(), boxed(lk::connect(*ep, target, *id, std::nullopt)), asio::use_future);
        auto at = arrivals.wait(fingerprint, std::chrono::seconds(20));
        if (linked.wait_for(std::chrono::seconds(20)) == std::future_status::ready) linked.get();
        if (at) ms.push_back(std::chrono::duration<double, std::milli>(*at - start).count());
        ep->close(0, "fin");
    }
    if (ms.empty()) return -1;
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

constexpr int kJunk = 1000;
constexpr auto kJunkPause = std::chrono::milliseconds(100);

int main() {
    quenlaris::test::TempDir home;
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
    quenlaris::runtime::Runtime rt(2);
    const asio::ip::udp::endpoint target{asio::ip::make_address("127.0.0.1"), port};
    measure(rt, arrivals, target, 3);  // warm-up
    const double alone = measure(rt, arrivals, target, 50);

    // Junk from another process (so its own work does not slow the measuring viewer's runtime):
    // 1,000 slots on 127.0.0.2, each dialing again a moment after its attempt ended.
    const pid_t junk_pid = ::fork();
    if (junk_pid == 0) {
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
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const double with_junk = measure(rt, arrivals, target, 50);
    ::kill(junk_pid, SIGKILL);
    ::waitpid(junk_pid, nullptr, 0);
    ql_core_free(core);

    std::printf("direct_auth_ms_p50=%.2f\n", alone);
    std::printf("direct_auth_junk_ms_p50=%.2f\n", with_junk);
    std::printf("direct_auth_junk_ratio=%.2f\n", alone > 0 ? with_junk / alone : -1.0);
    return 0;
}
