// Session links between two endpoints on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "crypto/handshake.h"
#include "tests/link/loopback.h"

namespace {

using namespace quenlaris::test::link;
using namespace std::chrono_literals;
namespace runtime = quenlaris::runtime;
namespace transport = quenlaris::transport;
using Kind = transport::TransportError::Kind;

Identity make_identity() { return *Identity::generate(); }

lk::Bytes message(std::size_t size, std::uint8_t seed) {
    lk::Bytes m(size);
    for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<std::uint8_t>(seed + i * 7);
    return m;
}

// Sends `messages` through one handle and collects what the other side's receiver yields until the end.
asio::awaitable<void> send_all(lk::LinkHandle handle, std::vector<lk::Bytes> messages) {
    for (auto& m : messages) {
        auto r = co_await handle.send_control(std::move(m));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    }
}

asio::awaitable<std::vector<lk::Bytes>> receive_n(lk::ControlRx& rx, std::size_t n) {
    std::vector<lk::Bytes> got;
    while (got.size() < n) {
        auto m = co_await rx.recv();
        if (!m) break;
        got.push_back(std::move(*m));
    }
    co_return got;
}

asio::awaitable<std::vector<lk::Bytes>> receive_all(lk::ControlRx& rx) {
    std::vector<lk::Bytes> got;
    while (auto m = co_await rx.recv()) got.push_back(std::move(*m));
    co_return got;
}

class LinkTest : public ::testing::Test {
protected:
    // The links of a test are gone by now; their tasks unwind on the runtime's threads, and must
    // have done so before the runtime is destroyed.
    void TearDown() override { settle(rt); }

    runtime::Runtime rt{2};
    Identity viewer = make_identity();
    Identity host = make_identity();
};

// The viewer is the initiator whichever machine opened the connection.
TEST_F(LinkTest, OpensEitherWayAndCarriesControlMessagesInOrder) {
    for (bool viewer_dials : {true, false}) {
        SCOPED_TRACE(viewer_dials ? "viewer dials" : "host dials");
        auto pair = ConnectionPair::open(rt);
        auto viewer_conn = viewer_dials ? std::move(pair.dialer) : std::move(pair.listener);
        auto host_conn = viewer_dials ? std::move(pair.listener) : std::move(pair.dialer);
        auto [v, h] = handshake(rt, std::move(viewer_conn), std::move(host_conn), viewer, host, host.public_key());
        ASSERT_TRUE(v.has_value()) << v.error().message();
        ASSERT_TRUE(h.has_value()) << h.error().message();
        EXPECT_EQ(v->handle.peer(), host.public_key());
        EXPECT_EQ(h->handle.peer(), viewer.public_key());

        // Sizes around the edges, more messages than either queue holds, both directions at once.
        std::vector<lk::Bytes> to_host, to_viewer;
        for (std::size_t i = 0; i < 600; ++i) {
            const std::size_t size = i == 0 ? 0 : i == 1 ? lk::kMaxSealedControl : (i * 97) % 3000;
            to_host.push_back(message(size, static_cast<std::uint8_t>(i)));
            to_viewer.push_back(message(size, static_cast<std::uint8_t>(i + 1)));
        }
        auto sent_h = asio::co_spawn(rt.executor(), send_all(v->handle, to_host), asio::use_future);
        auto sent_v = asio::co_spawn(rt.executor(), send_all(h->handle, to_viewer), asio::use_future);
        auto got_h = run(rt, receive_n(h->receiver.control, to_host.size()));
        auto got_v = run(rt, receive_n(v->receiver.control, to_viewer.size()));
        sent_h.get();
        sent_v.get();
        EXPECT_TRUE(got_h == to_host);
        EXPECT_TRUE(got_v == to_viewer);
    }
}

TEST_F(LinkTest, UnexpectedPeerKeyFailsBeforeTheThirdMessage) {
    auto pair = ConnectionPair::open(rt);
    const auto stranger = make_identity().public_key();
    auto [v, h] = handshake(rt, std::move(pair.dialer), std::move(pair.listener), viewer, host, stranger);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind, Kind::HandshakeFailed);
    EXPECT_NE(v.error().message().find("la clave del otro extremo no es la esperada"), std::string::npos)
        << v.error().message();
    // The host never got the third message, so it has no link either.
    ASSERT_FALSE(h.has_value());
    EXPECT_NE(h.error().kind, Kind::HandshakeFailed) << h.error().message();
}

TEST_F(LinkTest, PeerWithoutDatagramsGivesNoDatagrams) {
    auto plain = std::make_shared<transport::endpoint::TransportConfig>(**transport::endpoint::transport_config());
    plain->max_datagram_frame_size = 0;  // this endpoint takes no datagrams
    auto pair = ConnectionPair::open(rt, nullptr, plain);
    auto [v, h] = handshake(rt, std::move(pair.dialer), std::move(pair.listener), viewer, host);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind, Kind::NoDatagrams);
    EXPECT_EQ(v.error().message(), "el otro extremo no admite datagramas; sin ellos no hay vídeo");
}

TEST_F(LinkTest, DroppingEveryHandleClosesTheConnection) {
    auto pair = ConnectionPair::open(rt);
    auto [v, h] = handshake(rt, std::move(pair.dialer), std::move(pair.listener), viewer, host);
    ASSERT_TRUE(v && h);
    std::vector<lk::Bytes> sent;
    for (std::uint8_t i = 0; i < 20; ++i) sent.push_back(message(100 + i, i));
    {
        lk::Link gone = std::move(*v);
        auto clone = gone.handle;
        run(rt, send_all(clone, sent));
    }  // every handle clone and receiver of the viewer is dropped here
    // The host reads everything sent before, then the end of the control channel...
    auto got = run(rt, receive_all(h->receiver.control));
    EXPECT_TRUE(got == sent);
    // ...and learns that the peer's application closed the connection.
    EXPECT_EQ(run(rt, h->handle.close_kind(20s)), lk::CloseKind::PeerClosed);
    EXPECT_FALSE(run(rt, h->receiver.video.recv()).has_value());
    EXPECT_FALSE(run(rt, h->receiver.files.recv()).has_value());
}

TEST_F(LinkTest, ControlMessageSizeBounds) {
    auto pair = ConnectionPair::open(rt);
    auto [v, h] = handshake(rt, std::move(pair.dialer), std::move(pair.listener), viewer, host);
    ASSERT_TRUE(v && h);
    struct Case {
        std::size_t size;
        std::uint64_t max;  // 0: accepted
    };
    for (const auto& c : {Case{65'519, 0}, Case{65'520, 65'519}, Case{4'194'304, 65'519},
                          Case{4'194'305, 4'194'304}}) {
        auto r = run(rt, v->handle.send_control(lk::Bytes(c.size, 1)));
        if (c.max == 0) {
            EXPECT_TRUE(r.has_value()) << c.size;
        } else {
            ASSERT_FALSE(r.has_value()) << c.size;
            EXPECT_EQ(r.error().kind, Kind::ControlTooLarge);
            EXPECT_EQ(r.error().message(), "mensaje de control de " + std::to_string(c.size) +
                                               " bytes, el máximo es " + std::to_string(c.max));
        }
    }
    // The refused messages cost nothing: the channel carries on.
    ASSERT_TRUE(run(rt, v->handle.send_control(message(5, 5))).has_value());
    auto got = run(rt, receive_n(h->receiver.control, 2));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 65'519u);
    EXPECT_EQ(got[1], message(5, 5));
}

}  // namespace
