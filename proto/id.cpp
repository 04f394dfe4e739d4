#include "proto/id.h"

namespace quenlaris::proto::id {
namespace {
std::string pad3(std::uint32_t v) {
  std::string s = std::to_string(v);
  if (s.size() < 3) s.insert(0, 3 - s.size(), '0');
  return s;
}
}  // namespace

std::string to_string(DeviceId id) {
  return pad3(id.value / 1'000'000) + ' ' + pad3((id.value / 1'000) % 1'000) + ' ' + pad3(id.value % 1'000);
}

std::string debug_string(DeviceId id) { return "DeviceId(" + std::to_string(id.value) + ")"; }

std::optional<DeviceId> parse(std::string_view text) {
  std::uint32_t value = 0;
  int digits = 0;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    if (++digits > 9) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (digits != 9) return std::nullopt;
  return DeviceId{value};
}

}  // namespace quenlaris::proto::id
