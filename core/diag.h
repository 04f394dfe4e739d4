#pragma once
// The diagnostics log: one file, one line per event, in Spanish. Every area of the program logs
// through `logger(area)` where the area is its module path ("quenlaris_core::rendezvous",
// "quenlaris_transport::signaling", ...); the filter directives choose per area what is written.
//
//   static const auto log = quenlaris::core::diag::logger("quenlaris_core::rendezvous");
//   log->info("rendezvous: registrado como {}", id);
//   log->warn(diag::with_fields("rendezvous: caído", {{"servidor", addr}, {"intento", "3"}}));
//
// Line format: 2026-03-01T09:15:02.004211Z  WARN quenlaris_core::rendezvous: message name=value
// (UTC, six fractional digits; the level right-aligned to five characters; control characters
// in the message escaped so that one event is always one line). Secrets never go to the log.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/fileio.h"

namespace quenlaris::core::diag {

inline constexpr std::string_view kDefaultFilter =
    "info,quenlaris_core::rendezvous=debug,quenlaris_transport::signaling=debug";
inline constexpr std::string_view kAppName = "Quenlaris";
// The logging library's own variable; when set to a valid filter it replaces the caller's.
inline constexpr const char* kFilterEnv = "SPDLOG_LEVEL";
// A log file longer than this is set aside at start-up (exactly this size is kept).
inline constexpr std::uint64_t kRotateAbove = 4 * 1024 * 1024;
// `tail` reads at most this much of the end of the file.
inline constexpr std::uint64_t kTailBytes = 512 * 1024;

// Levels from the most verbose; Off admits nothing.
enum class Level { Trace, Debug, Info, Warn, Error, Off };

// Directives "level" or "area=level", comma-separated. An area directive covers that module
// path and everything under it ("quenlaris_core" covers "quenlaris_core::config"); the longest
// matching area wins, then the bare level; an area nothing covers is silent.
class Filter {
public:
  // Every non-empty piece must parse and at least one must exist.
  static std::optional<Filter> parse_strict(std::string_view text);
  // Unparsable pieces are skipped (and reported on standard error); when nothing survives, the
  // filter admits errors of every area and nothing else.
  static Filter parse_lenient(std::string_view text);

  // The least severe level written for `area`.
  Level level_for(std::string_view area) const;
  // The least severe level any directive admits.
  Level max_level() const;

private:
  struct Directive {
    std::optional<std::string> area;
    Level level;
  };
  static std::optional<Directive> parse_directive(std::string_view piece);
  std::vector<Directive> directives_;
};

// The logger of one area (the same as logging::logger, which the layers below the core use).
// Before `init_file` its lines go nowhere.
std::shared_ptr<spdlog::logger> logger(std::string_view area);

struct Field {
  std::string_view name;
  std::string value;
};
// "message name=value name=value"; values with blanks, quotes or "=" are quoted.
std::string with_fields(std::string_view message, std::initializer_list<Field> fields);

// Starts the log: the filter (the environment's when valid, else `filter`), the file (rotated
// when too long), the banner "===== {app} 0.4.4 arrancó (linux {arch}; horas en UTC) =====".
// Answers the path when the file was opened. When it cannot be opened, lines go to standard
// output after a warning, and the answer is nothing. Only the first call that installs decides
// where lines go; a later call still rotates and opens its file and writes its banner to the
// installed log.
std::optional<std::filesystem::path> init_file(const std::filesystem::path& path,
                                               std::string_view filter = kDefaultFilter,
                                               std::string_view app_name = kAppName);

// Creates the folder (0700, as private state folders are made), rotates the file to
// <stem>.1.<ext> when it is longer than kRotateAbove, opens it for appending.
std::expected<fileio::UniqueFd, std::error_code> open_rotating(const std::filesystem::path& path);

// $XDG_STATE_HOME/quenlaris/Quenlaris.log, with ~/.local/state when the variable is unset,
// empty or not absolute.
std::filesystem::path default_app_log_path();

// The path of the first successful init_file.
std::optional<std::filesystem::path> current_log_path();

// The last `lines` lines of the last 512 KiB of the file, invalid UTF-8 replaced, CRLF read as a
// line end, joined with line feeds; nothing when the file cannot be read.
std::optional<std::string> tail(const std::filesystem::path& path, std::size_t lines);

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal invalid part).
std::string lossy_utf8(std::string_view bytes);

// The processor architecture of this build ("x86_64", "aarch64", ...).
std::string_view build_arch();

}  // namespace quenlaris::core::diag
