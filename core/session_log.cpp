#include "core/session_log.h"

#include <mutex>

namespace quenlaris::core::session_log {

std::shared_ptr<spdlog::logger> area(const std::string& name) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    auto base = spdlog::default_logger();
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
    logger->set_level(base->level());
    spdlog::register_logger(logger);
    return logger;
}

}  // namespace quenlaris::core::session_log
