// The session page on loopback, against the session benchmark's host process with its counter
// client changing a private 1920x1080 Xvfb (A) 30 times a second; the app runs in this process on
// a second Xvfb (B). Measures, in alternating rounds with a fresh host each:
// - from `openSession` to the first picture presented in the new session page, next to the time
//   from ql_session_connect to the first frame event of a bare C-interface viewer;
// - the bytes per second the host sends (counted by a loopback relay in front of it) while every
//   window of the session is hidden, minimised, covered whole by another window, or on another
//   virtual desktop (the desktops written on the server as a window manager writes them),
//   against while its page is shown.
// Prints name=value lines.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <xcb/xcb.h>
#include <QPointer>
#include <QSettings>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include <spdlog/spdlog.h>

#include "app/desktop/system_events.h"
#include "app/models/app_model.h"
#include "app/models/secret_store.h"
#include "app/screen/remote_screen.h"
#include "app/ui/session/session_window.h"
#include "app/ui/session/tab_host.h"
#include "app/ui/shell.h"
#include "bench/app/app_bench.h"
#include "bench/session/rig.h"
#include "support/lossy_udp.h"
#include "support/tempdir.h"
#include "support/xvfb.h"

namespace {

using namespace quenlaris;
using namespace quenlaris::bench;
using VS = app::ViewerSession;

// Nine alternating rounds: the median holds against the load spikes of a shared machine.
constexpr int kRounds = 9;
constexpr auto kRateWindow = std::chrono::seconds(5);

// No logind: the benchmark's app hears of no sleep or wake.
struct QuietSystemEvents : app::SystemEvents {};

// The bare viewer: the moment of its first frame event.
struct FirstFrame {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Clock::time_point> at;
};

extern "C" void onViewerEvent(void* user, QlViewerEvent event) {
    if (event.kind != QL_VIEWER_FRAME) return;
    auto* f = static_cast<FirstFrame*>(user);
    std::lock_guard lock(f->mutex);
    if (!f->at) f->at = Clock::now();
    f->cv.notify_all();
}

std::optional<double> coreFirstFrameMs(QlCore* core, std::uint16_t port) {
    FirstFrame first;
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const auto start = Clock::now();
    QlSession* session = ql_session_connect(core, address.c_str(), nullptr, nullptr, QL_MODE_CONTROL, 0, &first,
                                            &onViewerEvent);
    if (session == nullptr) return std::nullopt;
    std::optional<double> out;
    {
        std::unique_lock lock(first.mutex);
        if (first.cv.wait_for(lock, std::chrono::seconds(60), [&] { return first.at.has_value(); }))
            out = ms(*first.at - start);
    }
    ql_session_free(session);
    return out;
}

app::SessionWindow* pageOf(app::Shell& shell, VS* session) {
    return qobject_cast<app::SessionWindow*>(shell.windows()->find(app::WindowManager::sessionKey(session->id())));
}

bool presented(app::SessionWindow* page) {
    return page != nullptr && !page->remoteScreens().isEmpty() &&
           !page->remoteScreens().front()->view()->presentLatencies().empty();
}

// Opens a session page to the port and waits for its first picture; the page, or null.
struct Stages {
    double running = -1, sample = -1, decoded = -1;
};

app::SessionWindow* openPage(app::AppModel& model, app::Shell& shell, std::uint16_t port, double* elapsedMs,
                             Stages* stages = nullptr) {
    const auto start = Clock::now();
    VS* session = model.openSession(app::ConnectionTarget::direct(QStringLiteral("127.0.0.1:%1").arg(port), ""),
                                    std::nullopt, VS::Mode::Control);
    if (session == nullptr) return nullptr;
    QPointer<app::SessionWindow> page = pageOf(shell, session);
    // Where the time goes: the session running, its first sample at the page's screen, decoded.
    Stages st;
    // Looked at every millisecond, for the figure's precision.
    if (!pumpUntil([&] {
            const double now = ms(Clock::now() - start);
            // A host met for the first time is asked about; the person says it is the one.
            if (std::holds_alternative<VS::ConfirmingHost>(session->phase())) session->confirmHost(true);
            if (st.running < 0 && std::holds_alternative<VS::Running>(session->phase())) st.running = now;
            if (st.sample < 0 && session->framesDelivered() > 0) st.sample = now;
            if (st.decoded < 0 && page && !page->remoteScreens().isEmpty() &&
                page->remoteScreens().front()->renderer()->decodedPictures() > 0)
                st.decoded = now;
            return presented(page);
        }, std::chrono::seconds(60), std::chrono::milliseconds(1)))
        return nullptr;
    if (stages != nullptr) *stages = st;
    *elapsedMs = ms(Clock::now() - start);
    return page;
}

void closePage(app::SessionWindow* page) {
    app::TabHostWindow::hostOf(page)->close();
    pump(std::chrono::milliseconds(300));
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// A window manager's desktops, written on the app's own server connection.
void setDesktop(xcb_window_t window, const char* property, std::uint32_t value) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11->connection();
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(property)), property), nullptr);
    if (reply == nullptr) return;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, reply->atom, XCB_ATOM_CARDINAL, 32, 1, &value);
    std::free(reply);
    xcb_flush(c);
}

xcb_window_t rootWindow() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return xcb_setup_roots_iterator(xcb_get_setup(x11->connection())).data->root;
}

// Starts and stops the hosts from a small process forked before the app is loaded. A host forked
// from this process would share its pages copy-on-write, so that every page the app then writes
// (the new page, the decoder's buffers) costs a copy in the timed window, which a viewer does not
// pay and the bare viewer, writing little, hardly pays at all.
class HostLauncher {
public:
    explicit HostLauncher(const std::string& display) {
        int down[2], up[2];
        if (pipe(down) != 0) return;
        if (pipe(up) != 0) {
            close(down[0]);
            close(down[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(down[1]);
            close(up[0]);
            serve(display, down[0], up[1]);
        }
        close(down[0]);
        close(up[1]);
        to_ = down[1];
        from_ = up[0];
    }
    ~HostLauncher() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    // The new host's port; 0 when it did not start.
    std::uint16_t start() {
        std::uint16_t port = 0;
        if (!ask('s') || read(from_, &port, sizeof port) != sizeof port) return 0;
        return port;
    }
    void stop() {
        char done = 0;
        if (ask('t')) (void)!read(from_, &done, 1);
    }

private:
    bool ask(char command) { return to_ >= 0 && write(to_, &command, 1) == 1; }
    [[noreturn]] static void serve(const std::string& display, int in, int out) {
        HostProcess host;
        char command = 0;
        while (read(in, &command, 1) == 1) {
            if (command == 's') {
                stop_host(host);
                host = start_host(display);
                (void)!write(out, &host.port, sizeof host.port);
            } else {
                stop_host(host);
                (void)!write(out, "", 1);
            }
        }
        stop_host(host);
        _exit(0);
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    spdlog::set_level(spdlog::level::off);
    test::Xvfb a("1920x1080x24"), b("1920x1080x24");
    if (!a.ok() || !b.ok()) {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    HostLauncher hosts(a.display());
    Client client(a.display());
    test::TempDir home;
    appEnvironment(home, b.display());
    QApplication qapp(argc, argv);

    QlCore* bare = ql_core_new((home.path() / "bare").c_str());
    app::AppModelOptions o;
    o.directPort = 0;
    o.configDirectory = QString::fromStdString((home.path() / "app").string());
    o.settings = std::make_shared<QSettings>(QString::fromStdString((home.path() / "app.conf").string()),
                                             QSettings::IniFormat);
    o.secrets = std::make_shared<app::MemorySecretStore>();
    o.systemEvents = std::make_shared<QuietSystemEvents>();
    auto model = std::make_unique<app::AppModel>(std::move(o));
    auto shell = std::make_unique<app::Shell>(model.get());
    if (bare == nullptr || model->core() == nullptr) {
        std::fprintf(stderr, "no core\n");
        return 1;
    }

    // First picture: the bare viewer and the app in turns, each against a fresh host. The first
    // round only warms up (libraries loaded, fonts and the first windows made).
    std::vector<double> core, page, running, sample, decoded;
    for (int round = -1; round < kRounds; ++round) {
        std::uint16_t port = hosts.start();
        if (port == 0) return std::fprintf(stderr, "the host did not start\n"), 1;
        if (auto t = coreFirstFrameMs(bare, port); t && round >= 0) core.push_back(*t);
        hosts.stop();

        port = hosts.start();
        if (port == 0) return std::fprintf(stderr, "the host did not start\n"), 1;
        double t = 0;
        Stages st;
        if (app::SessionWindow* p = openPage(*model, *shell, port, &t, &st)) {
            if (round >= 0) {
                page.push_back(t);
                running.push_back(st.running);
                sample.push_back(st.sample);
                decoded.push_back(st.decoded);
            }
            closePage(p);
        }
        hosts.stop();
    }
    if (core.empty() || page.empty()) {
        std::fprintf(stderr, "no first picture\n");
        return 1;
    }

    // The host's bytes with the page shown, then with every window of the session hidden.
    const std::uint16_t port = hosts.start();
    if (port == 0) return std::fprintf(stderr, "the host did not start\n"), 1;
    double shownKbps = 0, shownPackets = 0;
    struct Unseen {
        const char* name;
        double kbps = 0, packets = 0;
    };
    Unseen hidden{"hidden"}, minimized{"minimized"}, covered{"covered"}, otherDesktop{"other_desktop"};
    {
        test::LossyUdp relay(port, {});
        double t = 0;
        app::SessionWindow* p = openPage(*model, *shell, relay.port(), &t);
        if (p == nullptr) return std::fprintf(stderr, "no picture through the relay\n"), 1;
        // Kilobits per second, and the packets per second beside them (what a link's upkeep costs
        // shows as a few small packets).
        const auto rate = [&relay](double* packetsPerSecond) {
            const std::uint64_t before = relay.bytes_from_target(), packets = relay.packets_from_target();
            const auto start = Clock::now();
            pump(std::chrono::duration_cast<std::chrono::milliseconds>(kRateWindow));
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            *packetsPerSecond = double(relay.packets_from_target() - packets) / seconds;
            return double(relay.bytes_from_target() - before) * 8.0 / 1000.0 / seconds;
        };
        // Each unseen state: the pause reaches the host and what was on its way arrives, then
        // the rate; then the window is seen again and the stream comes back.
        const auto measure = [&](Unseen& u, const std::function<void()>& enter, const std::function<void()>& leave) {
            enter();
            pump(std::chrono::seconds(2));
            u.kbps = rate(&u.packets);
            leave();
            pump(std::chrono::seconds(2));
        };
        pump(std::chrono::duration_cast<std::chrono::milliseconds>(kWarmup));
        shownKbps = rate(&shownPackets);
        app::TabHostWindow* window = app::TabHostWindow::hostOf(p);
        measure(hidden, [&] { window->hide(); }, [&] { window->show(); });
        measure(minimized, [&] { window->showMinimized(); }, [&] { window->showNormal(); });
        QWidget cover;
        cover.setWindowFlags(Qt::X11BypassWindowManagerHint | Qt::FramelessWindowHint);
        measure(covered,
                [&] {
                    cover.setGeometry(window->frameGeometry().adjusted(-4, -4, 4, 4));
                    cover.show();
                    cover.raise();
                },
                [&] { cover.hide(); });
        const auto id = static_cast<xcb_window_t>(window->winId());
        setDesktop(rootWindow(), "_NET_CURRENT_DESKTOP", 0);
        setDesktop(id, "_NET_WM_DESKTOP", 0);
        pump(std::chrono::milliseconds(500));
        measure(otherDesktop, [&] { setDesktop(rootWindow(), "_NET_CURRENT_DESKTOP", 1); },
                [&] { setDesktop(rootWindow(), "_NET_CURRENT_DESKTOP", 0); });
        closePage(p);
    }
    hosts.stop();
    shell.reset();
    model->shutdown();
    model.reset();
    ql_core_free(bare);

    const double pageMs = median(page), coreMs = median(core);
    std::printf("first_image_ms=%.1f\n", pageMs);
    std::printf("core_first_frame_ms=%.1f\n", coreMs);
    std::printf("first_image_overhead_ratio=%.3f\n", coreMs > 0 ? pageMs / coreMs : 0.0);
    std::printf("first_image_rounds=%zu\n", page.size());
    std::printf("first_image_running_ms=%.1f\n", median(running));
    std::printf("first_image_first_sample_ms=%.1f\n", median(sample));
    std::printf("first_image_decoded_ms=%.1f\n", median(decoded));
    std::printf("shown_video_kbps=%.1f\n", shownKbps);
    std::printf("shown_packets_per_s=%.1f\n", shownPackets);
    for (const Unseen* u : {&hidden, &minimized, &covered, &otherDesktop}) {
        std::printf("%s_video_kbps=%.1f\n", u->name, u->kbps);
        std::printf("%s_packets_per_s=%.1f\n", u->name, u->packets);
        std::printf("%s_video_kbps_ratio=%.4f\n", u->name, shownKbps > 0 ? u->kbps / shownKbps : 0.0);
    }
    std::fflush(stdout);
    return 0;
}
