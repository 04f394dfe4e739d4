// Floods of strangers against a host listening on loopback: connections that never greet and
// sessions that send what an unadmitted viewer may send, without pause. The host's memory stays
// bounded (resident size of this process, which holds both sides), the strangers are let go at
// the admission limit, and the owner gets in during the flood and after it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "crypto/handshake.h"
#include "tests/host/host_fixture.h"
#include "tests/support/resident.h"

namespace {

using namespace quenlaris::test::host;
namespace rt = quenlaris::runtime;
namespace crypto = quenlaris::crypto;
namespace transport = quenlaris::transport;
using Identity = crypto::identity::Identity;

using quenlaris::test::resident_bytes;
namespace hs = crypto::handshake;

using quenlaris::test::peak_resident;
using quenlaris::test::reset_peak;

// A viewer below the link: the QUIC connection and the Noise handshake done by hand, so it can
// write control frames no link of ours would.
struct RawViewer {
    transport::Connection connection;
    transport::SendStream send;
    transport::RecvStream recv;
    std::optional<hs::SessionKeys> keys;
};

asio::awaitable<std::shared_ptr<RawViewer>> raw_dial(transport::Endpoint from, asio::ip::udp::endpoint to,
                                                     const Identity& identity) {
    auto connection = co_await from.dial(to, lk::kServerName);
    if (!connection) co_return nullptr;
    auto stream = co_await connection->open_bi();
    if (!stream) co_return nullptr;
    auto handshake = hs::Handshake::initiator(identity.secret());
    auto m1 = handshake->write_message();
    if (!m1 || !co_await lk::write_frame(stream->send, *m1)) co_return nullptr;
    auto f2 = co_await lk::read_frame(stream->recv);
    if (!f2 || !handshake->read_message(*f2)) co_return nullptr;
    auto m3 = handshake->write_message();
    if (!m3 || !co_await lk::write_frame(stream->send, *m3)) co_return nullptr;
    auto keys = std::move(*handshake).into_session();
    if (!keys) co_return nullptr;
    auto raw = std::make_shared<RawViewer>(RawViewer{*connection, std::move(stream->send), std::move(stream->recv),
                                                     std::move(*keys)});
    co_return raw;
}

// One control message sealed as the link seals a message of one piece.
asio::awaitable<bool> send_sealed(RawViewer& v, const std::vector<std::uint8_t>& plain) {
    auto sealed = v.keys->control.encrypt(plain);
    if (!sealed) co_return false;
    co_return (co_await lk::write_frame(v.send, *sealed)).has_value();
}

// Announces a frame of `length` bytes and writes them from one small buffer; the bytes written
// until the host stops taking them.
asio::awaitable<std::uint64_t> big_frame(std::shared_ptr<RawViewer> v, std::uint32_t length) {
    static const std::vector<std::uint8_t> chunk(64 * 1024, 0x5A);
    const std::array<std::uint8_t, 4> prefix{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                             static_cast<std::uint8_t>(length >> 16),
                                             static_cast<std::uint8_t>(length >> 24)};
    if (!co_await v->send.write_all(prefix)) co_return 0;
    std::uint64_t written = 0;
    while (written < length) {
        const auto n = std::min<std::uint64_t>(chunk.size(), length - written);
        if (!co_await v->send.write_all(std::span(chunk.data(), n))) break;
        written += n;
    }
    co_return written;
}

// Sealed messages of one full piece, as fast as the host takes them, for `limit`; the bytes it
// took.
asio::awaitable<std::uint64_t> flood_sealed(std::shared_ptr<RawViewer> v, std::chrono::milliseconds limit) {
    const std::vector<std::uint8_t> plain(hs::kMaxPlaintext, 0xA5);
    std::uint64_t sent = 0;
    auto body = [&]() -> asio::awaitable<void> {
        while (co_await send_sealed(*v, plain)) sent += hs::kMaxTransportMessage;
    };
    auto flooding = body();
    (void)co_await rt::with_timeout(limit, std::move(flooding));
    co_return sent;
}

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

// A stranger may not make the host hold a frame of megabytes before it is admitted: the frame's
// length alone ends its control channel, greeting or not.
TEST_F(HostFloodTest, BigFramesBeforeAdmissionEndTheChannelAtTheirLength) {
    constexpr int kStrangers = 100;
    constexpr std::uint32_t kLargest = 4'195'327;  // what an admitted viewer's frame may be
    auto l = listen(make_host(policy(), services()));
    const auto stranger = *Identity::generate();
    auto from = client_on("127.0.0.1");
    std::vector<std::shared_ptr<RawViewer>> viewers;
    for (int i = 0; i < kStrangers; ++i) {
        auto v = run(rt, raw_dial(from, l->address(), stranger));
        ASSERT_NE(v, nullptr) << i;
        if (i % 2 == 1) {
            // Half of them greet first, as a viewer does.
            auto hello = *quenlaris::proto::framing::encode(
                pc::ViewerMsg(pc::ViewerMsg::Hello{1, "Quenlaris/0.4.4 (Grande)", pc::Capabilities::defaults()}));
            ASSERT_TRUE(run(rt, send_sealed(*v, hello)));
        }
        viewers.push_back(std::move(v));
    }
    reset_peak();
    const auto before = peak_resident();
    std::vector<std::future<std::uint64_t>> sending;
    for (auto& v : viewers) sending.push_back(asio::co_spawn(rt.executor(), big_frame(v, kLargest), asio::use_future));
    std::uint64_t taken = 0;
    for (auto& f : sending) {
        ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
        taken += f.get();
    }
    ASSERT_TRUE(eventually([&] { return l->counts->ended == kStrangers; })) << l->counts->ended << " ended";
    const auto peak = peak_resident();
    std::printf("%d frames of %u bytes before admission: the host took %.1f MB of them, peak resident +%.1f MB\n",
                kStrangers, kLargest, taken / 1e6, (peak - before) / 1e6);
    EXPECT_LT(taken, std::uint64_t{kStrangers} * kLargest / 2) << "most of each frame never reached the host";
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peak, before + 128'000'000);
#endif
    viewers.clear();
    EXPECT_EQ(*awake_held, 0);
}

// While the person is asked, the host reads no more of the caller than a greeting needs: a caller
// that floods sealed messages then waits on flow control, not in the host's memory.
TEST_F(HostFloodTest, AWaitingCallerHoldsLittleOfTheHostsMemory) {
    auto svc = services();
    svc.timings.approval = 30s;
    std::vector<quenlaris::runtime::OneShotSender<quenlaris::core::host::ApprovalAnswer>> answers;
    std::mutex mutex;
    h::Approver approver = [&](h::ApprovalRequest) {
        auto [tx, rx] = quenlaris::runtime::oneshot<quenlaris::core::host::ApprovalAnswer>(rt.executor());
        std::lock_guard lock(mutex);
        answers.push_back(std::move(tx));
        return std::move(rx);
    };
    auto l = listen(make_host(policy(), std::move(svc), approver));
    auto v = run(rt, raw_dial(client_on("127.0.0.1"), l->address(), *Identity::generate()));
    ASSERT_NE(v, nullptr);
    for (auto message : {pc::ViewerMsg(pc::ViewerMsg::Hello{1, "Quenlaris/0.4.4 (Espera)", pc::Capabilities::defaults()}),
                         pc::ViewerMsg(pc::ViewerMsg::Authenticate{std::nullopt})}) {
        ASSERT_TRUE(run(rt, send_sealed(*v, *quenlaris::proto::framing::encode(message))));
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return answers.size() == 1;
    }));
    const auto taken = run(rt, flood_sealed(v, 3000ms));
    std::printf("a caller waiting for the person got %.1f MB of sealed messages into the host\n", taken / 1e6);
    // The queue's 256 KiB, the stream's flow-control window and the sender's own buffer: never
    // the 256 full messages (17 MB) the queue could hold by count.
    EXPECT_LT(taken, 8'000'000u);
    {
        std::lock_guard lock(mutex);
        answers[0].send(false);
    }
    ASSERT_TRUE(eventually([&] { return l->counts->ended == 1; }));
}

}  // namespace
