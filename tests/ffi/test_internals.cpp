// What the C program cannot reach: the guard, the text rules, the approval book, the caller
// cleaning and the direct attempts' caps and time limit (with shortened timings).
#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <fstream>
#include <iostream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/diag.h"
#include "core/session_text.h"
#include "ffi/lib.h"
#include "ffi/runtime.h"
#include "ffi/strings.h"
#include "ffi/types.h"
#include "support/tempdir.h"
#include "transport/link.h"

namespace ffi = quenlaris::ffi;
using namespace std::chrono_literals;

namespace {

// Runs `f` on a thread of its own, so it starts with an empty last-error slot.
template <class F>
void on_fresh_thread(F f) {
    std::thread(f).join();
}

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(FfiGuard, AFaultBecomesTheFailureValueTheErrorTextAndALogLine) {
    quenlaris::test::TempDir dir;
    const auto log = quenlaris::core::diag::init_file(dir.path() / "guard.log");
    ASSERT_TRUE(log.has_value());
    on_fresh_thread([] {
        int r = ffi::guard(7, []() -> int { throw std::runtime_error("se rompió algo"); });
        EXPECT_EQ(r, 7);
        ASSERT_NE(ffi::last_error(), nullptr);
        EXPECT_STREQ(ffi::last_error(), "error interno: se rompió algo");
        char* p = ffi::guard<char*>(nullptr, []() -> char* { throw 42; });
        EXPECT_EQ(p, nullptr);
        EXPECT_STREQ(ffi::last_error(), "error interno: pánico sin mensaje");
        EXPECT_EQ(ffi::guard(false, [] { return true; }), true);
        EXPECT_STREQ(ffi::last_error(), "error interno: pánico sin mensaje");  // a success leaves it
    });
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    const std::string text = read_all(*log);
    EXPECT_NE(text.find("pánico atrapado en la frontera con C: se rompió algo"), std::string::npos) << text;
    EXPECT_NE(text.find("pánico atrapado en la frontera con C: pánico sin mensaje"), std::string::npos);
}

TEST(FfiText, NulBytesInFailuresReturnedTextsAndEventTexts) {
    on_fresh_thread([] {
        EXPECT_EQ(ffi::last_error(), nullptr);
        ffi::set_error(std::string_view("mal\0dito", 8));
        ASSERT_NE(ffi::last_error(), nullptr);
        EXPECT_STREQ(ffi::last_error(), "");
        ffi::set_error("antes");
        const char* before = ffi::last_error();
        EXPECT_EQ(ffi::owned_text(std::string_view("con\0nul", 7)), nullptr);
        EXPECT_EQ(ffi::last_error(), before);
        char* ok = ffi::owned_text("contraseña");
        ASSERT_NE(ok, nullptr);
        EXPECT_STREQ(ok, "contraseña");
        ffi::free_text(ok);
    });

    struct Seen {
        std::vector<std::optional<std::string>> texts;
        std::vector<QlHostEvent> raw;
    } seen;
    auto delegate = ffi::make_delegate(&seen, [](void* user, QlHostEvent e) {
        auto* s = static_cast<Seen*>(user);
        s->texts.push_back(e.text ? std::optional<std::string>(e.text) : std::nullopt);
        s->raw.push_back(e);
    });
    delegate->emit(QL_HOST_ERROR, std::string_view("corta\0do", 8), 0, 41);
    delegate->emit(QL_HOST_LISTENING, std::nullopt, 7777);
    ASSERT_EQ(seen.texts.size(), 2u);
    EXPECT_EQ(seen.texts[0], "corta");
    EXPECT_EQ(seen.raw[0].connection, 41u);
    EXPECT_EQ(seen.texts[1], std::nullopt);
    EXPECT_EQ(seen.raw[1].code, 7777u);
    EXPECT_EQ(seen.raw[1].reserved0, 0u);
    EXPECT_EQ(seen.raw[1].connection, 0u);
    // A NULL callback drops events.
    ffi::make_delegate(nullptr, nullptr)->emit(QL_HOST_ERROR, "nadie escucha");
}

TEST(FfiText, ArgumentsThatAreNotUtf8CountAsAbsent) {
    EXPECT_FALSE(ffi::text_arg(nullptr));
    EXPECT_FALSE(ffi::text_arg("\xff"));
    EXPECT_FALSE(ffi::text_arg("\xc0\xaf"));  // overlong
    EXPECT_EQ(ffi::text_arg("ñandú"), "ñandú");
    EXPECT_TRUE(ffi::is_malformed("\xed\xa0\x80"));  // a surrogate
    EXPECT_FALSE(ffi::is_malformed(nullptr));
}

TEST(FfiApprovals, CallerNamesAreCleanedToOneLine) {
    struct Case {
        std::string caller;
        std::string shown;
    };
    const std::string long_name(100, 'x');
    const Case cases[] = {
        {"Ana (ID 123 456 789)", "Ana (ID 123 456 789)"},
        {"", ""},
        {"Ma\nlo\r\tnombre", "Malonombre"},
        {"a\x01\x1f\x7f" "b", "ab"},
        {"c\xc2\x85\xc2\x9f" "d", "cd"},                        // C1 controls
        {"\xe2\x80\xae" "gpj.exe", "gpj.exe"},                  // right-to-left override
        {"e\xe2\x80\xa8" "f\xe2\x80\xa9" "g", "efg"},           // line and paragraph separators
        {"\xe2\x81\xa6" "h\xe2\x81\xa9\xe2\x80\x8f\xd8\x9c", "h"},  // isolates, RLM, ALM
        {long_name, std::string(64, 'x')},
        {std::string(70, 'n') + "\xc3\xb1", std::string(64, 'n')},
        {"señor ñú", "señor ñú"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quenlaris::core::session_text::clean_peer_text(c.caller, ffi::kCallerMax), c.shown) << c.caller;
        const auto text = ffi::approval_text("AAAA-BBBB", c.caller);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
        EXPECT_EQ(text, "AAAA-BBBB\n" + c.shown);
    }
}

TEST(FfiApprovals, IdsWrapReplaceAndClosedRequestsArePurged) {
    quenlaris::runtime::Runtime rt(1);
    ffi::ApprovalBook book;
    auto [s1, r1] = quenlaris::runtime::oneshot<quenlaris::core::host::ApprovalAnswer>(rt.executor());
    auto [s2, r2] = quenlaris::runtime::oneshot<quenlaris::core::host::ApprovalAnswer>(rt.executor());
    EXPECT_EQ(book.add(std::move(s1)), 1u);
    EXPECT_EQ(book.add(std::move(s2)), 2u);
    book.resolve(2, true);
    EXPECT_EQ(r2.try_recv(), std::optional<bool>(true));
    book.resolve(2, false);  // answered already: nothing
    book.resolve(77, true);  // unknown: nothing
    EXPECT_EQ(book.size(), 1u);

    // After the counter wraps, an id still pending is replaced and its request closed.
    book.next = 0xffffffffu;
    auto [s3, r3] = quenlaris::runtime::oneshot<quenlaris::core::host::ApprovalAnswer>(rt.executor());
    EXPECT_EQ(book.add(std::move(s3)), 0xffffffffu);
    auto [s4, r4] = quenlaris::runtime::oneshot<quenlaris::core::host::ApprovalAnswer>(rt.executor());
    EXPECT_EQ(book.add(std::move(s4)), 0u);
    auto [s5, r5] = quenlaris::runtime::oneshot<quenlaris::core::host::ApprovalAnswer>(rt.executor());
    EXPECT_EQ(book.add(std::move(s5)), 1u);
    EXPECT_EQ(r1.try_recv(), std::nullopt);  // the earlier request 1 was closed
    book.resolve(1, true);
    EXPECT_EQ(r5.try_recv(), std::optional<bool>(true));

    // A request whose session stopped waiting is dropped at the next request.
    EXPECT_EQ(book.size(), 2u);  // 0xffffffff and 0
    { auto gone = std::move(r3); }
    { auto gone = std::move(r4); }
    auto [s6, r6] = quenlaris::runtime::oneshot<quenlaris::core::host::ApprovalAnswer>(rt.executor());
    EXPECT_EQ(book.add(std::move(s6)), 2u);
    EXPECT_EQ(book.size(), 1u);
    book.resolve(0xffffffffu, true);  // late answer: nothing there, nothing happens
    rt.shutdown();
}

TEST(FfiAttempts, CapsPerAddressAndInAll) {
    auto gate = ffi::AttemptGate::create(4, 6);
    const auto a = asio::ip::make_address("127.0.0.2");
    const auto b = asio::ip::make_address("127.0.0.3");
    std::vector<ffi::AttemptGate::Ticket> held;
    for (int i = 0; i < 4; ++i) {
        auto t = gate->try_enter(a);
        ASSERT_TRUE(t.has_value());
        held.push_back(std::move(*t));
    }
    EXPECT_FALSE(gate->try_enter(a).has_value());
    EXPECT_EQ(gate->refusals(), 1u);
    for (int i = 0; i < 2; ++i) {
        auto t = gate->try_enter(b);
        ASSERT_TRUE(t.has_value());
        held.push_back(std::move(*t));
    }
    EXPECT_FALSE(gate->try_enter(asio::ip::make_address("::1")).has_value());  // the whole is full
    EXPECT_EQ(gate->in_flight(), 6u);
    held.front().release();
    held.front().release();  // once only
    EXPECT_EQ(gate->in_flight(a), 3u);
    EXPECT_TRUE(gate->try_enter(a).has_value());  // and given back at once when dropped
    held.clear();
    EXPECT_EQ(gate->in_flight(), 0u);
    EXPECT_TRUE(ffi::worth_logging(1));
    EXPECT_TRUE(ffi::worth_logging(10));
    EXPECT_TRUE(ffi::worth_logging(20));
    EXPECT_FALSE(ffi::worth_logging(2));
    EXPECT_FALSE(ffi::worth_logging(11));
}

namespace {

struct Recorded {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::uint32_t, std::string>> events;

    static void callback(void* user, QlHostEvent e) {
        auto* r = static_cast<Recorded*>(user);
        std::lock_guard lock(r->mutex);
        r->events.emplace_back(e.kind, e.text ? e.text : "");
        r->cv.notify_all();
    }
    std::size_t count(std::uint32_t kind) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.first == kind; }));
    }
    bool wait_for(std::uint32_t kind, std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] {
            return static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                          [&](const auto& e) { return e.first == kind; })) >= n;
        });
    }
};

}  // namespace

TEST(FfiAttempts, StalledAttemptsAreCappedAndEndAtTheNoiseLimit) {
    namespace h = quenlaris::core::host;
    quenlaris::runtime::Runtime rt(2);
    auto identity = quenlaris::crypto::identity::Identity::generate();
    ASSERT_TRUE(identity.has_value());
    auto policy = std::make_shared<quenlaris::core::auth::SharedPolicy>(quenlaris::core::auth::AccessPolicy());
    auto host = std::make_shared<const h::Host>(
        h::Host::with_shared_policy(std::move(*identity), h::HostInfo::from("prueba", "12"), policy));
    auto listener = quenlaris::transport::endpoint::server_endpoint(
        rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(listener.has_value());
    Recorded seen;
    auto delegate = ffi::make_delegate(&seen, &Recorded::callback);
    auto gate = ffi::AttemptGate::create();
    ffi::DirectTimings timings{.noise = 400ms};
    auto loop = quenlaris::runtime::spawn(rt.executor(), [ep = *listener, host, delegate, gate, timings]() -> asio::awaitable<void> {
        co_await ffi::accept_loop(ep, host, delegate, gate, timings, nullptr, nullptr);
    });

    // Six stalled attempts from one address: four are taken, two refused without an event.
    auto junk = quenlaris::transport::endpoint::client_endpoint(rt.executor(), {asio::ip::make_address("127.0.0.2"), 0});
    ASSERT_TRUE(junk.has_value());
    // dial() takes the address by reference: it must outlive the attempts.
    const asio::ip::udp::endpoint target = listener->local_address();
    std::vector<std::future<std::expected<quenlaris::transport::Connection, quenlaris::transport::TransportError>>> dials;
    for (int i = 0; i < 6; ++i)
        dials.push_back(asio::co_spawn(rt.executor(), junk->dial(target, "quenlaris.local"),
                                       asio::use_future));
    int open = 0, refused = 0;
    std::vector<quenlaris::transport::Connection> held;
    for (auto& d : dials) {
        ASSERT_EQ(d.wait_for(30s), std::future_status::ready);
        auto c = d.get();
        if (c) {
            ++open;
            held.push_back(*c);
        } else {
            ++refused;
            std::cerr << quenlaris::transport::to_string(c.error()) << "\n";
        }
    }
    EXPECT_EQ(open, 4);
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(gate->refusals(), 2u);
    ASSERT_TRUE(seen.wait_for(QL_HOST_ERROR, 4, 10s));
    EXPECT_EQ(seen.count(QL_HOST_PEER_CONNECTED), 4u);
    {
        std::lock_guard lock(seen.mutex);
        for (const auto& [kind, text] : seen.events) {
            if (kind == QL_HOST_ERROR) {
                EXPECT_EQ(text, ffi::kNoiseTimeout);
            }
            if (kind == QL_HOST_PEER_CONNECTED) {
                EXPECT_TRUE(text.starts_with("127.0.0.2:")) << text;
            }
        }
    }
    EXPECT_EQ(gate->in_flight(), 0u);
    EXPECT_EQ(seen.count(QL_HOST_PEER_AUTHENTICATED), 0u);

    // The places are free again.
    auto later = asio::co_spawn(rt.executor(), junk->dial(target, "quenlaris.local"), asio::use_future);
    ASSERT_EQ(later.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(later.get().has_value());
    EXPECT_TRUE(seen.wait_for(QL_HOST_PEER_CONNECTED, 5, 10s));
    listener->close(0, "stop");
    loop.abort();
    held.clear();
    rt.shutdown();
}

// Through the C interface between two cores on loopback: a host whose person never answers
// (its wait shortened here) denies the viewer, and the viewer hears that nobody answered.
TEST(FfiApprovals, AViewerHearsThatNobodyAnswered) {
    struct Viewer {
        std::mutex mutex;
        std::vector<QlViewerEvent> events;
        static void callback(void* user, QlViewerEvent e) {
            auto* v = static_cast<Viewer*>(user);
            e.text = nullptr;
            e.sample = nullptr;
            std::lock_guard lock(v->mutex);
            v->events.push_back(e);
        }
        bool ended() {
            std::lock_guard lock(mutex);
            return !events.empty() && events.back().kind == QL_VIEWER_DISCONNECTED;
        }
    };
    std::atomic<int> asked{0};
    auto ignore = [](void* user, QlHostEvent e) {
        if (e.kind == QL_HOST_APPROVAL_REQUESTED) ++*static_cast<std::atomic<int>*>(user);
    };
    quenlaris::test::TempDir host_dir, viewer_dir;
    QlCore* host = ql_core_new(host_dir.path().c_str());
    QlCore* viewer = ql_core_new(viewer_dir.path().c_str());
    ASSERT_NE(host, nullptr);
    ASSERT_NE(viewer, nullptr);
    host->timings.approval = 300ms;
    ASSERT_TRUE(ql_host_set_allow_passwordless(host, true));
    const std::uint16_t port = ql_host_start(host, 0, &asked, ignore);
    ASSERT_NE(port, 0);
    char* key = ql_core_public_key(host);
    ASSERT_NE(key, nullptr);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    Viewer seen;
    QlSession* session = ql_session_connect(viewer, address.c_str(), key, nullptr, QL_MODE_VIEW, 0, &seen,
                                            &Viewer::callback);
    ql_string_free(key);
    ASSERT_NE(session, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!seen.ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(seen.ended());
    EXPECT_EQ(asked.load(), 1);
    {
        std::lock_guard lock(seen.mutex);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> auths;
        for (const auto& e : seen.events) {
            if (e.kind == QL_VIEWER_AUTH) auths.emplace_back(e.code, e.arg);
        }
        EXPECT_EQ(auths, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                             {QL_AUTH_PENDING_APPROVAL, 0}, {QL_AUTH_DENIED, QL_DENIAL_NO_ANSWER}}));
        EXPECT_EQ(seen.events.back().code, static_cast<std::uint32_t>(QL_DISCONNECT_AUTH_FAILED));
    }
    ql_session_free(session);
    ql_core_free(viewer);
    ql_core_free(host);
}
