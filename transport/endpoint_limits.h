// How many connection attempts an accepting endpoint keeps before their handshakes complete.
//
// A half-open attempt costs the endpoint a TLS session and QUIC state (about 100 KB) until its
// handshake completes or times out, so a peer that starts handshakes and never finishes them must
// not be able to make the endpoint keep many. Attempts are counted in all and per source address
// (the port does not count: one machine has many). Above `retry_above` an attempt whose address
// is not proven yet is answered with a stateless QUIC Retry, so forged source addresses cost
// nothing; at the total or per-address cap further attempts are refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quenlaris::transport::detail {

enum class Admission { Admit, Retry, Refuse };

class HalfOpenLimits {
 public:
  HalfOpenLimits(std::size_t total, std::size_t per_address, std::size_t retry_above)
      : total_(total), per_address_(per_address), retry_above_(retry_above) {}

  // Decides for a new attempt from `address`; `proven` when it carries a valid Retry token.
  // Admit counts the attempt until release().
  Admission decide(std::string_view address, bool proven);
  void release(std::string_view address);

  std::size_t count() const { return count_; }
  std::size_t count(std::string_view address) const;

 private:
  std::size_t total_, per_address_, retry_above_;
  std::size_t count_ = 0;
  std::unordered_map<std::string, std::size_t> by_address_;
};

}  // namespace quenlaris::transport::detail
