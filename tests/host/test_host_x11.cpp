// The host serving a scripted viewer with the real X11 capture, software H.264 encoder and XTest
// injector on a private Xvfb: the viewer decodes what a test client shows, and its key presses
// reach that client; two viewers' privacy on one host holds until the last one leaves.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include "platform/awake.h"
#include "platform/clipboard.h"
#include "platform/privacy.h"
#include "privacy_probe.h"
#include "support/xvfb.h"
#include "tests/capture/painter.h"
#include "tests/host/host_fixture.h"
#include "x11_probe.h"

namespace {

using namespace quenlaris::test::host;
namespace input = quenlaris::input;

class HostX11Test : public HostFixture {
protected:
    static constexpr std::uint32_t kWhite = 0xffffff;

    static void SetUpTestSuite() {
        xvfb_ = new quenlaris::test::Xvfb("1280x720x24");
        ASSERT_TRUE(xvfb_->ok());
        ASSERT_EQ(xvfb_->run("xrandr --setmonitor QLA 640/170x720/190+0+0 screen >/dev/null"), 0);
        ASSERT_EQ(xvfb_->run("xrandr --setmonitor QLB 640/170x720/190+640+0 none >/dev/null"), 0);
        painter_ = new quenlaris::test::Painter(xvfb_->display());
        ASSERT_TRUE(painter_->ok());
        // A white square in the middle of the first display, on the black root.
        painter_->add({160, 160, 320, 400, kWhite});
        painter_->sync();
    }
    static void TearDownTestSuite() {
        delete painter_;
        delete xvfb_;
    }

    h::HostServices x11_services() {
        const std::string display = xvfb_->display();
        h::HostServices s = services(quenlaris::capture::Source::x11(display));
        s.injector = [display](input::Rect rect) { return input::make_injector(rect, display); };
        s.injector_permission = [display] { return input::Injector::has_permission(display); };
        return s;
    }

    static inline quenlaris::test::Xvfb* xvfb_ = nullptr;
    static inline quenlaris::test::Painter* painter_ = nullptr;
};

std::uint8_t luma_at(const quenlaris::codec::decoder::DecodedFrame& f, std::uint32_t x, std::uint32_t y) {
    return f.y[static_cast<std::size_t>(y) * f.width + x];
}

TEST_F(HostX11Test, TheViewerSeesTheScreenAndTypesIntoTheHost) {
    // The probe sits on the second display and holds the input focus.
    quenlaris::test::X11Probe probe(xvfb_->display(), 700, 100, 400, 300);
    ASSERT_TRUE(probe.ok());

    auto s = open(make_host(policy(), x11_services()));
    auto welcome = greet(s);
    ASSERT_EQ(welcome.displays.size(), 2u);
    send(s, pc::ViewerMsg::Authenticate{session_password});
    ASSERT_EQ(expect<pc::HostMsg::AuthResult>(s).outcome, pc::AuthOutcome(pc::AuthOutcome::Accepted{}));
    send(s, pc::ViewerMsg::StartSession{0, pc::SessionMode::Control, pc::VideoCodec::H264, light_quality()});
    EXPECT_EQ(expect<pc::HostMsg::SessionStarted>(s).stream, 0);

    pc::HostMsg::StreamFormat format;
    for (auto m = next(s); m; m = next(s)) {
        if (auto* f = std::get_if<pc::HostMsg::StreamFormat>(&*m)) {
            format = *f;
            break;
        }
    }
    EXPECT_EQ(format.width, 640u);
    EXPECT_EQ(format.height, 720u);
    auto frame = next_frame(rt, s, 0, true);
    ASSERT_TRUE(frame.has_value());
    auto picture = decode_key(format, *frame);
    ASSERT_TRUE(picture.has_value());
    // The client's white square, and the black around it.
    EXPECT_GT(luma_at(*picture, 320, 360), 200);
    EXPECT_LT(luma_at(*picture, 40, 40), 40);

    // A still screen sends no frames; a key-frame request gets one all the same, after its format.
    send(s, pc::ViewerMsg::KeyframeRequest{0});
    for (auto m = next(s); m; m = next(s)) {
        if (std::holds_alternative<pc::HostMsg::StreamFormat>(*m)) break;
    }
    auto requested = next_frame(rt, s, 0, true);
    ASSERT_TRUE(requested.has_value());
    EXPECT_TRUE(decode_key(format, *requested).has_value());

    // The viewer types "a": the client in front receives it.
    pc::InputEvent::Key press;
    press.code.usage = 0x04;
    press.pressed = true;
    send(s, pc::ViewerMsg::Input{pc::InputEvent(press)});
    pc::InputEvent::Key release = press;
    release.pressed = false;
    send(s, pc::ViewerMsg::Input{pc::InputEvent(release)});
    EXPECT_TRUE(probe.wait_for([](const std::vector<quenlaris::test::ProbeEvent>& events) {
        for (const auto& e : events) {
            if ((e.type & 0x7f) == XCB_KEY_PRESS && e.keysym == 'a') return true;
        }
        return false;
    }, std::chrono::seconds(30)));
    bye(s);
}

TEST_F(HostX11Test, SilentStrangersLeaveTheXServerToLocalProgramsAndTheOwner) {
    // Every service of the machine is the real one on the private display.
    const std::string display = xvfb_->display();
    h::HostServices svc = x11_services();
    svc.clipboard = [display] { return quenlaris::platform::clipboard::open_clipboard(display); };
    svc.guard = [display] {
        quenlaris::platform::guard::GuardOptions options;
        options.display = display;
        return quenlaris::platform::host_guard(options);
    };
    svc.keep_awake = [display](std::string_view reason) -> std::shared_ptr<void> {
        quenlaris::platform::system::AwakeOptions options;
        options.display = display;
        options.bus_address = "unix:path=/nonexistent/quenlaris-test-bus";  // no session bus is touched
        return std::make_shared<quenlaris::platform::system::SessionAwake>(reason, options);
    };
    // The strangers stay until the test lets them go: neither the greeting nor the admission limit
    // may end some of them while the others are still dialing, however slowly that goes.
    svc.timings.authentication = std::chrono::seconds(300);
    svc.timings.hello = std::chrono::seconds(300);
    auto l = listen(make_host(policy(), svc));

    // More strangers than the X server has client slots (256): each finishes the handshake,
    // half of them greet, then all sit silent.
    constexpr int kStrangers = 300;
    auto from = client_on("127.0.0.1");
    const auto stranger = *quenlaris::crypto::identity::Identity::generate();
    std::vector<Session> strangers;
    for (int i = 0; i < kStrangers; ++i) {
        auto link = dial(*l, from, stranger);
        ASSERT_TRUE(link.has_value()) << i;
        strangers.push_back(over(std::move(link)));
        if (i % 2 == 0) greet(strangers.back());
    }
    ASSERT_EQ(l->counts->running, kStrangers);

    // Local programs still start.
    std::vector<xcb_connection_t*> locals;
    for (int i = 0; i < 8; ++i) {
        locals.push_back(xcb_connect(display.c_str(), nullptr));
        EXPECT_EQ(xcb_connection_has_error(locals.back()), 0) << i;
    }
    for (auto* c : locals) xcb_disconnect(c);

    // And the owner is admitted and shown the screen.
    auto owner = over(dial(*l, client_on("127.0.0.2"), *quenlaris::crypto::identity::Identity::generate()));
    ASSERT_TRUE(owner.viewer.has_value());
    EXPECT_EQ(greet(owner).displays.size(), 2u);
    send(owner, pc::ViewerMsg::Authenticate{session_password});
    ASSERT_EQ(expect<pc::HostMsg::AuthResult>(owner).outcome, pc::AuthOutcome(pc::AuthOutcome::Accepted{}));
    send(owner, pc::ViewerMsg::StartSession{0, pc::SessionMode::Control, pc::VideoCodec::H264, light_quality()});
    EXPECT_EQ(expect<pc::HostMsg::SessionStarted>(owner).stream, 0);
    EXPECT_TRUE(next_frame(rt, owner, 0, true).has_value());
    send(owner, pc::ViewerMsg::Bye{});
    while (auto m = next(owner)) {
        if (std::holds_alternative<pc::HostMsg::Goodbye>(*m)) break;
    }
    strangers.clear();
    l->close();
}

// Two viewers in control of one host ask for privacy, as a reconnection whose new session starts
// before the old one has gone does. The first to leave leaves the machine dark and locked for the
// other; the last one brings back the screens as they were before the first blank.
TEST_F(HostX11Test, PrivacyHoldsUntilTheLastOfTwoSessionsEnds) {
    const std::string display = xvfb_->display();
    const auto original = quenlaris::test::set_linear_gamma(display);
    ASSERT_FALSE(original.empty());
    xcb_connection_t* c = quenlaris::test::connect_for_grabs(display);
    ASSERT_FALSE(xcb_connection_has_error(c));

    h::HostServices svc = x11_services();
    svc.guard = [display] {
        quenlaris::platform::guard::GuardOptions options;
        options.display = display;
        return quenlaris::platform::host_guard(options);
    };
    auto l = listen(make_host(policy(), svc));
    auto session = [&](const char* from) {
        auto s = over(dial(*l, client_on(from), *quenlaris::crypto::identity::Identity::generate()));
        start_session(s, pc::SessionMode::Control);
        return s;
    };
    auto ask_privacy = [&](Session& s) {
        send(s, pc::ViewerMsg::SetHostPrivacy{true, true});
        for (auto m = next(s); m; m = next(s)) {
            if (auto* p = std::get_if<pc::HostMsg::HostPrivacy>(&*m)) return *p;
        }
        ADD_FAILURE() << "sin respuesta de privacidad";
        return pc::HostMsg::HostPrivacy{};
    };
    const pc::HostMsg::HostPrivacy confirmed{true, true};

    auto first = session("127.0.0.1");
    EXPECT_EQ(ask_privacy(first), confirmed);
    auto second = session("127.0.0.2");
    EXPECT_EQ(ask_privacy(second), confirmed);
    EXPECT_TRUE(quenlaris::test::gamma_dark(display));
    EXPECT_TRUE(quenlaris::test::physical_grabbed(c));

    bye(first);
    ASSERT_TRUE(eventually([&] { return l->counts->ended.load() == 1; }));
    EXPECT_TRUE(quenlaris::test::gamma_dark(display));
    EXPECT_TRUE(quenlaris::test::physical_grabbed(c));
    EXPECT_EQ(ask_privacy(second), confirmed);

    bye(second);
    ASSERT_TRUE(eventually([&] { return l->counts->ended.load() == 2; }));
    EXPECT_EQ(quenlaris::test::gamma_of(display), original);
    EXPECT_TRUE(quenlaris::test::physical_free(c));
    xcb_disconnect(c);
    l->close();
}

}  // namespace
