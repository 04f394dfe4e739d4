// The nine-digit device ID a rendezvous server knows a machine by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlaris::proto::id {

// IDs in use have nine digits (100000000..999999999); the type takes any u32.
struct DeviceId {
  std::uint32_t value = 0;
  auto operator<=>(const DeviceId&) const = default;
};

inline constexpr std::uint32_t kFirstId = 100'000'000;
inline constexpr std::uint32_t kLastId = 999'999'999;

// "999 999 999", "000 020 517", "4294 967 295"
std::string to_string(DeviceId id);
// "DeviceId(7)"
std::string debug_string(DeviceId id);
// Keeps only the ASCII digits of the text, which must be exactly nine.
std::optional<DeviceId> parse(std::string_view text);

}  // namespace quenlaris::proto::id
