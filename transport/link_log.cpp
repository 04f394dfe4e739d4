#include "transport/link_log.h"

#include "logging/area.h"

namespace quenlaris::transport::link {

std::shared_ptr<spdlog::logger> logger() {
    static const auto area = logging::logger(kLogArea);
    return area;
}

}  // namespace quenlaris::transport::link
