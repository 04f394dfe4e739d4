// Route and address changes of the machine, heard from the kernel (a NETLINK_ROUTE socket
// subscribed to link, address and route changes of both families) on a thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace quenlaris::platform::network {

// Calls `on_change` on its thread once a burst of changes has been quiet for `debounce`, until
// destroyed. Where the socket cannot be opened it does nothing (callers keep polling).
class RouteWatcher {
public:
    explicit RouteWatcher(std::function<void()> on_change,
                          std::chrono::milliseconds debounce = std::chrono::milliseconds(100));
    ~RouteWatcher();
    RouteWatcher(const RouteWatcher&) = delete;
    RouteWatcher& operator=(const RouteWatcher&) = delete;

    bool listening() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quenlaris::platform::network
