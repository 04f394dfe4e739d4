#pragma once
// Facts about this machine: a stable identifier, the system version, the computer's name, and a
// process-wide home-directory override. Nothing is cached: every call reads the system again.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quenlaris::platform::system {

// Set once per process by an embedder that knows better than the environment where home is.
struct DeviceInfo {
  std::optional<std::string> home_dir;
};

// Stores `info` for the life of the process; false (and nothing changes) when already set.
bool set_device_info(DeviceInfo info);

// The home directory of the device record when it is set and not empty.
std::optional<std::string> home_dir_override();

// This machine's identifier for Quenlaris: derived from the system's machine ID with an
// app-specific keyed hash, so that the raw ID (which other software may treat as confidential)
// never leaves this module. Stable across reboots; absent when the system has no machine ID
// (some containers).
std::optional<std::string> machine_id();

// The system's version, such as "12" for Debian 12; empty when the system does not say.
std::string os_version();

// The computer's name: the pretty host name the desktop lets users set, else the host name.
std::optional<std::string> device_name();

// The pieces of the above, over explicit files so that they can be exercised on any machine.
namespace linux_impl {

// A 128-bit ID from the text of a machine-id file: 32 hexadecimal digits (or the same in UUID
// form) with surrounding blanks; nothing for any other content, "uninitialized" and all-zero
// IDs included.
std::optional<std::array<std::uint8_t, 16>> parse_machine_id(std::string_view text);

// HMAC-SHA256 keyed by the machine ID over Quenlaris's application ID, cut to 128 bits and
// marked as a version-4 UUID (the derivation systemd documents for application-specific IDs),
// as lowercase UUID text.
std::string app_specific_id(const std::array<std::uint8_t, 16>& machine);

// The first of `files` that holds a valid machine ID, derived as above.
std::optional<std::string> machine_id_from(std::span<const std::filesystem::path> files);

// The value of `key` in os-release (or machine-info) text: KEY=value lines, the value possibly in
// single or double quotes with backslash escapes; comments and malformed lines are skipped.
std::optional<std::string> env_file_value(std::string_view text, std::string_view key);

// VERSION_ID of the first readable file of `files`; empty when none has one.
std::string os_version_from(std::span<const std::filesystem::path> files);

}  // namespace linux_impl

}  // namespace quenlaris::platform::system
