#include "platform/privacy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include "input/display.h"
#include "logging/area.h"

namespace quenlaris::platform {

namespace {
const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = logging::logger("quenlaris_platform::guard");
    return logger;
}
}  // namespace

namespace guard {
namespace {

using namespace std::chrono_literals;

// How long set_block_input waits for the X server before it answers false.
constexpr auto kBlockWait = 5s;

class RandrGamma final : public GammaControl {
public:
    explicit RandrGamma(xcb_connection_t* c) : c_(c) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~RandrGamma() override { xcb_disconnect(c_); }

    std::vector<GammaRamps> read() override {
        std::vector<GammaRamps> out;
        auto* res = xcb_randr_get_screen_resources_current_reply(
            c_, xcb_randr_get_screen_resources_current(c_, root_), nullptr);
        if (!res) return out;
        const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res);
        const int n = xcb_randr_get_screen_resources_current_crtcs_length(res);
        for (int i = 0; i < n; ++i) {
            auto* info = xcb_randr_get_crtc_info_reply(
                c_, xcb_randr_get_crtc_info(c_, crtcs[i], res->config_timestamp), nullptr);
            const bool active = info && info->mode != XCB_NONE;
            std::free(info);
            if (!active) continue;
            auto* g = xcb_randr_get_crtc_gamma_reply(c_, xcb_randr_get_crtc_gamma(c_, crtcs[i]), nullptr);
            if (g && g->size > 0) {
                GammaRamps r{crtcs[i], {}, {}, {}};
                const std::uint16_t* red = xcb_randr_get_crtc_gamma_red(g);
                const std::uint16_t* green = xcb_randr_get_crtc_gamma_green(g);
                const std::uint16_t* blue = xcb_randr_get_crtc_gamma_blue(g);
                r.red.assign(red, red + g->size);
                r.green.assign(green, green + g->size);
                r.blue.assign(blue, blue + g->size);
                out.push_back(std::move(r));
            }
            std::free(g);
        }
        std::free(res);
        return out;
    }

    bool write(const GammaRamps& r) override {
        if (r.red.size() != r.green.size() || r.red.size() != r.blue.size() || r.red.size() > 0xFFFF) return false;
        auto cookie = xcb_randr_set_crtc_gamma_checked(c_, r.crtc, static_cast<std::uint16_t>(r.red.size()),
                                                       r.red.data(), r.green.data(), r.blue.data());
        xcb_generic_error_t* error = xcb_request_check(c_, cookie);
        std::free(error);
        return error == nullptr && !xcb_connection_has_error(c_);
    }

private:
    xcb_connection_t* c_;
    xcb_window_t root_;
};

GammaRamps zeroed(const GammaRamps& r) {
    return GammaRamps{r.crtc, std::vector<std::uint16_t>(r.red.size()), std::vector<std::uint16_t>(r.green.size()),
                      std::vector<std::uint16_t>(r.blue.size())};
}

// A child process that puts the saved ramps back if this process dies while the screens are
// dark. It keeps only the read end of a pipe: end of file (we died) restores; a byte 'x' (we
// restored ourselves) ends it quietly.
class Guardian {
public:
    Guardian(const GammaFactory& factory, const std::vector<GammaRamps>& saved) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Keep nothing of ours open (our X connections above all: a grab or a window must
            // end when we die), survive the terminal's signals to the process group.
            if (p[0] != 3) ::dup2(p[0], 3);
            const int null = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
            ::close_range(4, ~0U, 0);
            ::setsid();
            ::signal(SIGINT, SIG_IGN);
            ::signal(SIGHUP, SIG_IGN);
            char b = 0;
            ssize_t n;
            do {
                n = ::read(3, &b, 1);
            } while (n < 0 && errno == EINTR);
            if (n == 1 && b == 'x') ::_exit(0);
            if (auto gamma = factory()) {
                for (const auto& r : saved) gamma->write(r);
            }
            ::_exit(0);
        }
        ::close(p[0]);
        if (pid_ < 0) {
            ::close(p[1]);
            return;
        }
        fd_ = p[1];
    }

    // We restored the ramps ourselves: the guardian ends without touching them.
    ~Guardian() {
        if (fd_ >= 0) {
            const char x = 'x';
            (void)::write(fd_, &x, 1);
            ::close(fd_);
        }
        if (pid_ > 0) {
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }

    bool running() const { return fd_ >= 0; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

// The measures on one X display, shared by every session of this process that guards it: one X
// connection whose thread grabs, blanks and restores. The holders' counts live here too.
class DisplayGuard {
public:
    explicit DisplayGuard(GuardOptions options) : options_(std::move(options)) {}

    ~DisplayGuard() {
        if (!thread_.joinable()) return;
        enqueue(Command{Command::Quit, false, nullptr});
        thread_.join();
    }

    // Connects on first use; false without an X server.
    bool started() { return ensure_started(); }

    // Asynchronous; idempotent, like block.
    void set_blank(bool on) { enqueue(Command{Command::Blank, on, nullptr}); }

    // Whether input is blocked once the server has carried it out (off answers false).
    std::future<bool> set_block(bool on) { return ask(Command::Block, on); }

    // Answers false once everything asked before is done.
    std::future<bool> flush() { return ask(Command::Flush, false); }

    bool hidden_from_capture() const { return hidden_from_capture_.load(); }

    // False once the X connection broke: a new guard of the display needs a new one.
    bool serving() {
        std::lock_guard lock(queue_mutex_);
        return !stopped_;
    }

    // How many holders ask for each measure; each count under its own mutex. The block mutex is
    // held across the wait for the server, so two holders' grabs and releases never cross.
    std::mutex blank_mutex;
    int blank_holders = 0;
    std::mutex block_mutex;
    int block_holders = 0;

private:
    struct Command {
        enum Kind { Blank, Block, Flush, Quit } kind;
        bool on;
        std::shared_ptr<std::promise<bool>> answer;
    };

    std::future<bool> ask(Command::Kind kind, bool on) {
        auto answer = std::make_shared<std::promise<bool>>();
        auto future = answer->get_future();
        enqueue(Command{kind, on, std::move(answer)});
        return future;
    }

    bool ensure_started() {
        std::lock_guard lock(start_mutex_);
        if (started_) return connected_;
        started_ = true;
        const std::string display = input::x11_display(options_.display);
        if (display.empty()) return false;
        c_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c_)) {
            xcb_disconnect(c_);
            c_ = nullptr;
            return false;
        }
        if (!options_.gamma) options_.gamma = randr_gamma(display);
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        connected_ = true;
        thread_ = std::thread([this] {
            ::prctl(PR_SET_NAME, "ql-input-guard");
            run();
        });
        return true;
    }

    void enqueue(Command command) {
        {
            std::lock_guard lock(queue_mutex_);
            if (stopped_) {
                // Nobody serves requests any more (the X connection broke): answer at once.
                if (command.answer) command.answer->set_value(false);
                return;
            }
            queue_.push_back(std::move(command));
        }
        const char w = 'w';
        (void)::write(wake_[1], &w, 1);
    }

    void run() {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        auto* xi = xcb_get_extension_data(c_, &xcb_input_id);
        if (xi && xi->present) {
            auto* v = xcb_input_xi_query_version_reply(c_, xcb_input_xi_query_version(c_, 2, 2), nullptr);
            xi_ok_ = v && v->major_version >= 2;
            std::free(v);
            xi_opcode_ = xi->major_opcode;
        }
        if (xi_ok_) {
            // Devices plugged in while input is blocked are grabbed as they come.
            struct {
                xcb_input_event_mask_t head;
                std::uint32_t bits;
            } mask = {{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
            xcb_input_xi_select_events(c_, root_, 1, &mask.head);
            xcb_flush(c_);
        }
        const int fd = xcb_get_file_descriptor(c_);
        for (bool quit = false; !quit;) {
            std::deque<Command> commands;
            {
                std::lock_guard lock(queue_mutex_);
                commands.swap(queue_);
            }
            for (auto& command : commands) {
                if (command.kind == Command::Quit) {
                    quit = true;
                    break;
                }
                if (command.kind == Command::Blank) {
                    command.on ? blank() : unblank();
                } else if (command.kind == Command::Flush) {
                    command.answer->set_value(false);
                } else {
                    const bool blocked = command.on ? block() : (unblock(), false);
                    if (command.answer) command.answer->set_value(blocked);
                }
            }
            if (quit) break;
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            char buf[64];
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
            while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
                handle(ev);
                std::free(ev);
            }
            if (xcb_connection_has_error(c_)) {
                // Grabs and windows went with the connection; the ramps go back.
                grabbed_.clear();
                blocking_ = false;
                windows_.clear();
                unblank();
                fail_pending();
                break;
            }
        }
        unblock();
        unblank();
        xcb_disconnect(c_);
        c_ = nullptr;
    }

    // Answers every request still waiting after the thread stopped serving.
    void fail_pending() {
        std::lock_guard lock(queue_mutex_);
        stopped_ = true;
        for (auto& command : queue_) {
            if (command.answer) command.answer->set_value(false);
        }
        queue_.clear();
    }

    void handle(const xcb_generic_event_t* ev) {
        if ((ev->response_type & 0x7F) == XCB_GE_GENERIC) {
            auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(ev);
            if (ge->extension == xi_opcode_ && ge->event_type == XCB_INPUT_HIERARCHY && blocking_) {
                (void)grab_all();
            }
            // Grabbed physical input ends here, unseen by anyone.
            return;
        }
        if ((ev->response_type & 0x7F) == XCB_VISIBILITY_NOTIFY && !windows_.empty()) {
            // Something covered a blanking window: put ours back on top.
            const std::uint32_t above = XCB_STACK_MODE_ABOVE;
            for (xcb_window_t w : windows_) xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
            xcb_flush(c_);
        }
    }

    // Physical keyboards and pointers: every slave device but the XTest ones, which carry the
    // viewer's injected input.
    std::vector<xcb_input_device_id_t> physical_devices() {
        std::vector<xcb_input_device_id_t> out;
        auto* reply = xcb_input_xi_query_device_reply(c_, xcb_input_xi_query_device(c_, XCB_INPUT_DEVICE_ALL),
                                                      nullptr);
        if (!reply) return out;
        for (auto it = xcb_input_xi_query_device_infos_iterator(reply); it.rem; xcb_input_xi_device_info_next(&it)) {
            const auto* info = it.data;
            if (info->type != XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER &&
                info->type != XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD)
                continue;
            const std::string_view name(xcb_input_xi_device_info_name(info),
                                        static_cast<std::size_t>(xcb_input_xi_device_info_name_length(info)));
            if (name.find("XTEST") != std::string_view::npos) continue;
            out.push_back(info->deviceid);
        }
        std::free(reply);
        return out;
    }

    bool grab_all() {
        const std::uint32_t mask = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE |
                                   XCB_INPUT_XI_EVENT_MASK_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_BUTTON_RELEASE |
                                   XCB_INPUT_XI_EVENT_MASK_MOTION;
        const auto devices = physical_devices();
        std::set<xcb_input_device_id_t> now;
        bool all = true;
        for (auto id : devices) {
            auto* r = xcb_input_xi_grab_device_reply(
                c_,
                xcb_input_xi_grab_device(c_, root_, XCB_CURRENT_TIME, XCB_NONE, id, XCB_INPUT_GRAB_MODE_22_ASYNC,
                                         XCB_INPUT_GRAB_MODE_22_ASYNC, 0, 1, &mask),
                nullptr);
            const bool ok = r && r->status == XCB_GRAB_STATUS_SUCCESS;
            std::free(r);
            if (ok) now.insert(id);
            all = all && ok;
        }
        grabbed_ = std::move(now);
        return all;
    }

    bool block() {
        if (blocking_) return true;
        if (!xi_ok_) return false;
        if (!grab_all()) {
            // Part of the devices would still reach the desktop: take nothing.
            unblock();
            return false;
        }
        blocking_ = true;
        return true;
    }

    void unblock() {
        blocking_ = false;
        if (!c_ || xcb_connection_has_error(c_)) {
            grabbed_.clear();
            return;
        }
        for (auto id : grabbed_) xcb_input_xi_ungrab_device(c_, XCB_CURRENT_TIME, id);
        grabbed_.clear();
        sync();
    }

    void blank() {
        if (blanked_) return;
        blanked_ = true;
        gamma_ = options_.gamma ? options_.gamma() : nullptr;
        if (gamma_) saved_ = gamma_->read();
        if (!saved_.empty()) {
            guardian_ = std::make_unique<Guardian>(options_.gamma, saved_);
            bool ok = guardian_->running();
            for (const auto& r : saved_) ok = ok && gamma_->write(zeroed(r));
            if (ok) {
                log()->info("pantalla en negro: tapadas {} pantallas", saved_.size());
                hidden_from_capture_ = true;
                return;
            }
            restore_gamma();
        }
        cover_with_windows();
    }

    void restore_gamma() {
        if (gamma_) {
            for (const auto& r : saved_) gamma_->write(r);
        }
        guardian_.reset();  // after restoring: it must not restore a later blank's ramps
        saved_.clear();
        gamma_.reset();
    }

    // No gamma ramps to darken: a black window over each monitor. Screen capture sees them too.
    void cover_with_windows() {
        if (!c_ || xcb_connection_has_error(c_)) return;
        struct Box {
            std::int16_t x, y;
            std::uint16_t w, h;
        };
        std::vector<Box> boxes;
        std::free(xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
        if (auto* m = xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, root_, 1), nullptr)) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(m); it.rem; xcb_randr_monitor_info_next(&it)) {
                boxes.push_back({it.data->x, it.data->y, it.data->width, it.data->height});
            }
            std::free(m);
        }
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        if (boxes.empty()) boxes.push_back({0, 0, screen->width_in_pixels, screen->height_in_pixels});
        const xcb_xfixes_region_t empty = xcb_generate_id(c_);
        std::free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr));
        xcb_xfixes_create_region(c_, empty, 0, nullptr);
        for (const auto& b : boxes) {
            const xcb_window_t w = xcb_generate_id(c_);
            const std::uint32_t values[] = {screen->black_pixel, 1, XCB_EVENT_MASK_VISIBILITY_CHANGE};
            xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, b.x, b.y, b.w, b.h, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                              XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
            // Clicks go through to what is underneath, as they would with the screen lit.
            xcb_xfixes_set_window_shape_region(c_, w, XCB_SHAPE_SK_INPUT, 0, 0, empty);
            xcb_map_window(c_, w);
            windows_.push_back(w);
        }
        xcb_xfixes_destroy_region(c_, empty);
        sync();
        hidden_from_capture_ = false;
        log()->info("pantalla en negro: tapadas {} pantallas", windows_.size());
        log()->warn("privacidad: sin rampas de gamma; la captura también verá la pantalla en negro");
    }

    // A round trip: the server has carried out everything sent before, so a caller told that a
    // request is done finds it done.
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    void unblank() {
        if (!blanked_) return;
        blanked_ = false;
        restore_gamma();
        if (c_ && !xcb_connection_has_error(c_)) {
            for (xcb_window_t w : windows_) xcb_destroy_window(c_, w);
            sync();
        }
        windows_.clear();
        hidden_from_capture_ = true;
    }

    GuardOptions options_;
    std::mutex start_mutex_;
    bool started_ = false;
    bool connected_ = false;
    xcb_connection_t* c_ = nullptr;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::mutex queue_mutex_;
    std::deque<Command> queue_;
    bool stopped_ = false;
    std::atomic<bool> hidden_from_capture_ = true;

    // Guard thread only.
    xcb_window_t root_ = 0;
    bool xi_ok_ = false;
    std::uint8_t xi_opcode_ = 0;
    bool blocking_ = false;
    std::set<xcb_input_device_id_t> grabbed_;
    bool blanked_ = false;
    std::unique_ptr<GammaControl> gamma_;
    std::vector<GammaRamps> saved_;
    std::unique_ptr<Guardian> guardian_;
    std::vector<xcb_window_t> windows_;

public:
    // Closes the wake pipe after the thread is gone.
    struct PipeCloser {
        int* fds;
        ~PipeCloser() {
            for (int i = 0; i < 2; ++i) {
                if (fds[i] >= 0) ::close(fds[i]);
            }
        }
    } pipe_closer_{wake_};
};

// A waited answer: false when the server takes longer than we wait.
bool answer_of(std::future<bool> future) {
    return future.wait_for(kBlockWait) == std::future_status::ready && future.get();
}

// One session's hold on its display's guard. It remembers what this session asked for and passes
// on only the changes of the display's counts: the first holder darkens and grabs, the last one
// to let go restores what was there before the first. Another session's privacy thus never ends
// with this one, and this one never saves the dark ramps of another.
class Holder final : public HostGuard {
public:
    explicit Holder(std::shared_ptr<DisplayGuard> shared) : shared_(std::move(shared)) {}

    ~Holder() override {
        const bool held = blanking_ || blocking_;
        if (blanking_) set_blank_screen(false);
        // Also waits until the server has carried out the release.
        if (held) set_block_input(false);
        // The last holder takes the display's guard down (restoring everything) before another
        // session could make a new one that would read the ramps still dark.
        std::lock_guard lock(registry_mutex());
        shared_.reset();
    }

    void set_blank_screen(bool on) override {
        if (!shared_->started()) {
            if (on) log()->warn("privacidad: sin servidor X; no se puede poner la pantalla en negro");
            return;
        }
        std::lock_guard lock(shared_->blank_mutex);
        if (on == blanking_) return;
        blanking_ = on;
        const bool change = on ? shared_->blank_holders++ == 0 : --shared_->blank_holders == 0;
        if (change) shared_->set_blank(on);
    }

    bool set_block_input(bool on) override {
        if (!shared_->started()) return false;
        std::lock_guard lock(shared_->block_mutex);
        if (on) {
            if (!blocking_) {
                blocking_ = true;
                ++shared_->block_holders;
            }
            // The first holder grabs; for a later one the answer says the grabs still hold.
            if (answer_of(shared_->set_block(true))) return true;
            // Not blocked (or too slow to tell): this session holds nothing, and the answer has
            // waited long enough.
            release_block(false);
            return false;
        }
        release_block(true);
        return false;
    }

    bool blank_hidden_from_capture() const override { return shared_->hidden_from_capture(); }

    static std::mutex& registry_mutex() {
        static std::mutex mutex;
        return mutex;
    }

private:
    // Under the block mutex. Waiting, returns once the server is done with everything asked
    // before.
    void release_block(bool wait) {
        const bool last = blocking_ && --shared_->block_holders == 0;
        blocking_ = false;
        auto done = last ? shared_->set_block(false) : shared_->flush();
        if (wait) (void)answer_of(std::move(done));
    }

    std::shared_ptr<DisplayGuard> shared_;
    bool blanking_ = false;
    bool blocking_ = false;
};

// The display guards of this process by display name; a guard lives while a holder does.
std::map<std::string, std::weak_ptr<DisplayGuard>>& display_guards() {
    static std::map<std::string, std::weak_ptr<DisplayGuard>> guards;
    return guards;
}

}  // namespace

void RecordingGuard::set_blank_screen(bool on) {
    std::lock_guard lock(mutex_);
    requests_.push_back({Request::Blank, on});
}

bool RecordingGuard::set_block_input(bool on) {
    std::lock_guard lock(mutex_);
    requests_.push_back({Request::Block, on});
    return on && !refuse_block_;
}

std::vector<RecordingGuard::Request> RecordingGuard::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

GammaFactory randr_gamma(std::string display) {
    return [display = std::move(display)]() -> std::unique_ptr<GammaControl> {
        const std::string name = input::x11_display(display);
        if (name.empty()) return nullptr;
        xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return nullptr;
        }
        auto* ext = xcb_get_extension_data(c, &xcb_randr_id);
        auto* v = ext && ext->present
                      ? xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr)
                      : nullptr;
        const bool ok = v && (v->major_version > 1 || v->minor_version >= 2);
        std::free(v);
        if (!ok) {
            xcb_disconnect(c);
            return nullptr;
        }
        return std::make_unique<RandrGamma>(c);
    };
}

}  // namespace guard

std::unique_ptr<guard::HostGuard> host_guard(guard::GuardOptions options) {
    using guard::DisplayGuard;
    const std::string name = input::x11_display(options.display);
    std::lock_guard lock(guard::Holder::registry_mutex());
    auto& guards = guard::display_guards();
    std::erase_if(guards, [](const auto& entry) { return entry.second.expired(); });
    std::shared_ptr<DisplayGuard> shared = guards[name].lock();
    if (!shared || !shared->serving()) {
        shared = std::make_shared<DisplayGuard>(std::move(options));
        guards[name] = shared;
    }
    return std::make_unique<guard::Holder>(std::move(shared));
}

}  // namespace quenlaris::platform
