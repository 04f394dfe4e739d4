#include "platform/network.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "logging/area.h"

namespace quenlaris::platform::network {

struct RouteWatcher::State {
    std::function<void()> on_change;
    std::chrono::milliseconds debounce{100};
    int sock = -1;
    int stop_fd = -1;
    std::thread thread;

    // Reads everything waiting; false when the socket failed.
    bool drain() {
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::recv(sock, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;  // an overrun is still a change
            return false;
        }
    }

    void run() {
        bool pending = false;
        for (;;) {
            pollfd fds[2] = {{sock, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            const int wait = pending ? static_cast<int>(debounce.count()) : -1;
            const int r = ::poll(fds, 2, wait);
            if (r < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) return;
            if (fds[0].revents & POLLIN) {
                if (!drain()) return;
                pending = true;
                continue;
            }
            if (r == 0 && pending) {
                pending = false;
                on_change();
            }
        }
    }
};

RouteWatcher::RouteWatcher(std::function<void()> on_change, std::chrono::milliseconds debounce)
    : state_(std::make_shared<State>()) {
    state_->on_change = std::move(on_change);
    state_->debounce = debounce;
    const int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (sock < 0) return;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(sock);
        logging::logger("quenlaris_platform::network")->debug("no se pueden oír los cambios de red: {}", errno);
        return;
    }
    state_->sock = sock;
    state_->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->stop_fd < 0) return;
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

RouteWatcher::~RouteWatcher() {
    if (state_->thread.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(state_->stop_fd, &one, sizeof one);
        state_->thread.join();
    }
    if (state_->stop_fd >= 0) ::close(state_->stop_fd);
    if (state_->sock >= 0) ::close(state_->sock);
}

bool RouteWatcher::listening() const { return state_->thread.joinable(); }

}  // namespace quenlaris::platform::network
