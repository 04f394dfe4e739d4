#include "core/diag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "core/config.h"
#include "logging/area.h"
#include "proto/unicode.h"

#ifndef QL_VERSION
#error "QL_VERSION must be defined by the build"
#endif

namespace quenlaris::core::diag {

namespace {

constexpr std::string_view kVersion = QL_VERSION;
constexpr mode_t kStateDirMode = 0700;
constexpr mode_t kLogFileMode = 0666;  // before the umask
// Read bound for `tail` when the file grows while it is being read.
constexpr std::uint64_t kTailReadLimit = 2 * kTailBytes;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

// Module paths: identifiers joined by "::".
bool valid_area(std::string_view area) {
  if (area.empty()) return false;
  while (true) {
    auto sep = area.find("::");
    std::string_view segment = area.substr(0, sep);
    if (segment.empty()) return false;
    for (char c : segment) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) return false;
    }
    if (sep == std::string_view::npos) return true;
    area.remove_prefix(sep + 2);
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class F>
void for_each_piece(std::string_view text, F&& f) {
  while (true) {
    auto comma = text.find(',');
    auto piece = trim(text.substr(0, comma));
    if (!piece.empty()) f(piece);
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

// The level, in capitals, right-aligned to five characters.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text;
    switch (msg.level) {
      case spdlog::level::trace: text = "TRACE"; break;
      case spdlog::level::debug: text = "DEBUG"; break;
      case spdlog::level::info: text = " INFO"; break;
      case spdlog::level::warn: text = " WARN"; break;
      default: text = "ERROR"; break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// The message with control characters escaped: one event stays one line whatever a peer put
// into the text.
class MessageFlag final : public spdlog::custom_flag_formatter {
public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr char kHex[] = "0123456789abcdef";
    for (char c : std::string_view(msg.payload.data(), msg.payload.size())) {
      auto u = static_cast<unsigned char>(c);
      if (c == '\n') {
        dest.append(std::string_view("\\n"));
      } else if (c == '\r') {
        dest.append(std::string_view("\\r"));
      } else if ((u < 0x20 && c != '\t') || u == 0x7f) {
        const char escaped[4] = {'\\', 'x', kHex[u >> 4], kHex[u & 0xf]};
        dest.append(escaped, escaped + 4);
      } else {
        dest.push_back(c);
      }
    }
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<MessageFlag>(); }
};

std::unique_ptr<spdlog::formatter> line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
  formatter->add_flag<LevelFlag>('*').add_flag<MessageFlag>('&').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %n: %&");
  return formatter;
}

// The one destination of every logger: applies the filter by area, formats the line into a
// buffer and writes it with one write(2) while its mutex is held, so lines never interleave
// (and, the file being opened for appending, not even between processes).
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  LineSink() { set_formatter_(line_formatter()); }
  ~LineSink() override {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }

  void set_target(int fd, bool owned, Filter filter) {
    std::lock_guard lock(mutex_);
    fd_ = fd;
    owned_ = owned;
    filter_ = std::move(filter);
    levels_.clear();
  }

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (fd_ < 0 || !filter_) return;
    std::string_view area(msg.logger_name.data(), msg.logger_name.size());
    auto it = levels_.find(area);
    if (it == levels_.end()) {
      it = levels_.emplace(std::string(area), to_spdlog(filter_->level_for(area))).first;
    }
    if (it->second == spdlog::level::off || msg.level < it->second) return;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    (void)fileio::write_all(fd_, std::string_view(line.data(), line.size()));
  }
  void flush_() override {}

private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  int fd_ = -1;
  bool owned_ = false;
  std::optional<Filter> filter_;
  std::unordered_map<std::string, spdlog::level::level_enum, Hash, std::equal_to<>> levels_;
};

struct State {
  std::mutex mutex;
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
  std::optional<Filter> filter;  // set when installed
  std::optional<std::filesystem::path> log_path;
};

State& state() {
  // Never destroyed: threads may still log while the process exits.
  static State* s = new State();
  return *s;
}

Filter choose_filter(std::string_view given) {
  const char* env = std::getenv(kFilterEnv);
  if (env != nullptr && *env != '\0') {
    if (auto filter = Filter::parse_strict(env)) return *filter;
  }
  return Filter::parse_lenient(given);
}

// Points every area's logger at the one sink with its area's level. Runs at installation,
// before the program's threads log.
void install(State& s, int fd, bool owned, const Filter& filter) {
  s.filter = filter;
  s.sink->set_target(fd, owned, filter);
  logging::route(s.sink, [filter](std::string_view area) { return to_spdlog(filter.level_for(area)); });
  // The bridge: whatever logs through the library's default logger (or builds its loggers from
  // it) reaches this file; the sink still applies each area's level.
  auto bridge = std::make_shared<spdlog::logger>("quenlaris", s.sink);
  bridge->set_level(to_spdlog(filter.max_level()));
  spdlog::set_default_logger(bridge);
}

std::filesystem::path rotated_path(const std::filesystem::path& path) {
  auto part = [](const std::filesystem::path& p, bool dot) {
    std::string text = p.string();
    if (dot && !text.empty() && text.front() == '.') text.erase(0, 1);
    if (text.empty() || !proto::unicode::is_valid_utf8(text)) return std::string("log");
    return text;
  };
  std::string name = part(path.stem(), false) + ".1." + part(path.extension(), true);
  return path.parent_path() / name;
}

}  // namespace

std::optional<Filter::Directive> Filter::parse_directive(std::string_view piece) {
  auto eq = piece.find('=');
  if (eq == std::string_view::npos) {
    auto level = parse_level(piece);
    if (!level) return std::nullopt;
    return Directive{std::nullopt, *level};
  }
  auto area = trim(piece.substr(0, eq));
  auto level = parse_level(trim(piece.substr(eq + 1)));
  if (!level || !valid_area(area)) return std::nullopt;
  return Directive{std::string(area), *level};
}

std::optional<Filter> Filter::parse_strict(std::string_view text) {
  Filter filter;
  bool ok = true;
  for_each_piece(text, [&](std::string_view piece) {
    auto directive = parse_directive(piece);
    if (!directive) ok = false;
    if (directive) filter.directives_.push_back(std::move(*directive));
  });
  if (!ok || filter.directives_.empty()) return std::nullopt;
  return filter;
}

Filter Filter::parse_lenient(std::string_view text) {
  Filter filter;
  for_each_piece(text, [&](std::string_view piece) {
    if (auto directive = parse_directive(piece)) {
      filter.directives_.push_back(std::move(*directive));
    } else {
      std::fprintf(stderr, "quenlaris: se ignora la directiva de registro no válida \"%.*s\"\n",
                   static_cast<int>(piece.size()), piece.data());
    }
  });
  if (filter.directives_.empty()) filter.directives_.push_back(Directive{std::nullopt, Level::Error});
  return filter;
}

Level Filter::level_for(std::string_view area) const {
  const Directive* best = nullptr;
  const Directive* fallback = nullptr;
  for (const auto& d : directives_) {
    if (!d.area) {
      fallback = &d;
      continue;
    }
    const std::string& prefix = *d.area;
    bool covers = area == prefix ||
                  (area.size() > prefix.size() + 1 && area.starts_with(prefix) &&
                   area.substr(prefix.size(), 2) == "::");
    if (covers && (best == nullptr || prefix.size() >= best->area->size())) best = &d;
  }
  if (best) return best->level;
  if (fallback) return fallback->level;
  return Level::Off;
}

Level Filter::max_level() const {
  Level most = Level::Off;
  for (const auto& d : directives_) most = std::min(most, d.level);
  return most;
}

std::shared_ptr<spdlog::logger> logger(std::string_view area) { return logging::logger(area); }

std::string with_fields(std::string_view message, std::initializer_list<Field> fields) {
  std::string line(message);
  for (const auto& field : fields) {
    line.push_back(' ');
    line.append(field.name);
    line.push_back('=');
    bool plain = !field.value.empty() && field.value.find_first_of(" \t\"=\\") == std::string::npos;
    if (plain) {
      line.append(field.value);
      continue;
    }
    line.push_back('"');
    for (char c : field.value) {
      if (c == '"' || c == '\\') line.push_back('\\');
      line.push_back(c);
    }
    line.push_back('"');
  }
  return line;
}

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__)
  return "powerpc64";
#elif defined(__s390x__)
  return "s390x";
#else
  static const std::string machine = [] {
    struct utsname info {};
    return ::uname(&info) == 0 ? std::string(info.machine) : std::string("desconocida");
  }();
  return machine;
#endif
}

std::expected<fileio::UniqueFd, std::error_code> open_rotating(const std::filesystem::path& path) {
  if (auto parent = path.parent_path(); !parent.empty()) {
    if (auto ec = fileio::make_dirs(parent, kStateDirMode)) return std::unexpected(ec);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kRotateAbove) {
    // A failed rename only means the file keeps growing.
    (void)::rename(path.c_str(), rotated_path(path).c_str());
  }
  fileio::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode));
  if (!fd) return std::unexpected(fileio::last_error());
  return fd;
}

std::optional<std::filesystem::path> init_file(const std::filesystem::path& path, std::string_view filter_text,
                                               std::string_view app_name) {
  Filter filter = choose_filter(filter_text);
  auto file = open_rotating(path);
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (file && !s.log_path) s.log_path = path;
    if (!s.filter) {
      if (file) {
        install(s, file->release(), true, filter);
      } else {
        install(s, STDOUT_FILENO, false, filter);
      }
    }
    // Otherwise the log is already installed and this file is simply closed again.
  }
  if (!file) {
    logger("quenlaris_core::diag")
        ->warn("no se pudo abrir el registro en {}: {}", path.string(), file.error().message());
    return std::nullopt;
  }
  logger("quenlaris_core::diag")
      ->info("===== {} {} arrancó (linux {}; horas en UTC) =====", app_name, kVersion, build_arch());
  return path;
}

std::filesystem::path default_app_log_path() {
  std::filesystem::path base;
  const char* state_home = std::getenv("XDG_STATE_HOME");
  if (state_home != nullptr && state_home[0] == '/') {
    base = state_home;
  } else {
    base = config::home_dir() / ".local" / "state";
  }
  return base / "quenlaris" / "Quenlaris.log";
}

std::optional<std::filesystem::path> current_log_path() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.log_path;
}

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char b = at(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Accept continuation bytes while they fit; the first that does not ends a maximal invalid
    // part, which becomes one replacement character.
    std::size_t len = 1;
    while (len <= need) {
      if (i + len >= n) break;
      unsigned char c = at(i + len);
      unsigned char first_lo = len == 1 ? lo : 0x80, first_hi = len == 1 ? hi : 0xBF;
      if (c < first_lo || c > first_hi) break;
      ++len;
    }
    if (len == need + 1) {
      out.append(bytes.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    i += len;
  }
  return out;
}

std::optional<std::string> tail(const std::filesystem::path& path, std::size_t lines) {
  fileio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  auto length = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t start = length > kTailBytes ? length - kTailBytes : 0;
  if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return std::nullopt;
  std::string data;
  char buffer[65536];
  while (data.size() < kTailReadLimit) {
    std::size_t want = std::min<std::uint64_t>(sizeof buffer, kTailReadLimit - data.size());
    ssize_t got = ::read(fd.get(), buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  std::string text = lossy_utf8(data);

  std::vector<std::string_view> all;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      all.push_back(rest);
      break;
    }
    std::string_view line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    all.push_back(line);
    rest.remove_prefix(lf + 1);
  }
  std::size_t first = all.size() > lines ? all.size() - lines : 0;
  std::string result;
  for (std::size_t k = first; k < all.size(); ++k) {
    if (k > first) result.push_back('\n');
    result.append(all[k]);
  }
  return result;
}

}  // namespace quenlaris::core::diag
