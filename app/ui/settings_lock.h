#pragma once
// The lock in front of the settings. It only asks the core (through the host controller) whether
// a text opens the settings; it never verifies anything itself. Consecutive failures are
// counted for the life of the process: after the third, attempts are refused for a while that
// doubles with each further failure.
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "app/ui/view_context.h"

namespace quenlaris::app {

// The build's factory code (the same build setting the core compares with).
QString factoryLockCode();

// Consecutive failed attempts and the wait they impose.
class LockThrottle {
public:
    // The process-wide count the lock uses.
    static LockThrottle& shared();
    // A failure; returns the wait it starts (zero for the first two).
    std::chrono::milliseconds recordFailure(const Timing& timing);
    void recordSuccess();
    // Time left before the next attempt is taken; zero when one may be made now.
    std::chrono::milliseconds remaining() const;
    int failures() const { return failures_; }
    // The wait after the n-th consecutive failure: none for n <= 2, then base, doubling, up to max.
    static std::chrono::milliseconds waitAfter(int failures, const Timing& timing);

private:
    int failures_ = 0;
    QDeadlineTimer until_{0};
};

class SettingsLock : public QWidget {
    Q_OBJECT
public:
    SettingsLock(ViewContext context, std::function<void()> onUnlocked, QWidget* parent = nullptr);

    void unlock();
    bool wrong() const { return wrong_; }
    QLineEdit* field() const { return field_; }
    QPushButton* openButton() const { return open_; }

private:
    void render();
    ViewContext context_;
    std::function<void()> onUnlocked_;
    QLineEdit* field_;
    QWidget* wrongRow_;
    QLabel* hint_;
    QLabel* waitLine_;
    QPushButton* open_;
    QTimer* countdown_;
    bool wrong_ = false;
};

}  // namespace quenlaris::app
