// The app on a private X server: the time until its main window is mapped, next to a bare Qt
// program mapping an empty window the same way; then its processor time and resident memory
// while idle with the direct listener on.
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/tempdir.h"
#include "support/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whether a viewable top-level window titled "Quenlaris" exists (no window manager runs, so
// top-level windows are the root's children).
bool mainWindowMapped(xcb_connection_t* c, xcb_window_t root) {
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (tree == nullptr) return false;
    bool found = false;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        auto* attrs = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
        const bool viewable = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attrs);
        if (!viewable) continue;
        auto* name = xcb_get_property_reply(
            c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 64), nullptr);
        if (name != nullptr) {
            const std::string title(static_cast<const char*>(xcb_get_property_value(name)),
                                    static_cast<size_t>(xcb_get_property_value_length(name)));
            found = title == "Quenlaris";
            std::free(name);
        }
    }
    std::free(tree);
    return found;
}

pid_t launch(const std::string& program, const std::string& display, const std::string& home) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const char* sub : {"home", "config", "data", "run", "state"}) {
            const std::string path = home + "/" + sub;
            ::mkdir(path.c_str(), 0700);
        }
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("HOME", (home + "/home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("QUENLARIS_CAPTURE", "synthetic", 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (std::FILE* devnull = std::fopen("/dev/null", "w")) ::dup2(fileno(devnull), 2);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Milliseconds from the start of `program` until its window is mapped; the process is left
// running in `*running`.
double startupMs(const std::string& program, const quenlaris::test::Xvfb& x, const std::string& home, pid_t* running) {
    xcb_connection_t* c = xcb_connect(x.display().c_str(), nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const auto start = Clock::now();
    const pid_t pid = launch(program, x.display(), home);
    double ms = -1;
    while (Clock::now() - start < std::chrono::seconds(30)) {
        if (mainWindowMapped(c, root)) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    xcb_disconnect(c);
    *running = pid;
    return ms;
}

double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double rssMb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    quenlaris::test::Xvfb x;
    if (!x.ok()) {
        std::fprintf(stderr, "no se pudo arrancar Xvfb\n");
        return 1;
    }
    const std::string app = QL_APP_PROGRAM, bare = QL_BARE_PROGRAM;
    std::vector<double> appRuns, bareRuns;
    for (int round = 0; round < 3; ++round) {
        quenlaris::test::TempDir home;
        pid_t pid = 0;
        bareRuns.push_back(startupMs(bare, x, home.path().string(), &pid));
        stop(pid);
        appRuns.push_back(startupMs(app, x, home.path().string(), &pid));
        stop(pid);
    }
    const double appMs = median(appRuns), bareMs = median(bareRuns);
    std::printf("app_startup_ms=%.1f\nqt_bare_startup_ms=%.1f\napp_startup_ratio=%.2f\n", appMs, bareMs, appMs / bareMs);
    std::fflush(stdout);

    quenlaris::test::TempDir home;
    pid_t pid = 0;
    if (startupMs(app, x, home.path().string(), &pid) < 0) {
        std::fprintf(stderr, "la ventana principal no apareció\n");
        stop(pid);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double before = cpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    const double used = cpuSeconds(pid) - before;
    std::printf("app_idle_cpu_percent=%.2f\napp_idle_rss_mb=%.1f\n", used / 30.0 * 100.0, rssMb(pid));
    stop(pid);
    return 0;
}
