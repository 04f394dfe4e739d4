#include "ffi/account_reply.h"

namespace quenlaris::ffi {

namespace {

// nlohmann::json keeps object members in a std::map, so they come out in byte order.
std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string account_reply(nlohmann::json payload) {
    if (!payload.is_object()) payload = nlohmann::json::object();
    payload["ok"] = true;
    return compact(payload);
}

std::string account_reply(const core::account::AccountError& error) {
    nlohmann::json out = {{"error", std::string(error.code_text())}, {"mensaje", error.message()}, {"ok", false}};
    return compact(out);
}

}  // namespace quenlaris::ffi
