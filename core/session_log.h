#pragma once
// Loggers by area (the module path, as log lines name it) for the session modules.

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace quenlaris::core::session_log {

// The logger of one area, sharing the sinks and level of the process-wide default logger.
std::shared_ptr<spdlog::logger> area(const std::string& name);

}  // namespace quenlaris::core::session_log
