#include "transport/endpoint_limits.h"

namespace quenlaris::transport::detail {

Admission HalfOpenLimits::decide(std::string_view address, bool proven) {
  if (count_ >= total_ || count(address) >= per_address_) return Admission::Refuse;
  if (!proven && count_ >= retry_above_) return Admission::Retry;
  ++count_;
  ++by_address_[std::string(address)];
  return Admission::Admit;
}

void HalfOpenLimits::release(std::string_view address) {
  auto it = by_address_.find(std::string(address));
  if (it == by_address_.end()) return;  // never counted: nothing to give back
  if (--it->second == 0) by_address_.erase(it);
  --count_;
}

std::size_t HalfOpenLimits::count(std::string_view address) const {
  auto it = by_address_.find(std::string(address));
  return it == by_address_.end() ? 0 : it->second;
}

}  // namespace quenlaris::transport::detail
