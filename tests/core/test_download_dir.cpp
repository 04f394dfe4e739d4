#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/transfer.h"
#include "support/tempdir.h"

namespace config = quenlaris::core::config;
namespace transfer = quenlaris::core::transfer;
using quenlaris::test::TempDir;

namespace {

// Sets environment variables for one scope and puts the old values back.
class EnvScope {
public:
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    apply(name, value);
  }
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->name, it->value);
  }

private:
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved_;
};

void user_dirs(const std::filesystem::path& config_home, const std::string& download) {
  std::filesystem::create_directories(config_home);
  std::ofstream(config_home / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                << "XDG_DOWNLOAD_DIR=\"" << download << "\"\n";
}

}  // namespace

// Received files land in a folder of the user's own, found through the configuration's home
// lookup; never in a folder others can write to, whatever the environment says.
TEST(DownloadDir, AlwaysAFolderOfTheUsersOwn) {
  TempDir root;
  const auto home = root.path() / "home";
  const auto shared = root.path() / "shared";
  const auto mine = root.path() / "mine";
  for (const auto& dir : {home, shared, mine}) std::filesystem::create_directories(dir);
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);  // like /tmp
  ASSERT_EQ(::chmod(mine.c_str(), 0700), 0);

  struct Case {
    const char* what;
    std::optional<std::string> home;
    std::optional<std::string> download;  // XDG_DOWNLOAD_DIR in the user's dirs file
    std::optional<std::filesystem::path> expected;
  };
  const std::vector<Case> cases = {
      {"plain home", home.string(), std::nullopt, home / "Downloads" / "Quenlaris"},
      {"user's dirs file, relative to home", home.string(), "$HOME/Descargas", home / "Descargas" / "Quenlaris"},
      {"user's dirs file, absolute", home.string(), mine.string(), mine / "Quenlaris"},
      {"user's dirs file names a shared folder", home.string(), shared.string(), home / "Downloads" / "Quenlaris"},
      {"home is a shared folder", shared.string(), std::nullopt, std::nullopt},
      {"home is not known (relative)", "relativo/casa", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvScope env;
    env.set("HOME", c.home);
    env.set("USERPROFILE", std::nullopt);
    const auto config_home = root.path() / "config" / c.what;
    env.set("XDG_CONFIG_HOME", config_home.string());
    if (c.download) user_dirs(config_home, *c.download);
    EXPECT_EQ(transfer::default_download_dir(), c.expected);
  }

  // No temporary folder stands in when HOME is unset: the password database gives the home.
  EnvScope env;
  env.set("HOME", std::nullopt);
  env.set("USERPROFILE", std::nullopt);
  env.set("XDG_CONFIG_HOME", (root.path() / "config" / "none").string());
  const auto found = transfer::default_download_dir();
  const auto expected_home = config::home_dir();
  ASSERT_TRUE(expected_home.is_absolute());
  if (found) {
    EXPECT_EQ(*found, expected_home / "Downloads" / "Quenlaris");
  }
  EXPECT_NE(found, std::filesystem::temp_directory_path() / "Downloads" / "Quenlaris");
}
