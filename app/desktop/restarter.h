#pragma once
// Starting the app again, and the updater this build does not have.
#include <QObject>
#include <functional>

namespace quenlaris::app {

namespace AppRestarter {
// After 0.3 s starts a new copy with --after-pid=<this pid>; once that start succeeded, `quit`
// runs 0.1 s later. When the new copy cannot be started this one stays and logs why.
void restart(std::function<void()> quit);
// The pid of --after-pid=<pid> among the arguments, or 0.
qint64 afterPid(const QStringList& arguments);
}  // namespace AppRestarter

// Linux builds are updated by the system's package manager: nothing is checked, downloaded or
// run, and "Buscar actualizaciones…" stays disabled.
class SoftwareUpdater : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool canCheckForUpdates() const { return false; }
};

}  // namespace quenlaris::app
