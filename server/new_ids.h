// How many new IDs one source may take: a burst, refilled slowly. A source is an IPv4 address or
// an IPv6 /64 (what one subscriber usually holds). The table of sources is bounded itself.
#pragma once

#include <asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace quenlaris::server {

struct NewIdRules {
  std::size_t burst = 10;  // 0: no limit
  std::chrono::milliseconds refill{60'000};  // one more new ID per this long
  std::size_t max_sources = 65'536;
};

class NewIdLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit NewIdLimiter(NewIdRules rules = {}) : rules_(rules) {}

  // Takes one new ID for `source`; false when its allowance is spent.
  bool take(const asio::ip::address& source, Clock::time_point now);
  std::size_t sources() const;

 private:
  using Source = std::array<std::uint8_t, 9>;  // family byte, then the address or /64 prefix
  struct SourceHash {
    std::size_t operator()(const Source& s) const noexcept;
  };
  struct Entry {
    double tokens = 0;
    Clock::time_point last{};
  };
  double refilled(const Entry& e, Clock::time_point now) const;
  void make_room(Clock::time_point now);

  NewIdRules rules_;
  mutable std::mutex mutex_;
  std::unordered_map<Source, Entry, SourceHash> table_;
};

}  // namespace quenlaris::server
