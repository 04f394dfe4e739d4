// The log of the session link's module.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

namespace quenlaris::transport::link {

inline constexpr const char* kLogArea = "quenlaris::transport::link";

// The logger registered under the module's area by the diagnostics log, else the default one.
std::shared_ptr<spdlog::logger> logger();

}  // namespace quenlaris::transport::link
