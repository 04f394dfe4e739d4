// Token buckets for the server's abuse limits, alone and kept per source.
#pragma once

#include <asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>

namespace quenlaris::server {

using Clock = std::chrono::steady_clock;

// A burst of tokens, refilled at one per `per_token`. A burst of 0 turns the limit off.
struct Rate {
  std::size_t burst = 0;
  std::chrono::nanoseconds per_token{0};
  bool off() const { return burst == 0; }
  // The time after which an untouched bucket is full again.
  std::chrono::nanoseconds refill_time() const { return per_token * static_cast<std::int64_t>(burst); }
};

// One per ten seconds, 128 per second...: a rate from a count of tokens per second.
Rate per_second(std::size_t burst, double tokens_per_second);

class Bucket {
 public:
  // Takes `n` tokens when there are as many.
  bool take(const Rate& rate, Clock::time_point now, std::size_t n = 1);
  // How long until `n` tokens are there (zero when they are now); `n` above the burst never is.
  std::chrono::nanoseconds wait_for(const Rate& rate, Clock::time_point now, std::size_t n);
  Clock::time_point last_use() const { return last_; }

 private:
  void refill(const Rate& rate, Clock::time_point now);
  double tokens_ = 0;
  Clock::time_point last_{};
  bool fresh_ = true;
};

// What counts as one source: an IPv4 address (also when it arrives mapped into IPv6), or an IPv6
// /64, the block one subscriber usually holds.
asio::ip::address source_of(const asio::ip::address& address);

// One bucket per source. Buckets that have had time to fill are the same as new ones and are
// forgotten now and then, so many sources passing by do not make the map grow for ever.
class SourceBuckets {
 public:
  bool take(const asio::ip::address& address, const Rate& rate, Clock::time_point now, std::size_t n = 1);
  std::size_t size() const { return buckets_.size(); }

 private:
  void prune(const Rate& rate, Clock::time_point now);
  std::map<asio::ip::address, Bucket> buckets_;
  std::size_t since_prune_ = 0;
};

}  // namespace quenlaris::server
