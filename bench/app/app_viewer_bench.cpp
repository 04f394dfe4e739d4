// The app's viewer on a 1080p stream that changes 30 times a second: a host process on a private
// 1920x1080 Xvfb (A) with the session benchmark's counter client, and this process as the app,
// showing a remote screen one to one on a second 1920x1080 Xvfb (B) through libquenlaris. Measures
// decode plus present per frame in the app's renderer (sink to presented), the app's processor
// time while it shows the stream, and glass to glass: from the client having drawn a change on A
// to that change being on B's screen, read from B's framebuffer. In the same run, the session
// benchmark's in-process figure (change to decoded in a plain core session) as the baseline.
// Prints name=value lines.
#include <signal.h>
#include <time.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <spdlog/spdlog.h>
#include <xcb/xcb.h>

#include "app/models/core.h"
#include "app/models/viewer_session.h"
#include "app/screen/remote_screen.h"
#include "bench/app/app_bench.h"
#include "bench/session/rig.h"
#include "support/tempdir.h"
#include "support/xvfb.h"

namespace {

using namespace quenlaris;
using namespace quenlaris::bench;
using VS = app::ViewerSession;

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reads the counter off B's framebuffer at the blocks' centres, as fast as the server answers,
// and times each new value from the moment the client drew it.
class GlassReader {
public:
    GlassReader(const std::string& display, Client& client, std::vector<QPoint> centres)
        : client_(client), centres_(std::move(centres)) {
        c_ = xcb_connect(display.c_str(), nullptr);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        thread_ = std::thread([this] { run(); });
    }
    ~GlassReader() {
        stop_ = true;
        thread_.join();
        xcb_disconnect(c_);
    }
    std::vector<double> take() {
        std::lock_guard lock(mutex_);
        return std::move(values_);
    }

private:
    void run() {
        const int left = centres_.front().x(), right = centres_.back().x(), y = centres_.front().y();
        const auto width = static_cast<std::uint16_t>(right - left + 1);
        std::optional<std::uint8_t> last;
        while (!stop_ && xcb_connection_has_error(c_) == 0) {
            auto* reply = xcb_get_image_reply(
                c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(left),
                                  static_cast<std::int16_t>(y), width, 1, ~0u),
                nullptr);
            if (reply == nullptr) break;
            const auto now = Clock::now();
            const std::uint8_t* px = xcb_get_image_data(reply);
            std::uint8_t gray = 0;
            bool clear = true;
            for (int i = 0; i < kBits; ++i) {
                const std::uint8_t g = px[(centres_[static_cast<size_t>(i)].x() - left) * 4 + 1];
                if (g > 190) gray |= static_cast<std::uint8_t>(1u << i);
                else if (g >= 60) clear = false;
            }
            free(reply);
            if (!clear) continue;
            std::uint8_t v = gray;
            for (std::uint8_t s = gray >> 1; s != 0; s >>= 1) v ^= s;
            if (last == v) continue;
            last = v;
            if (auto drawn = client_.drawn(v)) {
                std::lock_guard lock(mutex_);
                values_.push_back(ms(now - *drawn));
            }
        }
    }

    Client& client_;
    std::vector<QPoint> centres_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<double> values_;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    // "--gl": draw with GL even where GL is a rasteriser on the processor (Mesa under Xvfb), which
    // the app leaves to the painter.
    if (argc > 1 && std::string_view(argv[1]) == "--gl") setenv("QUENLARIS_RENDER", "gl", 1);
    spdlog::set_level(spdlog::level::off);
    test::Xvfb a("1920x1080x24"), b("1920x1080x24");
    if (!a.ok() || !b.ok()) {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    Client client(a.display());

    // The baseline: a plain core session in this process.
    HostProcess first = start_host(a.display());
    if (first.port == 0) {
        std::fprintf(stderr, "the host did not start\n");
        return 1;
    }
    const E2eResult inproc = run_e2e(client, first.port, first.pid);
    stop_host(first);

    // The app on B, its session through libquenlaris.
    test::TempDir home;
    appEnvironment(home, b.display());
    QApplication qapp(argc, argv);
    HostProcess second = start_host(a.display());
    if (second.port == 0) {
        std::fprintf(stderr, "the host did not start\n");
        return 1;
    }
    auto core = app::Core::create(QString::fromStdString((home.path() / "core").string()));
    const QString address = QStringLiteral("127.0.0.1:%1").arg(second.port);
    auto session = std::make_unique<VS>(core, address, VS::Mode::Control);
    QWidget window(nullptr, Qt::FramelessWindowHint);
    auto* col = new QVBoxLayout(&window);
    col->setContentsMargins(0, 0, 0, 0);
    auto* screen = new app::RemoteScreen(session.get(), 0, "principal", true, &window);
    col->addWidget(screen);
    window.setGeometry(0, 0, 1920, 1080);
    window.show();
    session->connect(app::ConnectionTarget::Direct{address, ""}, std::nullopt);
    // A host met for the first time is asked about; the person says it is the one.
    if (!pumpUntil([&] {
            if (std::holds_alternative<VS::ConfirmingHost>(session->phase())) session->confirmHost(true);
            return screen->view()->presentLatencies().size() >= 10;
        }, std::chrono::seconds(60))) {
        std::fprintf(stderr, "no picture reached the window\n");
        return 1;
    }
    pump(std::chrono::duration_cast<std::chrono::milliseconds>(kWarmup));

    // Rendering and processor time, with nothing else reading B.
    std::vector<double> render;
    auto* view = screen->view();
    auto collect = QObject::connect(view, &app::RemoteScreenView::presented, view, [&render, view] {
        if (!view->presentLatencies().empty()) render.push_back(static_cast<double>(view->presentLatencies().back()) / 1000.0);
    });
    const auto decodedBefore = screen->renderer()->decodedPictures();
    const double cpuStart = processCpuSeconds();
    const auto wallStart = Clock::now();
    pump(std::chrono::duration_cast<std::chrono::milliseconds>(kMeasure));
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    const double cpuPercent = (processCpuSeconds() - cpuStart) / wall * 100.0;
    const double fps = (screen->renderer()->decodedPictures() - decodedBefore) / wall;
    QObject::disconnect(collect);

    // Glass to glass: the blocks' centres on B, found once from where the picture lies.
    const QRectF picture = screen->view()->pictureRect();
    const double scale = picture.width() / 1920.0;
    std::vector<QPoint> centres;
    for (int i = 0; i < kBits; ++i) {
        const QPointF onA(kPlain.x + i * kPlain.step + kPlain.side / 2.0, kPlain.y + kPlain.side / 2.0);
        centres.push_back(screen->view()->mapToGlobal((picture.topLeft() + onA * scale).toPoint()));
    }
    std::vector<double> glass;
    {
        GlassReader reader(b.display(), client, centres);
        pump(std::chrono::duration_cast<std::chrono::milliseconds>(kMeasure));
        glass = reader.take();
    }

    const bool gl = screen->view()->usesGl();
    delete screen;
    session->close();
    session.reset();
    core->shutdown();
    stop_host(second);

    const double appP50 = percentile(glass, 0.5);
    const double inprocP50 = percentile(inproc.latency, 0.5);
    std::printf("render_path_gl=%d\n", gl ? 1 : 0);
    std::printf("render_ms_p50=%.2f\n", percentile(render, 0.5));
    std::printf("render_ms_p99=%.2f\n", percentile(render, 0.99));
    std::printf("render_samples=%zu\n", render.size());
    std::printf("viewer_cpu_percent=%.1f\n", cpuPercent);
    std::printf("app_fps=%.1f\n", fps);
    std::printf("app_latency_p50_ms=%.2f\n", appP50);
    std::printf("app_latency_p99_ms=%.2f\n", percentile(glass, 0.99));
    std::printf("app_latency_samples=%zu\n", glass.size());
    std::printf("app_inproc_latency_p50_ms=%.2f\n", inprocP50);
    std::printf("app_latency_overhead_ratio=%.3f\n", inprocP50 > 0 ? appP50 / inprocP50 : 0.0);
    std::fflush(stdout);
    return 0;
}
