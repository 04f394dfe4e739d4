#include "server/limits.h"

#include <algorithm>
#include <cmath>

namespace quenlaris::server {

Rate per_second(std::size_t burst, double tokens_per_second) {
  if (tokens_per_second <= 0) return Rate{burst, std::chrono::nanoseconds(0)};
  return Rate{burst, std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(1e9 / tokens_per_second)))};
}

void Bucket::refill(const Rate& rate, Clock::time_point now) {
  const double full = static_cast<double>(rate.burst);
  if (fresh_) {
    tokens_ = full;
    fresh_ = false;
  } else if (rate.per_token.count() > 0 && now > last_) {
    tokens_ = std::min(full, tokens_ + std::chrono::duration<double>(now - last_) /
                                           std::chrono::duration<double>(rate.per_token));
  }
  last_ = std::max(last_, now);
}

bool Bucket::take(const Rate& rate, Clock::time_point now, std::size_t n) {
  if (rate.off()) return true;
  refill(rate, now);
  if (tokens_ < static_cast<double>(n)) return false;
  tokens_ -= static_cast<double>(n);
  return true;
}

std::chrono::nanoseconds Bucket::wait_for(const Rate& rate, Clock::time_point now, std::size_t n) {
  if (rate.off()) return std::chrono::nanoseconds::zero();
  refill(rate, now);
  const double missing = static_cast<double>(n) - tokens_;
  if (missing <= 0) return std::chrono::nanoseconds::zero();
  if (n > rate.burst || rate.per_token.count() <= 0) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(missing * static_cast<double>(rate.per_token.count()))));
}

asio::ip::address source_of(const asio::ip::address& address) {
  if (!address.is_v6()) return address;
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

bool SourceBuckets::take(const asio::ip::address& address, const Rate& rate, Clock::time_point now, std::size_t n) {
  if (rate.off()) return true;
  if (++since_prune_ >= 4096) prune(rate, now);
  return buckets_[source_of(address)].take(rate, now, n);
}

void SourceBuckets::prune(const Rate& rate, Clock::time_point now) {
  since_prune_ = 0;
  const auto full_after = rate.refill_time();
  std::erase_if(buckets_, [&](const auto& entry) { return now - entry.second.last_use() >= full_after; });
}

}  // namespace quenlaris::server
