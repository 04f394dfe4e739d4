#include "platform/power.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "logging/area.h"

namespace quenlaris::platform::power {

namespace {
const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = logging::logger("quenlaris_platform::power");
    return logger;
}

// Only logind's own signal counts: on the system bus any client may emit one under its own name.
constexpr const char* kMatch =
    "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
    "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'";
}  // namespace

struct SleepWatcher::State {
    std::function<void()> on_resume;
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    int stop_fd = -1;
    std::thread thread;

    static int on_signal(sd_bus_message* m, void* self, sd_bus_error*) {
        int sleeping = 0;
        if (sd_bus_message_read(m, "b", &sleeping) < 0) return 0;
        if (!sleeping) {
            log()->info("el equipo despertó");
            static_cast<State*>(self)->on_resume();
        }
        return 0;
    }

    void run() {
        for (;;) {
            while (sd_bus_process(bus, nullptr) > 0) {
            }
            pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {stop_fd, POLLIN, 0}};
            if (::poll(fds, 2, 1000) < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) return;
            if (fds[0].revents & (POLLERR | POLLHUP)) return;
        }
    }
};

SleepWatcher::SleepWatcher(std::function<void()> on_resume, std::optional<std::string> bus_address)
    : state_(std::make_shared<State>()) {
    state_->on_resume = std::move(on_resume);
    sd_bus* bus = nullptr;
    int r;
    if (bus_address) {
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, bus_address->c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
    } else {
        r = sd_bus_open_system(&bus);
    }
    if (r < 0) {
        if (bus) sd_bus_unref(bus);
        log()->debug("sin bus del sistema: no se vigila la suspensión");
        return;
    }
    if (sd_bus_add_match(bus, &state_->slot, kMatch, &State::on_signal, state_.get()) < 0) {
        sd_bus_unref(bus);
        return;
    }
    state_->bus = bus;
    state_->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->stop_fd < 0) return;
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

SleepWatcher::~SleepWatcher() {
    if (state_->thread.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(state_->stop_fd, &one, sizeof one);
        state_->thread.join();
    }
    if (state_->stop_fd >= 0) ::close(state_->stop_fd);
    if (state_->slot) sd_bus_slot_unref(state_->slot);
    if (state_->bus) sd_bus_flush_close_unref(state_->bus);
}

bool SleepWatcher::listening() const { return state_->thread.joinable(); }

}  // namespace quenlaris::platform::power
