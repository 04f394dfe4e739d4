// Keep-awake against stub ScreenSaver and logind services on a private D-Bus, and the X screen
// saver of a private Xvfb.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "logging/area.h"
#include "platform/awake.h"
#include "support/awake_stubs.h"
#include "support/private_bus.h"
#include "support/xvfb.h"

namespace quenlaris::platform::system {
namespace {

using namespace std::chrono_literals;

using test::PrivateBus;

using Stubs = test::AwakeStubs;

bool closed(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLIN));
}

// Waits (generously) for the other ends of the pipe to close: the bus daemon and the stub let go
// of their copies shortly after the holder has its own.
bool closes(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1 && (p.revents & (POLLHUP | POLLIN));
}

// Captures the warnings of the code under test: every area's lines, as "area: message".
struct LogCapture {
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    LogCapture() {
        sink->set_pattern("%n: %v");
        logging::route(sink, [](std::string_view) { return spdlog::level::trace; });
    }
    ~LogCapture() {
        logging::route(std::make_shared<spdlog::sinks::null_sink_mt>(), [](std::string_view) { return spdlog::level::off; });
    }
    std::vector<std::string> lines() {
        auto out = sink->last_formatted();
        for (auto& l : out) {
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        }
        return out;
    }
};

TEST(KeepAwake, SessionsInhibitTheScreenSaverWithTheirReason) {
    PrivateBus dbus;
    ASSERT_FALSE(dbus.address().empty());
    Stubs stubs(dbus.address());
    ASSERT_TRUE(stubs.ok());
    AwakeOptions options{":9999", dbus.address()};  // no X server there: only the bus side acts
    {
        SessionAwake host("Quenlaris: sesión remota entrante", options);
        SessionAwake viewer("Quenlaris: sesión remota abierta", options);
        EXPECT_TRUE(host.inhibited());
        EXPECT_TRUE(viewer.inhibited());
        std::lock_guard lock(stubs.mutex);
        EXPECT_EQ(stubs.inhibits, (std::vector<std::pair<std::string, std::string>>{
                                      {"Quenlaris", "Quenlaris: sesión remota entrante"},
                                      {"Quenlaris", "Quenlaris: sesión remota abierta"}}));
        EXPECT_TRUE(stubs.uninhibits.empty());
    }
    std::lock_guard lock(stubs.mutex);
    EXPECT_EQ(stubs.uninhibits, (std::vector<std::uint32_t>{102, 101}));
}

TEST(KeepAwake, SystemAwakeHoldsAnIdleInhibitorUntilDropped) {
    PrivateBus dbus;
    Stubs stubs(dbus.address());
    ASSERT_TRUE(stubs.ok());
    auto awake = std::make_unique<SystemAwake>(dbus.address());
    EXPECT_TRUE(awake->held());
    int end = -1;
    {
        std::lock_guard lock(stubs.mutex);
        ASSERT_EQ(stubs.logind_inhibits.size(), 1u);
        EXPECT_EQ(stubs.logind_inhibits[0],
                  (std::vector<std::string>{"idle", "Quenlaris", "Alcanzable como equipo remoto", "block"}));
        end = stubs.inhibitor_ends_[0];
    }
    EXPECT_FALSE(closed(end));
    awake.reset();
    EXPECT_TRUE(closes(end));
}

TEST(KeepAwake, MissingServicesAreWarningsWithTheDBusErrorName) {
    PrivateBus dbus;
    LogCapture log;
    SessionAwake session("Quenlaris: sesión remota abierta", {":9999", dbus.address()});
    SystemAwake system(dbus.address());
    EXPECT_FALSE(session.inhibited());
    EXPECT_FALSE(system.held());
    const auto lines = log.lines();
    auto has = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
    EXPECT_TRUE(has("quenlaris_platform::awake: no se pudo impedir el reposo de la pantalla (org.freedesktop.DBus.Error.ServiceUnknown)"));
    EXPECT_TRUE(has("quenlaris_platform::awake: no se pudo mantener el equipo despierto (org.freedesktop.DBus.Error.ServiceUnknown)"));
}

TEST(KeepAwake, TheXScreenSaverStaysOffWhileASessionRuns) {
    test::Xvfb xvfb("640x480x24");
    ASSERT_TRUE(xvfb.ok());
    PrivateBus dbus;
    xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_set_screen_saver(c, 1, 0, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_DEFAULT);  // after 1 s idle
    auto state = [&] {
        auto* info = xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, root), nullptr);
        const std::uint8_t s = info ? info->state : 0xFF;
        std::free(info);
        return s;
    };
    auto eventually = [](auto done) {
        for (int i = 0; i < 200; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    ASSERT_TRUE(eventually([&] { return state() == XCB_SCREENSAVER_STATE_ON; }));
    {
        SessionAwake awake("Quenlaris: sesión remota entrante", {xvfb.display(), dbus.address()});
        EXPECT_EQ(state(), XCB_SCREENSAVER_STATE_OFF);  // woken
        std::this_thread::sleep_for(2500ms);            // well past the saver's time-out
        EXPECT_EQ(state(), XCB_SCREENSAVER_STATE_OFF);
    }
    EXPECT_TRUE(eventually([&] { return state() == XCB_SCREENSAVER_STATE_ON; }));
    xcb_disconnect(c);
}

}  // namespace
}  // namespace quenlaris::platform::system
