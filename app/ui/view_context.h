#pragma once
// What every view of the main and settings windows is built with: the app model, the window
// manager (session windows open through it) and the intervals of the views, which tests shrink.
#include <chrono>

namespace quenlaris::app {

class AppModel;
class WindowManager;

// Every interval of these views in one place.
struct Timing {
    std::chrono::milliseconds notice{2000};          // a "copied" face, then back
    std::chrono::milliseconds tick{1000};            // countdowns and running times
    std::chrono::milliseconds permissionPoll{2000};  // re-reading the host permissions while shown
    std::chrono::milliseconds lockBackoffBase{1000}; // the lock's first wait after three failures
    std::chrono::milliseconds lockBackoffMax{300000};
    int approvalSeconds = 60;                        // ticks before a prompt denies by itself
    // The address book's presence poller: no machine by ID yet, the answer to a query, after a
    // known answer, after an unknown one.
    std::chrono::milliseconds presenceIdle{500};
    std::chrono::milliseconds presenceAnswer{700};
    std::chrono::milliseconds presenceKnown{8000};
    std::chrono::milliseconds presenceRetry{600};
};

struct ViewContext {
    AppModel* model = nullptr;      // never null for the views that need it
    WindowManager* windows = nullptr;  // absent in widget tests that open no window
    Timing timing;
};

}  // namespace quenlaris::app
