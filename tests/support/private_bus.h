// A dbus-daemon of our own for a test; its address is handed to the code under test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace quenlaris::test {

class PrivateBus {
public:
    PrivateBus() {
        int p[2];
        if (::pipe(p) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(p[0]);
            if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 2);  // its notices
            const std::string fd = "--print-address=" + std::to_string(p[1]);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", fd.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(p[1]);
        pollfd pf{p[0], POLLIN, 0};
        while (::poll(&pf, 1, 10000) > 0) {
            char c;
            if (::read(p[0], &c, 1) != 1 || c == '\n') break;
            address_.push_back(c);
        }
        ::close(p[0]);
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

}  // namespace quenlaris::test
