#include "capture/capture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>

#include <pthread.h>

#include "capture/backend.h"
#include "logging/area.h"

namespace quenlaris::capture {

namespace {
const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = logging::logger("quenlaris_capture");
    return logger;
}

constexpr auto kSystemWait = std::chrono::seconds(30);
constexpr std::size_t kPoolBuffers = 4; // one being filled, up to three held downstream

std::uint32_t saturate_u32(float v) {
    if (!(v > 0.0f)) return 0; // negative and NaN
    if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

std::string no_answer(std::string_view operation) { return "el sistema no respondió a " + std::string(operation); }

std::uint64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// Runs `fn` on a helper thread and waits at most 30 seconds for it; a display server that does
// not answer must not hold the caller forever.
template <typename T>
std::expected<T, CaptureError> bounded(std::string_view operation, std::function<std::expected<T, CaptureError>()> fn) {
    auto promise = std::make_shared<std::promise<std::expected<T, CaptureError>>>();
    auto future = promise->get_future();
    std::thread([promise, fn = std::move(fn)] { promise->set_value(fn()); }).detach();
    if (future.wait_for(kSystemWait) != std::future_status::ready)
        return std::unexpected(CaptureError{CaptureError::Enumerate{no_answer(operation)}});
    return future.get();
}

}  // namespace

// ---- values ----

proto::control::DisplayInfo DisplayHandle::to_proto(std::uint8_t index) const {
    return {index, name, width, height, scale, main};
}

std::uint32_t CaptureConfig::effective_fps() const { return std::clamp<std::uint32_t>(fps, 1, 240); }

std::pair<std::uint32_t, std::uint32_t> CaptureConfig::output_size(const DisplayHandle& display) const {
    float s = std::isnan(scale) ? 0.1f : std::clamp(scale, 0.1f, 1.0f);
    auto side = [s](std::uint32_t px) {
        std::uint32_t v = saturate_u32(static_cast<float>(px) * s);
        return v < 3 ? 2u : v & ~1u;
    };
    return {side(display.width), side(display.height)};
}

std::string to_string(const CaptureError& error) {
    struct Visitor {
        std::string operator()(const CaptureError::PermissionDenied&) const { return "no hay permiso para grabar la pantalla"; }
        std::string operator()(const CaptureError::UnknownDisplay& e) const { return "no existe la pantalla " + std::to_string(e.id); }
        std::string operator()(const CaptureError::Enumerate& e) const { return "no se pudo enumerar el contenido capturable: " + e.text; }
        std::string operator()(const CaptureError::Start& e) const { return "no se pudo iniciar la captura: " + e.text; }
        std::string operator()(const CaptureError::Unsupported&) const { return "la captura no está implementada en esta plataforma"; }
        std::string operator()(const CaptureError::NoDisplay&) const { return "no hay ninguna pantalla encendida que capturar"; }
    };
    return std::visit(Visitor{}, error.kind);
}

namespace detail {
DisplayHandle make_handle(std::size_t position, std::uint32_t id, double x, double y, std::uint32_t width,
                          std::uint32_t height) {
    DisplayHandle h;
    h.name = "Pantalla " + std::to_string(position + 1);
    h.bounds[0] = x;
    h.bounds[1] = y;
    h.bounds[2] = width;
    h.bounds[3] = height;
    h.id = id;
    // X11 monitors are sized in pixels: one pixel per point.
    h.width = width;
    h.height = height;
    h.scale = 1.0f;
    h.main = x == 0.0 && y == 0.0;
    return h;
}
}  // namespace detail

// ---- sources ----

Source Source::system() {
    const char* choice = std::getenv("QUENLARIS_CAPTURE");
    if (choice && std::string_view(choice) == "synthetic") {
        static std::once_flag warned;
        std::call_once(warned, [] {
            log()->warn("captura: QUENLARIS_CAPTURE=synthetic, se envía una imagen sintética en lugar de la pantalla");
        });
        return synthetic();
    }
    Source s;
    const char* session = std::getenv("XDG_SESSION_TYPE");
    const char* display = std::getenv("DISPLAY");
    if ((session && std::string_view(session) == "wayland") || !display || !*display) {
        s.unsupported_ = true;
        return s;
    }
    s.display_ = display;
    return s;
}

Source Source::x11(std::string display) {
    Source s;
    s.display_ = std::move(display);
    s.unsupported_ = s.display_.empty();
    return s;
}

Source Source::synthetic(SyntheticOptions options) {
    Source s;
    s.synthetic_ = std::move(options);
    return s;
}

std::expected<std::vector<DisplayHandle>, CaptureError> displays() { return displays(Source::system()); }

std::expected<std::vector<DisplayHandle>, CaptureError> displays(const Source& source) {
    if (source.unsupported()) return std::unexpected(CaptureError{CaptureError::Unsupported{}});
    if (auto* options = source.synthetic_options()) {
        auto list = detail::synthetic_displays(*options);
        if (list.empty()) return std::unexpected(CaptureError{CaptureError::NoDisplay{}});
        return list;
    }
    std::string display = source.x11_display();
    return bounded<std::vector<DisplayHandle>>("la enumeración de pantallas",
                                               [display] { return detail::x11_displays(display); });
}

bool request_permission() { return request_permission(Source::system()); }

bool request_permission(const Source& source) {
    if (source.unsupported()) return false;
    if (source.is_synthetic()) return true;
    std::string display = source.x11_display();
    auto works = bounded<bool>("la enumeración de pantallas", [display]() -> std::expected<bool, CaptureError> {
        return detail::x11_works(display);
    });
    return works.value_or(false);
}

// ---- the capture loop ----

namespace {

struct LoopState {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::atomic<bool> requested{false};
    FrameCallback callback;
    FrameWanted frame_wanted;
    std::uint32_t fps = 30;
    std::uint32_t width = 0, height = 0;

    void request_stop() {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        wake.notify_all();
    }
};

void run_loop(LoopState& state, detail::Grabber& grabber) {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::nanoseconds(1'000'000'000 / state.fps);
    BufferPool pool(state.width, state.height, kPoolBuffers);
    bool first = true, dirty = false, failing = false;
    auto deadline = clock::now();
    for (;;) {
        {
            std::unique_lock lock(state.mutex);
            if (state.wake.wait_until(lock, deadline, [&] { return state.stop; })) return;
        }
        // The next tick is the next period boundary still ahead: a late tick is never made up.
        auto now = clock::now();
        deadline += period;
        if (deadline <= now) deadline += ((now - deadline) / period + 1) * period;

        if (grabber.changed()) dirty = true;
        bool requested = state.requested.exchange(false);
        bool want = first || dirty || requested || (state.frame_wanted && state.frame_wanted());
        if (!want) continue;
        auto buffer = pool.acquire();
        if (!buffer) {
            // Every buffer is still downstream: skip this tick rather than wait.
            if (requested) state.requested = true;
            continue;
        }
        if (!grabber.grab(*buffer)) {
            if (!failing) log()->warn("captura: no se pudo leer la imagen de la pantalla");
            failing = true;
            if (requested) state.requested = true;
            continue;
        }
        failing = false;
        first = dirty = false;
        state.callback(CapturedFrame{std::move(buffer), monotonic_us(), state.width, state.height});
    }
}

}  // namespace

struct Capturer::Impl {
    std::shared_ptr<LoopState> state;
    std::thread thread;

    ~Impl() {
        if (!state) return;
        state->request_stop();
        if (!thread.joinable()) return;
        // Dropped from inside its own callback: the loop ends by itself after the callback returns.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
};

Capturer::Capturer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Capturer::Capturer(Capturer&&) noexcept = default;
Capturer& Capturer::operator=(Capturer&&) noexcept = default;
Capturer::~Capturer() = default;

std::pair<std::uint32_t, std::uint32_t> Capturer::output_size() const {
    return {impl_->state->width, impl_->state->height};
}

void Capturer::request_frame() {
    impl_->state->requested = true;
}

std::expected<Capturer, CaptureError> Capturer::start(const CaptureConfig& config, FrameCallback callback,
                                                      FrameWanted frame_wanted) {
    return start(Source::system(), config, std::move(callback), std::move(frame_wanted));
}

std::expected<Capturer, CaptureError> Capturer::start(const Source& source, const CaptureConfig& config,
                                                      FrameCallback callback, FrameWanted frame_wanted) {
    auto list = displays(source);
    if (!list) return std::unexpected(list.error());
    auto found = std::find_if(list->begin(), list->end(), [&](const DisplayHandle& d) { return d.id == config.display_id; });
    if (found == list->end()) return std::unexpected(CaptureError{CaptureError::UnknownDisplay{config.display_id}});
    auto [width, height] = config.output_size(*found);

    auto state = std::make_shared<LoopState>();
    state->callback = std::move(callback);
    state->frame_wanted = std::move(frame_wanted);
    state->fps = config.effective_fps();
    state->width = width;
    state->height = height;

    // The grabber is opened on the capture thread itself; the caller waits for it at most 30 s.
    using Ready = std::expected<void, CaptureError>;
    auto ready = std::make_shared<std::promise<Ready>>();
    auto ready_future = ready->get_future();
    std::function<std::expected<std::unique_ptr<detail::Grabber>, CaptureError>()> open;
    if (source.is_synthetic()) {
        open = [] { return std::expected<std::unique_ptr<detail::Grabber>, CaptureError>(detail::synthetic_grabber()); };
    } else {
        open = [display = source.x11_display(), id = config.display_id, width, height, config] {
            return detail::x11_grabber(display, id, width, height, config);
        };
    }
    auto impl = std::make_unique<Impl>();
    impl->state = state;
    impl->thread = std::thread([state, ready, open = std::move(open)] {
        pthread_setname_np(pthread_self(), "ql-capture");
        auto grabber = open();
        if (!grabber) {
            ready->set_value(std::unexpected(grabber.error()));
            return;
        }
        ready->set_value({});
        run_loop(*state, **grabber);
    });
    if (ready_future.wait_for(kSystemWait) != std::future_status::ready) {
        state->request_stop();
        impl->thread.detach();
        return std::unexpected(CaptureError{CaptureError::Enumerate{no_answer("el arranque de la captura")}});
    }
    if (auto result = ready_future.get(); !result) {
        impl->thread.join();
        impl->state.reset();
        return std::unexpected(result.error());
    }
    return Capturer(std::move(impl));
}

}  // namespace quenlaris::capture
