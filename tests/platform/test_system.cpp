#include "platform/system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace sys = quenlaris::platform::system;
namespace impl = quenlaris::platform::system::linux_impl;
using quenlaris::test::TempDir;

namespace {

void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (::pclose(pipe) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string without_dashes(std::string text) {
  std::erase(text, '-');
  return text;
}

}  // namespace

TEST(MachineId, ParsesOnlyRealMachineIds) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", true},
      {"  3D1219C7C4C5404AAA1F6D2A48ADFDA4  ", true},
      {"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4", true},
      {"3d1219c7c4c5404aaa1f6d2a48adfda", false},     // 31 digits
      {"3d1219c7c4c5404aaa1f6d2a48adfda4a", false},   // 33 digits
      {"3d1219c7c4c5404aaa1f6d2a48adfdag", false},    // not hexadecimal
      {"3d1219c7c4c5-404a-aa1f-6d2a48adfda4", false}, // dashes in the wrong places
      {"uninitialized\n", false},                      // first boot, not yet committed
      {"00000000000000000000000000000000", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(impl::parse_machine_id(c.text).has_value(), c.valid) << c.text;
  }
  EXPECT_EQ(impl::parse_machine_id("3d1219c7c4c5404aaa1f6d2a48adfda4"),
            impl::parse_machine_id("3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"));
}

TEST(MachineId, DerivationIsTheDocumentedAppSpecificId) {
  // Reference values computed independently (HMAC-SHA256 keyed by the machine ID over the
  // application ID, first 16 bytes, UUID v4 bits).
  struct Case {
    std::string machine;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"3d1219c7c4c5404aaa1f6d2a48adfda4", "afd7f159-3d97-40f4-ab75-a543d45b22c3"},
      {"00112233445566778899aabbccddeeff", "e946d4ab-ac12-43c9-925a-f6c066c94b9b"},
  };
  for (const auto& c : cases) {
    auto id = impl::parse_machine_id(c.machine);
    ASSERT_TRUE(id);
    auto derived = impl::app_specific_id(*id);
    EXPECT_EQ(derived, c.expected);
    EXPECT_EQ(derived.find(c.machine), std::string::npos);
  }
}

TEST(MachineId, AgreesWithSystemdOnThisMachine) {
  std::ifstream in("/etc/machine-id");
  std::string raw;
  if (!(in >> raw) || !impl::parse_machine_id(raw)) GTEST_SKIP() << "no machine ID here";
  auto reference = run("systemd-id128 machine-id --app-specific=703a2022b9544ab094b9dbd3effcfdac 2>/dev/null");
  if (!reference) GTEST_SKIP() << "systemd-id128 is not available";
  auto ours = sys::machine_id();
  ASSERT_TRUE(ours);
  EXPECT_EQ(without_dashes(*ours), *reference);
  EXPECT_EQ(sys::machine_id(), ours) << "stable from one call to the next";
  EXPECT_NE(without_dashes(*ours), raw) << "the raw machine ID never leaves the module";
}

TEST(MachineId, FallsBackToTheNextFile) {
  TempDir dir;
  const auto first = dir.path() / "etc-machine-id";
  const auto second = dir.path() / "dbus-machine-id";
  const std::array<std::filesystem::path, 2> files = {first, second};
  auto expected_second = impl::app_specific_id(*impl::parse_machine_id("00112233445566778899aabbccddeeff"));

  EXPECT_EQ(impl::machine_id_from(files), std::nullopt) << "neither file exists";

  write(second, "00112233445566778899aabbccddeeff\n");
  EXPECT_EQ(impl::machine_id_from(files), expected_second) << "first missing";

  write(first, "uninitialized\n");
  EXPECT_EQ(impl::machine_id_from(files), expected_second) << "first not usable";

  write(first, "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  EXPECT_EQ(impl::machine_id_from(files), "afd7f159-3d97-40f4-ab75-a543d45b22c3") << "first wins";

  write(first, std::string(100000, 'a'));
  EXPECT_EQ(impl::machine_id_from(files), expected_second) << "an oversized file is not read";
}

TEST(OsRelease, ValuesAreReadAsTheShellWould) {
  struct Case {
    std::string text;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "12"},
      {"VERSION_ID=22.04\n", "22.04"},
      {"VERSION_ID='9.3'\n", "9.3"},
      {"VERSION_ID=\"a \\\"b\\\"\"\n", "a \"b\""},
      {"# VERSION_ID=1\nVERSION_ID=2\n", "2"},
      {"VERSION_ID=1\nVERSION_ID=2", "2"},
      {"VERSION_ID_LIKE=3\n", std::nullopt},
      {"VERSION_ID=\"unterminated\n", std::nullopt},
      {"PRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(impl::env_file_value(c.text, "VERSION_ID"), c.version) << c.text;
  }
}

TEST(OsRelease, VersionComesFromTheFirstReadableFile) {
  TempDir dir;
  const auto etc = dir.path() / "os-release";
  const auto usr = dir.path() / "usr-os-release";
  const std::array<std::filesystem::path, 2> files = {etc, usr};
  EXPECT_EQ(impl::os_version_from(files), "") << "no file: empty version";
  write(usr, "VERSION_ID=\"11\"\n");
  EXPECT_EQ(impl::os_version_from(files), "11");
  write(etc, "ID=debian\n");
  EXPECT_EQ(impl::os_version_from(files), "") << "a rolling release names no version";
  write(etc, "VERSION_ID=\"12\"\n");
  EXPECT_EQ(impl::os_version_from(files), "12");
}

TEST(DeviceName, IsThePrettyNameOrTheHostName) {
  auto name = sys::device_name();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
  std::ifstream info("/etc/machine-info");
  if (!info) {
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(*name, host);
  }
}

TEST(DeviceInfo, HomeOverrideIsSetOnce) {
  // One process-wide record: this test is the only one here that sets it.
  EXPECT_EQ(sys::home_dir_override(), std::nullopt);
  EXPECT_TRUE(sys::set_device_info({.home_dir = std::string("/srv/home-a")}));
  EXPECT_FALSE(sys::set_device_info({.home_dir = std::string("/srv/home-b")}));
  EXPECT_EQ(sys::home_dir_override(), "/srv/home-a");
}
