// Exports of the host and viewer settings, the passwords and the permissions.
//
// A setter saves the settings with the new value before anything else changes: when the save
// fails the old value is put back in memory and the live policy is left alone, so a setter that
// reports false changed nothing anywhere.
#include <sodium.h>

#include <expected>
#include <string>

#include "capture/capture.h"
#include "core/config.h"
#include "crypto/password.h"
#include "ffi/include/quenlaris.h"
#include "ffi/lib.h"
#include "ffi/runtime.h"
#include "ffi/strings.h"
#include "input/injector.h"

namespace ffi = quenlaris::ffi;
namespace config = quenlaris::core::config;
namespace password = quenlaris::crypto::password;
using quenlaris::core::quality::QualityPreset;

namespace {

constexpr std::string_view kNotUtf8Password = "la contraseña no es texto UTF-8 válido";

// Changes the settings under the config mutex and saves them; a failed save restores them.
template <class Change>
std::expected<void, config::ConfigError> change_settings(QlCore& core, Change change) {
    std::lock_guard lock(core.config->mutex);
    auto& current = core.config->config;
    config::Settings before = current.settings;
    change(current.settings);
    auto saved = current.save();
    if (!saved) {
        current.settings = std::move(before);
        return std::unexpected(saved.error());
    }
    return {};
}

template <class Read>
auto read_settings(QlCore& core, Read read) {
    std::lock_guard lock(core.config->mutex);
    return read(core.config->config.settings);
}

bool null_core(QlCore* core) {
    if (core != nullptr) return false;
    ffi::set_error(ffi::kNullCore);
    return true;
}

// The verifier a password setter stores: nothing for NULL; a refusal (recorded) for a text that
// is not UTF-8 or a password the verifier does not take.
std::expected<std::optional<password::PasswordVerifier>, std::monostate> verifier_for(const char* text) {
    if (text == nullptr) return std::optional<password::PasswordVerifier>{};
    auto given = ffi::text_arg(text);
    if (!given) {
        ffi::set_error(kNotUtf8Password);
        return std::unexpected(std::monostate{});
    }
    auto made = password::PasswordVerifier::create(*given);
    if (!made) {
        ffi::set_error(password::to_string(made.error()));
        return std::unexpected(std::monostate{});
    }
    return std::optional<password::PasswordVerifier>(std::move(*made));
}

}  // namespace

extern "C" {

char* ql_host_session_password(QlCore* core) noexcept {
    if (null_core(core)) return nullptr;
    std::string copy = core->session_password();
    char* out = ffi::owned_text(copy);
    sodium_memzero(copy.data(), copy.size());
    return out;
}

char* ql_host_rotate_session_password(QlCore* core) noexcept {
    return ffi::guard<char*>(nullptr, [&]() -> char* {
        if (null_core(core)) return nullptr;
        std::expected<std::string, password::PasswordError> fresh;
        {
            std::lock_guard lock(core->policy->mutex);
            fresh = core->policy->policy.rotate_session_password();
        }
        if (!fresh) {
            ffi::set_error(password::to_string(fresh.error()));
            return nullptr;
        }
        char* out = ffi::owned_text(*fresh);
        core->set_session_password(std::move(*fresh));
        return out;
    });
}

bool ql_host_set_unattended_password(QlCore* core, const char* text) noexcept {
    return ffi::guard(false, [&] {
        if (null_core(core)) return false;
        auto verifier = verifier_for(text);
        if (!verifier) return false;
        auto saved = change_settings(*core, [&](config::Settings& s) { s.set_verifier(*verifier); });
        if (!saved) {
            ffi::set_error(saved.error().message());
            return false;
        }
        std::lock_guard lock(core->policy->mutex);
        core->policy->policy.set_unattended(std::move(*verifier));
        return true;
    });
}

bool ql_host_has_unattended_password(QlCore* core) noexcept {
    if (null_core(core)) return false;
    return read_settings(*core, [](const config::Settings& s) { return s.unattended_verifier.has_value(); });
}

bool ql_host_allow_passwordless(QlCore* core) noexcept {
    if (null_core(core)) return false;
    std::lock_guard lock(core->policy->mutex);
    return core->policy->policy.allow_passwordless();
}

bool ql_host_set_allow_passwordless(QlCore* core, bool allow) noexcept {
    if (null_core(core)) return false;
    if (!change_settings(*core, [&](config::Settings& s) { s.allow_passwordless = allow; })) return false;
    std::lock_guard lock(core->policy->mutex);
    core->policy->policy.set_allow_passwordless(allow);
    return true;
}

bool ql_host_direct_enabled(QlCore* core) noexcept {
    if (core == nullptr) {
        ffi::set_error(ffi::kNullCore);
        return true;
    }
    return read_settings(*core, [](const config::Settings& s) { return s.direct_listen; });
}

bool ql_host_set_direct_enabled(QlCore* core, bool enabled) noexcept {
    if (null_core(core)) return false;
    return change_settings(*core, [&](config::Settings& s) { s.direct_listen = enabled; }).has_value();
}

bool ql_settings_password_is_default(QlCore* core) noexcept {
    if (core == nullptr) {
        ffi::set_error(ffi::kNullCore);
        return true;
    }
    return read_settings(*core, [](const config::Settings& s) { return s.settings_password_is_default(); });
}

bool ql_settings_set_password(QlCore* core, const char* text) noexcept {
    return ffi::guard(false, [&] {
        if (null_core(core)) return false;
        auto verifier = verifier_for(text);
        if (!verifier) return false;
        auto saved = change_settings(*core, [&](config::Settings& s) { s.set_settings_verifier(*verifier); });
        if (!saved) {
            ffi::set_error(saved.error().message());
            return false;
        }
        return true;
    });
}

bool ql_settings_verify_password(QlCore* core, const char* text) noexcept {
    return ffi::guard(false, [&] {
        if (null_core(core)) return false;
        auto given = ffi::text_arg(text);
        if (!given) return false;
        return read_settings(*core, [&](const config::Settings& s) { return s.verify_settings_password(*given); });
    });
}

bool ql_viewer_adapt_shortcuts(QlCore* core) noexcept {
    if (core == nullptr) {
        ffi::set_error(ffi::kNullCore);
        return true;
    }
    return read_settings(*core, [](const config::Settings& s) { return s.adapt_shortcuts; });
}

bool ql_viewer_set_adapt_shortcuts(QlCore* core, bool adapt) noexcept {
    if (null_core(core)) return false;
    return change_settings(*core, [&](config::Settings& s) { s.adapt_shortcuts = adapt; }).has_value();
}

uint32_t ql_viewer_default_quality(QlCore* core) noexcept {
    if (core == nullptr) {
        ffi::set_error(ffi::kNullCore);
        return QL_QUALITY_BALANCED;
    }
    return read_settings(*core, [](const config::Settings& s) { return static_cast<uint32_t>(s.default_quality); });
}

bool ql_viewer_set_default_quality(QlCore* core, uint32_t preset) noexcept {
    if (null_core(core)) return false;
    const QualityPreset chosen = preset == QL_QUALITY_SPEED     ? QualityPreset::Speed
                                 : preset == QL_QUALITY_QUALITY ? QualityPreset::Quality
                                                                : QualityPreset::Balanced;
    return change_settings(*core, [&](config::Settings& s) { s.default_quality = chosen; }).has_value();
}

bool ql_permission_accessibility(void) noexcept { return quenlaris::input::Injector::has_permission(); }

bool ql_permission_screen_recording(void) noexcept {
    return ffi::guard(false, [] { return quenlaris::capture::displays().has_value(); });
}

bool ql_permission_request_screen_recording(void) noexcept { return quenlaris::capture::request_permission(); }

}  // extern "C"
