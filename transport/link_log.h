// The log of the session link's module.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

namespace quenlaris::transport::link {

inline constexpr const char* kLogArea = "quenlaris_transport::link";

// The logger of the module's area.
std::shared_ptr<spdlog::logger> logger();

}  // namespace quenlaris::transport::link
