#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include "capture/capture.h"
#include "capture/convert.h"
#include "capture/painter.h"
#include "capture/synthetic.h"
#include "support/xvfb.h"

namespace quenlaris::capture {
namespace {

using namespace std::chrono_literals;

// Collects frames from a capture callback; keeps only the newest so the pool never runs dry.
class Frames {
public:
    FrameCallback callback() {
        return [this](CapturedFrame f) {
            std::lock_guard lock(mutex_);
            ++count_;
            last_ = std::move(f);
            changed_.notify_all();
        };
    }
    // Waits until more than `seen` frames arrived; returns the count (== seen on time-out).
    std::size_t wait_beyond(std::size_t seen, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return count_ > seen; });
        return count_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    CapturedFrame last() {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t count_ = 0;
    CapturedFrame last_;
};

Yuv sample(const PixelBuffer& b, std::uint32_t x, std::uint32_t y) {
    return {b.y()[y * b.stride() + x], b.uv()[(y / 2) * b.stride() + (x / 2) * 2],
            b.uv()[(y / 2) * b.stride() + (x / 2) * 2 + 1]};
}

void expect_colour(const PixelBuffer& b, std::uint32_t x, std::uint32_t y, std::uint32_t rgb) {
    Yuv want = rgb_to_yuv709(rgb >> 16, (rgb >> 8) & 0xff, rgb & 0xff);
    Yuv got = sample(b, x, y);
    EXPECT_NEAR(got.y, want.y, 3) << "luma at " << x << "," << y << " for #" << std::hex << rgb;
    EXPECT_NEAR(got.u, want.u, 3) << "Cb at " << x << "," << y << " for #" << std::hex << rgb;
    EXPECT_NEAR(got.v, want.v, 3) << "Cr at " << x << "," << y << " for #" << std::hex << rgb;
}

// One Xvfb for the suite: a 1280x720 root split into two RandR monitors of 640x720, and a
// painter with a white window on the left monitor and four coloured quadrants on the right one.
class X11Capture : public ::testing::Test {
protected:
    static constexpr std::uint32_t kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff, kGrey = 0x808080,
                                   kWhite = 0xffffff;

    static void SetUpTestSuite() {
        xvfb_ = new test::Xvfb("1280x720x24");
        ASSERT_TRUE(xvfb_->ok());
        // The first monitor takes over the server's output, so no automatic monitor remains.
        ASSERT_EQ(xvfb_->run("xrandr --setmonitor QLA 640/170x720/190+0+0 screen >/dev/null"), 0);
        ASSERT_EQ(xvfb_->run("xrandr --setmonitor QLB 640/170x720/190+640+0 none >/dev/null"), 0);
        painter_ = new test::Painter(xvfb_->display());
        ASSERT_TRUE(painter_->ok());
        left_ = painter_->add({0, 0, 640, 720, kWhite});
        quadrants_[0] = painter_->add({640, 0, 320, 360, kRed});
        quadrants_[1] = painter_->add({960, 0, 320, 360, kGreen});
        quadrants_[2] = painter_->add({640, 360, 320, 360, kBlue});
        quadrants_[3] = painter_->add({960, 360, 320, 360, kGrey});
    }
    static void TearDownTestSuite() {
        delete painter_;
        delete xvfb_;
    }

    Source source() const { return Source::x11(xvfb_->display()); }
    DisplayHandle right_display() const {
        auto list = displays(source());
        EXPECT_TRUE(list.has_value());
        return list->at(1);
    }

    static inline test::Xvfb* xvfb_ = nullptr;
    static inline test::Painter* painter_ = nullptr;
    static inline std::size_t left_ = 0;
    static inline std::size_t quadrants_[4] = {};
};

TEST_F(X11Capture, ListsMonitorsInOrderWithBoundsAndMainFlag) {
    auto list = displays(source());
    ASSERT_TRUE(list.has_value()) << to_string(list.error());
    ASSERT_EQ(list->size(), 2u);
    const DisplayHandle& a = (*list)[0];
    const DisplayHandle& b = (*list)[1];
    EXPECT_EQ(a.name, "Pantalla 1");
    EXPECT_EQ(b.name, "Pantalla 2");
    EXPECT_EQ((std::vector<double>{a.bounds, a.bounds + 4}), (std::vector<double>{0, 0, 640, 720}));
    EXPECT_EQ((std::vector<double>{b.bounds, b.bounds + 4}), (std::vector<double>{640, 0, 640, 720}));
    EXPECT_TRUE(a.main);
    EXPECT_FALSE(b.main);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.width, 640u);
    EXPECT_EQ(b.height, 720u);
    EXPECT_EQ(b.scale, 1.0f);
    EXPECT_EQ(b.to_proto(1), (proto::control::DisplayInfo{1, "Pantalla 2", 640, 720, 1.0f, false}));
    EXPECT_TRUE(request_permission(source()));
}

TEST_F(X11Capture, ScaledFramesAreNv12OfThePaintedColours) {
    DisplayHandle display = right_display();
    // Full size, exactly half (box filter) and any other scale (swscale).
    const std::pair<float, std::pair<std::uint32_t, std::uint32_t>> cases[] = {
        {1.0f, {640, 720}}, {0.5f, {320, 360}}, {0.3f, {192, 216}}};
    for (const auto& [scale, size] : cases) {
        SCOPED_TRACE(scale);
        Frames frames;
        auto capturer = Capturer::start(source(), CaptureConfig{display.id, 30, scale, false}, frames.callback());
        ASSERT_TRUE(capturer.has_value()) << to_string(capturer.error());
        EXPECT_EQ(capturer->output_size(), size);
        ASSERT_GE(frames.wait_beyond(0), 1u);
        CapturedFrame f = frames.last();
        ASSERT_TRUE(f.pixel_buffer);
        EXPECT_EQ(f.width, size.first);
        EXPECT_EQ(f.height, size.second);
        EXPECT_EQ(f.pixel_buffer->width(), size.first);
        EXPECT_EQ(f.pixel_buffer->height(), size.second);
        EXPECT_GT(f.pts_us, 0u);
        const std::uint32_t colours[4] = {kRed, kGreen, kBlue, kGrey};
        for (int q = 0; q < 4; ++q)
            expect_colour(*f.pixel_buffer, size.first * (1 + 2 * (q % 2)) / 4, size.second * (1 + 2 * (q / 2)) / 4,
                          colours[q]);
    }
}

TEST_F(X11Capture, UnchangedScreenDeliversNothingUntilAskedOrRepainted) {
    DisplayHandle display = right_display();
    std::atomic<bool> key_wanted{false};
    Frames frames;
    auto inner = frames.callback();
    // Like a display stream: the frame that serves a key-frame request clears the request.
    auto capturer = Capturer::start(
        source(), CaptureConfig{display.id, 60, 1.0f, false},
        [&](CapturedFrame f) {
            key_wanted = false;
            inner(std::move(f));
        },
        [&] { return key_wanted.load(); });
    ASSERT_TRUE(capturer.has_value()) << to_string(capturer.error());
    std::size_t seen = frames.wait_beyond(0);
    ASSERT_EQ(seen, 1u) << "the first frame always comes";

    // Idle: nothing for a while (30 ticks at 60 fps).
    EXPECT_EQ(frames.wait_beyond(seen, 500ms), seen);

    // Painting the other monitor is not a change of this one.
    painter_->set_colour(left_, 0x123456);
    EXPECT_EQ(frames.wait_beyond(seen, 500ms), seen);

    // A key frame wanted on a static screen: exactly one frame serves it.
    key_wanted = true;
    seen = frames.wait_beyond(seen);
    EXPECT_EQ(seen, 2u);
    EXPECT_EQ(frames.wait_beyond(seen, 300ms), seen);

    // The owner's explicit request works the same way.
    capturer->request_frame();
    seen = frames.wait_beyond(seen);
    EXPECT_EQ(seen, 3u);
    EXPECT_EQ(frames.wait_beyond(seen, 300ms), seen);

    // A repaint of this monitor delivers the new picture.
    painter_->set_colour(quadrants_[0], 0x00ffff);
    seen = frames.wait_beyond(seen);
    EXPECT_GE(seen, 4u);
    expect_colour(*frames.last().pixel_buffer, 160, 180, 0x00ffff);
    painter_->set_colour(quadrants_[0], kRed);
    painter_->set_colour(left_, kWhite);
}

TEST_F(X11Capture, UnknownDisplayIsRefused) {
    auto capturer = Capturer::start(source(), CaptureConfig{123456, 30, 1.0f, false}, [](CapturedFrame) {});
    ASSERT_FALSE(capturer.has_value());
    EXPECT_EQ(capturer.error(), (CaptureError{CaptureError::UnknownDisplay{123456}}));
    EXPECT_EQ(to_string(capturer.error()), "no existe la pantalla 123456");
}

TEST_F(X11Capture, DroppingTheCapturerEndsItsCallbacks) {
    DisplayHandle display = right_display();
    std::atomic<int> calls{0};
    {
        auto capturer = Capturer::start(source(), CaptureConfig{display.id, 240, 1.0f, false},
                                        [&](CapturedFrame) { ++calls; }, [] { return true; });
        ASSERT_TRUE(capturer.has_value());
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (calls.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_GE(calls.load(), 3);
    }
    int after = calls.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), after);
}

// An X server without MIT-SHM, as over a remote connection: capture falls back to GetImage.
class XvfbWithoutShm {
public:
    XvfbWithoutShm() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "320x240x24", "-noreset", "-nolisten", "tcp",
                   "-extension", "MIT-SHM", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (pid_ > 0 && poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~XvfbWithoutShm() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

TEST(CaptureFallback, WithoutSharedMemoryFramesStillCome) {
    XvfbWithoutShm server;
    ASSERT_FALSE(server.display().empty());
    test::Painter painter(server.display());
    ASSERT_TRUE(painter.ok());
    painter.add({0, 0, 320, 240, 0x2080c0});
    auto list = displays(Source::x11(server.display()));
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_TRUE(list->front().main);
    Frames frames;
    auto capturer = Capturer::start(Source::x11(server.display()), CaptureConfig{list->front().id, 30, 1.0f, false},
                                    frames.callback());
    ASSERT_TRUE(capturer.has_value()) << to_string(capturer.error());
    ASSERT_GE(frames.wait_beyond(0), 1u);
    expect_colour(*frames.last().pixel_buffer, 160, 120, 0x2080c0);
}

// A bare Xvfb resets whenever its last client leaves and forgets its atoms; the next client that
// interns names first moves the monitor's name to another atom. The listing and the capture that
// follows it on another connection still agree on the display.
TEST(CaptureIds, ADisplayKeepsItsIdAcrossAServerReset) {
    test::Xvfb server("1280x800x24", {"-reset"});
    ASSERT_TRUE(server.ok());
    const Source source = Source::x11(server.display());
    auto before = displays(source);  // its connection was the last: the server resets
    ASSERT_TRUE(before.has_value());
    ASSERT_EQ(before->size(), 1u);
    // A program of the session interns names of its own and stays connected.
    xcb_connection_t* other = xcb_connect(server.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(other), 0);
    for (const char* name : {"CLIPBOARD", "TARGETS", "UTF8_STRING", "QL_OTRO_NOMBRE"})
        std::free(xcb_intern_atom_reply(other, xcb_intern_atom(other, 0, std::strlen(name), name), nullptr));
    auto after = displays(source);
    ASSERT_TRUE(after.has_value());
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ(after->front().id, before->front().id);
    Frames frames;
    auto capturer = Capturer::start(source, CaptureConfig{before->front().id, 30, 1.0f, false}, frames.callback());
    xcb_disconnect(other);
    ASSERT_TRUE(capturer.has_value()) << to_string(capturer.error());
    EXPECT_GE(frames.wait_beyond(0), 1u);
}

TEST(CaptureSources, WithoutAnXDisplayCaptureIsUnsupported) {
    const CaptureError unsupported{CaptureError::Unsupported{}};
    EXPECT_EQ(displays(Source::x11("")).error(), unsupported);
    EXPECT_EQ(to_string(unsupported), "la captura no está implementada en esta plataforma");
    // A display nobody serves.
    EXPECT_EQ(displays(Source::x11(":4093")).error(), unsupported);
    EXPECT_FALSE(request_permission(Source::x11(":4093")));

    struct Env { const char* session; const char* display; };
    const char* old_display = std::getenv("DISPLAY");
    std::string saved = old_display ? old_display : "";
    for (Env env : {Env{"wayland", ":0"}, Env{"x11", nullptr}, Env{nullptr, ""}}) {
        env.session ? setenv("XDG_SESSION_TYPE", env.session, 1) : unsetenv("XDG_SESSION_TYPE");
        env.display ? setenv("DISPLAY", env.display, 1) : unsetenv("DISPLAY");
        EXPECT_TRUE(Source::system().unsupported());
        EXPECT_EQ(displays().error(), unsupported);
    }
    old_display ? setenv("DISPLAY", saved.c_str(), 1) : unsetenv("DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
}

TEST(CaptureConfigTest, OutputSizeClampsScaleAndRoundsToEven) {
    struct Case { std::uint32_t w, h; float scale; std::uint32_t ow, oh; };
    const Case cases[] = {
        {1440, 900, 0.5f, 720, 450},   {1440, 900, 0.05f, 144, 90},  {1440, 900, 1.7f, 1440, 900},
        {1920, 1081, 1.0f, 1920, 1080}, {1439, 899, 0.5f, 718, 448}, {10, 20, 0.1f, 2, 2},
        {25, 29, 0.1f, 2, 2},          {30, 30, 0.1f, 2, 2},         {40, 40, 0.1f, 4, 4},
        {1440, 900, -1.0f, 144, 90},
    };
    for (const Case& c : cases) {
        DisplayHandle d;
        d.width = c.w;
        d.height = c.h;
        CaptureConfig config{1, 30, c.scale, false};
        EXPECT_EQ(config.output_size(d), (std::pair{c.ow, c.oh})) << c.w << "x" << c.h << " @" << c.scale;
    }
    const std::pair<std::uint32_t, std::uint32_t> fps[] = {{0, 1}, {1, 1}, {60, 60}, {240, 240}, {500, 240}};
    for (auto [in, out] : fps) EXPECT_EQ((CaptureConfig{1, in, 1.0f, false}.effective_fps()), out);
}

TEST(CaptureErrors, TextsAreTheSystemsOwn) {
    const std::pair<CaptureError, const char*> cases[] = {
        {{CaptureError::PermissionDenied{}}, "no hay permiso para grabar la pantalla"},
        {{CaptureError::UnknownDisplay{7}}, "no existe la pantalla 7"},
        {{CaptureError::Enumerate{"el sistema no respondió a la enumeración de pantallas"}},
         "no se pudo enumerar el contenido capturable: el sistema no respondió a la enumeración de pantallas"},
        {{CaptureError::Start{"x"}}, "no se pudo iniciar la captura: x"},
        {{CaptureError::NoDisplay{}}, "no hay ninguna pantalla encendida que capturar"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);
}

// The converters against the BT.709 formula, pixel by pixel, on a random picture with odd sides.
TEST(ColourConversion, MatchesTheFormulaEverywhere) {
    std::uint32_t seed = 7;
    auto rnd = [&] { return static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24); };
    const std::uint32_t w = 37, h = 23, stride = w * 4;
    std::vector<std::uint8_t> src(stride * h);
    for (auto& b : src) b = rnd();
    auto at = [&](std::uint32_t x, std::uint32_t y, int c) -> int { return src[y * stride + x * 4 + c]; };

    PixelBuffer full(w, h);
    convert::bgrx_to_nv12(src.data(), stride, full);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            ASSERT_NEAR(full.y()[y * full.stride() + x], rgb_to_yuv709(at(x, y, 2), at(x, y, 1), at(x, y, 0)).y, 1) << x << "," << y;
    for (std::uint32_t y = 0; y < (h + 1) / 2; ++y)
        for (std::uint32_t x = 0; x < (w + 1) / 2; ++x) {
            // The average colour of the 2x2 block (an odd edge repeats its last row or column).
            std::uint32_t xs[2] = {2 * x, std::min(2 * x + 1, w - 1)}, ys[2] = {2 * y, std::min(2 * y + 1, h - 1)};
            double r = 0, g = 0, b = 0;
            for (auto yy : ys)
                for (auto xx : xs) r += at(xx, yy, 2) / 4.0, g += at(xx, yy, 1) / 4.0, b += at(xx, yy, 0) / 4.0;
            Yuv want = rgb_to_yuv709(std::lround(r), std::lround(g), std::lround(b));
            ASSERT_NEAR(full.uv()[y * full.stride() + 2 * x], want.u, 2) << x << "," << y;
            ASSERT_NEAR(full.uv()[y * full.stride() + 2 * x + 1], want.v, 2) << x << "," << y;
        }

    PixelBuffer half(w / 2, h / 2);
    convert::bgrx_to_nv12_half(src.data(), stride, half);
    for (std::uint32_t y = 0; y < h / 2; ++y)
        for (std::uint32_t x = 0; x < w / 2; ++x) {
            double r = 0, g = 0, b = 0;
            for (std::uint32_t yy = 2 * y; yy < 2 * y + 2; ++yy)
                for (std::uint32_t xx = 2 * x; xx < 2 * x + 2; ++xx)
                    r += at(xx, yy, 2) / 4.0, g += at(xx, yy, 1) / 4.0, b += at(xx, yy, 0) / 4.0;
            ASSERT_NEAR(half.y()[y * half.stride() + x], rgb_to_yuv709(std::lround(r), std::lround(g), std::lround(b)).y, 1);
        }
}

TEST(SyntheticCapture, NumberedFramesAndNoWaitWhenThePoolIsFull) {
    Source source = Source::synthetic({{{0, 0, 640, 360}, {640, 0, 320, 240}}});
    auto list = displays(source);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].name, "Pantalla 2");
    EXPECT_TRUE((*list)[0].main);

    // Every frame is kept: after the pool's buffers are all held, ticks are skipped, not waited on.
    std::mutex mutex;
    std::vector<CapturedFrame> held;
    std::condition_variable arrived;
    auto capturer = Capturer::start(source, CaptureConfig{(*list)[0].id, 240, 1.0f, false}, [&](CapturedFrame f) {
        std::lock_guard lock(mutex);
        held.push_back(std::move(f));
        arrived.notify_all();
    });
    ASSERT_TRUE(capturer.has_value());
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return held.size() >= 4; }));
    }
    std::this_thread::sleep_for(100ms); // 24 ticks at 240 fps
    std::vector<CapturedFrame> frames;
    {
        std::lock_guard lock(mutex);
        frames = std::move(held);
        held.clear();
    }
    ASSERT_EQ(frames.size(), 4u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const PixelBuffer& b = *frames[i].pixel_buffer;
        EXPECT_EQ(synthetic::read_counter(b.y(), b.stride(), b.width(), b.height()), std::optional<std::uint16_t>(i));
    }
    frames.clear(); // buffers go back to the pool and frames flow again
    std::unique_lock lock(mutex);
    EXPECT_TRUE(arrived.wait_for(lock, 10s, [&] { return !held.empty(); }));
}

}  // namespace
}  // namespace quenlaris::capture
