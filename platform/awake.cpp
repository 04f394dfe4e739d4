#include "platform/awake.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <xcb/dpms.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include "input/display.h"
#include "logging/area.h"

namespace quenlaris::platform::system {

namespace {
const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = logging::logger("quenlaris_platform::awake");
    return logger;
}

constexpr std::uint64_t kCallTimeoutUs = 2'000'000;

// The X side is one suspension for the whole process, held while any SessionAwake lives: the
// server ties it to our connection, so it also ends if the process dies.
class XKeepAwake {
public:
    static XKeepAwake& instance() {
        static auto* it = new XKeepAwake();  // lives as long as the process, like the suspension
        return *it;
    }

    // Wakes the display and holds the suspension; false when there is no usable X display.
    bool acquire(const std::string& display) {
        std::lock_guard lock(mutex_);
        Entry& e = entries_[display];
        if (e.c == nullptr || xcb_connection_has_error(e.c)) {
            if (e.c) xcb_disconnect(e.c);
            e = Entry{};
            e.c = xcb_connect(display.c_str(), nullptr);
            if (xcb_connection_has_error(e.c)) {
                xcb_disconnect(e.c);
                e.c = nullptr;
                log()->warn("no se pudo despertar la pantalla (sin conexión con el servidor X {})", display);
                return false;
            }
            auto* ss = xcb_get_extension_data(e.c, &xcb_screensaver_id);
            e.screensaver = ss && ss->present;
            auto* dpms = xcb_get_extension_data(e.c, &xcb_dpms_id);
            e.dpms = dpms && dpms->present;
        }
        xcb_force_screen_saver(e.c, XCB_SCREEN_SAVER_RESET);
        if (e.dpms) xcb_dpms_force_level(e.c, XCB_DPMS_DPMS_MODE_ON);
        if (e.count++ == 0 && e.screensaver) xcb_screensaver_suspend(e.c, 1);
        // A round trip: the display is awake when the session starts.
        std::free(xcb_get_input_focus_reply(e.c, xcb_get_input_focus(e.c), nullptr));
        return true;
    }

    void release(const std::string& display) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(display);
        if (it == entries_.end() || it->second.count == 0) return;
        Entry& e = it->second;
        if (--e.count == 0 && e.c && !xcb_connection_has_error(e.c)) {
            if (e.screensaver) xcb_screensaver_suspend(e.c, 0);
            xcb_flush(e.c);
        }
    }

private:
    struct Entry {
        xcb_connection_t* c = nullptr;
        bool screensaver = false;
        bool dpms = false;
        int count = 0;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// A bus connection: to the address given, else the user's session bus or the system bus.
sd_bus* open_bus(const std::optional<std::string>& address, bool system, std::string& error) {
    sd_bus* bus = nullptr;
    int r;
    if (address) {
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, address->c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
    } else {
        r = system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
    }
    if (r < 0) {
        error = std::string("sin bus D-Bus: ") + std::strerror(-r);
        sd_bus_unref(bus);
        return nullptr;
    }
    sd_bus_set_method_call_timeout(bus, kCallTimeoutUs);
    return bus;
}

// The D-Bus error name of a failed call (it stands where the system's status code would).
std::string error_name(const sd_bus_error& e, int r) {
    if (sd_bus_error_is_set(&e)) return e.name;
    return std::strerror(-r);
}

}  // namespace

SessionAwake::SessionAwake(std::string_view reason, AwakeOptions options) {
    display_ = input::x11_display(options.display);
    if (!display_.empty()) x_held_ = XKeepAwake::instance().acquire(display_);

    std::string failure;
    sd_bus* bus = open_bus(options.bus_address, false, failure);
    if (bus) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const std::string why(reason);
        int r = sd_bus_call_method(bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                   "org.freedesktop.ScreenSaver", "Inhibit", &error, &reply, "ss", "Quenlaris",
                                   why.c_str());
        std::uint32_t cookie = 0;
        if (r >= 0) r = sd_bus_message_read(reply, "u", &cookie);
        if (r >= 0) {
            cookie_ = cookie;
            bus_ = bus;  // the inhibition lasts as long as this connection
            bus = nullptr;
        } else {
            failure = error_name(error, r);
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_flush_close_unref(bus);
    }
    if (!cookie_) log()->warn("no se pudo impedir el reposo de la pantalla ({})", failure);
}

SessionAwake::~SessionAwake() {
    if (bus_) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = sd_bus_call_method(bus_, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                   "org.freedesktop.ScreenSaver", "UnInhibit", &error, nullptr, "u", *cookie_);
        if (r < 0) log()->debug("no se pudo retirar la inhibición del salvapantallas ({})", error_name(error, r));
        sd_bus_error_free(&error);
        sd_bus_flush_close_unref(bus_);
    }
    if (x_held_) XKeepAwake::instance().release(display_);
}

SystemAwake::SystemAwake(std::optional<std::string> bus_address, std::string_view reason) {
    const std::string why(reason);
    std::string failure;
    sd_bus* bus = open_bus(bus_address, true, failure);
    if (bus) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // "idle" only: the machine stays reachable, yet a suspend the user asks for still happens.
        int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "idle",
                                   "Quenlaris", why.c_str(), "block");
        int fd = -1;
        if (r >= 0) r = sd_bus_message_read(reply, "h", &fd);
        if (r >= 0) {
            fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);  // the message owns its copy
            if (fd_ < 0) failure = std::strerror(errno);
        } else {
            failure = error_name(error, r);
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_flush_close_unref(bus);
    }
    if (fd_ < 0) log()->warn("no se pudo mantener el equipo despierto ({})", failure);
}

SystemAwake::~SystemAwake() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace quenlaris::platform::system
