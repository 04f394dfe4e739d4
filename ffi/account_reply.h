#pragma once
// The account reply of the account and profile exports: compact JSON, keys in byte order.

#include <string>

#include <nlohmann/json.hpp>

#include "core/account_client.h"

namespace quenlaris::ffi {

// The payload plus "ok":true; a payload that is not an object counts as {}.
std::string account_reply(nlohmann::json payload);
// {"error":"<code>","mensaje":"<text>","ok":false}.
std::string account_reply(const core::account::AccountError& error);

}  // namespace quenlaris::ffi
