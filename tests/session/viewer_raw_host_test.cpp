// The viewer session against a host the test plays below the link: the handshake done by hand,
// then the raw control streams and the session's media keys, so the host can do what no link of
// ours would (stop reading the control stream, send forged video datagrams).

#include "session/viewer_fixture.h"
#include "tests/support/resident.h"

#include <unistd.h>

#include <fstream>
#include <thread>

#include "crypto/handshake.h"
#include "proto/assembler.h"
#include "proto/media.h"

namespace quenlaris::test::session {
namespace {

namespace hs = quenlaris::crypto::handshake;
namespace media = quenlaris::proto::media;
using pc::DisconnectReason;
using Event = vw::ViewerEvent;

// The host's end of a link, as the responder's handshake leaves it.
struct RawHost {
    transport::SendStream send;
    transport::RecvStream recv;
    std::optional<hs::SessionKeys> keys;
};

asio::awaitable<RawHost> raw_accept(transport::Connection conn, const crypto::identity::Identity& id) {
    auto stream = co_await conn.accept_bi();
    if (!stream) throw std::runtime_error("no control stream");
    auto handshake = hs::Handshake::responder(id.secret());
    auto f1 = co_await lk::read_frame(stream->recv);
    if (!f1 || !handshake->read_message(*f1)) throw std::runtime_error("handshake message 1");
    auto m2 = handshake->write_message();
    if (!m2 || !co_await lk::write_frame(stream->send, *m2)) throw std::runtime_error("handshake message 2");
    auto f3 = co_await lk::read_frame(stream->recv);
    if (!f3 || !handshake->read_message(*f3)) throw std::runtime_error("handshake message 3");
    auto keys = std::move(*handshake).into_session();
    if (!keys) throw std::runtime_error("no session keys");
    RawHost host{std::move(stream->send), std::move(stream->recv), std::move(*keys)};
    co_return host;
}

// Reads and drops whatever the viewer writes on the control stream, so it never waits for room.
asio::awaitable<void> drain(std::shared_ptr<RawHost> host) {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        auto r = co_await host->recv.read(buf);
        if (!r || !*r) co_return;
    }
}

using quenlaris::test::resident_bytes;

class RawHostTest : public ::testing::Test {
public:
    void TearDown() override {
        if (viewer) viewer->stop(rt);
        viewer_link.reset();
        host.reset();
        host_conn = {};
        pair.reset();
        quenlaris::test::link::settle(rt);
    }

    void open(vw::ViewerTimings timings = {}) {
        pair.emplace(quenlaris::test::link::ConnectionPair::open(rt));
        host_conn = pair->listener;
        auto responder = start(rt, raw_accept(pair->listener, host_id));
        auto initiator = run(rt, lk::connect_over(pair->dialer, viewer_id, host_id.public_key()));
        ASSERT_TRUE(initiator.has_value());
        host = std::make_shared<RawHost>(quenlaris::test::link::wait(responder));
        viewer_link.emplace(initiator->handle);
        viewer = ViewerRun::start(rt, std::move(*initiator), {}, timings);
    }

    runtime::Runtime rt{2};
    crypto::identity::Identity viewer_id = *crypto::identity::Identity::generate();
    crypto::identity::Identity host_id = *crypto::identity::Identity::generate();
    std::optional<quenlaris::test::link::ConnectionPair> pair;
    transport::Connection host_conn;
    std::shared_ptr<RawHost> host;
    std::optional<lk::LinkHandle> viewer_link;  // the viewer's own link, for its counters
    std::unique_ptr<ViewerRun> viewer;
};

// The host stops reading the control stream while its own side stays open: the viewer's writer
// ends, and the next message the viewer sends finds the link closed before the control channel's
// end could tell it. The session ends as the connection's state says, not with a transport error.
TEST_F(RawHostTest, ASendIntoAClosedLinkEndsWithTheCloseReason) {
    open();
    host->recv.stop(0);
    auto result = viewer->finished();
    ASSERT_TRUE(result.has_value()) << core::session_error::to_string(result.error());
    EXPECT_EQ(*result, DisconnectReason::HostRevoked);  // the connection itself is still open
    EXPECT_EQ(viewer->expect_event<Event::Disconnected>().reason, DisconnectReason::HostRevoked);
}

// A hostile host's flood: on each of 256 streams, frames claiming 16,000 slices with parity, one
// 24-byte datagram each. What the viewer keeps follows what arrived, within its bounds; the
// session lives on.
TEST_F(RawHostTest, ForgedFrameClaimsCostTheViewerBoundedMemory) {
    vw::ViewerTimings timings;
    timings.start_limit = std::chrono::hours(1);  // the forger never greets
    open(timings);
    runtime::spawn(rt.executor(), [h = host] { return drain(h); });
    media::MediaHeader header;
    header.kind = media::kKindData;
    header.fec_group = 1;
    header.payload_len = 4;
    header.total_len = 16'000 * 4;
    auto send_round = [&](std::uint32_t round, int count) {
        std::uint64_t sent = 0;
        for (int i = 0; i < count; ++i) {
            header.stream = static_cast<std::uint8_t>(i % 256);
            header.frame = round * 16 + static_cast<std::uint32_t>(i / 256);
            auto plain = media::pack(header, std::vector<std::uint8_t>(4, 0x5A));
            EXPECT_EQ(plain.size(), 24U);
            auto sealed = host->keys->media_sender.seal(plain);
            EXPECT_TRUE(sealed.has_value());
            // A full send buffer waits a little: every datagram should reach the viewer.
            for (int tries = 0; tries < 1000; ++tries) {
                if (host_conn.send_datagram(*sealed)) {
                    sent += sealed->size();
                    break;
                }
                std::this_thread::sleep_for(1ms);
            }
        }
        return sent;
    };
    // Until the viewer has read every datagram sent so far, or has read nothing more for 2 s
    // (loopback may still lose one); then what it read.
    auto settled = [&](std::uint64_t bytes) {
        auto seen = viewer_link->snapshot().bytes_received;
        auto moved = std::chrono::steady_clock::now();
        while (seen < bytes && std::chrono::steady_clock::now() - moved < 2s) {
            std::this_thread::sleep_for(20ms);
            if (auto now = viewer_link->snapshot().bytes_received; now != seen) {
                seen = now;
                moved = std::chrono::steady_clock::now();
            }
        }
        return seen;
    };

    // A first datagram on every stream puts the viewer's streams and buffers in place.
    std::uint64_t sent = send_round(0, 256);
    settled(sent);
    const std::size_t before = resident_bytes();
    sent += send_round(1, 4096);
    const std::uint64_t seen = settled(sent);
    std::this_thread::sleep_for(500ms);  // what is under way in the session too
    const std::size_t after = resident_bytes();

    // Each claim cost the old assembler about 1 MB; thousands of them fit in no bound below.
    constexpr std::uint64_t kSealed = 24 + 24;
    EXPECT_GE(seen, sent * 9 / 10) << "the viewer read too little of the flood to tell";
    EXPECT_LT(after, before + (256u << 20)) << "resident " << (before >> 20) << " MB before, " << (after >> 20)
                                            << " MB after";
    const auto stats = viewer_link->snapshot();
    EXPECT_EQ(stats.datagrams_rejected, 0U);
    // Every claim but the newest few was given up to make room.
    EXPECT_GE(stats.frames_lost + proto::assembler::Limits{}.frames, seen / kSealed);
    EXPECT_NE(viewer->result.wait_for(0s), std::future_status::ready) << "the session ended";
}

}  // namespace
}  // namespace quenlaris::test::session
