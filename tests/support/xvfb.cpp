#include "support/xvfb.h"

#include "support/child_program.h"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quenlaris::test {

Xvfb::Xvfb(const std::string& screen, const std::vector<std::string>& extra) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> arguments{"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-noreset", "-nolisten", "tcp",
                                       "+extension", "RANDR", "+extension", "XTEST", "+extension", "XInputExtension"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t caller = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        if (!tie_to_caller(caller)) ::_exit(127);
        ::close(fds[0]);
        ::execvp("Xvfb", argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
        ::close(fds[0]);
        return;
    }
    // Xvfb writes the display number followed by a newline once it accepts connections.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 60000) > 0) {
        char c;
        ssize_t n = ::read(fds[0], &c, 1);
        if (n <= 0 || c == '\n') break;
        number.push_back(c);
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

int Xvfb::run(const std::string& command) const {
    std::string full = "DISPLAY=" + display_ + " " + command;
    return std::system(full.c_str());
}

std::string Xvfb::output(const std::string& command) const {
    const std::string full = "DISPLAY=" + display_ + " " + command;
    std::string out;
    if (FILE* p = ::popen(full.c_str(), "r")) {
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

}  // namespace quenlaris::test
