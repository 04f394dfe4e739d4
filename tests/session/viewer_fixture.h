// A real viewer session over a real link on loopback, facing either a scripted host (the test
// reads and writes the host's end of the link) or a real host.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "core/viewer.h"
#include "host/host_fixture.h"
#include "link/loopback.h"
#include "proto/framing.h"
#include "runtime/runtime.h"

namespace quenlaris::test::session {

namespace lk = quenlaris::transport::link;
namespace pc = quenlaris::proto::control;
namespace vw = quenlaris::core::viewer;
using namespace std::chrono_literals;
using quenlaris::test::host::SharedClipboard;
using quenlaris::test::link::run;
using quenlaris::test::link::start;

// The events a session emitted, in order, as the test thread takes them.
class EventLog {
public:
    void push(vw::ViewerEvent e) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(e));
        cv_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        cv_.notify_all();
    }
    template <class Keep>
    std::optional<vw::ViewerEvent> next(Keep keep, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mutex_);
        for (;;) {
            while (!queue_.empty()) {
                auto e = std::move(queue_.front());
                queue_.pop_front();
                if (keep(e)) return e;
            }
            if (closed_) return std::nullopt;
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && queue_.empty()) return std::nullopt;
        }
    }
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_ && queue_.empty();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<vw::ViewerEvent> queue_;
    bool closed_ = false;
};

// One viewer session running on the runtime, with the app side's three queues.
struct ViewerRun {
    runtime::Sender<proto::input::InputEvent> input;
    runtime::Sender<vw::ViewerCommand> commands;
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    std::shared_ptr<std::promise<vw::RunResult>> done = std::make_shared<std::promise<vw::RunResult>>();
    std::future<vw::RunResult> result = done->get_future();
    runtime::TaskHandle task;
    std::shared_ptr<SharedClipboard::State> clipboard = std::make_shared<SharedClipboard::State>();
    std::shared_ptr<std::atomic<int>> awake = std::make_shared<std::atomic<int>>(0);

    static std::unique_ptr<ViewerRun> start(runtime::Runtime& rt, lk::Link link, vw::ViewerConfig config,
                                            vw::ViewerTimings timings = {},
                                            std::function<void(vw::ViewerServices&)> adjust = {}) {
        auto r = std::make_unique<ViewerRun>();
        auto [in_tx, in_rx] = runtime::channel<proto::input::InputEvent>(rt.executor(), vw::kInputQueue);
        auto [cmd_tx, cmd_rx] = runtime::channel<vw::ViewerCommand>(rt.executor(), vw::kCommandQueue);
        auto [ev_tx, ev_rx] = runtime::channel<vw::ViewerEvent>(rt.executor(), vw::kEventQueue);
        r->input = std::move(in_tx);
        r->commands = std::move(cmd_tx);
        // The app side takes events as they come, as the core runtime's pump does.
        asio::co_spawn(
            rt.executor(),
            [log = r->log, rx = std::move(ev_rx)]() mutable -> asio::awaitable<void> {
                while (auto e = co_await rx.recv()) log->push(std::move(*e));
                log->close();
            },
            asio::detached);
        vw::ViewerServices services;
        services.clipboard = [c = r->clipboard] { return std::make_unique<SharedClipboard>(c); };
        services.keep_awake = [held = r->awake](std::string_view reason) -> std::shared_ptr<void> {
            EXPECT_EQ(reason, "Quenlaris: sesión remota abierta");
            ++*held;
            return std::shared_ptr<void>(nullptr, [held](void*) { --*held; });
        };
        services.blocking = &rt.blocking_pool();
        services.timings = timings;
        if (adjust) adjust(services);
        // The task body must be copyable: the session's parts travel in a shared box.
        struct Parts {
            lk::Link link;
            vw::ViewerConfig config;
            runtime::Sender<vw::ViewerEvent> events;
            runtime::Receiver<proto::input::InputEvent> input;
            runtime::Receiver<vw::ViewerCommand> commands;
            vw::ViewerServices services;
        };
        auto parts = std::make_shared<Parts>(Parts{std::move(link), std::move(config), std::move(ev_tx),
                                                   std::move(in_rx), std::move(cmd_rx), std::move(services)});
        r->task = runtime::spawn(rt.executor(), [done = r->done, parts]() -> asio::awaitable<void> {
            auto result = co_await vw::run(std::move(parts->link), std::move(parts->config), std::move(parts->events),
                                           std::move(parts->input), std::move(parts->commands),
                                           std::move(parts->services));
            done->set_value(std::move(result));
        });
        return r;
    }

    // Aborts the session and waits until it has unwound, so the runtime outlives it.
    void stop(runtime::Runtime& rt) {
        task.abort();
        asio::co_spawn(rt.executor(), task.join(), asio::use_future).wait_for(std::chrono::seconds(30));
    }

    void command(vw::ViewerCommand c) { ASSERT_EQ(commands.try_send(std::move(c)), runtime::TrySend::Sent); }
    void key(proto::input::InputEvent e) { ASSERT_EQ(input.try_send(std::move(e)), runtime::TrySend::Sent); }

    // The next event for which `keep` holds (earlier ones are dropped); none when nothing came in time.
    template <class Keep>
    std::optional<vw::ViewerEvent> next_event(Keep keep, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return log->next(keep, limit);
    }
    // The next event of type T; fails the test when none comes in time.
    template <class T>
    T expect_event(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto e = next_event([](const vw::ViewerEvent& e) { return std::holds_alternative<T>(e); }, limit);
        EXPECT_TRUE(e.has_value()) << "no event of the expected kind";
        if (!e) return T{};
        return std::get<T>(std::move(*e));
    }

    vw::RunResult finished(std::chrono::seconds limit = std::chrono::seconds(30)) {
        if (result.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the session did not end");
        return result.get();
    }
};

inline pc::DisplayInfo display(std::uint8_t index, std::uint32_t w, std::uint32_t h) {
    pc::DisplayInfo d;
    d.index = index;
    d.name = "Pantalla " + std::to_string(index);
    d.width = w;
    d.height = h;
    d.main = index == 0;
    return d;
}

// The viewer under test facing a host the test plays by hand over a real link.
class ScriptedHostTest : public ::testing::Test {
public:
    void TearDown() override {
        if (viewer) viewer->stop(rt);
        host.reset();
        host_conn = {};
        quenlaris::test::link::settle(rt);
    }

    void open(vw::ViewerConfig config = {}, vw::ViewerTimings timings = {}) {
        auto pair = quenlaris::test::link::ConnectionPair::open(rt);
        host_conn = pair.listener;  // keeps the connection open while the test wants it
        auto responder = start(rt, lk::accept(pair.listener, host_id));
        auto initiator = run(rt, lk::connect_over(std::move(pair.dialer), viewer_id, host_id.public_key()));
        auto accepted = quenlaris::test::link::wait(responder);
        ASSERT_TRUE(initiator.has_value());
        ASSERT_TRUE(accepted.has_value());
        host.emplace(std::move(*accepted));
        viewer = ViewerRun::start(rt, std::move(*initiator), std::move(config), timings);
    }

    void send_bytes(lk::Bytes body) {
        bool ok = run(rt, [](lk::LinkHandle handle, lk::Bytes body) -> asio::awaitable<bool> {
            co_return (co_await handle.send_control(std::move(body))).has_value();
        }(host->handle, std::move(body)));
        ASSERT_TRUE(ok);
    }
    void send(pc::HostMsg message) {
        auto body = proto::framing::encode(message);
        ASSERT_TRUE(body.has_value());
        send_bytes(std::move(*body));
    }

    // The viewer's next message, its periodic clock probes and reports skipped unless asked for;
    // none when the control channel ended.
    std::optional<pc::ViewerMsg> next(bool keep_periodic = false) {
        for (;;) {
            auto bytes = run(rt, [](lk::ControlRx& rx) -> asio::awaitable<std::optional<lk::Bytes>> {
                co_return co_await rx.recv();
            }(host->receiver.control), std::chrono::seconds(30));
            if (!bytes) return std::nullopt;
            auto message = proto::framing::decode<pc::ViewerMsg>(*bytes);
            EXPECT_TRUE(message.has_value());
            if (!message) return std::nullopt;
            if (!keep_periodic && (std::holds_alternative<pc::ViewerMsg::ClockProbe>(*message) ||
                                   std::holds_alternative<pc::ViewerMsg::QualityReport>(*message)))
                continue;
            return std::move(*message);
        }
    }

    // The viewer's next message must be a T (for a periodic T, the next of its kind).
    template <class T>
    T expect() {
        constexpr bool periodic =
            std::is_same_v<T, pc::ViewerMsg::ClockProbe> || std::is_same_v<T, pc::ViewerMsg::QualityReport>;
        for (;;) {
            auto m = next(periodic);
            EXPECT_TRUE(m.has_value()) << "the control channel ended";
            if (!m) return T{};
            if (periodic && !std::holds_alternative<T>(*m) &&
                (std::holds_alternative<pc::ViewerMsg::ClockProbe>(*m) ||
                 std::holds_alternative<pc::ViewerMsg::QualityReport>(*m)))
                continue;
            auto* v = std::get_if<T>(&*m);
            EXPECT_NE(v, nullptr) << "unexpected viewer message, variant " << m->index();
            return v ? *v : T{};
        }
    }

    // Nothing else was sent before: a clock probe of ours is answered next.
    void expect_nothing_pending(std::uint32_t marker) {
        send(pc::HostMsg::ClockProbe{marker, 42});
        auto reply = expect<pc::ViewerMsg::ClockReply>();
        EXPECT_EQ(reply.seq, marker);
    }

    pc::HostMsg::Welcome welcome_of(std::string os = "linux 12") {
        pc::HostMsg::Welcome w;
        w.host_name = "Equipo de prueba";
        w.system = std::move(os);
        w.capabilities = pc::Capabilities::host();
        w.displays = {display(0, 1920, 1080), display(1, 1280, 1024)};
        return w;
    }

    // Hello answered with Welcome; returns the Authenticate that follows.
    pc::ViewerMsg::Authenticate greet(std::string os = "linux 12") {
        auto hello = expect<pc::ViewerMsg::Hello>();
        EXPECT_EQ(hello.version, 1);
        send(welcome_of(std::move(os)));
        return expect<pc::ViewerMsg::Authenticate>();
    }

    // Through admission to a started session.
    pc::ViewerMsg::StartSession start_session(std::string os = "linux 12") {
        greet(std::move(os));
        send(pc::HostMsg::AuthResult{pc::AuthOutcome::Accepted{}});
        auto start = expect<pc::ViewerMsg::StartSession>();
        send(pc::HostMsg::SessionStarted{start.display, start.mode});
        viewer->expect_event<vw::ViewerEvent::Started>();
        return start;
    }

    runtime::Runtime rt{2};
    crypto::identity::Identity viewer_id = *crypto::identity::Identity::generate();
    crypto::identity::Identity host_id = *crypto::identity::Identity::generate();
    std::optional<lk::Link> host;
    transport::Connection host_conn;
    std::unique_ptr<ViewerRun> viewer;
};

}  // namespace quenlaris::test::session
