#include "core/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/auth.h"
#include "core/diag.h"
#include "core/settings_json.h"
#include "crypto/password.h"
#include "support/tempdir.h"

namespace config = quenlaris::core::config;
namespace diag = quenlaris::core::diag;
using quenlaris::core::rendezvous::KnownKey;
using quenlaris::crypto::identity::PublicKey;
using quenlaris::crypto::password::PasswordVerifier;
using quenlaris::proto::id::DeviceId;
using quenlaris::test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The whole program logs to one file, read back by the tests that check what was logged.
class LogEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    path_ = dir_->path() / "Quenlaris.log";
    ASSERT_TRUE(diag::init_file(path_, "info"));
  }
  void TearDown() override { dir_.reset(); }
  static std::string text() { return diag::tail(path_, 100000).value_or(""); }

private:
  std::unique_ptr<TempDir> dir_;
  static inline std::filesystem::path path_;
};
const auto* const kLog = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

const std::string kMachine = "machine-a";

config::LoadOptions on_machine(std::optional<std::string> id) {
  return {.machine_id = [id] { return id; }};
}

std::expected<config::Config, config::ConfigError> load(const std::filesystem::path& dir,
                                                        std::optional<std::string> id = kMachine) {
  return config::Config::load_or_create(dir, on_machine(std::move(id)));
}

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string secret_of(const config::Config& c) {
  auto s = c.identity.secret();
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// Runs the program's file creation with the most permissive mask, so that the modes checked
// are the ones the code sets and not the mask's doing.
class OpenUmask {
public:
  OpenUmask() : old_(::umask(0)) {}
  ~OpenUmask() { ::umask(old_); }

private:
  mode_t old_;
};

// Kills and reaps a child that a failed assertion would otherwise leave running.
struct ChildGuard {
  pid_t pid;
  ~ChildGuard() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// File events in one directory, to time a kill to the middle of a save.
class DirWatch {
public:
  explicit DirWatch(const std::filesystem::path& dir) : fd_(::inotify_init1(IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE), 0);
  }
  ~DirWatch() { ::close(fd_); }
  // Forgets the events so far.
  void drain() {
    pollfd p{fd_, POLLIN, 0};
    char buffer[65536];
    while (::poll(&p, 1, 0) > 0 && ::read(fd_, buffer, sizeof buffer) > 0) {
    }
  }
  // Blocks until `count` more events have happened (each read may bring several).
  bool wait_events(int count) {
    alignas(inotify_event) char buffer[65536];
    while (count > 0) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return false;
      for (ssize_t off = 0; off < n && count > 0;) {
        auto* event = reinterpret_cast<inotify_event*>(buffer + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        --count;
      }
    }
    return true;
  }

private:
  int fd_;
};

const std::string kRequiredOnly =
    R"({"trusted_keys": [], "blocked_keys": [], "contacts": [], "require_confirmation": false})";

}  // namespace

TEST(ConfigLoad, FirstStartCreatesAPrivateDirectoryAndIdentity) {
  OpenUmask umask;
  TempDir home;
  const auto dir = home.path() / "nested" / ".quenlaris";
  auto c = load(dir);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->dir, dir);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(read(dir / "identity.key").size(), 32u);
  EXPECT_EQ(mode_of(dir / "identity.key"), 0600u);
  EXPECT_EQ(read(dir / "identity.key"), secret_of(*c));
  EXPECT_EQ(read(dir / "machine.tag"), kMachine) << "stored without a line end";
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json")) << "loading never creates it";
  EXPECT_EQ(c->settings, config::Settings{});

  ASSERT_TRUE(c->save());
  EXPECT_EQ(mode_of(dir / "settings.json"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));
}

TEST(ConfigLoad, ReloadGivesTheSameIdentityAndSettings) {
  TempDir home;
  PublicKey first;
  config::Settings saved;
  {
    auto c = load(home.path());
    ASSERT_TRUE(c);
    first = c->identity.public_key();
    c->settings.device_id = 123456789;
    c->settings.rendezvous_addr = "rv.example:9000";
    c->settings.known_hosts[555000111] = first.to_text();
    c->settings.default_quality = quenlaris::core::quality::QualityPreset::Speed;
    ASSERT_TRUE(c->save());
    saved = c->settings;
  }
  auto again = load(home.path());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->identity.public_key(), first);
  EXPECT_EQ(again->settings, saved);
  EXPECT_EQ(read(home.path() / "machine.tag"), kMachine);
}

TEST(ConfigLoad, CopiedConfigurationGetsANewIdentityAndLosesItsDeviceId) {
  for (bool key_present : {true, false}) {
    SCOPED_TRACE(key_present ? "identity.key present" : "identity.key absent");
    TempDir home;
    const auto dir = home.path();
    PublicKey original;
    config::Settings saved;
    {
      auto c = load(dir, "other-machine");
      ASSERT_TRUE(c);
      original = c->identity.public_key();
      c->settings.device_id = 111222333;
      c->settings.trusted_keys = {"TRUSTED"};
      c->settings.settings_verifier = std::string(96, 'c');
      ASSERT_TRUE(c->save());
      saved = c->settings;
    }
    if (!key_present) std::filesystem::remove(dir / "identity.key");
    const auto log_before = LogEnvironment::text();

    auto copied = load(dir, kMachine);
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_NE(copied->identity.public_key(), original);
    EXPECT_EQ(read(dir / "identity.key"), secret_of(*copied)) << "the new key is the stored one";
    EXPECT_EQ(read(dir / "machine.tag"), kMachine);
    auto on_disk = quenlaris::core::settings_json::parse(read(dir / "settings.json"));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->device_id, std::nullopt);
    saved.device_id.reset();
    EXPECT_EQ(*on_disk, saved) << "everything but the device ID is kept";
    EXPECT_EQ(copied->settings, saved);

    const std::string warning = "la config viene de otra máquina; se regenera la identidad para no duplicar el ID";
    auto log_after = LogEnvironment::text();
    EXPECT_EQ(log_after.size() > log_before.size() && log_after.substr(log_before.size()).find(warning) != std::string::npos,
              key_present);

    auto reloaded = load(dir, kMachine);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->identity.public_key(), copied->identity.public_key()) << "not copied any more";
  }
}

TEST(ConfigLoad, OnlyADifferentNonEmptyTagMeansCopied) {
  struct Case {
    const char* what;
    std::optional<std::string> stored_tag;  // nothing: no file
    std::optional<std::string> machine;
  };
  const std::vector<Case> cases = {
      {"tag with a line end", kMachine + "\r\n", kMachine},
      {"tag with blanks around", "  " + kMachine + " \t", kMachine},
      {"empty tag", "", kMachine},
      {"no tag file", std::nullopt, kMachine},
      {"no machine identifier", "someone-else", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir home;
    auto first = load(home.path(), "unused");
    ASSERT_TRUE(first);
    if (c.stored_tag) {
      write(home.path() / "machine.tag", *c.stored_tag);
    } else {
      std::filesystem::remove(home.path() / "machine.tag");
    }
    auto again = load(home.path(), c.machine);
    ASSERT_TRUE(again) << c.what;
    EXPECT_EQ(again->identity.public_key(), first->identity.public_key()) << c.what;
    if (!c.machine) {
      EXPECT_EQ(read(home.path() / "machine.tag"), *c.stored_tag) << "left alone";
    }
  }
  // The comparison is exact.
  TempDir home;
  auto first = load(home.path(), "Machine-A");
  auto again = load(home.path(), "machine-a");
  ASSERT_TRUE(first && again);
  EXPECT_NE(again->identity.public_key(), first->identity.public_key());
}

TEST(ConfigLoad, KeyFileOfTheWrongLengthIsRefusedAndLeftAlone) {
  for (std::size_t length : {std::size_t{0}, std::size_t{31}, std::size_t{33}, std::size_t{100000}}) {
    TempDir home;
    const std::string bad(length, 'k');
    write(home.path() / "identity.key", bad);
    auto c = load(home.path());
    ASSERT_FALSE(c) << length;
    EXPECT_EQ(c.error().kind(), config::ConfigError::Kind::KeyLength);
    EXPECT_EQ(c.error().message(), "la clave privada guardada no mide 32 bytes");
    EXPECT_EQ(read(home.path() / "identity.key"), bad);
  }
}

TEST(ConfigLoad, LooseKeyFileIsMadePrivate) {
  TempDir home;
  auto first = load(home.path());
  ASSERT_TRUE(first);
  ASSERT_EQ(::chmod((home.path() / "identity.key").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  write(home.path() / "settings.json", kRequiredOnly);
  ASSERT_EQ(::chmod((home.path() / "settings.json").c_str(), 0664), 0);
  auto again = load(home.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->identity.public_key(), first->identity.public_key());
  EXPECT_EQ(mode_of(home.path() / "identity.key"), 0600u);
  EXPECT_EQ(mode_of(home.path() / "settings.json"), 0600u);
  EXPECT_EQ(mode_of(home.path()), 0700u) << "an existing folder open to others is closed like its files";
}

TEST(ConfigLoad, ExistingLooseFolderIsMadePrivateBeforeAnythingIsWritten) {
  OpenUmask umask;
  TempDir home;
  const auto dir = home.path() / ".quenlaris";
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(mode_of(dir), 0777u);
  auto c = load(dir);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "identity.key"), 0600u);
}

// A tag garbled on this machine reads as a copied configuration; the key the hosts know is kept
// aside, never lost, each time it happens.
TEST(ConfigLoad, ReplacedKeyIsKeptAsidePrivately) {
  OpenUmask umask;
  TempDir home;
  const auto dir = home.path();
  auto first = load(dir);
  ASSERT_TRUE(first);
  std::vector<std::string> secrets = {secret_of(*first)};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    write(dir / "machine.tag", "garbled\x01tag");
    ASSERT_EQ(::chmod((dir / "identity.key").c_str(), 0644), 0);
    const auto log_before = LogEnvironment::text();
    auto again = load(dir);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_NE(secret_of(*again), secrets.back());
    EXPECT_EQ(read(dir / "identity.key"), secret_of(*again));
    EXPECT_EQ(mode_of(dir / "identity.key"), 0600u);
    secrets.push_back(secret_of(*again));

    std::map<std::string, std::string> kept;  // name -> content
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const auto name = entry.path().filename().string();
      if (!name.starts_with("identity.key.old-")) continue;
      kept[name] = read(entry.path());
      EXPECT_EQ(mode_of(entry.path()), 0600u) << name;
      EXPECT_TRUE(std::regex_match(name, std::regex(R"(identity\.key\.old-\d{8}T\d{6}Z(-\d+)?)"))) << name;
    }
    ASSERT_EQ(kept.size(), static_cast<std::size_t>(round + 1)) << "every earlier key stays";
    std::set<std::string> contents;
    for (const auto& [name, content] : kept) contents.insert(content);
    EXPECT_EQ(contents, std::set<std::string>(secrets.begin(), secrets.end() - 1));

    const auto log = LogEnvironment::text().substr(log_before.size());
    EXPECT_THAT(log, HasSubstr("la config viene de otra máquina; se regenera la identidad para no duplicar el ID"));
    EXPECT_THAT(log, HasSubstr("la clave anterior queda guardada en " + (dir / "identity.key.old-").string()));
  }
}

// A link in the folder would make loading read a file elsewhere and change its mode: refused,
// and the file it points to is left exactly as it was.
TEST(ConfigLoad, KeyOrSettingsFileThatIsALinkIsRefused) {
  OpenUmask umask;
  struct Case {
    const char* file;
    std::string content;
    std::optional<std::string> stored_tag;  // a copied configuration goes another way
    bool dangling;
  };
  const std::vector<Case> cases = {
      {"identity.key", std::string(32, 'k'), std::nullopt, false},
      {"identity.key", std::string(32, 'k'), std::string("other-machine"), false},
      {"identity.key", std::string(32, 'k'), std::nullopt, true},
      {"settings.json", kRequiredOnly, std::nullopt, false},
      {"settings.json", kRequiredOnly, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.stored_tag ? " copied" : "") + (c.dangling ? " dangling" : ""));
    TempDir home, elsewhere;
    auto first = load(home.path());
    ASSERT_TRUE(first);
    const auto target = elsewhere.path() / "target";
    if (!c.dangling) {
      write(target, c.content);
      ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    }
    const auto link = home.path() / c.file;
    std::filesystem::remove(link);
    std::filesystem::create_symlink(target, link);
    if (c.stored_tag) write(home.path() / "machine.tag", *c.stored_tag);

    auto loaded = load(home.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), config::ConfigError::Kind::Link);
    EXPECT_EQ(loaded.error().message(), link.string() + " es un enlace simbólico y la configuración no sigue enlaces");
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "left in place";
    if (!c.dangling) {
      EXPECT_EQ(mode_of(target), 0644u);
      EXPECT_EQ(read(target), c.content);
    } else {
      EXPECT_FALSE(std::filesystem::exists(target)) << "nothing created through the link";
    }
  }
}

TEST(ConfigLoad, SettingsFileFaults) {
  struct Case {
    const char* what;
    std::string content;
    config::ConfigError::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"damaged JSON", "{\"trusted_keys\": [", config::ConfigError::Kind::Corrupt,
       "la configuración está corrupta: EOF while parsing a list at line 1 column 18"},
      {"missing required key", "{}", config::ConfigError::Kind::Corrupt,
       "la configuración está corrupta: missing field `trusted_keys` at line 1 column 2"},
      {"empty file", "", config::ConfigError::Kind::Corrupt,
       "la configuración está corrupta: EOF while parsing a value at line 1 column 0"},
      {"not UTF-8", "{\"trusted_keys\": [\"\xff\"]}", config::ConfigError::Kind::Io,
       std::make_error_code(std::errc::illegal_byte_sequence).message()},
  };
  for (const auto& c : cases) {
    TempDir home;
    write(home.path() / "settings.json", c.content);
    auto loaded = load(home.path());
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error().kind(), c.kind) << c.what;
    EXPECT_EQ(loaded.error().message(), c.message) << c.what;
    EXPECT_EQ(read(home.path() / "settings.json"), c.content) << "never repaired by loading";
  }

  TempDir home;
  write(home.path() / "settings.json", kRequiredOnly.substr(0, kRequiredOnly.size() - 1) + ", \"unknown\": 1, \"device_id\": null}");
  auto loaded = load(home.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(loaded->save());
  EXPECT_THAT(read(home.path() / "settings.json"), Not(HasSubstr("unknown"))) << "lost at the next save";
}

TEST(ConfigLoad, DirectoryThatCannotBeMadeIsAnIoError) {
  TempDir home;
  write(home.path() / "file", "x");
  auto c = load(home.path() / "file" / ".quenlaris");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), config::ConfigError::Kind::Io);
  EXPECT_EQ(c.error().message(), std::make_error_code(std::errc::not_a_directory).message());
}

TEST(ConfigSave, FailedSaveLeavesTheFileAsItWas) {
  TempDir home;
  auto c = load(home.path());
  ASSERT_TRUE(c);
  c->settings.rendezvous_addr = "first:9000";
  ASSERT_TRUE(c->save());
  const auto before = read(home.path() / "settings.json");
  // A directory where the temporary file must go makes the save fail.
  std::filesystem::create_directories(home.path() / "settings.json.tmp" / "inside");
  c->settings.rendezvous_addr = "second:9000";
  auto saved = c->save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), config::ConfigError::Kind::Io);
  EXPECT_EQ(read(home.path() / "settings.json"), before);
  EXPECT_EQ(c->settings.rendezvous_addr, "second:9000") << "the in-memory value stays changed";
}

TEST(ConfigSave, KilledMidSaveAlwaysLeavesTheOldOrTheNewFile) {
  TempDir home;
  auto base = load(home.path());
  ASSERT_TRUE(base);
  auto variant = [](const std::string& tag) {
    config::Settings s;
    for (int i = 0; i < 2000; ++i) {
      s.contacts.push_back({tag + std::to_string(i), 100000000u + static_cast<unsigned>(i), "KEY", std::nullopt,
                            std::string(40, 'n')});
    }
    return s;
  };
  const config::Settings a = variant("a-");
  const config::Settings b = variant("b-");
  base->settings = a;
  ASSERT_TRUE(base->save());

  // The kills are aimed at the save itself: the parent watches the directory and strikes right
  // after the k-th file event of a save in progress (opening, writing, closing, renaming).
  DirWatch watch(home.path());
  std::mt19937 random(12345);
  for (int round = 0; round < 30; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    ChildGuard guard{child};
    if (child == 0) {
      ::close(ready[0]);
      auto c = load(home.path());
      if (!c) ::_exit(2);
      for (unsigned i = 0;; ++i) {
        c->settings = i % 2 == 0 ? b : a;
        if (!c->save()) ::_exit(3);
        if (i == 0 && ::write(ready[1], "x", 1) != 1) ::_exit(4);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child saved at least once";
    ::close(ready[0]);
    watch.drain();
    ASSERT_TRUE(watch.wait_events(std::uniform_int_distribution<int>(1, 8)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    guard.pid = 0;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child failed on its own with " << WEXITSTATUS(status);

    auto text = read(home.path() / "settings.json");
    auto parsed = quenlaris::core::settings_json::parse(text);
    ASSERT_TRUE(parsed) << "round " << round << ": " << parsed.error();
    EXPECT_TRUE(*parsed == a || *parsed == b) << "round " << round;
    auto reloaded = load(home.path());
    ASSERT_TRUE(reloaded) << reloaded.error().message();
  }
}

TEST(ConfigHelpers, HexRoundTripsAndRefusesMalformedText) {
  EXPECT_EQ(config::encode_hex(std::vector<std::uint8_t>{0x0a, 0xff, 0x00}), "0aff00");
  EXPECT_EQ(config::decode_hex("0A0b"), (std::vector<std::uint8_t>{0x0a, 0x0b}));
  EXPECT_EQ(config::decode_hex(""), std::vector<std::uint8_t>{});
  for (const char* bad : {"abc", "zz", "0g", "é0", " 0a", "0x0a"}) {
    EXPECT_EQ(config::decode_hex(bad), std::nullopt) << bad;
  }
}

TEST(ConfigHelpers, HomeDirectorySkipsEmptyVariables) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  auto set = [](const char* name, std::optional<std::string> value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  struct Case {
    std::optional<std::string> home, profile;
    std::optional<std::string> expected;  // nothing: the password database's entry
  };
  const std::vector<Case> cases = {
      {"/home/ana", "/users/ana", "/home/ana"},
      {std::nullopt, "/users/ana", "/users/ana"},
      {"", "/users/ana", "/users/ana"},
      {"", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    set("HOME", c.home);
    set("USERPROFILE", c.profile);
    auto home = config::home_dir();
    if (c.expected) {
      EXPECT_EQ(home, *c.expected);
    } else {
      EXPECT_TRUE(home.is_absolute()) << home << " comes from the password database";
    }
    EXPECT_EQ(config::Config::default_dir(), home / ".quenlaris");
  }
  for (const auto& s : saved) set(s.name, s.value);
}

TEST(SettingsLock, FactoryCodeOpensOnlyWithoutAUsableVerifier) {
  const std::string code(config::factory_lock_code());
  ASSERT_EQ(code.size(), 4u);
  const std::string password = "una contraseña larga";
  auto verifier = PasswordVerifier::create(password);
  ASSERT_TRUE(verifier);
  auto other = PasswordVerifier::create("otra contraseña distinta");
  ASSERT_TRUE(other);

  config::Settings s;
  EXPECT_TRUE(s.settings_password_is_default());
  EXPECT_TRUE(s.verify_settings_password(code));
  EXPECT_FALSE(s.verify_settings_password(code + " "));
  EXPECT_FALSE(s.verify_settings_password(password));

  s.set_settings_verifier(*verifier);
  ASSERT_TRUE(s.settings_verifier);
  EXPECT_EQ(*s.settings_verifier, config::encode_hex(verifier->to_bytes()));
  EXPECT_FALSE(s.settings_password_is_default());
  EXPECT_TRUE(s.verify_settings_password(password));
  EXPECT_FALSE(s.verify_settings_password(code));
  EXPECT_FALSE(s.verify_settings_password(std::string(7, 'x')));
  EXPECT_FALSE(s.verify_settings_password(std::string(257, 'x')));

  s.set_settings_verifier(*other);
  EXPECT_FALSE(s.verify_settings_password(code)) << "a verifier of another password keeps the code out";

  // Unusable stored text falls back to the factory code.
  for (const std::string& damaged : {std::string(96, 'z'), std::string(94, 'a'), std::string(98, 'a')}) {
    s.settings_verifier = damaged;
    EXPECT_TRUE(s.settings_password_is_default()) << damaged.size();
    EXPECT_TRUE(s.verify_settings_password(code)) << damaged.size();
  }

  s.set_settings_verifier(std::nullopt);
  EXPECT_EQ(s.settings_verifier, std::nullopt);
  EXPECT_TRUE(s.verify_settings_password(code));
}

TEST(SettingsLock, VerifiersAreStoredAsLowercaseHexAndNeverTheCode) {
  TempDir home;
  auto c = load(home.path());
  ASSERT_TRUE(c);
  const std::string unattended = "acceso desatendido 1";
  auto verifier = PasswordVerifier::create(unattended);
  ASSERT_TRUE(verifier);
  c->settings.set_verifier(*verifier);
  c->settings.set_settings_verifier(*verifier);
  ASSERT_TRUE(c->save());
  auto text = read(home.path() / "settings.json");
  ASSERT_TRUE(c->settings.unattended_verifier);
  EXPECT_THAT(*c->settings.unattended_verifier, ::testing::MatchesRegex("[0-9a-f]{96}"));
  EXPECT_THAT(text, HasSubstr("\"unattended_verifier\": \"" + *c->settings.unattended_verifier + "\""));
  EXPECT_THAT(text, Not(HasSubstr(unattended)));

  c->settings.set_verifier(std::nullopt);
  c->settings.set_settings_verifier(std::nullopt);
  ASSERT_TRUE(c->save());
  text = read(home.path() / "settings.json");
  EXPECT_THAT(text, HasSubstr("\"unattended_verifier\": null"));
  EXPECT_THAT(text, HasSubstr("\"settings_verifier\": null"));
  EXPECT_THAT(text, Not(HasSubstr(std::string("\"") + std::string(config::factory_lock_code()) + "\"")));

  auto reloaded = load(home.path());
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE(reloaded->settings.settings_password_is_default());

  EXPECT_THAT(LogEnvironment::text(), Not(HasSubstr(unattended))) << "secrets never reach the log";
}

TEST(KnownHosts, RemembersKeysByDeviceIdAcrossRestarts) {
  TempDir home;
  auto loaded = load(home.path());
  ASSERT_TRUE(loaded);
  auto handle = std::make_shared<config::SharedConfig>(std::move(*loaded));
  config::ConfigKnownHosts store(handle);
  const DeviceId id{123456789};
  const PublicKey first(std::array<std::uint8_t, 32>{1, 2, 3});
  const PublicKey second(std::array<std::uint8_t, 32>{4, 5, 6});

  EXPECT_EQ(store.known_key(id), KnownKey::none());
  store.remember(id, first);
  EXPECT_EQ(store.known_key(id), KnownKey::known(first));
  EXPECT_EQ(store.known_key(DeviceId{123456780}), KnownKey::none());
  store.remember(id, second);
  EXPECT_EQ(store.known_key(id), KnownKey::known(second)) << "a new key replaces the old";
  EXPECT_THAT(read(home.path() / "settings.json"), HasSubstr("\"123456789\": \"" + second.to_text() + "\""));

  auto restarted = load(home.path());
  ASSERT_TRUE(restarted);
  config::ConfigKnownHosts again(std::make_shared<config::SharedConfig>(std::move(*restarted)));
  EXPECT_EQ(again.known_key(id), KnownKey::known(second));
}

TEST(KnownHosts, UnreadableEntryIsToldApartAndFailedSaveIsLogged) {
  TempDir home;
  auto loaded = load(home.path());
  ASSERT_TRUE(loaded);
  loaded->settings.known_hosts[5] = "not a key";
  auto handle = std::make_shared<config::SharedConfig>(std::move(*loaded));
  config::ConfigKnownHosts store(handle);
  EXPECT_EQ(store.known_key(DeviceId{5}), KnownKey::unreadable()) << "not a first contact";
  EXPECT_EQ(handle->config.settings.known_hosts.at(5), "not a key") << "the entry is left as it is";

  std::filesystem::create_directories(home.path() / "settings.json.tmp" / "inside");
  const PublicKey key(std::array<std::uint8_t, 32>{9});
  store.remember(DeviceId{6}, key);
  EXPECT_EQ(store.known_key(DeviceId{6}), KnownKey::known(key)) << "kept in memory for the next save";
  EXPECT_THAT(LogEnvironment::text(), HasSubstr("no se pudo guardar la clave conocida: "));

  std::filesystem::remove_all(home.path() / "settings.json.tmp");
  store.remember(DeviceId{7}, key);
  auto on_disk = quenlaris::core::settings_json::parse(read(home.path() / "settings.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->known_hosts.count(6), 1u);
  EXPECT_EQ(on_disk->known_hosts.count(7), 1u);
}
