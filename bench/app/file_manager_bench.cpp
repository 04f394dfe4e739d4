// The file manager with a folder of 10,000 entries (a tenth folders, names of 5 to 60 characters),
// offscreen, on two real cores in this process on loopback: the time from asking the remote pane
// for the folder to its list holding every row and having painted them, and in the same run the
// local pane listing the same folder (the baseline of the ratio). Medians of 5. Prints name=value
// lines.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QListView>
#include <QTimer>
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <functional>
#include <vector>

#include "app/models/viewer_session.h"
#include "app/ql/text.h"
#include "app/ui/files/file_manager_view.h"
#include "app/ui/files/file_pane.h"
#include "loopback_host.h"
#include "support.h"

using namespace quenlaris::app;
using VS = ViewerSession;

namespace {

constexpr int kEntries = 10'000;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Entry i: a folder for every tenth, a name of 5 to 60 characters made unique by its number.
bool fill(const QString& folder) {
    if (!QDir().mkpath(folder)) return false;
    const QString letters = QStringLiteral("abcdefghijklmnopqrstuvwxyzñáéíóú ABCDEFGHIJKLMNOPQRSTUVWXYZ-_0123456789");
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    for (int i = 0; i < kEntries; ++i) {
        const int length = 5 + static_cast<int>(next() % 56);
        QString name = QString::number(i).rightJustified(5, QLatin1Char('0'));
        while (name.size() < length) name += letters[static_cast<int>(next() % letters.size())];
        const QString path = folder + "/" + name.trimmed();
        if (i % 10 == 0) {
            if (!QDir().mkdir(path)) return false;
        } else {
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly) || !f.resize(static_cast<qint64>(next()) * 37)) return false;
        }
    }
    return true;
}

// Runs the event loop until `done`, false after `limitMs`.
bool pumpUntil(const std::function<bool()>& done, int limitMs = 60000) {
    QElapsedTimer t;
    t.start();
    QTimer tick;  // wakes the waiting loop so the limit is seen
    tick.start(50);
    while (!done()) {
        if (t.elapsed() > limitMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Notes a paint of a pane's list once its model holds every row.
class FullPaint : public QObject {
public:
    explicit FullPaint(files::FilePane* pane) : pane_(pane) { pane->list()->viewport()->installEventFilter(this); }
    bool painted = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && pane_->list()->model()->rowCount() == kEntries) painted = true;
        return false;
    }

private:
    files::FilePane* pane_;
};

// One timed listing of `big` in a pane, after one of `small` so the rows all arrive anew.
template <class Load>
double timedListing(files::FilePane* pane, Load load, const QString& small, const QString& big) {
    load(small);
    if (!pumpUntil([&] { return pane->list()->model()->rowCount() == 3; })) return -1;
    FullPaint paint(pane);
    QElapsedTimer t;
    t.start();
    load(big);
    if (!pumpUntil([&] { return paint.painted; })) return -1;
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    apptest::privateHome();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("LANG", "es_ES.UTF-8");
    // The cores stay on loopback: no default rendezvous server, no outbound probe, no screen.
    qputenv("QUENLARIS_RENDEZVOUS", "127.0.0.1:9");
    qputenv("QUENLARIS_OUTBOUND_PROBE", "127.0.0.1:80");
    qputenv("QUENLARIS_CAPTURE", "synthetic");
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");  // figures with a decimal point whatever the locale

    const QString home = QDir::homePath();
    const QString big = home + "/grande", small = home + "/pequena";
    if (!fill(big) || !QDir().mkpath(small + "/uno") || !QDir().mkpath(small + "/dos") ||
        !QFile(small + "/tres.txt").open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "file_manager: could not make the folders\n");
        return 1;
    }

    apptest::LoopbackHost host;
    if (!host.start()) {
        std::fprintf(stderr, "file_manager: host: %s\n", qPrintable(ql::lastError()));
        return 1;
    }
    QTemporaryDir viewerDir;
    auto viewer = Core::create(viewerDir.path());
    auto session = std::make_unique<VS>(viewer, host.address(), VS::Mode::Files);
    // As a person given the host's key with its address: a known host, no question before the password.
    session->connect(ConnectionTarget::Direct{host.address(), host.key}, host.password);
    if (!pumpUntil([&] { return std::holds_alternative<VS::Running>(session->phase()); })) {
        std::fprintf(stderr, "file_manager: the session did not start\n");
        return 1;
    }

    auto view = std::make_unique<files::FileManagerView>(session.get(), [] {});
    view->resize(960, 560);
    view->show();
    RemoteFileBrowser& remote = session->remoteFiles();
    pumpUntil([&] { return remote.started() && !remote.isLoading(); });

    std::vector<double> remoteTimes, localTimes;
    for (int i = 0; i < 5; ++i) {
        remoteTimes.push_back(timedListing(view->remotePane(), [&](const QString& p) { remote.load(p); }, small, big));
        localTimes.push_back(timedListing(view->localPane(), [&](const QString& p) { view->local().load(p); }, small, big));
        if (remoteTimes.back() < 0 || localTimes.back() < 0) {
            std::fprintf(stderr, "file_manager: a listing did not arrive (%s)\n",
                         qPrintable(remote.error().value_or(view->local().error().value_or(QString()))));
            return 1;
        }
    }
    const double remoteMs = median(remoteTimes), localMs = median(localTimes);
    std::printf("fm_list_10k_ms=%.2f\n", remoteMs);
    std::printf("fm_local_list_10k_ms=%.2f\n", localMs);
    std::printf("fm_list_10k_ratio=%.2f\n", remoteMs / localMs);
    std::fflush(stdout);

    view.reset();
    session->close();
    session.reset();
    host.stop();
    viewer->shutdown();
    return 0;
}
