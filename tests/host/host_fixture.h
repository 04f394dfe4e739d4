// A host serving a scripted viewer over a real link on loopback, with recording services.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/synthetic.h"
#include "codec/decoder.h"
#include "core/auth.h"
#include "core/config.h"
#include "core/host.h"
#include "input/recording.h"
#include "platform/clipboard.h"
#include "platform/privacy.h"
#include "proto/framing.h"
#include "tests/link/loopback.h"

namespace quenlaris::test::host {

namespace h = quenlaris::core::host;
namespace lk = quenlaris::transport::link;
namespace pc = quenlaris::proto::control;
using namespace std::chrono_literals;

// Waits for a condition the host reaches on its own threads.
template <class F>
bool eventually(F condition, std::chrono::seconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}
using quenlaris::test::link::run;
using quenlaris::test::link::start;

using ServeFuture = std::future<std::optional<h::ServeResult>>;

// Forwards to a guard the test keeps.
class SharedGuard : public platform::guard::HostGuard {
public:
    explicit SharedGuard(std::shared_ptr<platform::guard::RecordingGuard> inner) : inner_(std::move(inner)) {}
    void set_blank_screen(bool on) override { inner_->set_blank_screen(on); }
    bool set_block_input(bool on) override { return inner_->set_block_input(on); }
    bool blank_hidden_from_capture() const override { return inner_->blank_hidden_from_capture(); }

private:
    std::shared_ptr<platform::guard::RecordingGuard> inner_;
};

// An in-memory clipboard the test can look at and change from its own thread.
class SharedClipboard : public platform::clipboard::Clipboard {
public:
    struct State {
        std::mutex mutex;
        platform::clipboard::MemoryClipboard clipboard;
        std::atomic<int> looks{0};  // how often the host looked for a change
        std::atomic<int> writes{0};  // how often the host wrote to it
    };
    explicit SharedClipboard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::optional<platform::clipboard::ClipboardContent> read() override {
        std::lock_guard lock(state_->mutex);
        return state_->clipboard.read();
    }
    void write(const platform::clipboard::ClipboardContent& content) override {
        std::lock_guard lock(state_->mutex);
        state_->clipboard.write(content);
        ++state_->writes;
    }
    std::optional<platform::clipboard::ClipboardContent> poll_external_change() override {
        std::lock_guard lock(state_->mutex);
        ++state_->looks;
        return state_->clipboard.poll_external_change();
    }

private:
    std::shared_ptr<State> state_;
};

// The viewer's end of a served session.
struct Session {
    std::shared_ptr<h::Host> host;
    std::optional<lk::Link> viewer;
    ServeFuture served;
};

// Counts of a listening host's sessions.
struct ListenerCounts {
    std::atomic<int> running{0};  // sessions being served
    std::atomic<int> ended{0};
    std::mutex mutex;
    std::vector<h::ServeResult> results;
};

inline asio::awaitable<void> serve_incoming(transport::Incoming incoming, std::shared_ptr<h::Host> host,
                                            std::shared_ptr<ListenerCounts> counts) {
    auto connection = co_await incoming.accept();
    if (!connection) co_return;
    ++counts->running;
    auto result = co_await host->serve_connection(std::move(*connection));
    {
        std::lock_guard lock(counts->mutex);
        counts->results.push_back(std::move(result));
    }
    --counts->running;
    ++counts->ended;
}

inline asio::awaitable<void> accept_loop(transport::Endpoint endpoint, std::shared_ptr<h::Host> host,
                                         std::shared_ptr<ListenerCounts> counts) {
    auto executor = co_await asio::this_coro::executor;
    while (auto incoming = co_await endpoint.accept()) {
        asio::co_spawn(executor, serve_incoming(std::move(*incoming), host, counts), asio::detached);
    }
}

// A host listening on loopback as the core serves viewers: every connection it accepts is served
// by serve_connection as a task of its own. Closing it closes every connection.
struct Listener {
    std::shared_ptr<h::Host> host;
    transport::Endpoint endpoint;
    std::shared_ptr<ListenerCounts> counts = std::make_shared<ListenerCounts>();

    asio::ip::udp::endpoint address() const { return endpoint.local_address(); }
    void close() {
        if (endpoint) endpoint.close();
    }
    ~Listener() { close(); }
};

inline pc::QualityPrefs light_quality() {
    pc::QualityPrefs q;
    q.fps = 15;
    q.kbps = 1000;
    q.scale = 1.0f;
    return q;
}

class HostFixture : public ::testing::Test {
protected:
    void TearDown() override { quenlaris::test::link::settle(rt); }

    // Small synthetic displays keep encoding cheap: 640x360 at (0,0) and 320x240 to its right.
    static capture::SyntheticOptions small_screens() {
        capture::SyntheticOptions o;
        o.screens = {{0, 0, 640, 360}, {640, 0, 320, 240}};
        return o;
    }

    h::HostServices services(capture::Source source = capture::Source::synthetic(small_screens())) {
        h::HostServices s;
        s.capture = std::move(source);
        s.injector = [backend = backend, opened = opened](input::Rect rect) {
            ++*opened;
            return std::make_shared<input::Injector>(backend, rect);
        };
        s.injector_permission = [] { return true; };
        s.guard = [g = guard, opened = opened] {
            ++*opened;
            return std::make_unique<SharedGuard>(g);
        };
        s.clipboard = [c = clipboard, opened = opened] {
            ++*opened;
            return std::make_unique<SharedClipboard>(c);
        };
        s.keep_awake = [held = awake_held](std::string_view reason) -> std::shared_ptr<void> {
            EXPECT_EQ(reason, "Quenlaris: sesión remota entrante");
            ++*held;
            return std::shared_ptr<void>(nullptr, [held](void*) { --*held; });
        };
        s.hardware = codec::HardwarePolicy::Never;
        s.blocking = &rt.blocking_pool();
        s.timings.display_wait = 300ms;
        s.timings.display_retry = 100ms;
        s.timings.approval = 1500ms;
        return s;
    }

    core::auth::PolicyHandle policy(const core::config::Settings& settings = {}) {
        auto p = core::auth::AccessPolicy::from_settings(settings);
        session_password = *p.rotate_session_password();
        return std::make_shared<core::auth::SharedPolicy>(std::move(p));
    }

    h::Host make_host(core::auth::PolicyHandle pol, h::HostServices svc, std::optional<h::Approver> approver = {}) {
        auto host = h::Host::with_shared_policy(crypto::identity::Identity::from_secret(host_id.secret()),
                                                h::HostInfo::from("Anfitrión de prueba", "12"), std::move(pol));
        if (approver) host = h::Host::with_approver(std::move(host), std::move(*approver));
        return h::Host::with_services(std::move(host), std::move(svc));
    }

    std::unique_ptr<Listener> listen(h::Host host) {
        auto l = std::make_unique<Listener>();
        l->host = std::make_shared<h::Host>(std::move(host));
        auto ep = transport::endpoint::server_endpoint(rt.executor(), quenlaris::test::link::loopback());
        EXPECT_TRUE(ep.has_value());
        l->endpoint = *ep;
        asio::co_spawn(rt.executor(), accept_loop(l->endpoint, l->host, l->counts), asio::detached);
        return l;
    }

    // A client endpoint on a loopback address of its own ("127.0.0.2", say).
    transport::Endpoint client_on(const std::string& address) {
        auto ep = transport::endpoint::client_endpoint(rt.executor(), {asio::ip::make_address(address), 0});
        EXPECT_TRUE(ep.has_value());
        return *ep;
    }

    // A viewer's link to a listening host, from `from` with `identity`.
    std::optional<lk::Link> dial(const Listener& l, transport::Endpoint from, const crypto::identity::Identity& identity) {
        auto link = run(rt, lk::connect(std::move(from), l.address(), identity, host_id.public_key()));
        if (!link) return std::nullopt;
        return std::move(*link);
    }

    // A served session on a viewer's link to a listening host (its result is the listener's).
    Session over(std::optional<lk::Link> link) {
        Session s;
        EXPECT_TRUE(link.has_value());
        if (link) s.viewer.emplace(std::move(*link));
        return s;
    }

    Session open(h::Host host) {
        Session s;
        s.host = std::make_shared<h::Host>(std::move(host));
        auto pair = quenlaris::test::link::ConnectionPair::open(rt);
        auto responder = start(rt, lk::accept(std::move(pair.listener), host_id));
        auto initiator = run(rt, lk::connect_over(std::move(pair.dialer), viewer_id, host_id.public_key()));
        auto accepted = quenlaris::test::link::wait(responder);
        EXPECT_TRUE(initiator.has_value());
        EXPECT_TRUE(accepted.has_value());
        s.viewer.emplace(std::move(*initiator));
        auto served_host = s.host;
        s.served = asio::co_spawn(
            rt.executor(),
            [served_host, link = std::move(*accepted)]() mutable -> asio::awaitable<std::optional<h::ServeResult>> {
                co_return co_await served_host->serve(std::move(link));
            },
            asio::use_future);
        return s;
    }

    void send(Session& s, pc::ViewerMsg message) {
        auto body = proto::framing::encode(message);
        ASSERT_TRUE(body.has_value());
        auto handle = s.viewer->handle;
        bool ok = run(rt, [](lk::LinkHandle handle, lk::Bytes body) -> asio::awaitable<bool> {
            co_return (co_await handle.send_control(std::move(body))).has_value();
        }(handle, std::move(*body)));
        ASSERT_TRUE(ok);
    }

    // The next host message, skipping clock replies unless asked for; none when the control
    // channel ended.
    std::optional<pc::HostMsg> next(Session& s, bool keep_clock = false,
                                    std::chrono::seconds limit = std::chrono::seconds(60)) {
        for (;;) {
            auto& rx = s.viewer->receiver.control;
            auto bytes = run(rt, [](lk::ControlRx& rx) -> asio::awaitable<std::optional<lk::Bytes>> {
                co_return co_await rx.recv();
            }(rx), limit);
            if (!bytes) return std::nullopt;
            auto message = proto::framing::decode<pc::HostMsg>(*bytes);
            EXPECT_TRUE(message.has_value());
            if (!message) return std::nullopt;
            if (!keep_clock && std::holds_alternative<pc::HostMsg::ClockReply>(*message)) continue;
            return std::move(*message);
        }
    }

    template <class T>
    T expect(Session& s) {
        auto m = next(s);
        EXPECT_TRUE(m.has_value()) << "the control channel ended";
        if (!m) return T{};
        auto* v = std::get_if<T>(&*m);
        EXPECT_NE(v, nullptr) << "unexpected host message, variant " << m->index();
        return v ? *v : T{};
    }

    h::ServeResult served(Session& s) {
        EXPECT_EQ(s.served.wait_for(60s), std::future_status::ready);
        return *s.served.get();
    }

    // Hello and the Welcome answer.
    pc::HostMsg::Welcome greet(Session& s) {
        send(s, pc::ViewerMsg::Hello{1, "Quenlaris/0.4.4 (Visor; id=123456789)", pc::Capabilities::defaults()});
        return expect<pc::HostMsg::Welcome>(s);
    }

    void admit(Session& s) {
        greet(s);
        send(s, pc::ViewerMsg::Authenticate{session_password});
        auto result = expect<pc::HostMsg::AuthResult>(s);
        ASSERT_EQ(result.outcome, pc::AuthOutcome(pc::AuthOutcome::Accepted{}));
    }

    pc::HostMsg::SessionStarted start_session(Session& s, pc::SessionMode mode, std::uint8_t display = 0,
                                              pc::QualityPrefs quality = light_quality()) {
        admit(s);
        send(s, pc::ViewerMsg::StartSession{display, mode, pc::VideoCodec::H264, quality});
        return expect<pc::HostMsg::SessionStarted>(s);
    }

    // Ends the session from the viewer's side with Bye and checks the goodbye.
    void bye(Session& s) {
        send(s, pc::ViewerMsg::Bye{});
        for (;;) {
            auto m = next(s);
            ASSERT_TRUE(m.has_value());
            if (auto* g = std::get_if<pc::HostMsg::Goodbye>(&*m)) {
                EXPECT_EQ(g->reason, pc::DisconnectReason::UserClosed);
                break;
            }
        }
        if (!s.served.valid()) return;  // served by a listener, which keeps the result
        auto r = served(s);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, pc::DisconnectReason::UserClosed);
    }

    runtime::Runtime rt{2};
    crypto::identity::Identity viewer_id = *crypto::identity::Identity::generate();
    crypto::identity::Identity host_id = *crypto::identity::Identity::generate();
    std::string session_password;
    std::shared_ptr<input::RecordingBackend> backend = std::make_shared<input::RecordingBackend>();
    std::shared_ptr<platform::guard::RecordingGuard> guard = std::make_shared<platform::guard::RecordingGuard>();
    std::shared_ptr<SharedClipboard::State> clipboard = std::make_shared<SharedClipboard::State>();
    std::shared_ptr<std::atomic<int>> awake_held = std::make_shared<std::atomic<int>>(0);
    // Injectors, guards and clipboards the host has opened.
    std::shared_ptr<std::atomic<int>> opened = std::make_shared<std::atomic<int>>(0);
};

// The next video frame of `stream` (a key frame when asked), other streams' frames skipped.
inline std::optional<proto::assembler::AssembledFrame> next_frame(runtime::Runtime& rt, Session& s,
                                                                  std::uint8_t stream, bool key_only) {
    auto& rx = s.viewer->receiver.video;
    return run(rt, [](lk::VideoRx& rx, std::uint8_t stream, bool key_only)
                   -> asio::awaitable<std::optional<proto::assembler::AssembledFrame>> {
        while (auto event = co_await rx.recv()) {
            auto* f = std::get_if<lk::VideoEvent::Frame>(&event->value);
            if (f == nullptr || f->frame.stream != stream) continue;
            if (key_only && (f->frame.keyframe & 1) == 0) continue;
            co_return f->frame;
        }
        co_return std::nullopt;
    }(rx, stream, key_only), std::chrono::seconds(60));
}

// Decodes one key frame with the stream's format; the decoded picture or none.
inline std::optional<codec::decoder::DecodedFrame> decode_key(const pc::HostMsg::StreamFormat& format,
                                                              const proto::assembler::AssembledFrame& frame) {
    auto builder = codec::decoder::SampleBuilder::create(format.codec, format.width, format.height,
                                                         format.parameter_sets);
    if (!builder) return std::nullopt;
    auto decoder = codec::decoder::Decoder::create(*builder->config());
    if (!decoder) return std::nullopt;
    auto sample = builder->build_for_display(frame.data, 0);
    if (!sample) return std::nullopt;
    auto decoded = decoder->decode(*sample);
    if (!decoded || !*decoded) return std::nullopt;
    return std::move(**decoded);
}

}  // namespace quenlaris::test::host
