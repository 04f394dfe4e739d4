// The host's displays on a private Xvfb of each test: a display the greeting listed that is gone
// by the time it is shown is replaced by what the machine has now, and a screen the capture cannot
// read ends the session with a goodbye that says the host failed.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/xvfb.h"
#include "tests/host/host_fixture.h"

namespace {

using namespace quenlaris::test::host;

class HostDisplaysTest : public HostFixture {
protected:
    // Two displays side by side: QLA 640x720 at the origin, QLB 640x360 to its right.
    void two_displays(const std::string& screen = "1280x720x24") {
        xvfb_ = std::make_unique<quenlaris::test::Xvfb>(screen);
        ASSERT_TRUE(xvfb_->ok());
        ASSERT_EQ(xvfb_->run("xrandr --setmonitor QLA 640/170x720/190+0+0 screen >/dev/null"), 0);
        ASSERT_EQ(xvfb_->run("xrandr --setmonitor QLB 640/170x360/95+640+0 none >/dev/null"), 0);
    }

    h::HostServices x11_services() { return services(quenlaris::capture::Source::x11(xvfb_->display())); }

    // The next stream format of `stream`, and a key frame of it that decodes to that size.
    pc::HostMsg::StreamFormat shown(Session& s, std::uint8_t stream) {
        pc::HostMsg::StreamFormat format;
        for (auto m = next(s); m; m = next(s)) {
            auto* f = std::get_if<pc::HostMsg::StreamFormat>(&*m);
            if (f != nullptr && f->stream == stream) {
                format = *f;
                break;
            }
        }
        auto frame = next_frame(rt, s, stream, true);
        EXPECT_TRUE(frame.has_value());
        if (frame) {
            auto picture = decode_key(format, *frame);
            EXPECT_TRUE(picture.has_value());
            if (picture) {
                EXPECT_EQ(picture->width, format.width);
                EXPECT_EQ(picture->height, format.height);
            }
        }
        return format;
    }

    std::unique_ptr<quenlaris::test::Xvfb> xvfb_;
};

// Between the greeting and the start the second display changed: the stream of its position shows
// the display now in its place, or the main one when there is none; the session starts either way.
TEST_F(HostDisplaysTest, ADisplayGoneSinceTheGreetingIsReplaced) {
    struct Case {
        std::string name;
        std::vector<std::string> change;
        std::uint32_t width, height;
    };
    const std::vector<Case> cases = {
        {"another display in its place",
         {"xrandr --delmonitor QLB", "xrandr --setmonitor QLC 320/85x360/95+640+0 none"}, 320, 360},
        {"no display in its place: the main one", {"xrandr --delmonitor QLB"}, 640, 720},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        two_displays();
        auto s = open(make_host(policy(), x11_services()));
        ASSERT_EQ(greet(s).displays.size(), 2u);
        send(s, pc::ViewerMsg::Authenticate{session_password});
        ASSERT_EQ(expect<pc::HostMsg::AuthResult>(s).outcome, pc::AuthOutcome(pc::AuthOutcome::Accepted{}));
        for (const auto& command : tc.change) ASSERT_EQ(xvfb_->run(command + " >/dev/null"), 0);
        send(s, pc::ViewerMsg::StartSession{1, pc::SessionMode::ViewOnly, pc::VideoCodec::H264, light_quality()});
        EXPECT_EQ(expect<pc::HostMsg::SessionStarted>(s).stream, 1);
        auto format = shown(s, 1);
        EXPECT_EQ(format.width, tc.width);
        EXPECT_EQ(format.height, tc.height);
        bye(s);
    }
}

// The display under a running stream goes away; the next restart of the streams (a new quality
// ceiling) shows the main display under the same stream, and the session goes on.
TEST_F(HostDisplaysTest, AStreamWhoseDisplayWentAwayRestartsOnTheMainOne) {
    two_displays();
    auto s = open(make_host(policy(), x11_services()));
    admit(s);
    send(s, pc::ViewerMsg::StartSession{1, pc::SessionMode::ViewOnly, pc::VideoCodec::H264, light_quality()});
    EXPECT_EQ(expect<pc::HostMsg::SessionStarted>(s).stream, 1);
    EXPECT_EQ(shown(s, 1).height, 360u);
    ASSERT_EQ(xvfb_->run("xrandr --delmonitor QLB >/dev/null"), 0);
    send(s, pc::ViewerMsg::SetQuality{light_quality()});
    auto format = shown(s, 1);
    EXPECT_EQ(format.width, 640u);
    EXPECT_EQ(format.height, 720u);
    bye(s);
}

// A 16-bit screen is listed but cannot be captured: the session fails as it starts, and the viewer
// is told the host ended it on an error rather than finding the link just closed.
TEST_F(HostDisplaysTest, AScreenTheCaptureCannotReadEndsWithAnInternalGoodbye) {
    xvfb_ = std::make_unique<quenlaris::test::Xvfb>("1280x800x16");
    ASSERT_TRUE(xvfb_->ok());
    auto s = open(make_host(policy(), x11_services()));
    admit(s);
    send(s, pc::ViewerMsg::StartSession{0, pc::SessionMode::Control, pc::VideoCodec::H264, light_quality()});
    std::optional<pc::DisconnectReason> goodbye;
    while (auto m = next(s)) {
        EXPECT_FALSE(std::holds_alternative<pc::HostMsg::SessionStarted>(*m));
        if (auto* g = std::get_if<pc::HostMsg::Goodbye>(&*m)) goodbye = g->reason;
    }
    EXPECT_EQ(goodbye, pc::DisconnectReason::Internal);
    auto r = served(s);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(quenlaris::core::session_error::to_string(r.error()).starts_with("error de captura: "))
        << quenlaris::core::session_error::to_string(r.error());
}

}  // namespace
