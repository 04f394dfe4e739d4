// Video and files over a link through a lossy loopback shim.
#include <gtest/gtest.h>

#include "tests/link/video_run.h"

// GCC 12 misreads the sized delete of Asio's coroutine frames as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace quenlaris::test::link;
using namespace std::chrono_literals;
namespace runtime = quenlaris::runtime;

class StreamTest : public ::testing::Test {
protected:
    void TearDown() override {
        link.reset();
        settle(rt);
    }

    LossyLink& open() {
        link.emplace(LossyLink::open(rt, host, viewer));
        return *link;
    }

    runtime::Runtime rt{2};
    Identity viewer = *Identity::generate();
    Identity host = *Identity::generate();
    std::optional<LossyLink> link;
};

// Every frame of a 60-frames-per-second stream of 60 KB frames is delivered whole and in order,
// or reported given up; parity and retransmission repair what the network loses.
TEST_F(StreamTest, VideoSurvivesRandomLoss) {
    for (double loss : {0.01, 0.05, 0.10}) {
        SCOPED_TRACE(loss);
        auto& l = open();
        l.shim->set_config({.drop = loss, .seed = static_cast<std::uint32_t>(loss * 1000)});
        const auto r = run_video(rt, *l.host, *l.viewer, VideoRunConfig{});
        EXPECT_TRUE(r.accounted) << "sent " << r.host.frames_sent << ", delivered " << r.delivered << ", lost " << r.lost
                                << ", datagrams sent " << r.host.datagrams_sent << ", dropped " << r.host.datagrams_dropped
                                << ", bytes received " << r.viewer.bytes_received << ", requests " << r.retransmit_requests
                                << ", resent " << r.host.slices_retransmitted << ", frames dropped " << r.host.frames_dropped
                                << ", cwnd " << l.host->handle.connection().stats().cwnd << ", rtt "
                                << l.host->handle.connection().stats().smoothed_rtt.count() << ", space "
                                << l.host->handle.connection().datagram_send_buffer_space() << ", lost dg "
                                << l.host->handle.connection().stats().datagrams_lost;
        EXPECT_EQ(r.corrupt, 0u);
        EXPECT_EQ(r.out_of_order, 0u);
        EXPECT_GT(r.delivered, 0u);
        // What the statistics say matches what the viewer saw.
        EXPECT_GE(r.viewer.frames_lost, r.lost);
        EXPECT_GE(r.reported_lost, r.lost) << "frames given up that the link never reported";
        // Frames counted as received were handed on, fillers included; frames released behind a
        // given-up one are handed on without being counted.
        EXPECT_LE(r.viewer.frames_received, r.delivered_all);
        EXPECT_GT(r.viewer.frames_received, 0u);
        EXPECT_GT(r.viewer.slices_recovered, 0u);  // parity repaired single losses
        EXPECT_EQ(r.viewer.datagrams_rejected, 0u);
        EXPECT_GT(r.host.datagrams_sent, 0u);
        EXPECT_LE(r.viewer.bytes_received, r.host.bytes_sent);
        if (loss >= 0.05) {
            EXPECT_GT(r.retransmit_requests, 0u);
            EXPECT_GT(r.host.slices_retransmitted, 0u);  // retransmission recovered the rest
        }
        link.reset();
        settle(rt);
    }
}

// ---- files ----

lk::Bytes file_content(std::size_t size, std::uint8_t tag) {
    lk::Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12) + tag);
    return b;
}

// A file travels as a header chunk (its size, 8 bytes LE) and then pieces of at most 65,536 bytes.
asio::awaitable<bool> send_file(lk::LinkHandle handle, std::size_t size, std::uint8_t tag) {
    auto f = co_await handle.open_file();
    if (!f) co_return false;
    lk::Bytes header(8);
    for (int i = 0; i < 8; ++i) header[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> (8 * i));
    if (!co_await f->write_chunk(header)) co_return false;
    const auto content = file_content(size, tag);
    for (std::size_t at = 0; at < size; at += 65'536) {
        const std::span<const std::uint8_t> piece(content.data() + at, std::min<std::size_t>(65'536, size - at));
        if (!co_await f->write_chunk(piece)) co_return false;
    }
    co_return std::move(*f).finish().has_value();
}

// Receives `count` files and says whether each matches what its size says it must hold.
asio::awaitable<int> receive_files(lk::FileRx& rx, int count, std::uint8_t tag) {
    int intact = 0;
    for (int n = 0; n < count; ++n) {
        auto stream = co_await rx.recv();
        if (!stream) break;
        auto header = co_await stream->read_chunk();
        if (!header || !*header || (*header)->size() != 8) continue;
        std::uint64_t size = 0;
        for (int i = 0; i < 8; ++i) size |= std::uint64_t{(**header)[i]} << (8 * i);
        lk::Bytes got;
        bool ok = true;
        for (;;) {
            auto chunk = co_await stream->read_chunk();
            if (!chunk) {
                ok = false;
                break;
            }
            if (!*chunk) break;
            got.insert(got.end(), (*chunk)->begin(), (*chunk)->end());
        }
        if (ok && got == file_content(size, tag)) ++intact;
    }
    co_return intact;
}

TEST_F(StreamTest, FilesCrossBothWaysBesideVideo) {
    auto& l = open();
    const std::vector<std::size_t> sizes{0, 1, 65'536, 50'000'000};
    auto host_gets = start(rt, receive_files(l.host->receiver.files, static_cast<int>(sizes.size()), 1));
    auto viewer_gets = start(rt, receive_files(l.viewer->receiver.files, static_cast<int>(sizes.size()), 2));
    std::vector<std::future<std::optional<bool>>> sends;
    for (auto size : sizes) {
        sends.push_back(start(rt, send_file(l.viewer->handle, size, 1)));
        sends.push_back(start(rt, send_file(l.host->handle, size, 2)));
    }
    // Video keeps flowing meanwhile.
    VideoRunConfig video;
    video.frames = 90;
    const auto r = run_video(rt, *l.host, *l.viewer, video);
    EXPECT_EQ(r.corrupt, 0u);
    EXPECT_GT(r.delivered, 0u);
    for (auto& s : sends) EXPECT_TRUE(wait(s, 120s));
    EXPECT_EQ(wait(host_gets, 120s), static_cast<int>(sizes.size()));
    EXPECT_EQ(wait(viewer_gets, 120s), static_cast<int>(sizes.size()));
}

}  // namespace
