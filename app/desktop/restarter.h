#pragma once
// Starting the app again.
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

}  // namespace quenlaris::app
