#include "core/auth.h"

#include <sodium.h>

#include "core/config.h"

namespace quenlaris::core::auth {

using Kind = AccessDecision::Kind;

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
    failures_ = other.failures_;
    last_failure_ = other.last_failure_;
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

void AccessPolicy::count_failure() {
  if (failures_ != UINT32_MAX) ++failures_;
  last_failure_ = clock_();
}

AccessDecision AccessPolicy::admitted() const {
  return AccessDecision::of(require_confirmation_ ? Kind::NeedsApproval : Kind::Granted);
}

AccessDecision AccessPolicy::evaluate(const crypto::identity::PublicKey& key,
                                      std::optional<std::string_view> password) {
  if (blocked_.contains(key)) return AccessDecision::of(Kind::Blocked);
  if (trusted_.contains(key)) return admitted();
  if (!unattended_ && !session_password_ && trusted_.empty() && !allow_passwordless_) {
    return AccessDecision::of(Kind::NoAccessMethod);
  }
  if (auto delay = backoff_delay_ms(failures_); delay > 0) {
    // A host in back-off lets requests through again once the delay has passed since the last
    // counted failure, so one peer's wrong guesses never lock everyone out for good.
    auto since = clock_() - last_failure_;
    if (since < std::chrono::milliseconds(delay)) return AccessDecision::backoff(delay);
  }
  if (!password) {
    if (allow_passwordless_) return AccessDecision::of(Kind::NeedsApproval);
    count_failure();
    return AccessDecision::of(Kind::PasswordRequired);
  }
  if (session_password_ && password->size() == session_password_->size() &&
      sodium_memcmp(password->data(), session_password_->data(), password->size()) == 0) {
    failures_ = 0;
    return admitted();
  }
  if (unattended_) {
    if (unattended_->verify(*password)) {
      failures_ = 0;
      return admitted();
    }
  }
  count_failure();
  return AccessDecision::of(Kind::PasswordRequired);
}

}  // namespace quenlaris::core::auth
