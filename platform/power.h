// Sleep and wake: logind's PrepareForSleep signal on the system bus, heard on a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quenlaris::platform::power {

// Calls `on_resume` once per wake from sleep (PrepareForSleep(false) from the owner of
// org.freedesktop.login1), on the watcher's own thread, until destroyed. Without a bus (or
// without logind) it does nothing.
class SleepWatcher {
public:
    // `bus_address`: a D-Bus address; none: the system bus.
    SleepWatcher(std::function<void()> on_resume, std::optional<std::string> bus_address = std::nullopt);
    ~SleepWatcher();
    SleepWatcher(const SleepWatcher&) = delete;
    SleepWatcher& operator=(const SleepWatcher&) = delete;

    // Whether the watcher listens (the bus opened and the match was added).
    bool listening() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quenlaris::platform::power
