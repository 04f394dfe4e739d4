// Exports of the provisioning profiles: apply one from a link or a program file, and report the
// profile in force (never its signature).
#include <nlohmann/json.hpp>

#include <string>

#include "core/account_client.h"
#include "core/profile.h"
#include "ffi/account_reply.h"
#include "ffi/include/quenlaris.h"
#include "ffi/lib.h"
#include "ffi/runtime.h"
#include "ffi/strings.h"
#include "proto/unicode.h"

namespace ffi = quenlaris::ffi;
namespace profile = quenlaris::core::profile;
using quenlaris::core::account::AccountError;

namespace {

char* request_error(std::string text) {
    return ffi::owned_text(ffi::account_reply(AccountError(AccountError::Code::Peticion, std::move(text))));
}

}  // namespace

extern "C" {

char* ql_profile_status(QlCore* core) noexcept {
    return ffi::guard<char*>(nullptr, [&]() -> char* {
        if (core == nullptr) {
            ffi::set_error(ffi::kNullCore);
            return nullptr;
        }
        nlohmann::json payload = nlohmann::json::object();
        if (auto applied = profile::status(*core->config)) {
            payload = {{"locked", applied->locked}, {"name", applied->name}, {"server", applied->server}};
        }
        return ffi::owned_text(ffi::account_reply(std::move(payload)));
    });
}

char* ql_profile_apply(QlCore* core, const char* text) noexcept {
    return ffi::guard<char*>(nullptr, [&]() -> char* {
        if (core == nullptr) {
            ffi::set_error(ffi::kNullCore);
            return nullptr;
        }
        auto given = ffi::text_arg(text);
        if (!given) return request_error("falta el perfil");
        // Leading white space is skipped for the test only; a path is taken exactly as given.
        bool link = quenlaris::proto::unicode::trim_white_space(*given).starts_with("quenlaris:");
        auto document = link ? profile::from_link(*given) : profile::from_exe(std::string(*given));
        if (!document) return request_error("no lleva ningún perfil");
        auto outcome = profile::apply(*core->config, *document);
        if (!outcome) return request_error(outcome.error());
        if (!outcome->applied) return ffi::owned_text(ffi::account_reply(nlohmann::json{{"applied", false}}));
        // After the configuration mutex is released: the caller starts rendezvous again.
        core->stop_rendezvous();
        nlohmann::json payload = {{"applied", true},
                                  {"locked", outcome->profile.locked},
                                  {"name", outcome->profile.name},
                                  {"server", outcome->profile.server}};
        return ffi::owned_text(ffi::account_reply(std::move(payload)));
    });
}

}  // extern "C"
