#include "core/diag.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "codec/encoder.h"
#include "input/injector.h"
#include "platform/clipboard.h"
#include "support/tempdir.h"

namespace diag = quenlaris::core::diag;
using quenlaris::test::TempDir;
using ::testing::HasSubstr;

namespace {

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The log is installed once per process, so every test of init_file runs in a child of its own.
// Forks only from the test's main thread (a fork beside other threads may inherit their locks).
pid_t spawn(const std::function<bool()>& body, const std::filesystem::path* stdout_file = nullptr) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (stdout_file) {
      int fd = ::open(stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(90);
    }
    bool ok = false;
    try {
      ok = body();
    } catch (...) {
      ok = false;
    }
    std::fflush(stdout);
    ::_exit(ok ? 0 : 1);
  }
  return pid;
}

// The child's exit status (0 when its body returned true).
int wait_for(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int in_child(const std::function<bool()>& body, const std::filesystem::path* stdout_file = nullptr) {
  return wait_for(spawn(body, stdout_file));
}

const std::regex kLine(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [A-Za-z0-9_:]+: .*$)");

std::chrono::system_clock::time_point fixed_time() {
  using namespace std::chrono;
  return sys_days{year{2026} / 3 / 1} + hours{9} + minutes{15} + seconds{2} + microseconds{4211};
}

}  // namespace

TEST(LogFile, LinesMatchTheFormatByteForByte) {
  TempDir dir;
  const auto path = dir.path() / "Quenlaris.log";
  ASSERT_EQ(in_child([&] {
              if (!diag::init_file(path, "trace", "Quenlaris")) return false;
              auto log = diag::logger("quenlaris_core::prueba");
              for (auto level : {spdlog::level::trace, spdlog::level::debug, spdlog::level::info,
                                 spdlog::level::warn, spdlog::level::err}) {
                log->log(fixed_time(), {}, level, "nivel");
              }
              log->log(fixed_time(), {}, spdlog::level::info,
                       diag::with_fields("sesión entrante: aceptada", {{"id", "123 456 789"}, {"modo", "control"}, {"nota", ""}}));
              log->log(fixed_time(), {}, spdlog::level::warn, "dos\nlíneas\r y \x01 control");
              return true;
            }),
            0);
  auto lines = lines_of(read(path));
  ASSERT_EQ(lines.size(), 8u) << read(path);
  std::string banner = R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO quenlaris_core::diag: )"
                       R"(===== Quenlaris 0\.4\.4 arrancó \(linux )" +
                       std::string(diag::build_arch()) + R"(; horas en UTC\) =====$)";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(banner))) << lines[0];
  const std::vector<std::string> expected = {
      "2026-03-01T09:15:02.004211Z TRACE quenlaris_core::prueba: nivel",
      "2026-03-01T09:15:02.004211Z DEBUG quenlaris_core::prueba: nivel",
      "2026-03-01T09:15:02.004211Z  INFO quenlaris_core::prueba: nivel",
      "2026-03-01T09:15:02.004211Z  WARN quenlaris_core::prueba: nivel",
      "2026-03-01T09:15:02.004211Z ERROR quenlaris_core::prueba: nivel",
      "2026-03-01T09:15:02.004211Z  INFO quenlaris_core::prueba: sesión entrante: aceptada id=\"123 456 789\" modo=control nota=\"\"",
      "2026-03-01T09:15:02.004211Z  WARN quenlaris_core::prueba: dos\\nlíneas\\r y \\x01 control",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i + 1], expected[i]);
  EXPECT_EQ(read(path).back(), '\n');
}

TEST(LogFile, FilterDirectivesChooseByArea) {
  struct Probe {
    const char* area;
    spdlog::level::level_enum level;
  };
  const std::vector<Probe> probes = {
      {"quenlaris_core", spdlog::level::info},
      {"quenlaris_core::config", spdlog::level::debug},
      {"quenlaris_core::config", spdlog::level::warn},
      {"quenlaris_core::config", spdlog::level::err},
      {"quenlaris_core::rendezvous", spdlog::level::debug},
      {"quenlaris_core::rendezvous", spdlog::level::trace},
      {"quenlaris_corex", spdlog::level::err},
      {"quenlaris_transport::signaling", spdlog::level::debug},
      {"quenlaris_transport::link", spdlog::level::info},
      {"quenlaris_transport::link", spdlog::level::err},
  };
  auto name = [](const Probe& p) { return std::string(p.area) + "/" + std::string(spdlog::level::to_string_view(p.level).data()); };
  struct Case {
    const char* filter;
    std::optional<std::string> env;
    std::set<std::string> written;
    bool banner;
  };
  const std::vector<Case> cases = {
      {"info,quenlaris_core::rendezvous=debug,quenlaris_transport::signaling=debug", std::nullopt,
       {"quenlaris_core/info", "quenlaris_core::config/warning", "quenlaris_core::config/error",
        "quenlaris_core::rendezvous/debug", "quenlaris_corex/error", "quenlaris_transport::signaling/debug",
        "quenlaris_transport::link/info", "quenlaris_transport::link/error"},
       true},
      {"quenlaris_core=debug", std::nullopt,
       {"quenlaris_core/info", "quenlaris_core::config/debug", "quenlaris_core::config/warning",
        "quenlaris_core::config/error", "quenlaris_core::rendezvous/debug"},
       true},
      {"info,quenlaris_core=warn,quenlaris_core::rendezvous=trace", std::nullopt,
       {"quenlaris_core::config/warning", "quenlaris_core::config/error", "quenlaris_core::rendezvous/debug",
        "quenlaris_core::rendezvous/trace", "quenlaris_corex/error", "quenlaris_transport::link/info",
        "quenlaris_transport::link/error"},
       false},
      {"nonsense, also=bad, =info", std::nullopt,
       {"quenlaris_core::config/error", "quenlaris_corex/error", "quenlaris_transport::link/error"}, false},
      {"quenlaris_core=debug", std::string("error"),
       {"quenlaris_core::config/error", "quenlaris_corex/error", "quenlaris_transport::link/error"}, false},
      {"quenlaris_core=debug", std::string("quenlaris_core=debug,bogus"),
       {"quenlaris_core/info", "quenlaris_core::config/debug", "quenlaris_core::config/warning",
        "quenlaris_core::config/error", "quenlaris_core::rendezvous/debug"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / env " + c.env.value_or("(unset)"));
    TempDir dir;
    const auto path = dir.path() / "Quenlaris.log";
    ASSERT_EQ(in_child([&] {
                if (c.env) {
                  ::setenv(diag::kFilterEnv, c.env->c_str(), 1);
                } else {
                  ::unsetenv(diag::kFilterEnv);
                }
                if (!diag::init_file(path, c.filter)) return false;
                for (const auto& p : probes) diag::logger(p.area)->log(p.level, "sonda " + name(p));
                // What libraries log through the default logger obeys the same filter.
                spdlog::error("sonda por defecto");
                return true;
              }),
              0);
    const std::string text = read(path);
    std::set<std::string> written;
    for (const auto& p : probes) {
      if (text.find("sonda " + name(p) + "\n") != std::string::npos) written.insert(name(p));
    }
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(text.find("arrancó") != std::string::npos, c.banner);
    for (const auto& line : lines_of(text)) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  }
}

// The machine services below the core log under their own areas, so the same directives reach
// them: a real warning of each (synthetic capture, a hardware encoder that cannot be had, input
// and clipboard without an X server) carries its area and obeys a per-area filter.
TEST(LogFile, MachineServicesLogUnderTheirOwnAreas) {
  const std::map<std::string, std::string> lines = {
      {"quenlaris_capture", "captura: QUENLARIS_CAPTURE=synthetic"},
      {"quenlaris_codec::encoder", "codificador: no hay codificación por hardware utilizable"},
      {"quenlaris_input::xtest", "sin servidor X utilizable"},
      {"quenlaris_platform::clipboard", "portapapeles: sin servidor X"},
  };
  struct Case {
    const char* filter;
    std::set<std::string> written;
  };
  const std::vector<Case> cases = {
      {"warn", {"quenlaris_capture", "quenlaris_codec::encoder", "quenlaris_input::xtest", "quenlaris_platform::clipboard"}},
      {"warn,quenlaris_capture=off", {"quenlaris_codec::encoder", "quenlaris_input::xtest", "quenlaris_platform::clipboard"}},
      {"error,quenlaris_codec=warn", {"quenlaris_codec::encoder"}},
      {"warn,quenlaris_codec::encoder=error,quenlaris_platform=error", {"quenlaris_capture", "quenlaris_input::xtest"}},
      {"quenlaris_capture=info,quenlaris_input=warn", {"quenlaris_capture", "quenlaris_input::xtest"}},
  };
  // No X server answers there, on any machine.
  const std::string no_display = ":9971";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    TempDir dir;
    const auto path = dir.path() / "Quenlaris.log";
    const int status = in_child([&] {
      ::unsetenv(diag::kFilterEnv);
      ::setenv("QUENLARIS_CAPTURE", "synthetic", 1);
      // A logger a service made before the log started follows the filter afterwards too.
      (void)quenlaris::input::make_injector({0, 0, 64, 64}, no_display);
      if (!diag::init_file(path, c.filter)) return false;
      (void)quenlaris::capture::Source::system();
      quenlaris::codec::EncoderConfig config;
      config.width = 64;
      config.height = 64;
      config.hardware = quenlaris::codec::HardwarePolicy::Require;
      // A machine with a working hardware encoder cannot show the refusal.
      if (quenlaris::codec::Encoder::create(config, [](quenlaris::codec::EncodedFrame) {})) ::_exit(2);
      (void)quenlaris::input::make_injector({0, 0, 64, 64}, no_display);
      (void)quenlaris::platform::clipboard::open_clipboard(no_display);
      return true;
    });
    if (status == 2) GTEST_SKIP() << "this machine has a hardware encoder";
    ASSERT_EQ(status, 0);
    const std::string text = read(path);
    std::set<std::string> written;
    for (const auto& [area, message] : lines) {
      const auto at = text.find(" " + area + ": " + message);
      if (at != std::string::npos) written.insert(area);
      // Never under another area, nor the default one.
      for (const auto& line : lines_of(text)) {
        if (line.find(message) != std::string::npos) {
          EXPECT_THAT(line, HasSubstr(" WARN " + area + ": ")) << line;
        }
      }
    }
    EXPECT_EQ(written, c.written) << text;
    // The line of before the start went nowhere.
    const auto injector_lines = std::ranges::count_if(
        lines_of(text), [](const std::string& line) { return line.find("sin servidor X utilizable") != std::string::npos; });
    EXPECT_EQ(injector_lines, c.written.contains("quenlaris_input::xtest") ? 1 : 0);
  }
}

TEST(LogFile, UnopenableFileSendsLinesToStandardOutput) {
  TempDir dir;
  write(dir.path() / "a-file", "x");
  const auto path = dir.path() / "a-file" / "Quenlaris.log";
  const auto out = dir.path() / "stdout.txt";
  ASSERT_EQ(in_child(
                [&] {
                  if (diag::init_file(path)) return false;
                  if (diag::current_log_path()) return false;
                  diag::logger("quenlaris_core::prueba")->info("después del fallo");
                  return true;
                },
                &out),
            0);
  auto text = read(out);
  EXPECT_THAT(text, HasSubstr(" WARN quenlaris_core::diag: no se pudo abrir el registro en " + path.string() + ": " +
                              std::make_error_code(std::errc::not_a_directory).message() + "\n"));
  EXPECT_THAT(text, HasSubstr(" INFO quenlaris_core::prueba: después del fallo\n"));
}

TEST(LogFile, OnlyTheFirstInstallationDecidesWhereLinesGo) {
  TempDir dir;
  const auto first = dir.path() / "uno" / "Quenlaris.log";
  const auto second = dir.path() / "dos" / "Quenlaris.log";
  ASSERT_EQ(in_child([&] {
              if (diag::current_log_path()) return false;
              if (diag::init_file(first, "info") != first) return false;
              if (diag::init_file(second, "trace", "Otro") != second) return false;
              if (diag::current_log_path() != first) return false;
              diag::logger("quenlaris_core::prueba")->debug("filtrado por el primer filtro");
              diag::logger("quenlaris_core::prueba")->info("al primero");
              return true;
            }),
            0);
  auto text = read(first);
  EXPECT_THAT(text, HasSubstr("===== Quenlaris 0.4.4 arrancó"));
  EXPECT_THAT(text, HasSubstr("===== Otro 0.4.4 arrancó"));
  EXPECT_THAT(text, HasSubstr("al primero"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("filtrado")));
  EXPECT_TRUE(std::filesystem::exists(second));
  EXPECT_EQ(read(second), "");
}

TEST(LogFile, ConcurrentWritersNeverInterleave) {
  TempDir dir;
  const auto path = dir.path() / "Quenlaris.log";
  constexpr int kThreads = 4;
  constexpr int kLines = 1500;
  const std::string padding(300, 'x');
  // Two processes with several threads each append to the same file at once.
  auto writer = [&](int process) {
    return [&, process] {
      if (!diag::init_file(path, "info")) return false;
      auto log = diag::logger("quenlaris_core::prueba");
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kLines; ++i) log->info("proceso {} hilo {} línea {} {}", process, t, i, padding);
        });
      }
      for (auto& thread : threads) thread.join();
      return true;
    };
  };
  pid_t first = spawn(writer(0));
  pid_t second = spawn(writer(1));
  ASSERT_EQ(wait_for(first), 0);
  ASSERT_EQ(wait_for(second), 0);

  const std::regex body(R"(.*: proceso (\d) hilo (\d) línea (\d+) x{300}$)");
  std::map<std::pair<int, int>, std::set<int>> seen;
  int banners = 0;
  for (const auto& line : lines_of(read(path))) {
    ASSERT_TRUE(std::regex_match(line, kLine)) << line;
    std::smatch m;
    if (std::regex_match(line, m, body)) {
      seen[{std::stoi(m[1]), std::stoi(m[2])}].insert(std::stoi(m[3]));
    } else {
      ASSERT_THAT(line, HasSubstr("arrancó"));
      ++banners;
    }
  }
  EXPECT_EQ(banners, 2);
  ASSERT_EQ(seen.size(), 2u * kThreads);
  for (const auto& [who, numbers] : seen) {
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kLines)) << who.first << "/" << who.second;
  }
}

TEST(LogRotation, OnlyAFileAbove4MiBIsSetAside) {
  struct Case {
    const char* name;
    std::uint64_t size;
    const char* rotated;  // nullptr: no rotation
  };
  const std::vector<Case> cases = {
      {"Quenlaris.log", diag::kRotateAbove, nullptr},
      {"Quenlaris.log", diag::kRotateAbove + 1, "Quenlaris.1.log"},
      {"trace", diag::kRotateAbove + 1, "trace.1.log"},
      {"registro.antiguo.txt", diag::kRotateAbove + 1, "registro.antiguo.1.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.size));
    TempDir dir;
    const auto path = dir.path() / c.name;
    write(path, std::string(c.size, 'a'));
    if (c.rotated) write(dir.path() / c.rotated, "older generation");
    {
      auto fd = diag::open_rotating(path);
      ASSERT_TRUE(fd) << fd.error().message();
      ASSERT_EQ(::write(fd->get(), "z", 1), 1);
    }
    if (c.rotated) {
      EXPECT_EQ(std::filesystem::file_size(dir.path() / c.rotated), c.size) << "replaces the older generation";
      EXPECT_EQ(read(path), "z");
    } else {
      EXPECT_EQ(std::filesystem::file_size(path), c.size + 1) << "appended";
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    }
  }
}

TEST(LogRotation, MissingFoldersAreCreatedPrivate) {
  TempDir dir;
  const auto path = dir.path() / "state" / "quenlaris" / "Quenlaris.log";
  auto fd = diag::open_rotating(path);
  ASSERT_TRUE(fd) << fd.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(LogTail, LastLinesOfTheFile) {
  struct Case {
    const char* what;
    std::string content;
    std::size_t lines;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty file", "", 200, ""},
      {"CRLF line ends", "uno\r\ndos\r\ntres\r\n", 2, "dos\ntres"},
      {"no final line end", "uno\ndos", 5, "uno\ndos"},
      {"empty lines kept", "uno\n\ndos\n", 5, "uno\n\ndos"},
      {"a lone carriage return is text", "uno\rdos\r", 5, "uno\rdos\r"},
      {"invalid UTF-8 replaced", "a\xff" "b\n\xe2\x82\n", 5, "a\xEF\xBF\xBD" "b\n\xEF\xBF\xBD"},
      {"zero lines", "uno\ndos\n", 0, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write(dir.path() / "log", c.content);
    EXPECT_EQ(diag::tail(dir.path() / "log", c.lines), c.expected) << c.what;
  }
  TempDir dir;
  EXPECT_EQ(diag::tail(dir.path() / "missing", 10), std::nullopt);
  EXPECT_EQ(diag::tail(dir.path(), 10), std::nullopt) << "a directory cannot be read";

  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "línea " + std::to_string(i) + "\n";
  write(dir.path() / "short", fifty);
  EXPECT_EQ(lines_of(*diag::tail(dir.path() / "short", 200)).size(), 50u);
}

TEST(LogTail, ReadsOnlyTheLast512KiB) {
  TempDir dir;
  std::string big;
  for (int i = 0; big.size() < 2 * 1024 * 1024; ++i) big += "línea número " + std::to_string(i) + " del registro\n";
  write(dir.path() / "big", big);
  const std::string last_line = lines_of(big).back();

  auto two_hundred = diag::tail(dir.path() / "big", 200);
  ASSERT_TRUE(two_hundred);
  auto lines = lines_of(*two_hundred);
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.back(), last_line);

  auto everything = diag::tail(dir.path() / "big", 1000000);
  ASSERT_TRUE(everything);
  EXPECT_LE(everything->size(), diag::kTailBytes + 16) << "replacement characters may add a few bytes";
  EXPECT_TRUE(big.ends_with(lines_of(*everything).back() + "\n"));
  auto all_lines = lines_of(*everything);
  // The first line may be cut in the middle, even of a character; the second is whole.
  EXPECT_THAT(big, HasSubstr("\n" + all_lines[1] + "\n"));
}

TEST(LogText, InvalidUtf8IsReplacedPerMaximalPart) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"añ€😀", "añ€😀"},
      {"\xC3", r},
      {"a\xC3" "b", "a" + r + "b"},
      {"\xE0\x80", r + r},                       // E0 needs A0..BF next
      {"\xE2\x82", r},                           // one truncated sequence
      {"\xED\xA0\x80", r + r + r},               // surrogates are not characters
      {"\xF0\x9F\x98", r},
      {"\xF4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
      {"\xC0\xAF", r + r},                       // overlong
      {"\x80\xBF", r + r},
      {"\xF0\x9F\x98\x80\x80", "😀" + r},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(diag::lossy_utf8(in), out);
}

TEST(LogPath, DefaultFollowsTheStateDirectory) {
  const char* saved_state = std::getenv("XDG_STATE_HOME");
  const std::optional<std::string> state = saved_state ? std::optional<std::string>(saved_state) : std::nullopt;
  const char* saved_home = std::getenv("HOME");
  const std::optional<std::string> home = saved_home ? std::optional<std::string>(saved_home) : std::nullopt;

  ::setenv("HOME", "/home/ana", 1);
  ::setenv("XDG_STATE_HOME", "/srv/state", 1);
  EXPECT_EQ(diag::default_app_log_path(), "/srv/state/quenlaris/Quenlaris.log");
  ::setenv("XDG_STATE_HOME", "relative/state", 1);
  EXPECT_EQ(diag::default_app_log_path(), "/home/ana/.local/state/quenlaris/Quenlaris.log");
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(diag::default_app_log_path(), "/home/ana/.local/state/quenlaris/Quenlaris.log");

  if (state) ::setenv("XDG_STATE_HOME", state->c_str(), 1);
  if (home) {
    ::setenv("HOME", home->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_EQ(diag::current_log_path(), std::nullopt) << "this process never started the log";
}
