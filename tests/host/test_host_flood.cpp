// Floods of strangers against a host listening on loopback: connections that never greet and
// sessions that send what an unadmitted viewer may send, without pause. The host's memory stays
// bounded (resident size of this process, which holds both sides), the strangers are let go at
// the admission limit, and the owner gets in during the flood and after it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/host/host_fixture.h"
#include "tests/support/resident.h"

namespace {

using namespace quenlaris::test::host;
namespace rt = quenlaris::runtime;
namespace crypto = quenlaris::crypto;
namespace transport = quenlaris::transport;
using Identity = crypto::identity::Identity;

using quenlaris::test::resident_bytes;

// Sends, without pause, what a viewer that is not admitted may send: unreadable bytes, clock
// probes, input, quality reports and clipboard text that the host ignores, until the link ends.
asio::awaitable<std::uint64_t> chatter(lk::LinkHandle handle) {
    std::uint64_t sent = 0;
    const std::string text(16 * 1024, 'x');
    for (std::uint32_t i = 0;; ++i) {
        lk::Bytes body;
        switch (i % 5) {
            case 0: body = lk::Bytes{0xFF, static_cast<std::uint8_t>(i), 0x07}; break;
            case 1: body = *quenlaris::proto::framing::encode(pc::ViewerMsg(pc::ViewerMsg::ClockProbe{i, i})); break;
            case 2: {
                pc::InputEvent::Key k;
                k.code.usage = 0x04;
                k.pressed = (i & 1) != 0;
                body = *quenlaris::proto::framing::encode(pc::ViewerMsg(pc::ViewerMsg::Input{pc::InputEvent(k)}));
                break;
            }
            case 3: body = *quenlaris::proto::framing::encode(pc::ViewerMsg(pc::ViewerMsg::QualityReport{1000, 0.5f, 1, 8, 8, 900})); break;
            default:
                body = *quenlaris::proto::framing::encode(
                    pc::ViewerMsg(pc::ViewerMsg::Clipboard{pc::ClipboardData(pc::ClipboardData::Text{text})}));
        }
        if (!co_await handle.send_control(std::move(body))) co_return sent;
        ++sent;
    }
}

class HostFloodTest : public HostFixture {
protected:
    // The owner, from its own address with the right password, starts a session and leaves.
    void owner_gets_in(Listener& l, const Identity& owner) {
        auto s = over(dial(l, client_on("127.0.0.2"), owner));
        ASSERT_TRUE(s.viewer.has_value());
        greet(s);
        send(s, pc::ViewerMsg::Authenticate{session_password});
        ASSERT_EQ(expect<pc::HostMsg::AuthResult>(s).outcome, pc::AuthOutcome(pc::AuthOutcome::Accepted{}));
        send(s, pc::ViewerMsg::StartSession{0, pc::SessionMode::Control, pc::VideoCodec::H264, light_quality()});
        expect<pc::HostMsg::SessionStarted>(s);
        EXPECT_EQ(*awake_held, 1) << "only the owner holds the machine awake";
        send(s, pc::ViewerMsg::Bye{});
        while (auto m = next(s)) {
            if (std::holds_alternative<pc::HostMsg::Goodbye>(*m)) break;
        }
    }
};

TEST_F(HostFloodTest, NeverGreetingAndChatteringStrangersAreBoundedAndTheOwnerGetsIn) {
    constexpr int kBare = 100, kSilent = 100, kChatty = 20;
    auto svc = services();
    svc.timings.authentication = 5s;
    auto l = listen(make_host(policy(), std::move(svc)));
    const auto owner = *Identity::generate();
    owner_gets_in(*l, owner);
    ASSERT_TRUE(eventually([&] { return l->counts->ended == 1; }));
    const auto before = resident_bytes();

    auto strangers = client_on("127.0.0.1");
    // Connections that never open a stream, so never finish the link's handshake.
    std::vector<transport::Connection> bare;
    for (int i = 0; i < kBare; ++i) {
        auto c = run(rt, strangers.dial(l->address(), lk::kServerName));
        ASSERT_TRUE(c.has_value()) << i;
        bare.push_back(*c);
    }
    // Links that never greet, and links that chatter.
    const auto stranger = *Identity::generate();
    std::vector<lk::Link> silent;
    for (int i = 0; i < kSilent; ++i) {
        auto link = dial(*l, strangers, stranger);
        ASSERT_TRUE(link.has_value()) << i;
        silent.push_back(std::move(*link));
    }
    std::vector<lk::Link> chatty;
    std::vector<std::future<std::uint64_t>> chatting;
    for (int i = 0; i < kChatty; ++i) {
        auto link = dial(*l, strangers, stranger);
        ASSERT_TRUE(link.has_value()) << i;
        chatting.push_back(asio::co_spawn(rt.executor(), chatter(link->handle), asio::use_future));
        chatty.push_back(std::move(*link));
    }

    // Meanwhile the owner gets in, and nobody else holds the machine awake.
    EXPECT_EQ(*awake_held, 0);
    owner_gets_in(*l, owner);
    const auto during = resident_bytes();

    // Every stranger is let go at the admission limit: the bare connections are closed, the
    // sessions end as idle.
    ASSERT_TRUE(eventually([&] { return l->counts->ended == 2 + kBare + kSilent + kChatty; }, 60s))
        << l->counts->ended << " ended";
    {
        std::lock_guard lock(l->counts->mutex);
        int idle = 0;
        for (const auto& r : l->counts->results) idle += r.has_value() && *r == pc::DisconnectReason::IdleTimeout;
        EXPECT_EQ(idle, kBare + kSilent + kChatty);
    }
    std::uint64_t chattered = 0;
    for (auto& f : chatting) {
        ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
        chattered += f.get();
    }
    EXPECT_GT(chattered, static_cast<std::uint64_t>(kChatty) * 100) << "the chatter got through to the host";
    EXPECT_EQ(*opened, 2 * 3) << "only the owner's two sessions opened the machine's services";

    bare.clear();
    silent.clear();
    chatty.clear();
    quenlaris::test::link::settle(rt);
    const auto after = resident_bytes();
    std::printf("resident MB: before %.1f, during %.1f, after %.1f\n", before / 1e6, during / 1e6, after / 1e6);
    // Both ends live in this process; the bounds are generous and catch growth per message.
    // AddressSanitizer keeps freed memory in quarantine, so its figures say nothing here.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(during, before + 256'000'000);
    EXPECT_LT(after, before + 128'000'000);
#endif

    // And after the flood.
    owner_gets_in(*l, owner);
    EXPECT_TRUE(eventually([&] { return *awake_held == 0; }));
}

}  // namespace
