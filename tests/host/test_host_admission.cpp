// Admission against strangers on loopback: the time a viewer has to be admitted, the prompts put
// before the person at the host, per-peer back-off, the log a flood leaves and answers that
// find the outgoing queue full.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/diag.h"
#include "support/tempdir.h"
#include "tests/host/host_fixture.h"

namespace {

using namespace quenlaris::test::host;
namespace rt = quenlaris::runtime;
namespace config = quenlaris::core::config;
namespace crypto = quenlaris::crypto;
namespace core = quenlaris::core;
namespace transport = quenlaris::transport;
using Identity = crypto::identity::Identity;

const pc::ViewerMsg kHello = pc::ViewerMsg::Hello{1, "Quenlaris/0.4.4 (Visor; id=123456789)", pc::Capabilities::defaults()};

asio::awaitable<bool> send_msg(lk::LinkHandle handle, pc::ViewerMsg message) {
    auto body = quenlaris::proto::framing::encode(message);
    if (!body) co_return false;
    co_return (co_await handle.send_control(std::move(*body))).has_value();
}

asio::awaitable<std::optional<pc::HostMsg>> recv_msg(lk::ControlRx& rx) {
    for (;;) {
        auto bytes = co_await rx.recv();
        if (!bytes) co_return std::nullopt;
        auto message = quenlaris::proto::framing::decode<pc::HostMsg>(*bytes);
        if (!message) co_return std::nullopt;
        if (std::holds_alternative<pc::HostMsg::ClockReply>(*message)) continue;
        co_return std::move(*message);
    }
}

// What one try at the host came to: the final authentication outcome and the goodbye.
struct Attempt {
    bool linked = false;
    std::optional<pc::AuthOutcome> outcome;
    std::optional<pc::DisconnectReason> goodbye;
};

// A viewer's whole try: connects from `from`, greets, authenticates with `password` and leaves
// (saying goodbye itself when admitted).
asio::awaitable<Attempt> attempt(transport::Endpoint from, asio::ip::udp::endpoint to,
                                 std::shared_ptr<const Identity> identity, crypto::identity::PublicKey host,
                                 std::optional<std::string> password) {
    Attempt result;
    auto link = co_await lk::connect(std::move(from), to, *identity, host);
    if (!link) co_return result;
    result.linked = true;
    if (!co_await send_msg(link->handle, kHello)) co_return result;
    while (auto m = co_await recv_msg(link->receiver.control)) {
        if (std::holds_alternative<pc::HostMsg::Welcome>(*m)) {
            pc::ViewerMsg auth = pc::ViewerMsg::Authenticate{password};
            if (!co_await send_msg(link->handle, std::move(auth))) break;
        } else if (auto* r = std::get_if<pc::HostMsg::AuthResult>(&*m)) {
            if (std::holds_alternative<pc::AuthOutcome::PendingApproval>(r->outcome)) continue;
            result.outcome = r->outcome;
            if (std::holds_alternative<pc::AuthOutcome::Accepted>(r->outcome)) {
                pc::ViewerMsg bye = pc::ViewerMsg::Bye{};
                if (!co_await send_msg(link->handle, std::move(bye))) break;
            }
        } else if (auto* g = std::get_if<pc::HostMsg::Goodbye>(&*m)) {
            result.goodbye = g->reason;
            break;
        }
    }
    co_return result;
}

struct Guesses {
    int tries = 0;
    int refused = 0;     // Password
    int backed_off = 0;  // TooManyAttempts
    int admitted = 0;
};

// A stranger guessing passwords without pause until told to stop; a new key for every guess
// when `new_keys`.
asio::awaitable<Guesses> guess(transport::Endpoint from, asio::ip::udp::endpoint to, crypto::identity::PublicKey host,
                               std::shared_ptr<std::atomic<bool>> stop, bool new_keys) {
    Guesses g;
    auto identity = std::make_shared<const Identity>(*Identity::generate());
    while (!*stop) {
        if (new_keys) identity = std::make_shared<const Identity>(*Identity::generate());
        auto a = co_await attempt(from, to, identity, host, "adivinanza-" + std::to_string(g.tries));
        ++g.tries;
        if (!a.outcome) continue;
        if (std::holds_alternative<pc::AuthOutcome::Password>(*a.outcome)) ++g.refused;
        if (std::holds_alternative<pc::AuthOutcome::TooManyAttempts>(*a.outcome)) ++g.backed_off;
        if (std::holds_alternative<pc::AuthOutcome::Accepted>(*a.outcome)) ++g.admitted;
    }
    co_return g;
}

class HostAdmissionTest : public HostFixture {
protected:
    // An approver that never answers by itself: the test answers through `answers`.
    struct Prompts {
        std::mutex mutex;
        std::vector<h::ApprovalRequest> asked;
        std::vector<rt::OneShotSender<quenlaris::core::host::ApprovalAnswer>> answers;
        std::size_t count() {
            std::lock_guard lock(mutex);
            return asked.size();
        }
    };

    h::Approver approver(std::shared_ptr<Prompts> prompts) {
        return [prompts, this](h::ApprovalRequest request) {
            auto [tx, rx] = rt::oneshot<quenlaris::core::host::ApprovalAnswer>(rt.executor());
            std::lock_guard lock(prompts->mutex);
            prompts->asked.push_back(std::move(request));
            prompts->answers.push_back(std::move(tx));
            return std::move(rx);
        };
    }

    Session connect_from(const Listener& l, const std::string& address, const Identity& identity) {
        return over(dial(l, client_on(address), identity));
    }
};

// ----- the time to be admitted

TEST_F(HostAdmissionTest, AViewerNotAdmittedInTimeIsLetGoAsIdle) {
    auto svc = services();
    svc.timings.authentication = 1500ms;
    auto l = listen(make_host(policy(), std::move(svc)));

    // A connection that never opens a stream, so never finishes the link's handshake.
    auto bare = run(rt, client_on("127.0.0.1").dial(l->address(), lk::kServerName));
    ASSERT_TRUE(bare.has_value());
    // A session that never greets, one that never authenticates, and one that keeps sending
    // what a viewer not admitted may send.
    auto silent = connect_from(*l, "127.0.0.1", viewer_id);
    auto greeted = connect_from(*l, "127.0.0.1", viewer_id);
    greet(greeted);
    auto chatty = connect_from(*l, "127.0.0.1", viewer_id);
    greet(chatty);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto chatter = asio::co_spawn(rt.executor(), [](lk::LinkHandle h, std::shared_ptr<std::atomic<bool>> stop) -> asio::awaitable<void> {
        for (std::uint32_t i = 0; !*stop; ++i) {
            pc::ViewerMsg probe = pc::ViewerMsg::ClockProbe{i, i};
            if (!co_await send_msg(h, std::move(probe))) co_return;
            co_await rt::sleep_for(20ms);
        }
    }(chatty.viewer->handle, stop), asio::use_future);
    // An admitted viewer is not concerned by the limit.
    auto owner = connect_from(*l, "127.0.0.2", *Identity::generate());
    admit(owner);

    for (auto* s : {&silent, &greeted, &chatty}) {
        std::optional<pc::DisconnectReason> goodbye;
        while (auto m = next(*s, false, 20s)) {
            if (auto* g = std::get_if<pc::HostMsg::Goodbye>(&*m)) goodbye = g->reason;
        }
        EXPECT_EQ(goodbye, pc::DisconnectReason::IdleTimeout);
    }
    *stop = true;
    chatter.wait();
    ASSERT_TRUE(eventually([&] { return l->counts->ended >= 4; }));
    {
        std::lock_guard lock(l->counts->mutex);
        ASSERT_EQ(l->counts->results.size(), 4u);
        for (const auto& r : l->counts->results) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, pc::DisconnectReason::IdleTimeout);
        }
    }
    // The host closed every one of their connections, though each peer still holds its own.
    EXPECT_TRUE(eventually([&] { return bare->close_reason().has_value(); }));
    for (auto* s : {&silent, &greeted, &chatty}) {
        EXPECT_TRUE(eventually([&] { return s->viewer->handle.connection().close_reason().has_value(); }, 10s));
    }
    // None of them held the machine awake or opened anything of it.
    EXPECT_EQ(*awake_held, 0);
    EXPECT_EQ(*opened, 0);

    // The owner's session goes on past the limit and starts.
    send(owner, pc::ViewerMsg::StartSession{0, pc::SessionMode::Control, pc::VideoCodec::H264, light_quality()});
    expect<pc::HostMsg::SessionStarted>(owner);
    EXPECT_EQ(*awake_held, 1);
    bye(owner);
    ASSERT_TRUE(eventually([&] { return l->counts->running == 0; }));
    EXPECT_EQ(*awake_held, 0);
}

// ----- prompts before the person at the host

TEST_F(HostAdmissionTest, ApprovalPromptsAreOnePerKeyAFewInAllAndSpacedAfterARefusal) {
    auto svc = services();
    svc.timings.approval = 30s;
    auto pol = policy();
    auto prompts = std::make_shared<Prompts>();
    auto l = listen(make_host(pol, std::move(svc), approver(prompts)));
    std::vector<Identity> keys;
    for (int i = 0; i < 6; ++i) keys.push_back(*Identity::generate());

    auto ask = [&](Session& s) {
        greet(s);
        send(s, pc::ViewerMsg::Authenticate{std::nullopt});
    };
    auto goodbye_only = [&](Session& s, pc::DisconnectReason reason) {
        auto m = next(s);
        ASSERT_TRUE(m.has_value());
        auto* g = std::get_if<pc::HostMsg::Goodbye>(&*m);
        ASSERT_NE(g, nullptr) << "variant " << m->index();
        EXPECT_EQ(g->reason, reason);
    };

    // Key 0 waits for an answer; the same key again is refused as busy, without a prompt.
    auto first = connect_from(*l, "127.0.0.1", keys[0]);
    ask(first);
    EXPECT_EQ(expect<pc::HostMsg::AuthResult>(first).outcome, pc::AuthOutcome(pc::AuthOutcome::PendingApproval{}));
    auto again = connect_from(*l, "127.0.0.3", keys[0]);
    ask(again);
    goodbye_only(again, pc::DisconnectReason::Busy);

    // Two more keys fill the prompts at once; a fourth is busy.
    std::vector<Session> waiting;
    for (int i : {1, 2}) {
        waiting.push_back(connect_from(*l, "127.0.0." + std::to_string(10 + i), keys[i]));
        ask(waiting.back());
        EXPECT_EQ(expect<pc::HostMsg::AuthResult>(waiting.back()).outcome,
                  pc::AuthOutcome(pc::AuthOutcome::PendingApproval{}));
    }
    auto fourth = connect_from(*l, "127.0.0.20", keys[3]);
    ask(fourth);
    goodbye_only(fourth, pc::DisconnectReason::Busy);
    ASSERT_TRUE(eventually([&] { return prompts->count() == 3; }));

    // The person turns key 0 down: it is refused, and neither that key nor its address may
    // ask again for a while; another peer may.
    {
        std::lock_guard lock(prompts->mutex);
        prompts->answers[0].send(false);
    }
    EXPECT_EQ(expect<pc::HostMsg::Denial>(first).cause, pc::DenialCause::Refused);
    EXPECT_EQ(expect<pc::HostMsg::AuthResult>(first).outcome, pc::AuthOutcome(pc::AuthOutcome::Denied{}));
    for (auto [address, key] : {std::pair{"127.0.0.3", 0}, std::pair{"127.0.0.1", 4}}) {
        SCOPED_TRACE(address);
        auto later = connect_from(*l, address, keys[key]);
        ask(later);
        auto r = expect<pc::HostMsg::AuthResult>(later);
        auto* wait = std::get_if<pc::AuthOutcome::TooManyAttempts>(&r.outcome);
        ASSERT_NE(wait, nullptr);
        EXPECT_GT(wait->wait_ms, 0u);
        EXPECT_LE(wait->wait_ms, core::auth::PromptGate::kDeniedBaseMs);
    }
    auto other = connect_from(*l, "127.0.0.30", keys[5]);
    ask(other);
    EXPECT_EQ(expect<pc::HostMsg::AuthResult>(other).outcome, pc::AuthOutcome(pc::AuthOutcome::PendingApproval{}));
    // The person is asked after the viewer is told to wait.
    ASSERT_TRUE(eventually([&] { return prompts->count() == 4; }));

    // Accepting lets the viewer in.
    {
        std::lock_guard lock(prompts->mutex);
        prompts->answers[3].send(true);
    }
    EXPECT_EQ(expect<pc::HostMsg::AuthResult>(other).outcome, pc::AuthOutcome(pc::AuthOutcome::Accepted{}));
    bye(other);
    {
        std::lock_guard lock(prompts->mutex);
        prompts->answers[1].send(false);
        prompts->answers[2].send(false);
    }
    l->close();
    ASSERT_TRUE(eventually([&] { return l->counts->running == 0; }));
    std::lock_guard lock(pol->mutex);
    EXPECT_EQ(pol->prompts.pending(), 0u) << "prompts of sessions that ended are given back";
}

// ----- back-off per peer

TEST_F(HostAdmissionTest, AStrangerGuessingWithoutPauseDoesNotKeepTheOwnerOut) {
    config::Settings settings;
    settings.allow_passwordless = false;
    auto pol = policy(settings);
    auto l = listen(make_host(pol, services()));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // One stranger keeps its key, the other makes a new one for every guess; both come from
    // 127.0.0.1.
    auto same_key = asio::co_spawn(rt.executor(), guess(client_on("127.0.0.1"), l->address(), host_id.public_key(), stop, false),
                                   asio::use_future);
    auto new_keys = asio::co_spawn(rt.executor(), guess(client_on("127.0.0.1"), l->address(), host_id.public_key(), stop, true),
                                   asio::use_future);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(pol->mutex);
        return pol->policy.failures_from(asio::ip::make_address("127.0.0.1")) > core::auth::AccessPolicy::kBackoffThreshold;
    }));

    // The owner, with the right password from elsewhere, gets in every time meanwhile.
    auto owner = std::make_shared<const Identity>(*Identity::generate());
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        auto a = run(rt, attempt(client_on("127.0.0.2"), l->address(), owner, host_id.public_key(), session_password));
        ASSERT_TRUE(a.linked);
        EXPECT_EQ(a.outcome, pc::AuthOutcome(pc::AuthOutcome::Accepted{}));
        std::this_thread::sleep_for(100ms);
    }
    *stop = true;
    for (auto* f : {&same_key, &new_keys}) {
        ASSERT_EQ(f->wait_for(60s), std::future_status::ready);
        auto g = f->get();
        EXPECT_GT(g.tries, 4);
        EXPECT_EQ(g.admitted, 0);
        EXPECT_GT(g.backed_off, 0) << "the stranger was slowed down";
        EXPECT_LE(g.refused, 10) << "a few guesses, then one per doubling delay";
    }
}

// ----- the log of a flood

// What the log holds about unreadable messages from `from` on: its lines and the messages they
// count (the first written whole, the others as "N más").
struct FloodLines {
    int lines = 0;
    std::uint64_t counted = 0;
};
FloodLines flood_lines(const std::filesystem::path& path, std::uintmax_t from) {
    std::ifstream in(path);
    in.seekg(static_cast<std::streamoff>(from));
    FloodLines out;
    std::string line;
    const std::regex repeats("que no se entiende: ([0-9]+) más");
    while (std::getline(in, line)) {
        if (line.find("que no se entiende") == std::string::npos) continue;
        ++out.lines;
        std::smatch m;
        out.counted += std::regex_search(line, m, repeats) ? std::stoull(m[1]) : 1;
    }
    return out;
}

// Unreadable messages without pause until the link ends, counted in `sent`.
asio::awaitable<void> flood_until_closed(lk::LinkHandle h, std::shared_ptr<std::atomic<std::uint64_t>> sent) {
    for (;;) {
        lk::Bytes garbage{0xFF, static_cast<std::uint8_t>(sent->load()), 0x07};
        if (!(co_await h.send_control(std::move(garbage)))) co_return;
        ++*sent;
    }
}

TEST_F(HostAdmissionTest, AFloodOfUnreadableMessagesLeavesAFewLinesInTheLog) {
    quenlaris::test::TempDir dir;
    core::diag::init_file(dir.path() / "anfitrion.log", "info");
    auto path = core::diag::current_log_path();
    ASSERT_TRUE(path.has_value());
    auto size_of = [&] { return std::filesystem::file_size(*path); };

    // An admitted viewer's flood: every message is counted, and the session goes on after it (the
    // clock reply comes once the host has handled everything sent before the probe).
    {
        const auto before = size_of();
        constexpr int kFlood = 20'000;
        auto s = open(make_host(policy(), services()));
        admit(s);
        ASSERT_TRUE(run(rt, [](lk::LinkHandle h) -> asio::awaitable<bool> {
            for (int i = 0; i < kFlood; ++i) {
                lk::Bytes garbage{0xFF, static_cast<std::uint8_t>(i), 0x07};
                if (!(co_await h.send_control(std::move(garbage)))) co_return false;
            }
            co_return true;
        }(s.viewer->handle), 120s));
        send(s, pc::ViewerMsg::ClockProbe{1, 2});
        for (;;) {
            auto m = next(s, true);
            ASSERT_TRUE(m.has_value());
            if (std::holds_alternative<pc::HostMsg::ClockReply>(*m)) break;
        }
        bye(s);
        const auto seen = flood_lines(*path, before);
        EXPECT_LE(seen.lines, 3);
        EXPECT_EQ(seen.counted, static_cast<std::uint64_t>(kFlood)) << "every message is counted";
        EXPECT_LT(size_of() - before, 4096u);
    }

    // A stranger's flood before it greets keeps the host busy, not open: it is let go at the
    // greeting's limit all the same, and the log stays as short.
    {
        const auto before = size_of();
        auto svc = services();
        svc.timings.hello = 1s;
        auto s = open(make_host(policy(), std::move(svc)));
        auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
        asio::co_spawn(rt.executor(), flood_until_closed(s.viewer->handle, sent), asio::detached);
        // The host's own word that it let the stranger go, not the flood's end: that comes later.
        auto r = served(s);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, pc::DisconnectReason::IdleTimeout);
        const auto seen = flood_lines(*path, before);
        EXPECT_GE(seen.lines, 1);
        EXPECT_LE(seen.lines, 3);
        EXPECT_LE(seen.counted, sent->load());
        EXPECT_LT(size_of() - before, 4096u);
    }
}

// ----- answers the viewer waits for

TEST_F(HostAdmissionTest, RefusedFileAnswersWaitForRoomInsteadOfBeingDropped) {
    auto s = open(make_host(policy(), services()));
    start_session(s, pc::SessionMode::ViewOnly);
    // Far more requests than the outgoing queue holds, each batch sent while the host is busy
    // restarting its stream, so that the host finds them all waiting at once.
    constexpr std::uint32_t kRequests = 300;
    ASSERT_TRUE(run(rt, [](lk::LinkHandle h) -> asio::awaitable<bool> {
        for (std::uint32_t i = 0; i < kRequests; ++i) {
            if (i % 100 == 0) {
                pc::ViewerMsg restart = pc::ViewerMsg::SetQuality{light_quality()};
                if (!co_await send_msg(h, std::move(restart))) co_return false;
            }
            pc::ViewerMsg request = pc::ViewerMsg::Fs{pc::FsRequest(pc::FsRequest::Delete{i, "/tmp/algo"})};
            if (!co_await send_msg(h, std::move(request))) co_return false;
        }
        co_return true;
    }(s.viewer->handle)));
    std::vector<bool> answered(kRequests, false);
    std::uint32_t count = 0;
    while (count < kRequests) {
        auto m = next(s, false, 20s);
        ASSERT_TRUE(m.has_value());
        auto* r = std::get_if<pc::HostMsg::FsResponse>(&*m);
        if (r == nullptr) continue;
        auto* done = std::get_if<pc::FsReply::Done>(&r->reply);
        ASSERT_NE(done, nullptr);
        ASSERT_LT(done->id, kRequests);
        EXPECT_FALSE(answered[done->id]) << "answered twice: " << done->id;
        EXPECT_EQ(done->result.error(), pc::FsError(pc::FsError::PermissionDenied{}));
        answered[done->id] = true;
        ++count;
    }
    bye(s);
}

}  // namespace
