// Stand-ins for the desktop's ScreenSaver service and logind on a private D-Bus, recording what
// keep-awake asks of them.
#pragma once

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quenlaris::test {

// org.freedesktop.ScreenSaver and org.freedesktop.login1 as far as keep-awake uses them.
class AwakeStubs {
public:
    explicit AwakeStubs(const std::string& address) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        if (sd_bus_start(bus_) < 0) return;
        sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                 kScreenSaver, this);
        sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 kLogin, this);
        ok_ = sd_bus_request_name(bus_, "org.freedesktop.ScreenSaver", 0) >= 0 &&
              sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0;
        thread_ = std::thread([this] {
            while (!stop_) {
                if (sd_bus_process(bus_, nullptr) > 0) continue;
                sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~AwakeStubs() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : inhibitor_ends_) ::close(fd);
        sd_bus_flush_close_unref(bus_);
    }
    bool ok() const { return ok_; }

    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> inhibits;  // application, reason
    std::vector<std::uint32_t> uninhibits;
    std::vector<std::vector<std::string>> logind_inhibits;
    // Our ends of the inhibitor pipes handed out: end of file once the holder closes its end.
    std::vector<int> inhibitor_ends_;

private:
    static int inhibit(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* s = static_cast<AwakeStubs*>(self);
        const char *app = nullptr, *reason = nullptr;
        sd_bus_message_read(m, "ss", &app, &reason);
        std::lock_guard lock(s->mutex);
        s->inhibits.emplace_back(app, reason);
        return sd_bus_reply_method_return(m, "u", static_cast<std::uint32_t>(100 + s->inhibits.size()));
    }
    static int uninhibit(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* s = static_cast<AwakeStubs*>(self);
        std::uint32_t cookie = 0;
        sd_bus_message_read(m, "u", &cookie);
        std::lock_guard lock(s->mutex);
        s->uninhibits.push_back(cookie);
        return sd_bus_reply_method_return(m, "");
    }
    static int login_inhibit(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* s = static_cast<AwakeStubs*>(self);
        const char *what, *who, *why, *mode;
        sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
        int p[2];
        if (::pipe(p) != 0) return -errno;
        std::lock_guard lock(s->mutex);
        s->logind_inhibits.push_back({what, who, why, mode});
        s->inhibitor_ends_.push_back(p[0]);
        const int r = sd_bus_reply_method_return(m, "h", p[1]);  // the reply carries its own copy
        ::close(p[1]);
        return r;
    }
    static constexpr sd_bus_vtable kScreenSaver[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ss", "u", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("UnInhibit", "u", "", uninhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    static constexpr sd_bus_vtable kLogin[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", login_inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    sd_bus* bus_ = nullptr;
    bool ok_ = false;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

}  // namespace quenlaris::test
