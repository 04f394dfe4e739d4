// Copied files through the clipboard between a real viewer and a real host on loopback, both
// with in-memory clipboards: the viewer copies a folder, and once its offer is on the host the
// paste shortcut goes through the viewer's input; timed from that shortcut to the copied folder
// on the host's clipboard (every file fetched, the set complete).
//   - 5,000 files of 4 KiB: clip_files_per_s (the median of three rounds), beside
//     local_copy_files_per_s (the same folder copied file by file on the same disk in the same run);
//   - four files of 256 MiB: clip_mbps, beside clip_baseline_send_mbps (the same 1 GiB as one
//     ordinary file sent over the same session) and their ratio clip_mbps_ratio.
// Prints name=value lines.
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/loopback_session.h"
#include "capture/synthetic.h"
#include "input/injector.h"
#include "input/recording.h"
#include "platform/clipboard.h"
#include "platform/privacy.h"
#include "support/tempdir.h"

namespace {

namespace stdfs = std::filesystem;
namespace h = quenlaris::core::host;
namespace vw = quenlaris::core::viewer;
namespace lk = quenlaris::transport::link;
namespace cb = quenlaris::platform::clipboard;
using quenlaris::proto::input::InputEvent;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSmallFiles = 5'000;
constexpr std::size_t kSmallSize = 4 * 1024;
constexpr std::size_t kLargeFiles = 4;
constexpr std::size_t kLargeSize = std::size_t{256} << 20;
constexpr auto kLimit = std::chrono::seconds(900);
// Time for the viewer to walk its copy and for the offer to cross the link once the viewer has
// taken the copy from its clipboard.
constexpr auto kOfferSettles = std::chrono::seconds(2);

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// An in-memory clipboard both the session (on the runtime's threads) and the bench use, noting
// when the session took an outside change and when it wrote.
class WatchedClipboard : public cb::Clipboard {
public:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        cb::MemoryClipboard clipboard;
        std::size_t taken = 0;  // outside changes the session has taken
        std::size_t writes = 0;
        std::optional<cb::ClipboardContent> written;
        Clock::time_point written_at;
    };
    explicit WatchedClipboard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::optional<cb::ClipboardContent> read() override {
        std::lock_guard lock(state_->mutex);
        return state_->clipboard.read();
    }
    void write(const cb::ClipboardContent& content) override {
        const auto now = Clock::now();
        std::lock_guard lock(state_->mutex);
        state_->clipboard.write(content);
        state_->written = content;
        state_->written_at = now;
        ++state_->writes;
        state_->changed.notify_all();
    }
    std::optional<cb::ClipboardContent> poll_external_change() override {
        std::lock_guard lock(state_->mutex);
        auto change = state_->clipboard.poll_external_change();
        if (change) {
            ++state_->taken;
            state_->changed.notify_all();
        }
        return change;
    }

private:
    std::shared_ptr<State> state_;
};

// The viewer's events the bench looks at, taken off the session's queue as the app would.
struct Events {
    std::mutex mutex;
    std::condition_variable arrived;
    bool started = false;
    bool ended = false;
    std::vector<std::uint32_t> complete, failed;

    template <class Pred>
    bool wait(Pred pred, std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, limit, [&] { return pred() || ended; }) && pred();
    }
};

void write_pattern(const stdfs::path& path, std::size_t size, unsigned seed) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(std::min<std::size_t>(size, 1 << 20));
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + seed * 7 + 1);
    for (std::size_t done = 0; done < size; done += block.size()) {
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
    }
}

// Files and bytes under a folder.
std::pair<std::size_t, std::uintmax_t> count_tree(const stdfs::path& root) {
    std::size_t files = 0;
    std::uintmax_t bytes = 0;
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) {
            ++files;
            bytes += it->file_size(ec);
        }
    }
    return {files, bytes};
}

// A host with recording input and a watched clipboard, and a control viewer with its own, on
// one loopback session.
class Session {
public:
    Session(quenlaris::runtime::Runtime& rt, const stdfs::path& base) {
        h::HostServices services;
        quenlaris::capture::SyntheticOptions screens;
        screens.screens = {{0, 0, 640, 360}};
        services.capture = quenlaris::capture::Source::synthetic(screens);
        services.injector = [backend = std::make_shared<quenlaris::input::RecordingBackend>()](quenlaris::input::Rect r) {
            return std::make_shared<quenlaris::input::Injector>(backend, r);
        };
        services.injector_permission = [] { return true; };
        services.guard = [] { return std::make_unique<quenlaris::platform::guard::RecordingGuard>(); };
        services.clipboard = [c = host_clipboard] { return std::make_unique<WatchedClipboard>(c); };
        services.keep_awake = [](std::string_view) { return std::shared_ptr<void>(); };
        services.hardware = quenlaris::codec::HardwarePolicy::Never;
        services.blocking = &rt.blocking_pool();
        services.download_dir = base / "recibidos";
        services.clipboard_area = base / "area-anfitrion";
        vw::ViewerConfig config;
        config.mode = quenlaris::proto::control::SessionMode::Control;
        vw::ViewerServices vs;
        vs.blocking = &rt.blocking_pool();
        vs.keep_awake = [](std::string_view) { return std::shared_ptr<void>(); };
        vs.clipboard = [c = viewer_clipboard] { return std::make_unique<WatchedClipboard>(c); };
        vs.download_dir = base / "descargas";
        vs.clipboard_area = base / "area-visor";
        session_ = quenlaris::bench::LoopbackSession::open(rt, std::move(services), config, std::move(vs));

        // The app side takes the events as they come.
        asio::co_spawn(
            rt.executor(),
            [events = events_, rx = std::move(session_->events)]() mutable -> asio::awaitable<void> {
                while (auto e = co_await rx.recv()) {
                    std::lock_guard lock(events->mutex);
                    if (std::holds_alternative<vw::ViewerEvent::Started>(*e)) events->started = true;
                    if (const auto* c = std::get_if<vw::ViewerEvent::FileComplete>(&*e)) events->complete.push_back(c->id);
                    if (const auto* f = std::get_if<vw::ViewerEvent::FileFailed>(&*e)) {
                        std::fprintf(stderr, "transfer %u failed: %s\n", f->id, f->reason.c_str());
                        events->failed.push_back(f->id);
                    }
                    events->arrived.notify_all();
                }
                std::lock_guard lock(events->mutex);
                events->ended = true;
                events->arrived.notify_all();
            },
            asio::detached);
        if (!events_->wait([&] { return events_->started; }, std::chrono::seconds(60))) {
            throw std::runtime_error("the session did not start");
        }
    }

    // Copies `folder` on the viewer and pastes it into the session: the seconds from the paste
    // shortcut to the folder on the host's clipboard, and that folder; none when it never came.
    std::optional<std::pair<double, stdfs::path>> copy_and_paste(const stdfs::path& folder) {
        auto& v = *viewer_clipboard;
        {
            std::unique_lock lock(v.mutex);
            const auto taken = v.taken;
            v.clipboard.external(cb::ClipboardContent(cb::ClipboardContent::Files{{folder}}));
            // The viewer looks at its clipboard twice a second.
            if (!v.changed.wait_for(lock, std::chrono::seconds(30), [&] { return v.taken > taken; })) return std::nullopt;
        }
        std::this_thread::sleep_for(kOfferSettles);

        auto& hc = *host_clipboard;
        std::size_t writes = 0;
        {
            std::lock_guard lock(hc.mutex);
            writes = hc.writes;
        }
        // Control+V, pressed and released.
        const auto start = Clock::now();
        (void)session_->input.try_send(InputEvent{InputEvent::Key{{0x19}, true, 0x02}});
        (void)session_->input.try_send(InputEvent{InputEvent::Key{{0x19}, false, 0x02}});
        std::unique_lock lock(hc.mutex);
        if (!hc.changed.wait_for(lock, kLimit, [&] { return hc.writes > writes; })) return std::nullopt;
        const auto* files = hc.written ? std::get_if<cb::ClipboardContent::Files>(&*hc.written) : nullptr;
        if (files == nullptr || files->paths.size() != 1) return std::nullopt;
        return std::pair{seconds_between(start, hc.written_at), files->paths.front()};
    }

    // Sends `file` as an ordinary transfer: the seconds until the host has it.
    std::optional<double> send_file(const stdfs::path& file, std::uint32_t id) {
        const auto start = Clock::now();
        if (session_->commands.try_send(vw::ViewerCommand::SendFile{id, file}) != quenlaris::runtime::TrySend::Sent) return std::nullopt;
        const bool ended = events_->wait(
            [&] {
                return std::find(events_->complete.begin(), events_->complete.end(), id) != events_->complete.end() ||
                       std::find(events_->failed.begin(), events_->failed.end(), id) != events_->failed.end();
            },
            kLimit);
        std::lock_guard lock(events_->mutex);
        if (!ended || std::find(events_->complete.begin(), events_->complete.end(), id) == events_->complete.end()) {
            return std::nullopt;
        }
        return seconds_between(start, Clock::now());
    }

    std::shared_ptr<WatchedClipboard::State> host_clipboard = std::make_shared<WatchedClipboard::State>();
    std::shared_ptr<WatchedClipboard::State> viewer_clipboard = std::make_shared<WatchedClipboard::State>();

private:
    std::shared_ptr<Events> events_ = std::make_shared<Events>();
    std::unique_ptr<quenlaris::bench::LoopbackSession> session_;
};

// The folder pasted on the host, checked whole; its files per second and bits per second.
struct Figures {
    double files_per_s = 0, mbps = 0;
};

std::optional<Figures> paste_folder(Session& session, const stdfs::path& folder, std::size_t files, std::size_t size) {
    auto pasted = session.copy_and_paste(folder);
    if (!pasted) {
        std::fprintf(stderr, "%s: nothing reached the host's clipboard\n", folder.c_str());
        return std::nullopt;
    }
    const auto [got_files, got_bytes] = count_tree(pasted->second);
    std::error_code ec;
    stdfs::remove_all(pasted->second.parent_path(), ec);  // the set's folder in the host's area
    if (got_files != files || got_bytes != files * size) {
        std::fprintf(stderr, "%s: the host got %zu files, %ju bytes\n", folder.c_str(), got_files, got_bytes);
        return std::nullopt;
    }
    const double t = pasted->first;
    return Figures{files / t, files * size * 8.0 / t / 1e6};
}

int run(const stdfs::path& base) {
    quenlaris::runtime::Runtime rt;
    const auto small = base / "pequenos";
    const auto large = base / "grandes";
    stdfs::create_directories(small);
    stdfs::create_directories(large);

    // 5,000 small files: copied file by file on the same disk, then pasted through the session in
    // three rounds (a folder each, as three copies): the median round is the figure, the slowest
    // is printed beside it.
    for (std::size_t i = 0; i < kSmallFiles; ++i) write_pattern(small / ("archivo-" + std::to_string(i) + ".txt"), kSmallSize, i);
    const auto copy_to = base / "copia-local";
    stdfs::create_directories(copy_to);
    const auto copy_start = Clock::now();
    for (const auto& e : stdfs::directory_iterator(small)) stdfs::copy_file(e.path(), copy_to / e.path().filename());
    const double local_files_per_s = kSmallFiles / seconds_between(copy_start, Clock::now());
    stdfs::remove_all(copy_to);

    Session session(rt, base);
    std::vector<double> rounds;
    for (int round = 0; round < 3; ++round) {
        const auto folder = base / ("pequenos-" + std::to_string(round));
        stdfs::copy(small, folder);
        auto figures = paste_folder(session, folder, kSmallFiles, kSmallSize);
        stdfs::remove_all(folder);
        if (!figures) break;
        rounds.push_back(figures->files_per_s);
    }
    stdfs::remove_all(small);
    std::sort(rounds.begin(), rounds.end());
    const double files_per_s = rounds.size() == 3 ? rounds[1] : 0.0;
    std::printf("clip_files_per_s=%.1f\n", files_per_s);
    std::printf("clip_files_per_s_slowest_round=%.1f\n", rounds.size() == 3 ? rounds[0] : 0.0);
    std::printf("local_copy_files_per_s=%.1f\n", local_files_per_s);
    std::printf("clip_files_ratio=%.3f\n", files_per_s / local_files_per_s);
    std::fflush(stdout);

    // 1 GiB: four files of 256 MiB pasted, then the same bytes as one ordinary file.
    for (std::size_t i = 0; i < kLargeFiles; ++i) write_pattern(large / ("parte-" + std::to_string(i) + ".bin"), kLargeSize, i);
    auto large_figures = paste_folder(session, large, kLargeFiles, kLargeSize);
    stdfs::remove_all(large);
    const auto whole = base / "entero.bin";
    write_pattern(whole, kLargeFiles * kLargeSize, 9);
    auto sent = session.send_file(whole, 1);
    stdfs::remove(whole);
    std::error_code ec;
    stdfs::remove_all(base / "recibidos", ec);
    const double baseline = sent ? kLargeFiles * kLargeSize * 8.0 / *sent / 1e6 : 0.0;
    if (!sent) std::fprintf(stderr, "the ordinary send of 1 GiB failed\n");
    std::printf("clip_mbps=%.1f\n", large_figures ? large_figures->mbps : 0.0);
    std::printf("clip_baseline_send_mbps=%.1f\n", baseline);
    std::printf("clip_mbps_ratio=%.3f\n", large_figures && baseline > 0 ? large_figures->mbps / baseline : 0.0);
    return 0;
}

pid_t child = -1;
void forward(int sig) {
    if (child > 0) ::kill(child, sig);
}

}  // namespace

int main() {
    quenlaris::test::TempDir tmp;
    // The sources, the copies on both sides and the baseline's file, at most at once.
    constexpr std::uint64_t kNeeded = std::uint64_t{5} << 30;
    struct statvfs vfs{};
    if (::statvfs(tmp.path().c_str(), &vfs) == 0 && std::uint64_t{vfs.f_bavail} * vfs.f_frsize < kNeeded) {
        std::fprintf(stderr, "clipfiles: not enough free disk space under %s\n", tmp.path().c_str());
        return 0;
    }
    // The run is a child process, so that its gigabytes go with the temporary folder however it
    // ends: interrupted, killed or crashed.
    std::fflush(nullptr);
    child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        // Whatever falls back to the default clipboard area lands here too, never in the user's cache.
        ::setenv("XDG_CACHE_HOME", (tmp.path() / "cache").c_str(), 1);
        int rc = 1;
        try {
            rc = run(tmp.path());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "clipfiles: %s\n", e.what());
        }
        std::fflush(nullptr);
        ::_exit(rc);
    }
    std::signal(SIGINT, forward);
    std::signal(SIGTERM, forward);
    std::signal(SIGHUP, forward);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
