#include "logging/area.h"

#include <mutex>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

namespace quenlaris::logging {

namespace {

struct Route {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::sink> sink;  // null until routed
  LevelFor level_for;
};

Route& route_state() {
  // Never destroyed: threads may still log while the process exits.
  static Route* r = new Route();
  return *r;
}

void point(spdlog::logger& logger, const Route& r) {
  auto& sinks = logger.sinks();
  if (sinks.size() != 1 || sinks.front() != r.sink) {
    sinks.clear();
    sinks.push_back(r.sink);
  }
  logger.set_level(r.level_for(logger.name()));
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view area) {
  auto& r = route_state();
  std::lock_guard lock(r.mutex);
  std::string name(area);
  if (auto existing = spdlog::get(name)) return existing;
  auto created = std::make_shared<spdlog::logger>(name);
  if (r.sink) {
    point(*created, r);
  } else {
    created->set_level(spdlog::level::off);
  }
  try {
    spdlog::register_logger(created);
  } catch (const spdlog::spdlog_ex&) {
    // Registered by someone else in the meantime.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return created;
}

void route(std::shared_ptr<spdlog::sinks::sink> sink, LevelFor level_for) {
  auto& r = route_state();
  std::lock_guard lock(r.mutex);
  r.sink = std::move(sink);
  r.level_for = std::move(level_for);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) { point(*logger, r); });
}

}  // namespace quenlaris::logging
