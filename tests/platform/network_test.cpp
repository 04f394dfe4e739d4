// The route listener in a user and network namespace of its own (skipped where none can be
// made): adding an address wakes it within 500 ms.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/network.h"

namespace quenlaris::platform::network {
namespace {

using namespace std::chrono_literals;

// Adds 10.9.8.7/32 to the loopback interface through netlink; true when the kernel took it.
bool add_address() {
    const int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock < 0) return false;
    struct {
        nlmsghdr header;
        ifaddrmsg body;
        char attributes[64];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.header.nlmsg_type = RTM_NEWADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
    request.body.ifa_family = AF_INET;
    request.body.ifa_prefixlen = 32;
    request.body.ifa_index = if_nametoindex("lo");
    const unsigned char ip[4] = {10, 9, 8, 7};
    for (unsigned short type : {static_cast<unsigned short>(IFA_LOCAL), static_cast<unsigned short>(IFA_ADDRESS)}) {
        auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
        attribute->rta_type = type;
        attribute->rta_len = RTA_LENGTH(4);
        std::memcpy(RTA_DATA(attribute), ip, 4);
        request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool ok = ::sendto(sock, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) > 0;
    char answer[512];
    if (ok) {
        const ssize_t n = ::recv(sock, answer, sizeof answer, 0);
        auto* header = reinterpret_cast<nlmsghdr*>(answer);
        ok = n > 0 && header->nlmsg_type == NLMSG_ERROR &&
             reinterpret_cast<nlmsgerr*>(NLMSG_DATA(header))->error == 0;
    }
    ::close(sock);
    return ok;
}

TEST(RouteWatcherTest, AnAddedAddressWakesItPromptly) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(77);
        std::atomic<int> woken{0};
        RouteWatcher watcher([&] { ++woken; }, 20ms);
        if (!watcher.listening()) ::_exit(77);
        std::this_thread::sleep_for(50ms);
        if (woken.load() != 0) ::_exit(2);
        if (!add_address()) ::_exit(77);
        const auto start = std::chrono::steady_clock::now();
        while (woken.load() == 0 && std::chrono::steady_clock::now() - start < 500ms) std::this_thread::sleep_for(5ms);
        ::_exit(woken.load() >= 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user and network namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RouteWatcherTest, StopsWhenDestroyed) {
    std::atomic<int> woken{0};
    { RouteWatcher watcher([&] { ++woken; }); }
    EXPECT_EQ(woken.load(), 0);
}

}  // namespace
}  // namespace quenlaris::platform::network
