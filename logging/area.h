#pragma once
// Logging by area, for every layer. Each module logs through the logger of its area, its module
// path ("quenlaris_capture", "quenlaris_codec::encoder", "quenlaris_core::host", ...), so that
// every line names where it came from and the filter directives can choose per area. The
// diagnostics log (core/diag) decides where the lines go and which are written; this is only
// the lookup, kept in a layer of its own so that the machine services below the core can use it.
//
//   const auto& log() { static const auto l = quenlaris::logging::logger("quenlaris_capture"); return l; }
//   log()->warn("captura: no se pudo leer la imagen de la pantalla");

#include <functional>
#include <memory>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace quenlaris::logging {

// The logger of `area`, made on first use and the same object afterwards. Until the log is
// routed its lines go nowhere.
std::shared_ptr<spdlog::logger> logger(std::string_view area);

// The least severe level written for an area.
using LevelFor = std::function<spdlog::level::level_enum(std::string_view area)>;

// Sends the lines of every area to `sink`, each area's logger set to the level `level_for`
// gives it: the loggers made so far and every one made afterwards. The log calls it when it is
// installed, before the program's threads log.
void route(std::shared_ptr<spdlog::sinks::sink> sink, LevelFor level_for);

}  // namespace quenlaris::logging
