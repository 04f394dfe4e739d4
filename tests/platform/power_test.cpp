// The sleep watcher against a fake logind on a private D-Bus, and without any bus.
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/power.h"
#include "support/private_bus.h"

namespace quenlaris::platform::power {
namespace {

using namespace std::chrono_literals;

// A client of the bus that owns logind's name (or not) and emits PrepareForSleep.
class FakeLogind {
public:
    FakeLogind(const std::string& address, bool own_name) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        ok_ = sd_bus_start(bus_) >= 0 && (!own_name || sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0);
    }
    ~FakeLogind() { sd_bus_flush_close_unref(bus_); }
    bool ok() const { return ok_; }
    void prepare_for_sleep(bool sleeping) {
        sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                           static_cast<int>(sleeping));
        sd_bus_flush(bus_);
    }

private:
    sd_bus* bus_ = nullptr;
    bool ok_ = false;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

TEST(SleepWatcherTest, ResumeFromLogindFiresOnceAndOthersAreIgnored) {
    test::PrivateBus dbus;
    ASSERT_FALSE(dbus.address().empty());
    FakeLogind logind(dbus.address(), true);
    ASSERT_TRUE(logind.ok());
    std::atomic<int> resumed{0};
    SleepWatcher watcher([&] { ++resumed; }, dbus.address());
    ASSERT_TRUE(watcher.listening());
    std::this_thread::sleep_for(100ms);  // the match is in place once the bus has it
    logind.prepare_for_sleep(true);
    logind.prepare_for_sleep(false);
    EXPECT_TRUE(eventually([&] { return resumed.load() == 1; }));
    // Anyone else's PrepareForSleep is not logind's.
    FakeLogind impostor(dbus.address(), false);
    ASSERT_TRUE(impostor.ok());
    impostor.prepare_for_sleep(false);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(resumed.load(), 1);
}

TEST(SleepWatcherTest, WithoutABusItDoesNothing) {
    std::atomic<int> resumed{0};
    SleepWatcher watcher([&] { ++resumed; }, std::string("unix:path=/nonexistent/quenlaris-bus"));
    EXPECT_FALSE(watcher.listening());
}

}  // namespace
}  // namespace quenlaris::platform::power
