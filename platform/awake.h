// Keep-awake guards.
//
// SessionAwake keeps the display on while a session runs: it wakes the display, suspends the X
// screen saver and display power saving (one suspension for the process, held while any
// SessionAwake lives) and, where the session bus has one, takes an org.freedesktop.ScreenSaver
// inhibition with the session's reason. SystemAwake holds a logind "idle" inhibitor so the machine
// does not suspend on its own while it serves a session; it does not block a suspend the user asks
// for. Failures are logged as warnings, never reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sd_bus;

namespace quenlaris::platform::system {

struct AwakeOptions {
    std::string display;                     // empty: $DISPLAY
    std::optional<std::string> bus_address;  // a D-Bus address; none: the user's session bus
};

class SessionAwake {
public:
    explicit SessionAwake(std::string_view reason, AwakeOptions options = {});
    ~SessionAwake();
    SessionAwake(const SessionAwake&) = delete;
    SessionAwake& operator=(const SessionAwake&) = delete;

    // Whether a ScreenSaver inhibition is held (the X suspension is process-wide).
    bool inhibited() const { return cookie_.has_value(); }

private:
    std::string display_;
    bool x_held_ = false;
    sd_bus* bus_ = nullptr;  // kept open: the inhibition ends with the connection
    std::optional<std::uint32_t> cookie_;
};

class SystemAwake {
public:
    // `bus_address`: a D-Bus address; none: the system bus. `reason`: what logind shows.
    explicit SystemAwake(std::optional<std::string> bus_address = std::nullopt,
                         std::string_view reason = "Alcanzable como equipo remoto");
    ~SystemAwake();
    SystemAwake(const SystemAwake&) = delete;
    SystemAwake& operator=(const SystemAwake&) = delete;

    // Whether logind granted the inhibitor.
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace quenlaris::platform::system
