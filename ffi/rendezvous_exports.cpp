// Exports of rendezvous by device ID: start, the ID, presence, reconnection, the servers.
#include <string>
#include <vector>

#include "ffi/include/quenlaris.h"
#include "ffi/lib.h"
#include "ffi/rendezvous.h"
#include "ffi/runtime.h"
#include "ffi/session.h"
#include "ffi/strings.h"

namespace ffi = quenlaris::ffi;
using quenlaris::proto::id::DeviceId;

extern "C" {

bool ql_rendezvous_start(QlCore* core, void* user_data, QlHostCallback callback) noexcept {
    return ffi::guard<bool>(false, [&]() -> bool {
        if (core == nullptr) {
            ffi::set_error(ffi::kNullCore);
            return false;
        }
        auto started = core->rendezvous_start(ffi::make_delegate(user_data, callback));
        if (!started) {
            ffi::set_error(started.error());
            return false;
        }
        return true;
    });
}

uint32_t ql_rendezvous_device_id(QlCore* core) noexcept {
    if (core == nullptr) {
        ffi::set_error(ffi::kNullCore);
        return 0;
    }
    auto manager = core->rendezvous_manager();
    if (!manager) return 0;
    auto id = manager->device_id();
    return id ? id->value : 0;
}

int32_t ql_rendezvous_is_online(QlCore* core, uint32_t id) noexcept {
    if (core == nullptr) {
        ffi::set_error(ffi::kNullCore);
        return -1;
    }
    if (!ffi::id_in_range(id)) return -1;
    auto manager = core->rendezvous_manager();
    if (!manager) return -1;
    auto online = manager->is_online(DeviceId{id});
    if (!online) return -1;
    return *online ? 1 : 0;
}

bool ql_rendezvous_query_presence(QlCore* core, const uint32_t* ids, size_t count) noexcept {
    return ffi::guard<bool>(false, [&]() -> bool {
        if (core == nullptr) {
            ffi::set_error(ffi::kNullCore);
            return false;
        }
        if (ids == nullptr || count == 0) return false;
        std::vector<DeviceId> kept;
        for (size_t i = 0; i < count; ++i)
            if (ffi::id_in_range(ids[i])) kept.push_back(DeviceId{ids[i]});
        if (kept.empty()) return false;
        core->query_presence(std::move(kept));
        return true;
    });
}

void ql_rendezvous_reconnect(QlCore* core) noexcept {
    if (core == nullptr) {
        ffi::set_error(ffi::kNullCore);
        return;
    }
    if (auto manager = core->rendezvous_manager()) manager->force_reconnect();
}

void ql_rendezvous_retry_now(QlCore* core) noexcept {
    if (core == nullptr) {
        ffi::set_error(ffi::kNullCore);
        return;
    }
    if (auto manager = core->rendezvous_manager()) manager->retry_now();
}

char* ql_rendezvous_server(QlCore* core) noexcept {
    if (core == nullptr) {
        ffi::set_error(ffi::kNullCore);
        return nullptr;
    }
    std::optional<std::string> stored;
    {
        std::lock_guard lock(core->config->mutex);
        stored = core->config->config.settings.rendezvous_addr;
    }
    if (!stored) return nullptr;
    return ffi::owned_text(*stored);
}

char* ql_rendezvous_default_server(void) noexcept {
    const std::string server = ffi::default_rendezvous_server();
    return server.empty() ? nullptr : ffi::owned_text(server);
}

bool ql_rendezvous_has_server(QlCore* core) noexcept {
    return ffi::guard<bool>(false, [&]() -> bool {
        if (core == nullptr) {
            ffi::set_error(ffi::kNullCore);
            return false;
        }
        return !core->rendezvous_server().empty();
    });
}

bool ql_known_host_forget(QlCore* core, uint32_t id) noexcept {
    return ffi::guard<bool>(false, [&]() -> bool {
        if (core == nullptr) {
            ffi::set_error(ffi::kNullCore);
            return false;
        }
        auto done = core->set_known_host(id, std::nullopt);
        if (!done) ffi::set_error(done.error());
        return done.has_value();
    });
}

bool ql_known_host_replace(QlCore* core, uint32_t id, const char* key) noexcept {
    return ffi::guard<bool>(false, [&]() -> bool {
        if (core == nullptr) {
            ffi::set_error(ffi::kNullCore);
            return false;
        }
        auto text = ffi::text_arg(key);
        if (!text || text->empty()) {
            ffi::set_error(ffi::kBadHostKey);
            return false;
        }
        auto done = core->set_known_host(id, *text);
        if (!done) ffi::set_error(done.error());
        return done.has_value();
    });
}

bool ql_known_host_check(uint32_t id, const char* key) noexcept {
    return ffi::guard<bool>(false, [&]() -> bool {
        std::optional<std::string_view> text;
        if (key != nullptr) {
            text = ffi::text_arg(key);
            if (!text || text->empty()) {
                ffi::set_error(ffi::kBadHostKey);
                return false;
            }
        }
        auto value = ffi::known_host_value(id, text);
        if (!value) ffi::set_error(value.error());
        return value.has_value();
    });
}

bool ql_rendezvous_server_check(const char* server) noexcept {
    return ffi::guard<bool>(false, [&]() -> bool {
        auto text = ffi::text_arg(server);
        if (!text || text->empty()) return true;
        auto entry = quenlaris::core::rendezvous::parse_server(*text);
        if (!entry) ffi::set_error(entry.error());
        return entry.has_value();
    });
}

bool ql_rendezvous_extra_servers_check(const char* servers) noexcept {
    return ffi::guard<bool>(false, [&]() -> bool {
        auto text = ffi::text_arg(servers);
        auto parsed = quenlaris::core::rendezvous::parse_server_list(text ? *text : std::string_view{});
        if (!parsed) ffi::set_error(parsed.error());
        return parsed.has_value();
    });
}

bool ql_rendezvous_set_server(QlCore* core, const char* server) noexcept {
    return ffi::guard<bool>(false, [&]() -> bool {
        if (core == nullptr) {
            ffi::set_error(ffi::kNullCore);
            return false;
        }
        std::optional<std::string> wanted, given;
        if (auto text = ffi::text_arg(server)) wanted = given = std::string(*text);
        // A server given is checked and kept in its one written form, its pin included; an empty
        // text stays as it is (no server).
        if (wanted && !wanted->empty()) {
            auto entry = quenlaris::core::rendezvous::parse_server(*wanted);
            if (!entry) {
                ffi::set_error(entry.error());
                return false;
            }
            wanted = entry->text();
        }
        {
            std::lock_guard lock(core->config->mutex);
            auto& settings = core->config->config.settings;
            if (settings.profile && settings.profile->locked && settings.rendezvous_addr != wanted &&
                settings.rendezvous_addr != given) {
                ffi::set_error(ffi::kServerLocked);
                return false;
            }
            if (settings.rendezvous_addr != given) settings.rendezvous_addr = wanted;
            if (auto saved = core->config->config.save(); !saved) {
                ffi::set_error(saved.error().message());
                return false;
            }
        }
        core->rendezvous_stop();
        return true;
    });
}

char* ql_rendezvous_extra_servers(QlCore* core) noexcept {
    return ffi::guard<char*>(nullptr, [&]() -> char* {
        if (core == nullptr) {
            ffi::set_error(ffi::kNullCore);
            return nullptr;
        }
        return ffi::owned_text(core->extra_servers_json());
    });
}

bool ql_rendezvous_set_extra_servers(QlCore* core, const char* servers) noexcept {
    return ffi::guard<bool>(false, [&]() -> bool {
        if (core == nullptr) {
            ffi::set_error(ffi::kNullCore);
            return false;
        }
        auto set = core->set_extra_servers(ffi::text_arg(servers));
        if (!set) {
            ffi::set_error(set.error());
            return false;
        }
        return true;
    });
}

}  // extern "C"
