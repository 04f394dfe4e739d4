// A whole remote session: a real host on a private Xvfb (X11 capture, software H.264, XTest) and a
// real viewer, over QUIC on loopback (optionally through the lossy shim), with a test client
// animating a frame counter drawn in blocks and the viewer's pictures decoded with libavcodec.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "capture/capture.h"
#include "codec/decoder.h"
#include "host/host_fixture.h"
#include "session/viewer_fixture.h"
#include "support/lossy_udp.h"
#include "support/xvfb.h"
#include "tests/capture/painter.h"
#include "x11_probe.h"

namespace quenlaris::test::session {

namespace h = quenlaris::core::host;
using Event = vw::ViewerEvent;

// The counter's blocks on the first display: bit i is the block at (kBlockX + i * kBlockStep, kBlockY).
inline constexpr int kBits = 8;
inline constexpr int kBlockX = 40, kBlockY = 40, kBlockSide = 64, kBlockStep = 72;
inline constexpr std::uint32_t kWhite = 0xffffff, kBlack = 0x000000;

// Draws an 8-bit frame counter in blocks and advances it at a steady pace on its own thread.
class CounterClient {
public:
    explicit CounterClient(const std::string& display) : painter_(display) {
        for (int i = 0; i < kBits; ++i) {
            blocks_.push_back(painter_.add({static_cast<std::int16_t>(kBlockX + i * kBlockStep),
                                            static_cast<std::int16_t>(kBlockY), kBlockSide, kBlockSide, kBlack}));
        }
        // A marker in the middle of the second display.
        painter_.add({640 + 220, 260, 200, 200, kWhite});
        painter_.sync();
    }
    ~CounterClient() { stop(); }
    bool ok() const { return painter_.ok(); }

    void start(std::chrono::milliseconds period) {
        running_ = true;
        thread_ = std::thread([this, period] {
            auto next = std::chrono::steady_clock::now();
            while (running_) {
                draw(static_cast<std::uint8_t>(++value_));
                next += period;
                std::this_thread::sleep_until(next);
            }
        });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    std::uint32_t value() const { return value_; }
    // Draws `v` and waits until the server has it; returns when drawn.
    // The value is drawn in Gray code: one block changes per step, so a capture taken while the
    // client redraws shows the old or the new value, never a mixture.
    void draw(std::uint8_t v) {
        const std::uint8_t gray = v ^ (v >> 1);
        for (int i = 0; i < kBits; ++i) painter_.set_colour(blocks_[i], (gray >> i) & 1 ? kWhite : kBlack);
        painter_.sync();
    }

private:
    Painter painter_;
    std::vector<std::size_t> blocks_;
    std::atomic<bool> running_{false};
    std::atomic<std::uint32_t> value_{0};
    std::thread thread_;
};

// What the app side does with the video events: one builder and decoder per stream, every frame
// decoded in order.
struct Screen {
    struct Stream {
        std::optional<codec::decoder::SampleBuilder> builder;
        std::optional<codec::decoder::Decoder> decoder;
        pc::HostMsg::StreamFormat format;
    };
    std::map<std::uint8_t, Stream> streams;
    std::uint64_t frames = 0;         // decoded pictures
    std::uint64_t decode_errors = 0;  // samples the decoder refused
    std::uint64_t no_picture = 0;     // samples it took without a picture (their references missing)
    std::uint64_t unclear = 0;        // counter pictures whose blocks were neither black nor white
    std::uint64_t backwards = 0;      // counter pictures older than the one before
    std::optional<std::uint8_t> last_counter;
    std::uint64_t counter_advance = 0;  // sum of forward steps of the counter
    std::optional<codec::decoder::DecodedFrame> last_picture;
    std::uint8_t last_stream = 0;
    bool strict = false;  // decoders fail on any fault in the stream instead of concealing it

    static std::uint8_t luma(const codec::decoder::DecodedFrame& f, int x, int y) {
        return f.y[static_cast<std::size_t>(y) * f.width + static_cast<std::size_t>(x)];
    }

    // The counter a picture of the first display shows; none when a block is neither black nor white.
    static std::optional<std::uint8_t> counter_of(const codec::decoder::DecodedFrame& f) {
        std::uint8_t gray = 0;
        for (int i = 0; i < kBits; ++i) {
            auto l = luma(f, kBlockX + i * kBlockStep + kBlockSide / 2, kBlockY + kBlockSide / 2);
            if (l > 190) gray |= static_cast<std::uint8_t>(1u << i);
            else if (l >= 60) return std::nullopt;
        }
        std::uint8_t v = gray;
        for (std::uint8_t shift = gray >> 1; shift != 0; shift >>= 1) v ^= shift;
        return v;
    }

    void take(const Event& e) {
        if (const auto* f = std::get_if<Event::StreamFormat>(&e)) {
            auto& s = streams[f->stream];
            s.builder.reset();
            s.decoder.reset();
            auto builder = codec::decoder::SampleBuilder::create(f->codec, f->width, f->height, f->parameter_sets);
            if (!builder) return;
            codec::decoder::DecoderOptions options;
            options.fail_on_errors = strict;
            auto decoder = codec::decoder::Decoder::create(*builder->config(), options);
            if (!decoder) return;
            s.format = pc::HostMsg::StreamFormat{f->stream, f->codec, f->width, f->height, f->parameter_sets};
            s.builder.emplace(std::move(*builder));
            s.decoder.emplace(std::move(*decoder));
            return;
        }
        const auto* frame = std::get_if<Event::Frame>(&e);
        if (frame == nullptr) return;
        auto it = streams.find(frame->stream);
        if (it == streams.end() || !it->second.builder) return;  // as the app: no builder, no picture
        auto sample = it->second.builder->build_for_display(frame->data, 0);
        if (!sample) {
            ++decode_errors;
            return;
        }
        auto picture = it->second.decoder->decode(*sample);
        if (!picture) {
            ++decode_errors;
            return;
        }
        if (!*picture) {
            ++no_picture;
            return;
        }
        ++frames;
        last_stream = frame->stream;
        if (frame->stream == 0) {
            auto c = counter_of(**picture);
            if (!c) {
                ++unclear;
            } else {
                if (last_counter) {
                    const std::uint8_t step = static_cast<std::uint8_t>(*c - *last_counter);
                    if (step > 128) ++backwards;
                    else counter_advance += step;
                }
                last_counter = c;
            }
        }
        last_picture = std::move(**picture);
    }
};

class SessionTest : public quenlaris::test::host::HostFixture {
public:
    static void SetUpTestSuite() {
        xvfb_ = new Xvfb("1280x720x24");
        ASSERT_TRUE(xvfb_->ok());
        ASSERT_EQ(xvfb_->run("xrandr --setmonitor QLA 640/170x720/190+0+0 screen >/dev/null"), 0);
        ASSERT_EQ(xvfb_->run("xrandr --setmonitor QLB 640/170x720/190+640+0 none >/dev/null"), 0);
        client_ = new CounterClient(xvfb_->display());
        ASSERT_TRUE(client_->ok());
        client_->start(std::chrono::milliseconds(50));
    }
    static void TearDownTestSuite() {
        delete client_;
        delete xvfb_;
    }

    void TearDown() override {
        if (viewer) viewer->stop(rt);
        host_task.abort();
        asio::co_spawn(rt.executor(), host_task.join(), asio::use_future).wait_for(std::chrono::seconds(30));
        viewer.reset();
        link_parts.reset();
        HostFixture::TearDown();
    }

    h::HostServices x11_services() {
        const std::string display = xvfb_->display();
        h::HostServices s = services(capture::Source::x11(display));
        s.injector = [display](input::Rect rect) { return input::make_injector(rect, display); };
        s.injector_permission = [display] { return input::Injector::has_permission(display); };
        return s;
    }

    // Endpoints, optional shim, and the two ends of the link.
    struct LinkParts {
        transport::Endpoint host_ep, viewer_ep;
        std::unique_ptr<LossyUdp> shim;
    };

    // Serves the host on its end and runs the viewer on the other.
    void open_session(h::Host host, vw::ViewerConfig config, bool through_shim = false,
                      transport::endpoint::Config transport = nullptr,
                      const std::function<void(vw::ViewerServices&)>& adjust_viewer = {}) {
        link_parts = std::make_unique<LinkParts>();
        auto& p = *link_parts;
        p.host_ep = *transport::endpoint::server_endpoint(rt.executor(), quenlaris::test::link::loopback(), transport);
        p.viewer_ep = *transport::endpoint::client_endpoint(rt.executor(), quenlaris::test::link::loopback(), transport);
        asio::ip::udp::endpoint target = p.host_ep.local_address();
        if (through_shim) {
            p.shim = std::make_unique<LossyUdp>(p.host_ep.local_address().port(), LossyConfig{});
            target = {asio::ip::make_address("127.0.0.1"), p.shim->port()};
        }
        auto incoming = start(rt, quenlaris::test::link::accept_one(p.host_ep));
        auto dialed = run(rt, p.viewer_ep.dial(target, lk::kServerName));
        ASSERT_TRUE(dialed.has_value());
        auto [v, hl] = quenlaris::test::link::handshake(rt, std::move(*dialed), quenlaris::test::link::wait(incoming),
                                                        viewer_id, host_id);
        ASSERT_TRUE(v.has_value());
        ASSERT_TRUE(hl.has_value());

        auto served = std::make_shared<std::promise<h::ServeResult>>();
        host_result = served->get_future();
        auto shared_host = std::make_shared<h::Host>(std::move(host));
        auto host_link = std::make_shared<lk::Link>(std::move(*hl));
        host_task = runtime::spawn(rt.executor(), [served, shared_host, host_link]() -> asio::awaitable<void> {
            auto link = std::move(*host_link);
            auto result = co_await shared_host->serve(std::move(link));
            served->set_value(std::move(result));
        });
        viewer = ViewerRun::start(rt, std::move(*v), std::move(config), {}, adjust_viewer);
    }

    h::ServeResult host_finished() {
        if (host_result.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            throw std::runtime_error("the host did not end");
        return host_result.get();
    }

    // Takes every event into the screen until `done` holds (after each event); false on time-out.
    bool pump(const std::function<bool(const Event&)>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto e = viewer->next_event([](const Event&) { return true; }, std::chrono::milliseconds(200));
            if (!e) {
                if (viewer->log->closed()) return false;
                continue;
            }
            screen.take(*e);
            seen.push_back(e->index());
            if (done(*e)) return true;
        }
        return false;
    }

    // Frames of the first display decoded until the counter moved on by `steps`.
    bool watch_counter(std::uint64_t steps, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto from = screen.counter_advance;
        return pump([&](const Event&) { return screen.counter_advance >= from + steps; }, limit);
    }

    static inline Xvfb* xvfb_ = nullptr;
    static inline CounterClient* client_ = nullptr;
    std::unique_ptr<LinkParts> link_parts;
    runtime::TaskHandle host_task;
    std::future<h::ServeResult> host_result;
    std::unique_ptr<ViewerRun> viewer;
    Screen screen;
    std::vector<std::size_t> seen;  // kinds of the events taken, in order
};

}  // namespace quenlaris::test::session
