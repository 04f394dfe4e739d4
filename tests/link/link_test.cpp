// Session links between two endpoints on loopback.
#include <gtest/gtest.h>

#include <array>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include "crypto/handshake.h"
#include "tests/link/loopback.h"
#include "tests/support/lossy_udp.h"
#include "tests/support/log_capture.h"
#include "tests/support/resident.h"
#include "logging/area.h"
#include "transport/link_log.h"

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
    for (const auto& c : {Case{65'519, 0}, Case{4'194'305, 4'194'304}, Case{8'000'000, 4'194'304}}) {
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

// Messages longer than one transport message travel as several, whole and in order among small
// ones, up to the link's limit.
TEST_F(LinkTest, LongControlMessagesCrossWholeAndInOrder) {
    auto pair = ConnectionPair::open(rt);
    auto [v, h] = handshake(rt, std::move(pair.dialer), std::move(pair.listener), viewer, host);
    ASSERT_TRUE(v && h);
    const std::size_t sizes[] = {3, 65'520, 7, 131'038, 1 << 20, 0, 4'194'304, 65'519, 11};
    std::vector<lk::Bytes> sent;
    for (std::size_t i = 0; i < std::size(sizes); ++i) sent.push_back(message(sizes[i], static_cast<std::uint8_t>(i)));
    auto writer = start(rt, [](lk::LinkHandle handle, std::vector<lk::Bytes> all) -> asio::awaitable<bool> {
        for (auto& m : all) {
            if (!co_await handle.send_control(std::move(m))) co_return false;
        }
        co_return true;
    }(v->handle, sent));
    auto got = run(rt, receive_n(h->receiver.control, sent.size()));
    EXPECT_TRUE(wait(writer));
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], sent[i]) << sizes[i];
}

// A peer that is not yet authenticated cannot make the responder wait for, or allocate, a large
// handshake frame: the length alone decides.
TEST_F(LinkTest, HandshakeFramesAreBoundedBeforeReading) {
    struct Case {
        std::uint32_t length;
        Kind kind;
        std::string text;
    };
    for (const auto& c : {Case{4'000'000, Kind::HandshakeFailed, "mensaje de handshake de 4000000 bytes, el máximo es 4096"},
                          Case{4'195'329, Kind::ControlTooLarge, "mensaje de control de 4195329 bytes, el máximo es 4195328"}}) {
        auto pair = ConnectionPair::open(rt);
        auto responder = start(rt, lk::accept(pair.listener, host));
        auto stream = run(rt, pair.dialer.open_bi());
        ASSERT_TRUE(stream.has_value());
        const std::array<std::uint8_t, 4> prefix{static_cast<std::uint8_t>(c.length), static_cast<std::uint8_t>(c.length >> 8),
                                                 static_cast<std::uint8_t>(c.length >> 16),
                                                 static_cast<std::uint8_t>(c.length >> 24)};
        ASSERT_TRUE(run(rt, stream->send.write_all(prefix)).has_value());
        // Only the length was sent: the responder answers without waiting for a body.
        auto result = wait(responder);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_NE(result.error().message().find(c.text), std::string::npos) << result.error().message();
    }
}

// A hand-run initiator that speaks raw frames after the handshake.
struct RawInitiator {
    transport::BiStream stream;
    std::optional<quenlaris::crypto::handshake::ControlCrypto> crypto;

    static asio::awaitable<std::optional<RawInitiator>> open(Connection conn, const Identity& id) {
        namespace hs = quenlaris::crypto::handshake;
        auto stream = co_await conn.open_bi();
        auto h = hs::Handshake::initiator(id.secret());
        if (!stream || !h) co_return std::nullopt;
        RawInitiator raw{std::move(*stream), std::nullopt};
        if (!co_await lk::write_frame(raw.stream.send, *h->write_message())) co_return std::nullopt;
        auto m2 = co_await lk::read_frame(raw.stream.recv);
        if (!m2 || !h->read_message(*m2)) co_return std::nullopt;
        if (!co_await lk::write_frame(raw.stream.send, *h->write_message())) co_return std::nullopt;
        auto keys = std::move(*h).into_session();
        if (!keys) co_return std::nullopt;
        raw.crypto.emplace(std::move(keys->control));
        co_return raw;
    }
};

TEST_F(LinkTest, ABadControlFrameEndsTheChannelForGood) {
    struct Case {
        const char* name;
        bool empty;  // an empty frame, else a tampered one
    };
    for (const auto& c : {Case{"tampered", false}, Case{"empty", true}}) {
        SCOPED_TRACE(c.name);
        auto pair = ConnectionPair::open(rt);
        auto responder = start(rt, lk::accept(pair.listener, host));
        auto raw = run(rt, RawInitiator::open(pair.dialer, viewer));
        ASSERT_TRUE(raw.has_value());
        auto h = wait(responder);
        ASSERT_TRUE(h.has_value());

        const lk::Bytes first{1, 2, 3};
        auto a = *raw->crypto->encrypt(first);
        auto b = *raw->crypto->encrypt(lk::Bytes{4, 5, 6});
        auto d = *raw->crypto->encrypt(lk::Bytes{7, 8, 9});
        if (c.empty) b.clear(); else b[1] ^= 0x40;
        run(rt, [&]() -> asio::awaitable<void> {
            co_await lk::write_frame(raw->stream.send, a);
            co_await lk::write_frame(raw->stream.send, b);
            co_await lk::write_frame(raw->stream.send, d);
        }());
        auto got = run(rt, receive_all(h->receiver.control));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], first);
    }
}

// One forged piece of a long message ends the control channel, as a forged message does.
TEST_F(LinkTest, AForgedPieceEndsTheControlChannel) {
    for (const bool reorder : {false, true}) {
        SCOPED_TRACE(reorder ? "pieces swapped" : "piece forged");
        auto pair = ConnectionPair::open(rt);
        auto responder = start(rt, lk::accept(pair.listener, host));
        auto raw = run(rt, RawInitiator::open(pair.dialer, viewer));
        ASSERT_TRUE(raw.has_value());
        auto h = wait(responder);
        ASSERT_TRUE(h.has_value());
        const lk::Bytes first{1, 2, 3};
        const auto big = message(100'000, 9);
        auto a = *raw->crypto->encrypt(first);
        auto p1 = *raw->crypto->encrypt(std::span(big).subspan(0, 65'519));
        auto p2 = *raw->crypto->encrypt(std::span(big).subspan(65'519));
        auto after = *raw->crypto->encrypt(lk::Bytes{4});
        lk::Bytes frame;
        if (reorder) {
            frame.insert(frame.end(), p2.begin(), p2.end());
            frame.insert(frame.end(), p1.begin(), p1.end());
        } else {
            p2[3] ^= 0x01;
            frame.insert(frame.end(), p1.begin(), p1.end());
            frame.insert(frame.end(), p2.begin(), p2.end());
        }
        run(rt, [&]() -> asio::awaitable<void> {
            co_await lk::write_frame(raw->stream.send, a);
            co_await lk::write_frame(raw->stream.send, frame);
            co_await lk::write_frame(raw->stream.send, after);
        }());
        auto got = run(rt, receive_all(h->receiver.control), 10s);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], first);
    }
}

// What the link logs while it lives.
class LinkLogCapture : public quenlaris::test::LogCapture {
public:
    LinkLogCapture() : LogCapture(256) {}
};

lk::Bytes le32(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 24)};
}

// After the handshake a frame can only be the largest message in pieces: a longer length ends the channel
// as soon as it arrives, with nothing allocated for it and without waiting for a body; a frame cut
// short by a reset ends it too.
TEST_F(LinkTest, ControlFramesAfterTheHandshakeAreBoundedAndEndOnAReset) {
    LinkLogCapture log;
    struct Case {
        const char* name;
        std::uint32_t length;
        std::size_t body;  // bytes of the body sent after the length
        bool reset;
        std::string line;
    };
    const Case cases[] = {
        {"one byte over the largest message in pieces", 4'195'345, 0, false,
         "se cerró el canal de control al leer: mensaje de control de 4195345 bytes, el máximo es 4195344"},
        {"far over it", 0xFFFF'FFFF, 100, false,
         "se cerró el canal de control al leer: mensaje de control de 4294967295 bytes, el máximo es 4195344"},
        {"a frame cut short by a reset", 1'000, 10, true,
         "se cerró el canal de control al leer: error al leer del stream: el otro extremo abortó el stream (código 7)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = ConnectionPair::open(rt);
        auto responder = start(rt, lk::accept(pair.listener, host));
        auto raw = run(rt, RawInitiator::open(pair.dialer, viewer));
        ASSERT_TRUE(raw.has_value());
        auto h = wait(responder);
        ASSERT_TRUE(h.has_value());

        const lk::Bytes first{1, 2, 3};
        auto sealed = *raw->crypto->encrypt(first);
        run(rt, lk::write_frame(raw->stream.send, sealed));
        // Taken before the bad frame, so that a reset cannot void it unread.
        auto got = run(rt, receive_n(h->receiver.control, 1));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], first);

        auto bad = le32(c.length);
        bad.resize(4 + c.body, 0x33);
        ASSERT_TRUE(run(rt, raw->stream.send.write_all(bad)).has_value());
        if (c.reset) raw->stream.send.reset(7);
        // The stream stays open otherwise: the host ends its channel from what it has.
        EXPECT_TRUE(run(rt, receive_all(h->receiver.control), 10s).empty());
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
}

asio::awaitable<std::expected<lk::Bytes, TransportError>> read_frame_owned(transport::RecvStream stream) {
    co_return co_await lk::read_frame(stream);
}

// A frame length is only a promise: the reader's buffer grows with the bytes that come, so peers
// announcing the largest frame and then sending nothing more hold next to nothing.
TEST_F(LinkTest, AnnouncedFrameLengthsCostNothingUntilTheirBytesArrive) {
    constexpr int kConnections = 3, kStreams = 16;  // 16: the peer's unidirectional stream limit
    constexpr std::size_t kSent = 100;
    std::vector<ConnectionPair> pairs;
    for (int i = 0; i < kConnections; ++i) pairs.push_back(ConnectionPair::open(rt));
    const auto before = quenlaris::test::resident_bytes();

    std::vector<transport::SendStream> senders;
    std::vector<std::future<std::optional<std::expected<lk::Bytes, TransportError>>>> reads;
    for (auto& p : pairs) {
        for (int i = 0; i < kStreams; ++i) {
            auto send = run(rt, p.dialer.open_uni());
            ASSERT_TRUE(send.has_value());
            auto bytes = le32(static_cast<std::uint32_t>(lk::kMaxControlFrame));
            bytes.resize(4 + kSent, 0x44);
            ASSERT_TRUE(run(rt, send->write_all(bytes)).has_value());
            senders.push_back(std::move(*send));
            auto recv = run(rt, p.listener.accept_uni());
            ASSERT_TRUE(recv.has_value());
            reads.push_back(start(rt, read_frame_owned(std::move(*recv))));
        }
    }
    std::this_thread::sleep_for(300ms);  // every reader has what was sent and waits for more
    const auto after = quenlaris::test::resident_bytes();
    // Buffers of the announced size would take 48 x 4 MB; what arrived takes a few KB each.
    EXPECT_LT(after, before + 32 * 1024 * 1024) << "resident before " << before << ", after " << after;

    // Streams that end early fail with what they had read.
    for (auto& s : senders) ASSERT_TRUE(s.finish().has_value());
    for (auto& f : reads) {
        auto r = wait(f);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, Kind::Read);
        EXPECT_EQ(r.error().message(), "error al leer del stream: el stream terminó antes de tiempo (100 bytes leídos)");
    }

    // A frame that does come in full is read whole, across several steps of growth.
    auto send = run(rt, pairs[0].dialer.open_uni());
    ASSERT_TRUE(send.has_value());
    const auto body = message(300'000, 9);
    ASSERT_TRUE(run(rt, lk::write_frame(*send, body)).has_value());
    auto recv = run(rt, pairs[0].listener.accept_uni());
    ASSERT_TRUE(recv.has_value());
    auto whole = run(rt, read_frame_owned(std::move(*recv)));
    ASSERT_TRUE(whole.has_value()) << whole.error().message();
    EXPECT_TRUE(*whole == body);
}

TEST_F(LinkTest, FileStreamEdges) {
    auto pair = ConnectionPair::open(rt);
    auto links = handshake(rt, std::move(pair.dialer), std::move(pair.listener), viewer, host);
    ASSERT_TRUE(links.first && links.second);
    lk::Link* v = &*links.first;
    lk::Link* h = &*links.second;

    // Streams written by hand on the viewer's connection: a salt, then the given bytes.
    auto raw_stream = [&](lk::Bytes after_salt) {
        run(rt, [&]() -> asio::awaitable<void> {
            auto conn = v->handle.connection();
        auto s = co_await conn.open_uni();
            EXPECT_TRUE(s.has_value());
            lk::Bytes bytes(16 + after_salt.size(), 0x5A);
            std::copy(after_salt.begin(), after_salt.end(), bytes.begin() + 16);
            co_await s->write_all(bytes);
            (void)s->finish();
        }());
    };
    auto next_stream = [&] {
        auto s = run(rt, h->receiver.files.recv());
        EXPECT_TRUE(s.has_value());
        return std::move(*s);
    };
    struct Case {
        const char* name;
        lk::Bytes after_salt;
        Kind kind;
        std::string text;
    };
    const std::vector<Case> cases{
        {"over-long chunk", {0x11, 0x01, 0x01, 0x00}, Kind::ControlTooLarge,
         "mensaje de control de 65809 bytes, el máximo es 65792"},
        {"zero-length chunk", {0, 0, 0, 0}, Kind::InvalidConfig, "configuración inválida: un trozo de archivo no autentica"},
        {"cut length", {0x10, 0x00}, Kind::Read, ""},
        {"cut chunk", {0x20, 0, 0, 0, 1, 2, 3}, Kind::Read, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        raw_stream(c.after_salt);
        auto s = next_stream();
        auto r = run(rt, s.read_chunk());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        if (!c.text.empty()) {
            EXPECT_EQ(r.error().message(), c.text);
        }
    }

    // A stream that ends inside its salt never reaches the receiver; the next one does.
    run(rt, [&]() -> asio::awaitable<void> {
        auto conn = v->handle.connection();
        auto s = co_await conn.open_uni();
        const lk::Bytes ten(10, 1);
        co_await s->write_all(ten);
        (void)s->finish();
    }());
    run(rt, [&]() -> asio::awaitable<void> {
        auto f = co_await v->handle.open_file();
        EXPECT_TRUE(f.has_value());
        const lk::Bytes nothing, answer(1, 42);
        auto empty = co_await f->write_chunk(nothing);  // an empty chunk travels as 16 bytes
        auto one = co_await f->write_chunk(answer);
        EXPECT_TRUE(empty && one);
        EXPECT_TRUE(std::move(*f).finish().has_value());
    }());
    auto good = next_stream();
    auto c0 = run(rt, good.read_chunk());
    ASSERT_TRUE(c0 && *c0);
    EXPECT_TRUE((*c0)->empty());
    auto c1 = run(rt, good.read_chunk());
    ASSERT_TRUE(c1 && *c1);
    EXPECT_EQ(**c1, lk::Bytes{42});
    auto end = run(rt, good.read_chunk());
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
    EXPECT_FALSE(h->receiver.files.try_recv().has_value());

    // A stream given up before its first chunk never sent its salt: the receiver never gets it.
    // Chunks written together with the end arrive whole, in order, then the clean end.
    run(rt, [&]() -> asio::awaitable<void> {
        auto dropped = co_await v->handle.open_file();
        EXPECT_TRUE(dropped.has_value());
        dropped->abandon();
        auto f = co_await v->handle.open_file();
        EXPECT_TRUE(f.has_value());
        const lk::Bytes head{1, 2, 3}, body(5000, 7);
        const std::array<std::span<const std::uint8_t>, 2> chunks{head, body};
        auto w = co_await std::move(*f).write_last(chunks);
        EXPECT_TRUE(w.has_value());
    }());
    auto last = next_stream();
    auto l0 = run(rt, last.read_chunk());
    ASSERT_TRUE(l0 && *l0);
    EXPECT_EQ(**l0, (lk::Bytes{1, 2, 3}));
    auto l1 = run(rt, last.read_chunk());
    ASSERT_TRUE(l1 && *l1);
    EXPECT_EQ(**l1, lk::Bytes(5000, 7));
    auto l2 = run(rt, last.read_chunk());
    ASSERT_TRUE(l2.has_value());
    EXPECT_FALSE(l2->has_value());
    EXPECT_FALSE(h->receiver.files.try_recv().has_value());
}

TEST_F(LinkTest, VanishedPeerTimesOut) {
    auto cfg = std::make_shared<transport::endpoint::TransportConfig>(**transport::endpoint::transport_config());
    cfg->max_idle_timeout = 1500ms;
    cfg->keep_alive_interval = 300ms;
    Endpoint listener_ep = *transport::endpoint::server_endpoint(rt.executor(), loopback(), cfg);
    quenlaris::test::LossyUdp shim(listener_ep.local_address().port(), {});
    // Dial the listener through the shim so that it can make the host vanish.
    auto incoming = start(rt, accept_one(listener_ep));
    Endpoint dialer_ep = *transport::endpoint::client_endpoint(rt.executor(), loopback(), cfg);
    auto dialed = run(rt, dialer_ep.dial({asio::ip::make_address("127.0.0.1"), shim.port()}, lk::kServerName));
    ASSERT_TRUE(dialed.has_value());
    auto [v, h] = handshake(rt, std::move(*dialed), wait(incoming), viewer, host);
    ASSERT_TRUE(v && h);
    // Both ends see a live link while keep-alives flow.
    EXPECT_EQ(run(rt, v->handle.close_kind(0s)), lk::CloseKind::PeerClosed);
    shim.set_config({.drop = 1.0});
    EXPECT_FALSE(run(rt, v->receiver.control.recv()).has_value());
    EXPECT_EQ(run(rt, v->handle.close_kind(0s)), lk::CloseKind::TimedOut);
    EXPECT_EQ(run(rt, h->handle.close_kind(30s)), lk::CloseKind::TimedOut);
}

}  // namespace
