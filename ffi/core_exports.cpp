// Exports of the core object, the log and the direct listener.
#include <string>

#include "core/diag.h"
#include "core/direct.h"
#include "ffi/include/quenlaris.h"
#include "ffi/lib.h"
#include "ffi/runtime.h"
#include "ffi/strings.h"

namespace ffi = quenlaris::ffi;
namespace diag = quenlaris::core::diag;

extern "C" {

QlCore* ql_core_new(const char* directory) noexcept {
    return ffi::guard<QlCore*>(nullptr, [&]() -> QlCore* {
        auto core = QlCore::create(ffi::text_arg(directory));
        if (!core) {
            ffi::set_error(core.error());
            return nullptr;
        }
        return core->release();
    });
}

void ql_core_free(QlCore* core) noexcept {
    if (core == nullptr) return;
    core->host_stop();
    delete core;
}

char* ql_core_public_key(QlCore* core) noexcept {
    if (core == nullptr) {
        ffi::set_error(ffi::kNullCore);
        return nullptr;
    }
    std::string text;
    {
        std::lock_guard lock(core->config->mutex);
        text = core->config->config.identity.public_key().to_text();
    }
    return ffi::owned_text(text);
}

char* ql_core_fingerprint(QlCore* core) noexcept {
    if (core == nullptr) {
        ffi::set_error(ffi::kNullCore);
        return nullptr;
    }
    std::string text;
    {
        std::lock_guard lock(core->config->mutex);
        text = core->config->config.identity.fingerprint().str();
    }
    return ffi::owned_text(text);
}

char* ql_core_device_name(QlCore* core) noexcept {
    if (core == nullptr) {
        ffi::set_error(ffi::kNullCore);
        return nullptr;
    }
    return ffi::owned_text(core->info.name);
}

char* ql_core_os(QlCore* core) noexcept {
    if (core == nullptr) {
        ffi::set_error(ffi::kNullCore);
        return nullptr;
    }
    return ffi::owned_text(core->info.os);
}

char* ql_log_init_file(const char* filter, const char* path) noexcept {
    const auto given_filter = ffi::text_arg(filter);
    const auto given_path = ffi::text_arg(path);
    const std::filesystem::path file =
        given_path ? std::filesystem::path(std::string(*given_path)) : diag::default_app_log_path();
    auto in_use = diag::init_file(file, given_filter ? *given_filter : diag::kDefaultFilter, diag::kAppName);
    if (!in_use) return nullptr;
    return ffi::owned_text(diag::lossy_utf8(in_use->string()));
}

uint16_t ql_host_start(QlCore* core, uint16_t port, void* user_data, QlHostCallback callback) noexcept {
    return ffi::guard<uint16_t>(0, [&]() -> uint16_t {
        if (core == nullptr) {
            ffi::set_error(ffi::kNullCore);
            return 0;
        }
        auto started = core->host_start(port, ffi::make_delegate(user_data, callback));
        if (!started) {
            ffi::set_error(started.error());
            return 0;
        }
        return *started;
    });
}

bool ql_host_disconnect(QlCore* core, const char* fingerprint) noexcept {
    if (core == nullptr) {
        ffi::set_error(ffi::kNullCore);
        return false;
    }
    // A fingerprint that is not text names no viewer: nothing is ended (never everyone).
    std::optional<std::string_view> which;
    if (fingerprint != nullptr) {
        which = ffi::text_arg(fingerprint);
        if (!which) return false;
    }
    try {
        return core->disconnect(which) > 0;
    } catch (...) {
        return false;
    }
}

void ql_host_stop(QlCore* core) noexcept {
    if (core == nullptr) {
        ffi::set_error(ffi::kNullCore);
        return;
    }
    core->host_stop();
}

void ql_host_resolve_approval(QlCore* core, uint32_t request_id, bool allow) noexcept {
    if (core == nullptr) {
        ffi::set_error(ffi::kNullCore);
        return;
    }
    core->resolve_approval(request_id, allow);
}

void ql_host_approval_unanswered(QlCore* core, uint32_t request_id) noexcept {
    if (core == nullptr) {
        ffi::set_error(ffi::kNullCore);
        return;
    }
    core->resolve_approval(request_id, quenlaris::core::host::ApprovalAnswer::unanswered());
}

char* ql_local_addresses(void) noexcept {
    try {
        return ffi::owned_text(quenlaris::core::direct::local_addresses_json());
    } catch (...) {
        return nullptr;
    }
}

}  // extern "C"
