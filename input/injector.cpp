#include "input/injector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "input/keymap.h"
#include "logging/area.h"

namespace quenlaris::input {

namespace {
const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = logging::logger("quenlaris_input::injector");
    return logger;
}

double clamp_unit(float v) {
    if (std::isnan(v)) return 0.0;
    return std::clamp(static_cast<double>(v), 0.0, 1.0);
}

double to_axis(float v, double origin, double extent) {
    double p = clamp_unit(v) * extent;
    p = std::min(p, extent - 1.0);
    p = std::max(p, 0.0);
    return origin + p;
}

int relative(double now, double before) {
    double d = std::round(now - before);  // half away from zero
    if (std::isnan(d)) return 0;
    return static_cast<int>(std::clamp(d, static_cast<double>(-kMaxRelativeMotion),
                                       static_cast<double>(kMaxRelativeMotion)));
}

std::int32_t saturate_i32(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);  // truncation toward zero
}

// UTF-16 code units of a UTF-8 text: one per code point, two above the Basic Multilingual Plane.
std::size_t utf16_units(std::string_view utf8) {
    std::size_t units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) == 0x80) continue;
        units += (c >= 0xF0) ? 2 : 1;
    }
    return units;
}

constexpr std::int64_t kDoubleClickMs = 500;
constexpr double kDoubleClickDistance = 4.0;

class UnsupportedBackend final : public Backend {
public:
    std::optional<std::uint32_t> key_code(std::uint16_t usage) override {
        auto evdev = keymap::hid_to_evdev(usage);
        if (!evdev) return std::nullopt;
        return *evdev + keymap::kEvdevXOffset;
    }
    std::expected<void, InputError> move(const PostedMove&) override { return fail(); }
    std::expected<void, InputError> button(const PostedButton&) override { return fail(); }
    std::expected<void, InputError> scroll(const PostedScroll&) override { return fail(); }
    std::expected<void, InputError> key(const PostedKey&) override { return fail(); }
    std::expected<void, InputError> text(std::string_view) override { return fail(); }
    void reset_modifiers() override {}

private:
    static std::expected<void, InputError> fail() { return std::unexpected(InputError::Unsupported); }
};

}  // namespace

std::string to_string(InputError error) {
    switch (error) {
        case InputError::NoPermission: return "no hay permiso de accesibilidad para controlar este equipo";
        case InputError::EventCreation: return "el sistema rechazó crear el evento";
        case InputError::Unsupported: return "la inyección de entrada no está implementada en esta plataforma";
    }
    return "el sistema rechazó crear el evento";
}

std::shared_ptr<Backend> unsupported_backend() { return std::make_shared<UnsupportedBackend>(); }

Injector::Injector(std::shared_ptr<Backend> backend, Rect initial, Clock clock)
    : backend_(std::move(backend)), clock_(std::move(clock)), geometry_(initial) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void Injector::set_geometry(Rect rect) {
    std::lock_guard lock(geometry_mutex_);
    geometry_ = rect;
}

Rect Injector::geometry() const {
    std::lock_guard lock(geometry_mutex_);
    return geometry_;
}

Point Injector::to_global(Rect rect, float x, float y) {
    return {to_axis(x, rect.x, rect.width), to_axis(y, rect.y, rect.height)};
}

std::expected<void, InputError> Injector::inject(const proto::input::InputEvent& event) {
    using proto::input::InputEvent;
    return std::visit(
        [this](const auto& e) -> std::expected<void, InputError> {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, InputEvent::PointerMove>) {
                return pointer_move(e.mods, e.x, e.y);
            } else if constexpr (std::is_same_v<T, InputEvent::PointerButton>) {
                return pointer_button(e.mods, e.x, e.y, e.button, e.pressed);
            } else if constexpr (std::is_same_v<T, InputEvent::Scroll>) {
                return scroll(e.mods, e.x, e.y, e.dx, e.dy, e.precise);
            } else if constexpr (std::is_same_v<T, InputEvent::Key>) {
                return key(e.code, e.pressed, e.mods);
            } else if constexpr (std::is_same_v<T, InputEvent::Text>) {
                return text(e.text);
            } else {
                release_all();
                return {};
            }
        },
        static_cast<const InputEvent::variant&>(event));
}

std::expected<void, InputError> Injector::pointer_move(std::uint8_t mods, float x, float y) {
    const Rect rect = geometry();
    const Point at = to_global(rect, x, y);
    PostedMove event{.at = at, .mods = mods};
    {
        std::lock_guard lock(state_mutex_);
        const Point before = to_global(rect, last_x_, last_y_);
        event.dx = relative(at.x, before.x);
        event.dy = relative(at.y, before.y);
        last_x_ = x;
        last_y_ = y;
        if (held_buttons_ & 0x01) event.kind = PointerKind::LeftDragged;
        else if (held_buttons_ & 0x02) event.kind = PointerKind::RightDragged;
        else if (held_buttons_ != 0) event.kind = PointerKind::OtherDragged;
    }
    return backend_->move(event);
}

std::expected<void, InputError> Injector::pointer_button(std::uint8_t mods, float x, float y, std::uint8_t button,
                                                         bool pressed) {
    if (button > 4) return {};  // no such button on the wire; nothing to post
    const Point at = to_global(geometry(), x, y);
    PostedButton event{.at = at, .button = button, .pressed = pressed, .mods = mods};
    const auto bit = static_cast<std::uint8_t>(1u << button);
    {
        std::lock_guard lock(state_mutex_);
        last_x_ = x;
        last_y_ = y;
        if (pressed) {
            held_buttons_ |= bit;
            const auto now = clock_();
            std::uint64_t clicks = 1;
            if (last_press_ && last_press_->button == button) {
                const auto elapsed = now > last_press_->time ? now - last_press_->time
                                                             : std::chrono::steady_clock::duration::zero();
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
                if (ms <= kDoubleClickMs && std::abs(at.x - last_press_->at.x) <= kDoubleClickDistance &&
                    std::abs(at.y - last_press_->at.y) <= kDoubleClickDistance) {
                    clicks = last_press_->clicks < 3 ? last_press_->clicks + 1 : 1;
                }
            }
            last_press_ = LastPress{now, at, clicks, button};
            event.clicks = clicks;
        } else {
            held_buttons_ &= static_cast<std::uint8_t>(~bit);
            event.clicks = last_press_ ? last_press_->clicks : 1;
        }
    }
    return backend_->button(event);
}

std::expected<void, InputError> Injector::scroll(std::uint8_t mods, float x, float y, float dx, float dy,
                                                 bool precise) {
    if (auto moved = pointer_move(mods, x, y); !moved) return moved;
    return backend_->scroll(
        PostedScroll{.dx = saturate_i32(dx), .dy = saturate_i32(dy), .pixels = precise, .mods = mods});
}

std::expected<void, InputError> Injector::key(proto::input::KeyCode code, bool pressed, std::uint8_t mods) {
    const auto mapped = backend_->key_code(code.usage);
    if (!mapped) {
        log()->debug("tecla HID sin equivalente en este sistema: KeyCode({})", code.usage);
        return {};
    }
    {
        std::lock_guard lock(state_mutex_);
        if (pressed) {
            if (std::find(held_keys_.begin(), held_keys_.end(), code) == held_keys_.end()) held_keys_.push_back(code);
        } else {
            std::erase(held_keys_, code);
        }
    }
    return backend_->key(PostedKey{.usage = code.usage, .code = *mapped, .pressed = pressed, .mods = mods});
}

std::expected<void, InputError> Injector::text(std::string_view utf8) {
    if (utf8.empty()) return {};
    const std::size_t units = utf16_units(utf8);
    if (units > kMaxTextUnits) {
        log()->warn("texto de {} unidades descartado por excesivo", units);
        return {};
    }
    return backend_->text(utf8);
}

void Injector::release_all() {
    std::vector<proto::input::KeyCode> keys;
    std::uint8_t buttons = 0;
    float x = 0, y = 0;
    {
        std::lock_guard lock(state_mutex_);
        keys.swap(held_keys_);
        std::swap(buttons, held_buttons_);
        x = last_x_;
        y = last_y_;
    }
    for (const auto& k : keys) {
        if (auto code = backend_->key_code(k.usage)) {
            (void)backend_->key(PostedKey{.usage = k.usage, .code = *code, .pressed = false});
        }
    }
    const Point at = to_global(geometry(), x, y);
    for (std::uint8_t b = 0; b < 5; ++b) {
        if (buttons & (1u << b)) (void)backend_->button(PostedButton{.at = at, .button = b, .pressed = false});
    }
    backend_->reset_modifiers();
}

std::vector<proto::input::KeyCode> Injector::held_keys() const {
    std::lock_guard lock(state_mutex_);
    return held_keys_;
}

std::uint8_t Injector::held_buttons() const {
    std::lock_guard lock(state_mutex_);
    return held_buttons_;
}

}  // namespace quenlaris::input
