#pragma once
// What the app's benchmarks on a private X server share: running the app's event loop, and this
// process made the app on display `display` with a private home.
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/session/rig.h"
#include "support/tempdir.h"

namespace quenlaris::bench {

// Runs the app's event loop for a while.
inline void pump(std::chrono::milliseconds d) {
    QEventLoop loop;
    QTimer::singleShot(d, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs it until `done`, looking every `step`; false when `limit` passed first.
template <class Done>
bool pumpUntil(Done done, std::chrono::seconds limit, std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        pump(step);
    }
    return true;
}

// Before the QApplication: its folders under `home`, its windows on `display`, no rendezvous.
inline void appEnvironment(const test::TempDir& home, const std::string& display) {
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (home.path() / "state").c_str(), 1);
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("QUENLARIS_RENDEZVOUS", "127.0.0.1:9", 1);
}

}  // namespace quenlaris::bench
