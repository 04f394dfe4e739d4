#pragma once
// The session modules' area loggers are the diagnostics log's own (`diag::logger`); this name
// stays only for code that still spells it.

#include <memory>
#include <string>

#include "core/diag.h"

namespace quenlaris::core::session_log {

inline std::shared_ptr<spdlog::logger> area(const std::string& name) { return diag::logger(name); }

}  // namespace quenlaris::core::session_log
