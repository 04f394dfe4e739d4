#include "app/desktop/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace quenlaris::app {

namespace {

bool hasText(const char* value) { return value != nullptr && value[0] != '\0'; }

// libdbus's own choice when no address is set: the user bus's socket, if it is there.
bool userBusExists() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!hasText(runtime)) return false;
    struct stat st {};
    const std::string path = std::string(runtime) + "/bus";
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid();
}

}  // namespace

std::unique_ptr<OwnSessionBus> OwnSessionBus::startIfMissing() {
    if (hasText(std::getenv("DBUS_SESSION_BUS_ADDRESS")) || userBusExists() || !hasText(std::getenv("DISPLAY"))) {
        return nullptr;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return nullptr;
    }
    if (pid == 0) {
        // The bus ends with the app, however the app ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
        ::dup2(out[1], STDOUT_FILENO);  // dup2 clears close-on-exec on the copy
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) ::dup2(null, STDIN_FILENO);
        ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    // The daemon prints its address, one line, once it listens.
    std::string address;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (address.empty() || address.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[256];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        address.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (address.empty() || address.back() != '\n') {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        std::fprintf(stderr, "no se pudo arrancar un bus de sesión propio\n");
        return nullptr;
    }
    address.pop_back();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    return std::unique_ptr<OwnSessionBus>(new OwnSessionBus(pid, address));
}

OwnSessionBus::~OwnSessionBus() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace quenlaris::app
