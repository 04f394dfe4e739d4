// What a benchmark leaves behind, removed however it ends: folders it names are removed at exit
// (also after std::exit) and when it is interrupted (Ctrl-C, SIGTERM, SIGHUP); children die with
// it when tied to it (`quenlaris::test::tie_to_caller`, which every ChildProgram and Xvfb does). `guard_leftovers()` must run first in main, before any
// thread exists, so that every thread inherits the blocked signals and one thread alone takes them.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench_common {

struct Leftovers {
    std::mutex mutex;
    std::vector<std::filesystem::path> folders;

    static Leftovers& get() {
        static Leftovers* one = new Leftovers;  // outlives every static destructor
        return *one;
    }
    void remove_all() {
        std::lock_guard lock(mutex);
        std::error_code ec;
        for (const auto& f : folders) std::filesystem::remove_all(f, ec);
        folders.clear();
    }
};

inline void remove_at_end(std::filesystem::path folder) {
    auto& l = Leftovers::get();
    std::lock_guard lock(l.mutex);
    l.folders.push_back(std::move(folder));
}

inline void guard_leftovers() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::atexit([] { Leftovers::get().remove_all(); });
    std::thread([set] {
        int sig = 0;
        sigwait(&set, &sig);
        Leftovers::get().remove_all();
        ::_exit(128 + sig);  // tied children get SIGKILL now
    }).detach();
}

}  // namespace bench_common
