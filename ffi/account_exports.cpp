// Exports of the account server client, the address-book sync and the contact list. Every
// account call answers one JSON text; bad arguments travel inside it with the code "peticion" and
// never touch the last-error slot.
#include <nlohmann/json.hpp>

#include <string>

#include "core/account.h"
#include "core/account_book.h"
#include "ffi/account_reply.h"
#include "ffi/include/quenlaris.h"
#include "ffi/lib.h"
#include "ffi/runtime.h"
#include "ffi/strings.h"

namespace ffi = quenlaris::ffi;
namespace account = quenlaris::core::account;

namespace {

using account::AccountError;

bool null_core(QlCore* core) {
    if (core != nullptr) return false;
    ffi::set_error(ffi::kNullCore);
    return true;
}

char* request_error(std::string text) {
    return ffi::owned_text(ffi::account_reply(AccountError(AccountError::Code::Peticion, std::move(text))));
}

char* status_reply(const std::expected<account::AccountStatus, AccountError>& result) {
    if (!result) return ffi::owned_text(ffi::account_reply(result.error()));
    return ffi::owned_text(ffi::account_reply(nlohmann::json(result->to_json())));
}

constexpr std::string_view kMissing = "faltan datos";

}  // namespace

extern "C" {

char* ql_account_login(QlCore* core, const char* email, const char* password) noexcept {
    return ffi::guard<char*>(nullptr, [&]() -> char* {
        if (null_core(core)) return nullptr;
        auto given_email = ffi::text_arg(email);
        auto given_password = ffi::text_arg(password);
        if (!given_email || !given_password) return request_error(std::string(kMissing));
        return status_reply(account::login(*core->config, *given_email, *given_password));
    });
}

char* ql_account_change_password(QlCore* core, const char* current, const char* replacement) noexcept {
    return ffi::guard<char*>(nullptr, [&]() -> char* {
        if (null_core(core)) return nullptr;
        auto given_current = ffi::text_arg(current);
        auto given_new = ffi::text_arg(replacement);
        if (!given_current || !given_new) return request_error(std::string(kMissing));
        return status_reply(account::change_password(*core->config, *given_current, *given_new));
    });
}

void ql_account_logout(QlCore* core) noexcept {
    ffi::guard<int>(0, [&] {
        if (null_core(core)) return 0;
        account::logout(*core->config);
        return 0;
    });
}

char* ql_account_status(QlCore* core) noexcept {
    return ffi::guard<char*>(nullptr, [&]() -> char* {
        if (null_core(core)) return nullptr;
        return status_reply(account::status(*core->config));
    });
}

char* ql_account_sync(QlCore* core, const char* book) noexcept {
    return ffi::guard<char*>(nullptr, [&]() -> char* {
        if (null_core(core)) return nullptr;
        auto given = ffi::text_arg(book);
        if (!given) return request_error("falta la libreta");
        auto entries = account::parse_app_book(*given);
        if (!entries) return request_error("libreta no válida: " + entries.error());
        auto result = account::sync_book(*core->config, *entries);
        if (!result) return ffi::owned_text(ffi::account_reply(result.error()));
        nlohmann::json list = nlohmann::json::array();
        for (const auto& entry : result->entries) list.push_back(nlohmann::json(entry.to_json()));
        nlohmann::json payload = {{"changed", result->changed}, {"entries", std::move(list)}, {"version", result->version}};
        return ffi::owned_text(ffi::account_reply(std::move(payload)));
    });
}

char* ql_contacts_json(QlCore* core) noexcept {
    return ffi::guard<char*>(nullptr, [&]() -> char* {
        if (null_core(core)) return nullptr;
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        {
            std::lock_guard lock(core->config->mutex);
            for (const auto& contact : core->config->config.settings.contacts) {
                nlohmann::ordered_json item = nlohmann::ordered_json::object();
                item["alias"] = contact.alias;
                item["device_id"] = contact.device_id ? nlohmann::ordered_json(*contact.device_id) : nlohmann::ordered_json(nullptr);
                item["public_key"] = contact.public_key;
                item["last_address"] = contact.last_address ? nlohmann::ordered_json(*contact.last_address) : nlohmann::ordered_json(nullptr);
                item["notes"] = contact.notes ? nlohmann::ordered_json(*contact.notes) : nlohmann::ordered_json(nullptr);
                list.push_back(std::move(item));
            }
        }
        std::string text;
        try {
            text = list.dump();
        } catch (const nlohmann::json::exception& error) {
            ffi::set_error(error.what());
            return nullptr;
        }
        return ffi::owned_text(text);
    });
}

}  // extern "C"
