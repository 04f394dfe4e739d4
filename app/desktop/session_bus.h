#pragma once
// A session bus of the app's own when the desktop has none. Without one, the first use of the
// session bus (Qt's accessibility bridge, its tray, the keyring) makes libdbus autolaunch a bus
// through dbus-launch, and that pair outlives the app. The app starts a bus as its child instead:
// ended when the app quits, and by the kernel when the app dies.
#include <sys/types.h>

#include <memory>
#include <string>

namespace quenlaris::app {

class OwnSessionBus {
public:
    // Starts one, and points DBUS_SESSION_BUS_ADDRESS at it, only where libdbus would autolaunch:
    // no address set, no user bus at $XDG_RUNTIME_DIR/bus, and an X display. Null otherwise, or
    // when dbus-daemon cannot be started. Call before anything uses the session bus.
    static std::unique_ptr<OwnSessionBus> startIfMissing();
    ~OwnSessionBus();
    OwnSessionBus(const OwnSessionBus&) = delete;
    OwnSessionBus& operator=(const OwnSessionBus&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& address() const { return address_; }

private:
    OwnSessionBus(pid_t pid, std::string address) : pid_(pid), address_(std::move(address)) {}
    pid_t pid_;
    std::string address_;
};

}  // namespace quenlaris::app
