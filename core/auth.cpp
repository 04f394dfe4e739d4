#include "core/auth.h"

#include <sodium.h>

#include <algorithm>

#include "core/config.h"

namespace quenlaris::core::auth {

using Kind = AccessDecision::Kind;

namespace {

// Milliseconds, rounded up, of a positive duration.
std::uint64_t ceil_ms(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

std::optional<SourceKey> source_of(const std::optional<asio::ip::address>& from) {
  if (!from) return std::nullopt;
  return SourceKey::of(*from);
}

}  // namespace

SourceKey SourceKey::of(const asio::ip::address& address) {
  SourceKey key;
  std::optional<asio::ip::address_v4> v4;
  if (address.is_v4()) {
    v4 = address.to_v4();
  } else if (address.to_v6().is_v4_mapped()) {
    v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (v4) {
    // The IPv4-mapped form, so that both spellings of one address count together.
    key.bytes[10] = 0xff;
    key.bytes[11] = 0xff;
    auto b = v4->to_bytes();
    std::copy(b.begin(), b.end(), key.bytes.begin() + 12);
  } else {
    auto b = address.to_v6().to_bytes();
    std::copy(b.begin(), b.begin() + 8, key.bytes.begin());
  }
  return key;
}

std::size_t SourceKeyHash::operator()(const SourceKey& key) const noexcept {
  std::uint64_t h = 1469598103934665603ull;
  for (auto b : key.bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return static_cast<std::size_t>(h);
}

AccessPolicy::AccessPolicy() : clock_([] { return std::chrono::steady_clock::now(); }) {}

AccessPolicy::AccessPolicy(AccessPolicy&& other) noexcept { *this = std::move(other); }

AccessPolicy& AccessPolicy::operator=(AccessPolicy&& other) noexcept {
  if (this != &other) {
    // Copied and then wiped at the source: moving a short string leaves its bytes behind.
    wipe_session_password();
    session_password_ = other.session_password_;
    other.wipe_session_password();
    trusted_ = std::move(other.trusted_);
    blocked_ = std::move(other.blocked_);
    by_key_ = std::move(other.by_key_);
    by_source_ = std::move(other.by_source_);
    global_paid_ = other.global_paid_;
    unattended_ = std::move(other.unattended_);
    require_confirmation_ = other.require_confirmation_;
    allow_passwordless_ = other.allow_passwordless_;
    clock_ = std::move(other.clock_);
  }
  return *this;
}

AccessPolicy::~AccessPolicy() { wipe_session_password(); }

void AccessPolicy::wipe_session_password() noexcept {
  if (session_password_) sodium_memzero(session_password_->data(), session_password_->size());
  session_password_.reset();
}

AccessPolicy AccessPolicy::from_settings(const config::Settings& settings) {
  AccessPolicy policy;
  if (settings.unattended_verifier) {
    if (auto bytes = config::decode_hex(*settings.unattended_verifier)) {
      if (auto verifier = crypto::password::PasswordVerifier::from_bytes(*bytes)) {
        policy.unattended_ = *verifier;
      }
    }
  }
  for (const auto& text : settings.trusted_keys) {
    if (auto key = crypto::identity::PublicKey::from_text(text)) {
      policy.blocked_.erase(*key);
      policy.trusted_.insert(*key);
    }
  }
  for (const auto& text : settings.blocked_keys) {
    if (auto key = crypto::identity::PublicKey::from_text(text)) {
      policy.trusted_.erase(*key);
      policy.blocked_.insert(*key);
    }
  }
  policy.require_confirmation_ = settings.require_confirmation;
  policy.allow_passwordless_ = settings.allow_passwordless;
  return policy;
}

std::expected<std::string, crypto::password::PasswordError> AccessPolicy::rotate_session_password(
    crypto::entropy::EntropySource& entropy) {
  auto fresh = crypto::password::generate_temporary(entropy);
  if (!fresh) return std::unexpected(fresh.error());
  wipe_session_password();
  session_password_ = *fresh;
  return fresh;
}

std::uint64_t AccessPolicy::backoff_delay_ms(std::uint32_t failures) {
  if (failures <= kBackoffThreshold) return 0;
  std::uint32_t doublings = failures - kBackoffThreshold - 1;
  // Once base * 2^doublings passes the cap (or would overflow), the cap applies.
  if (doublings >= 63 || (std::uint64_t{1} << doublings) > kBackoffCapMs / kBackoffBaseMs) return kBackoffCapMs;
  return std::min(kBackoffBaseMs << doublings, kBackoffCapMs);
}

void AccessPolicy::count_failure(const crypto::identity::PublicKey& key, const std::optional<SourceKey>& from) {
  const auto now = clock_();
  auto add = [now](Failures& f) {
    if (f.count != UINT32_MAX) ++f.count;
    f.last = now;
  };
  add(by_key_.touch(key, now));
  if (from) add(by_source_.touch(*from, now));
  global_paid_ = std::max(global_paid_, now) + kGlobalInterval;
}

void AccessPolicy::clear_failures(const crypto::identity::PublicKey& key, const std::optional<SourceKey>& from) {
  by_key_.erase(key);
  if (from) by_source_.erase(*from);
}

std::uint64_t AccessPolicy::backoff_now(const crypto::identity::PublicKey& key, const std::optional<SourceKey>& from) {
  const auto now = clock_();
  std::uint64_t delay = 0;
  // A peer in back-off is let through again once its delay has passed since its last counted
  // failure, so that its next failure doubles the delay.
  auto consider = [&](const Failures* f) {
    if (f == nullptr) return;
    const auto d = backoff_delay_ms(f->count);
    if (d > 0 && now - f->last < std::chrono::milliseconds(d)) delay = std::max(delay, d);
  };
  consider(by_key_.find(key));
  if (from) consider(by_source_.find(*from));
  // The whole host: a burst of failures, then one per interval.
  const auto allowance = kGlobalInterval * (kGlobalBurst - 1);
  if (global_paid_ > now + allowance) delay = std::max(delay, ceil_ms(global_paid_ - now - allowance));
  return delay;
}

std::uint32_t AccessPolicy::failures_of(const crypto::identity::PublicKey& key) const {
  const auto* f = by_key_.find(key);
  return f ? f->count : 0;
}

std::uint32_t AccessPolicy::failures_from(const asio::ip::address& address) const {
  const auto* f = by_source_.find(SourceKey::of(address));
  return f ? f->count : 0;
}

AccessDecision AccessPolicy::admitted() const {
  return AccessDecision::of(require_confirmation_ ? Kind::NeedsApproval : Kind::Granted);
}

AccessDecision AccessPolicy::evaluate(const crypto::identity::PublicKey& key,
                                      std::optional<std::string_view> password,
                                      const std::optional<asio::ip::address>& address) {
  if (blocked_.contains(key)) return AccessDecision::of(Kind::Blocked);
  if (trusted_.contains(key)) return admitted();
  if (!unattended_ && !session_password_ && trusted_.empty() && !allow_passwordless_) {
    return AccessDecision::of(Kind::NoAccessMethod);
  }
  const auto from = source_of(address);
  if (auto delay = backoff_now(key, from); delay > 0) return AccessDecision::backoff(delay);
  if (!password) {
    if (allow_passwordless_) return AccessDecision::of(Kind::NeedsApproval);
    count_failure(key, from);
    return AccessDecision::of(Kind::PasswordRequired);
  }
  if (session_password_ && password->size() == session_password_->size() &&
      sodium_memcmp(password->data(), session_password_->data(), password->size()) == 0) {
    clear_failures(key, from);
    return admitted();
  }
  if (unattended_) {
    if (unattended_->verify(*password)) {
      clear_failures(key, from);
      return admitted();
    }
  }
  count_failure(key, from);
  return AccessDecision::of(Kind::PasswordRequired);
}

// ---------------------------------------------------------------------------------------------
// Prompts

PromptGate::PromptGate() : clock_([] { return Clock::now(); }) {}

std::uint64_t PromptGate::denied_delay_ms(std::uint32_t refusals) {
  if (refusals == 0) return 0;
  const std::uint32_t doublings = refusals - 1;
  if (doublings >= 63 || (std::uint64_t{1} << doublings) > kDeniedCapMs / kDeniedBaseMs) return kDeniedCapMs;
  return std::min(kDeniedBaseMs << doublings, kDeniedCapMs);
}

PromptGate::Admission PromptGate::begin(const crypto::identity::PublicKey& key,
                                        const std::optional<asio::ip::address>& address) {
  using K = Admission::Kind;
  if (pending_.contains(key)) return {K::Busy, 0};
  const auto now = clock_();
  const auto from = source_of(address);
  std::uint64_t wait = 0;
  auto consider = [&](const Refusals* r) {
    if (r != nullptr && r->until > now) wait = std::max(wait, ceil_ms(r->until - now));
  };
  consider(by_key_.find(key));
  if (from) consider(by_source_.find(*from));
  if (wait > 0) return {K::Wait, wait};
  if (pending_.size() >= kMaxPending) return {K::Busy, 0};
  pending_.insert(key);
  return {K::Ask, 0};
}

void PromptGate::finish(const crypto::identity::PublicKey& key, const std::optional<asio::ip::address>& address,
                        bool accepted) {
  pending_.erase(key);
  const auto from = source_of(address);
  if (accepted) {
    by_key_.erase(key);
    if (from) by_source_.erase(*from);
    return;
  }
  const auto now = clock_();
  auto refuse = [now](Refusals& r) {
    if (r.count != UINT32_MAX) ++r.count;
    r.until = now + std::chrono::milliseconds(denied_delay_ms(r.count));
  };
  refuse(by_key_.touch(key, now));
  if (from) refuse(by_source_.touch(*from, now));
}

}  // namespace quenlaris::core::auth
