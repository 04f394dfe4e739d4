#include "transport/link_log.h"

namespace quenlaris::transport::link {

std::shared_ptr<spdlog::logger> logger() {
    if (auto named = spdlog::get(kLogArea)) return named;
    return spdlog::default_logger();
}

}  // namespace quenlaris::transport::link
