#include "server/new_ids.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace quenlaris::server {

std::size_t NewIdLimiter::SourceHash::operator()(const Source& s) const noexcept {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

double NewIdLimiter::refilled(const Entry& e, Clock::time_point now) const {
  const double burst = static_cast<double>(rules_.burst);
  if (rules_.refill.count() <= 0) return burst;
  return std::min(burst, e.tokens + std::chrono::duration<double>(now - e.last) / rules_.refill);
}

// Entries whose allowance is whole again are the same as no entry and go first; if the table is
// still full, the half least recently used go (a source forgotten this way only gets its burst
// back, never more).
void NewIdLimiter::make_room(Clock::time_point now) {
  const double burst = static_cast<double>(rules_.burst);
  std::erase_if(table_, [&](const auto& kv) { return refilled(kv.second, now) >= burst; });
  if (table_.size() < rules_.max_sources) return;
  std::vector<Clock::time_point> times;
  times.reserve(table_.size());
  for (const auto& [source, entry] : table_) times.push_back(entry.last);
  auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  std::nth_element(times.begin(), middle, times.end());
  const auto cut = *middle;
  std::erase_if(table_, [&](const auto& kv) { return kv.second.last <= cut; });
}

bool NewIdLimiter::take(const asio::ip::address& address, Clock::time_point now) {
  if (rules_.burst == 0) return true;
  Source source{};
  if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
    source[0] = 6;
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(source.data() + 1, bytes.data(), 8);
  } else {
    source[0] = 4;
    const auto bytes = address.is_v4() ? address.to_v4().to_bytes()
                                       : asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_bytes();
    std::memcpy(source.data() + 1, bytes.data(), 4);
  }
  std::lock_guard lock(mutex_);
  auto it = table_.find(source);
  if (it == table_.end()) {
    if (rules_.max_sources > 0 && table_.size() >= rules_.max_sources) make_room(now);
    it = table_.emplace(source, Entry{static_cast<double>(rules_.burst), now}).first;
  }
  auto& entry = it->second;
  entry.tokens = refilled(entry, now);
  entry.last = now;
  if (entry.tokens < 1.0) return false;
  entry.tokens -= 1.0;
  return true;
}

std::size_t NewIdLimiter::sources() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

}  // namespace quenlaris::server
