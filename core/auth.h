#pragma once
// The host's admission rules: who may use this machine once the handshake has proven the
// viewer's key, and what that viewer must show for it.

#include <asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "crypto/entropy.h"
#include "crypto/identity.h"
#include "crypto/password.h"

namespace quenlaris::core::config {
struct Settings;
}

namespace quenlaris::core::auth {

using Clock = std::chrono::steady_clock;
using ClockFn = std::function<Clock::time_point()>;

// Where a viewer came from, as far as counting goes: an IPv4 address whole, an IPv6 address by
// its /64 network (one machine can use any address of its network).
struct SourceKey {
  std::array<std::uint8_t, 16> bytes{};
  static SourceKey of(const asio::ip::address& address);
  friend bool operator==(const SourceKey&, const SourceKey&) = default;
};
struct SourceKeyHash {
  std::size_t operator()(const SourceKey& key) const noexcept;
};

// Records per peer, at most `capacity` of them: when a new peer comes to a full table, the record
// used longest ago makes room, so a stranger with ever new keys or addresses cannot grow it.
template <class Key, class Value, class Hash = std::hash<Key>>
class PeerTable {
public:
  explicit PeerTable(std::size_t capacity) : capacity_(capacity) {}

  Value* find(const Key& key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.value;
  }
  const Value* find(const Key& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.value;
  }
  // The record of `key`, made when missing; marks it used at `now`.
  Value& touch(const Key& key, Clock::time_point now) {
    auto it = map_.find(key);
    if (it == map_.end()) {
      if (map_.size() >= capacity_ && !map_.empty()) {
        auto oldest = map_.begin();
        for (auto i = map_.begin(); i != map_.end(); ++i) {
          if (i->second.used < oldest->second.used) oldest = i;
        }
        map_.erase(oldest);
      }
      it = map_.emplace(key, Entry{}).first;
    }
    it->second.used = now;
    return it->second.value;
  }
  void erase(const Key& key) { map_.erase(key); }
  std::size_t size() const { return map_.size(); }

private:
  struct Entry {
    Value value{};
    Clock::time_point used{};
  };
  std::unordered_map<Key, Entry, Hash> map_;
  std::size_t capacity_;
};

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

// Failed attempts are counted per viewer key and per source address (a stranger can make new
// keys at will, not new addresses), so one stranger's guesses slow down that stranger, not the
// owner. Above all of that, the host as a whole takes at most a burst of kGlobalBurst failures
// and then one failure a second: a cap far above what one peer in back-off can reach, against
// many strangers guessing together.
class AccessPolicy {
public:
  using Clock = ClockFn;

  static constexpr std::uint64_t kBackoffBaseMs = 1000;
  static constexpr std::uint64_t kBackoffCapMs = 300000;
  static constexpr std::uint32_t kBackoffThreshold = 3;
  // Peers remembered per table.
  static constexpr std::size_t kPeerCapacity = 4096;
  // The whole host's failures: a burst, then one per interval.
  static constexpr std::uint32_t kGlobalBurst = 60;
  static constexpr std::chrono::milliseconds kGlobalInterval{1000};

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
  // empty text is a password sent) from `from` (when known), counting failed attempts. Runs the
  // Argon2id check of the unattended password on the calling thread.
  //
  // After more than three failures of a key, or from an address, that peer is answered
  // Backoff(min(1000 * 2^(f-4), 300000) ms) without looking at passwords, until that delay has
  // passed since its last counted failure; then its requests reach the password checks again,
  // and every further failure doubles the delay. An accepted password clears the key's and the
  // address's counts. When the whole host's failures run over their cap, everybody but trusted
  // and blocked keys is answered Backoff for the time until the next failure is allowed.
  AccessDecision evaluate(const crypto::identity::PublicKey& key, std::optional<std::string_view> password,
                          const std::optional<asio::ip::address>& from = std::nullopt);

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
  // Counted failures of a key and from an address.
  std::uint32_t failures_of(const crypto::identity::PublicKey& key) const;
  std::uint32_t failures_from(const asio::ip::address& address) const;
  // How many keys and addresses have records (each at most kPeerCapacity).
  std::size_t keys_counted() const { return by_key_.size(); }
  std::size_t addresses_counted() const { return by_source_.size(); }
  bool has_unattended() const noexcept { return unattended_.has_value(); }
  bool allow_passwordless() const noexcept { return allow_passwordless_; }
  bool require_confirmation() const noexcept { return require_confirmation_; }
  const std::unordered_set<crypto::identity::PublicKey>& trusted() const noexcept { return trusted_; }
  const std::unordered_set<crypto::identity::PublicKey>& blocked() const noexcept { return blocked_; }

  struct Failures {
    std::uint32_t count = 0;
    std::chrono::steady_clock::time_point last{};
  };

private:
  void count_failure(const crypto::identity::PublicKey& key, const std::optional<SourceKey>& from);
  void clear_failures(const crypto::identity::PublicKey& key, const std::optional<SourceKey>& from);
  // The back-off a peer is in now (0: none).
  std::uint64_t backoff_now(const crypto::identity::PublicKey& key, const std::optional<SourceKey>& from);
  void wipe_session_password() noexcept;
  AccessDecision admitted() const;

  std::optional<std::string> session_password_;
  std::unordered_set<crypto::identity::PublicKey> trusted_;
  std::unordered_set<crypto::identity::PublicKey> blocked_;
  PeerTable<crypto::identity::PublicKey, Failures> by_key_{kPeerCapacity};
  PeerTable<SourceKey, Failures, SourceKeyHash> by_source_{kPeerCapacity};
  // The instant by which the whole host's failures would be paid off at one per interval.
  std::chrono::steady_clock::time_point global_paid_{};
  std::optional<crypto::password::PasswordVerifier> unattended_;
  bool require_confirmation_ = false;
  bool allow_passwordless_ = false;
  Clock clock_;
};

// The prompts put before the person at the host: at most one at a time per viewer key and
// kMaxPending at once in all; a peer whose prompt was turned down (or left unanswered) is not
// asked again before kDeniedBaseMs, doubling with each further refusal up to kDeniedCapMs,
// counted per key and per source address. An accepted prompt clears the peer's record.
class PromptGate {
public:
  static constexpr std::size_t kMaxPending = 3;
  static constexpr std::uint64_t kDeniedBaseMs = 5000;
  static constexpr std::uint64_t kDeniedCapMs = 300000;

  struct Admission {
    enum class Kind {
      Ask,   // the prompt may go up; `finish` must follow
      Busy,  // this key already waits for an answer, or too many prompts are up
      Wait,  // refused lately: not before `wait_ms`
    };
    Kind kind = Kind::Ask;
    std::uint64_t wait_ms = 0;
    friend bool operator==(const Admission&, const Admission&) = default;
  };

  PromptGate();
  Admission begin(const crypto::identity::PublicKey& key, const std::optional<asio::ip::address>& from);
  // Ends a prompt `begin` let through.
  void finish(const crypto::identity::PublicKey& key, const std::optional<asio::ip::address>& from, bool accepted);

  // The hold-off after `refusals` refusals in a row.
  static std::uint64_t denied_delay_ms(std::uint32_t refusals);
  std::size_t pending() const { return pending_.size(); }
  std::size_t peers_counted() const { return by_key_.size() + by_source_.size(); }
  void set_clock(ClockFn clock) { clock_ = std::move(clock); }

private:
  struct Refusals {
    std::uint32_t count = 0;
    Clock::time_point until{};
  };
  std::unordered_set<crypto::identity::PublicKey> pending_;
  PeerTable<crypto::identity::PublicKey, Refusals> by_key_{AccessPolicy::kPeerCapacity};
  PeerTable<SourceKey, Refusals, SourceKeyHash> by_source_{AccessPolicy::kPeerCapacity};
  ClockFn clock_;
};

// The policy as the core shares it among incoming sessions: `mutex` is held for one call and
// never together with the configuration's mutex. It guards the prompt gate too.
struct SharedPolicy {
  explicit SharedPolicy(AccessPolicy value) : policy(std::move(value)) {}
  std::mutex mutex;
  AccessPolicy policy;
  PromptGate prompts;
};
using PolicyHandle = std::shared_ptr<SharedPolicy>;

}  // namespace quenlaris::core::auth
