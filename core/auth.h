#pragma once
// The host's admission rules: who may use this machine once the handshake has proven the
// viewer's key, and what that viewer must show for it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "crypto/entropy.h"
#include "crypto/identity.h"
#include "crypto/password.h"

namespace quenlaris::core::config {
struct Settings;
}

namespace quenlaris::core::auth {

// The outcome of one evaluation.
struct AccessDecision {
  enum class Kind {
    PasswordRequired,  // no password while passwordless requests are off, or a wrong one
    NoAccessMethod,    // nothing configured could admit this viewer
    Backoff,           // too many failures; no password was looked at
    Blocked,           // the key is blocked
    Granted,           // trusted key or right password, no confirmation required
    NeedsApproval,     // the person at the host decides
  };
  Kind kind = Kind::PasswordRequired;
  std::uint64_t backoff_ms = 0;  // only for Backoff

  static AccessDecision of(Kind kind) { return {kind, 0}; }
  static AccessDecision backoff(std::uint64_t ms) { return {Kind::Backoff, ms}; }
  friend bool operator==(const AccessDecision&, const AccessDecision&) = default;
};

class AccessPolicy {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::uint64_t kBackoffBaseMs = 1000;
  static constexpr std::uint64_t kBackoffCapMs = 300000;
  static constexpr std::uint32_t kBackoffThreshold = 3;

  // Nothing configured: no passwords, no keys, no switches.
  AccessPolicy();
  // From the settings: unreadable verifier text and key texts that do not parse are ignored; a
  // key listed as both trusted and blocked is blocked.
  static AccessPolicy from_settings(const config::Settings& settings);

  AccessPolicy(AccessPolicy&&) noexcept;
  AccessPolicy& operator=(AccessPolicy&&) noexcept;
  AccessPolicy(const AccessPolicy&) = delete;
  AccessPolicy& operator=(const AccessPolicy&) = delete;
  ~AccessPolicy();  // wipes the session password

  // Draws a new temporary session password and returns it; on failure the previous one stays.
  // The failure count is not touched.
  std::expected<std::string, crypto::password::PasswordError> rotate_session_password(
      crypto::entropy::EntropySource& entropy = crypto::entropy::system());

  // Decides on a viewer with a proven `key` that sent `password` (nothing when it sent none; an
  // empty text is a password sent), counting failed attempts. Runs the Argon2id check of the
  // unattended password on the calling thread.
  //
  // After more than three failures the host answers Backoff(min(1000 * 2^(f-4), 300000) ms)
  // without looking at passwords, until that delay has passed since the last counted failure;
  // then requests reach the password checks again, and every further failure doubles the delay.
  AccessDecision evaluate(const crypto::identity::PublicKey& key, std::optional<std::string_view> password);

  // The delay of a host that has counted `failures` failures (0 when not above the threshold).
  static std::uint64_t backoff_delay_ms(std::uint32_t failures);

  // The live switches the runtime changes together with the settings.
  void set_allow_passwordless(bool allow) { allow_passwordless_ = allow; }
  void set_unattended(std::optional<crypto::password::PasswordVerifier> verifier) {
    unattended_ = std::move(verifier);
  }
  // Where "now" comes from (the steady clock by default).
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  const std::optional<std::string>& session_password() const noexcept { return session_password_; }
  std::uint32_t failures() const noexcept { return failures_; }
  bool has_unattended() const noexcept { return unattended_.has_value(); }
  bool allow_passwordless() const noexcept { return allow_passwordless_; }
  bool require_confirmation() const noexcept { return require_confirmation_; }
  const std::unordered_set<crypto::identity::PublicKey>& trusted() const noexcept { return trusted_; }
  const std::unordered_set<crypto::identity::PublicKey>& blocked() const noexcept { return blocked_; }

private:
  void count_failure();
  void wipe_session_password() noexcept;
  AccessDecision admitted() const;

  std::optional<std::string> session_password_;
  std::unordered_set<crypto::identity::PublicKey> trusted_;
  std::unordered_set<crypto::identity::PublicKey> blocked_;
  std::uint32_t failures_ = 0;
  std::chrono::steady_clock::time_point last_failure_{};
  std::optional<crypto::password::PasswordVerifier> unattended_;
  bool require_confirmation_ = false;
  bool allow_passwordless_ = false;
  Clock clock_;
};

// The policy as the core shares it among incoming sessions: `mutex` is held for one call and
// never together with the configuration's mutex.
struct SharedPolicy {
  explicit SharedPolicy(AccessPolicy value) : policy(std::move(value)) {}
  std::mutex mutex;
  AccessPolicy policy;
};
using PolicyHandle = std::shared_ptr<SharedPolicy>;

}  // namespace quenlaris::core::auth
