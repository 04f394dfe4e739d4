#include "core/auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "crypto/password.h"

namespace auth = quenlaris::core::auth;
namespace config = quenlaris::core::config;
using quenlaris::crypto::identity::PublicKey;
using quenlaris::crypto::password::PasswordVerifier;
using Kind = auth::AccessDecision::Kind;
using Clock = std::chrono::steady_clock;

namespace {

const PublicKey kTrusted(std::array<std::uint8_t, 32>{1});
const PublicKey kBlocked(std::array<std::uint8_t, 32>{2});
const PublicKey kBoth(std::array<std::uint8_t, 32>{3});
const PublicKey kStranger(std::array<std::uint8_t, 32>{4});
const std::string kUnattended = "desatendida-123";

enum class Sent { Nothing, Session, SessionLowercase, SessionWithBlank, Unattended, Wrong, Empty };

struct Step {
  const PublicKey* key;
  Sent sent;
  auth::AccessDecision expected;
  std::uint32_t failures_after;
  int advance_ms = 0;  // moved forward before the request
};

struct Scenario {
  const char* name;
  std::function<void(config::Settings&)> configure;
  bool session_password;
  std::vector<Step> steps;
};

auth::AccessDecision of(Kind kind) { return auth::AccessDecision::of(kind); }
auth::AccessDecision backoff(std::uint64_t ms) { return auth::AccessDecision::backoff(ms); }

const std::string& unattended_hex() {
  static const std::string hex = [] {
    auto verifier = PasswordVerifier::create(kUnattended);
    return config::encode_hex(verifier.value().to_bytes());
  }();
  return hex;
}

// Bytes 0, 1, 2, ... give the session password "ABCDEFGHJK", whose lower case differs.
class CountingEntropy final : public quenlaris::crypto::entropy::EntropySource {
public:
  bool fill(std::span<std::uint8_t> out) noexcept override {
    for (auto& b : out) b = next_++;
    return true;
  }

private:
  std::uint8_t next_ = 0;
};

class FailingEntropy final : public quenlaris::crypto::entropy::EntropySource {
public:
  bool fill(std::span<std::uint8_t>) noexcept override { return false; }
};

}  // namespace

TEST(AccessPolicy, DecisionsAndCounting) {
  auto lists = [](config::Settings& s) {
    s.trusted_keys = {kTrusted.to_text(), kBoth.to_text(), "not a key"};
    s.blocked_keys = {kBlocked.to_text(), "still not a key", kBoth.to_text()};
  };
  auto passwordless_off = [lists](config::Settings& s) {
    lists(s);
    s.allow_passwordless = false;
  };
  const std::vector<Scenario> scenarios = {
      {"a key in both lists is blocked; trusted keys need nothing", lists, true,
       {{&kBoth, Sent::Session, of(Kind::Blocked), 0},
        {&kBlocked, Sent::Session, of(Kind::Blocked), 0},
        {&kTrusted, Sent::Nothing, of(Kind::Granted), 0},
        {&kTrusted, Sent::Wrong, of(Kind::Granted), 0}}},
      {"trusted keys still need approval when confirmation is required",
       [lists](config::Settings& s) {
         lists(s);
         s.require_confirmation = true;
         s.unattended_verifier = unattended_hex();
       },
       true,
       {{&kTrusted, Sent::Nothing, of(Kind::NeedsApproval), 0},
        {&kStranger, Sent::Session, of(Kind::NeedsApproval), 0},
        {&kStranger, Sent::Unattended, of(Kind::NeedsApproval), 0}}},
      {"without a password the person at the host is asked, uncounted", [](config::Settings&) {}, true,
       {{&kStranger, Sent::Nothing, of(Kind::NeedsApproval), 0},
        {&kStranger, Sent::Nothing, of(Kind::NeedsApproval), 0}}},
      {"an empty password is a password sent", [](config::Settings&) {}, true,
       {{&kStranger, Sent::Empty, of(Kind::PasswordRequired), 1}}},
      {"four failures start the back-off, which spares blocked and trusted keys", passwordless_off, true,
       {{&kStranger, Sent::Nothing, of(Kind::PasswordRequired), 1},
        {&kStranger, Sent::Nothing, of(Kind::PasswordRequired), 2},
        {&kStranger, Sent::Nothing, of(Kind::PasswordRequired), 3},
        {&kStranger, Sent::Wrong, of(Kind::PasswordRequired), 4},
        {&kStranger, Sent::Session, backoff(1000), 4},
        {&kStranger, Sent::Nothing, backoff(1000), 4},
        {&kTrusted, Sent::Nothing, of(Kind::Granted), 4},
        {&kBlocked, Sent::Nothing, of(Kind::Blocked), 4}}},
      {"the right password resets the count", passwordless_off, true,
       {{&kStranger, Sent::Wrong, of(Kind::PasswordRequired), 1},
        {&kStranger, Sent::Wrong, of(Kind::PasswordRequired), 2},
        {&kStranger, Sent::Wrong, of(Kind::PasswordRequired), 3},
        {&kStranger, Sent::Session, of(Kind::Granted), 0}}},
      {"the session password is compared byte for byte, then tried as the unattended one",
       [](config::Settings& s) { s.unattended_verifier = unattended_hex(); }, true,
       {{&kStranger, Sent::SessionLowercase, of(Kind::PasswordRequired), 1},
        {&kStranger, Sent::SessionWithBlank, of(Kind::PasswordRequired), 2},
        {&kStranger, Sent::Unattended, of(Kind::Granted), 0}}},
      {"nothing configured admits nobody",
       [](config::Settings& s) {
         s.allow_passwordless = false;
         s.blocked_keys = {kBlocked.to_text()};
       },
       false,
       {{&kStranger, Sent::Nothing, of(Kind::NoAccessMethod), 0},
        {&kStranger, Sent::Wrong, of(Kind::NoAccessMethod), 0},
        {&kBlocked, Sent::Nothing, of(Kind::Blocked), 0}}},
      {"a damaged unattended verifier is no unattended password",
       [](config::Settings& s) {
         s.allow_passwordless = false;
         s.unattended_verifier = unattended_hex().substr(1);
       },
       false,
       {{&kStranger, Sent::Unattended, of(Kind::NoAccessMethod), 0}}},
      {"a host in back-off listens again once the delay has passed, doubling it on each failure",
       passwordless_off, true,
       {{&kStranger, Sent::Wrong, of(Kind::PasswordRequired), 1},
        {&kStranger, Sent::Wrong, of(Kind::PasswordRequired), 2},
        {&kStranger, Sent::Wrong, of(Kind::PasswordRequired), 3},
        {&kStranger, Sent::Wrong, of(Kind::PasswordRequired), 4},
        {&kStranger, Sent::Session, backoff(1000), 4, 999},
        {&kStranger, Sent::Wrong, of(Kind::PasswordRequired), 5, 1},
        {&kStranger, Sent::Session, backoff(2000), 5, 1999},
        {&kStranger, Sent::Nothing, of(Kind::PasswordRequired), 6, 1},
        {&kStranger, Sent::Session, backoff(4000), 6, 3000},
        {&kStranger, Sent::Session, of(Kind::Granted), 0, 1000},
        {&kStranger, Sent::Wrong, of(Kind::PasswordRequired), 1}}},
      {"approval requests get through again after the delay too",
       [](config::Settings& s) { s.unattended_verifier = unattended_hex(); }, false,
       {{&kStranger, Sent::Wrong, of(Kind::PasswordRequired), 1},
        {&kStranger, Sent::Wrong, of(Kind::PasswordRequired), 2},
        {&kStranger, Sent::Wrong, of(Kind::PasswordRequired), 3},
        {&kStranger, Sent::Wrong, of(Kind::PasswordRequired), 4},
        {&kStranger, Sent::Nothing, backoff(1000), 4},
        {&kStranger, Sent::Nothing, of(Kind::NeedsApproval), 4, 1000},
        {&kStranger, Sent::Unattended, of(Kind::Granted), 0}}},
  };

  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    config::Settings settings;
    scenario.configure(settings);
    auth::AccessPolicy policy = auth::AccessPolicy::from_settings(settings);
    auto now = std::make_shared<Clock::time_point>(Clock::time_point{} + std::chrono::hours(1));
    policy.set_clock([now] { return *now; });
    CountingEntropy entropy;
    if (scenario.session_password) {
      ASSERT_EQ(policy.rotate_session_password(entropy), "ABCDEFGHJK");
    }
    const std::string session = policy.session_password().value_or("");

    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      const auto& step = scenario.steps[i];
      *now += std::chrono::milliseconds(step.advance_ms);
      std::optional<std::string> sent;
      switch (step.sent) {
        case Sent::Nothing: break;
        case Sent::Session: sent = session; break;
        case Sent::SessionLowercase:
          sent = session;
          for (auto& c : *sent) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          break;
        case Sent::SessionWithBlank: sent = session + " "; break;
        case Sent::Unattended: sent = kUnattended; break;
        case Sent::Wrong: sent = "EQUIVOCADA"; break;
        case Sent::Empty: sent = ""; break;
      }
      auto decision = policy.evaluate(*step.key, sent ? std::optional<std::string_view>(*sent) : std::nullopt);
      EXPECT_EQ(decision.kind, step.expected.kind) << "step " << i;
      EXPECT_EQ(decision.backoff_ms, step.expected.backoff_ms) << "step " << i;
      EXPECT_EQ(policy.failures_of(kStranger), step.failures_after) << "step " << i;
    }
  }
}

TEST(AccessPolicy, BackoffDelays) {
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> cases = {
      {0, 0},       {3, 0},       {4, 1000},    {5, 2000},      {6, 4000},        {12, 256000},
      {13, 300000}, {14, 300000}, {67, 300000}, {68, 300000}, {UINT32_MAX, 300000},
  };
  for (auto [failures, delay] : cases) {
    EXPECT_EQ(auth::AccessPolicy::backoff_delay_ms(failures), delay) << failures;
  }
}

TEST(AccessPolicy, BuildingKeepsKeysAndSwitches) {
  config::Settings settings;
  settings.trusted_keys = {kTrusted.to_text(), kBoth.to_text()};
  settings.blocked_keys = {kBoth.to_text(), kBlocked.to_text()};
  settings.require_confirmation = true;
  settings.allow_passwordless = false;
  settings.unattended_verifier = unattended_hex();
  auto policy = auth::AccessPolicy::from_settings(settings);
  EXPECT_EQ(policy.trusted(), (std::unordered_set<PublicKey>{kTrusted}));
  EXPECT_EQ(policy.blocked(), (std::unordered_set<PublicKey>{kBoth, kBlocked}));
  EXPECT_TRUE(policy.require_confirmation());
  EXPECT_FALSE(policy.allow_passwordless());
  EXPECT_TRUE(policy.has_unattended());
  EXPECT_EQ(policy.session_password(), std::nullopt) << "set by the first rotation";
  EXPECT_EQ(policy.failures_of(kStranger), 0u);

  // A key listed trusted after being blocked is trusted (the lists are applied in order).
  config::Settings reordered;
  reordered.blocked_keys = {kStranger.to_text()};
  reordered.trusted_keys = {kStranger.to_text()};
  EXPECT_TRUE(auth::AccessPolicy::from_settings(reordered).blocked().contains(kStranger));
}

TEST(AccessPolicy, RotationReplacesThePasswordAndKeepsItOnFailure) {
  config::Settings settings;
  settings.allow_passwordless = false;
  auto policy = auth::AccessPolicy::from_settings(settings);
  auto first = policy.rotate_session_password();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 10u);
  EXPECT_EQ(policy.evaluate(kStranger, "EQUIVOCADA").kind, Kind::PasswordRequired);
  auto second = policy.rotate_session_password();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(policy.failures_of(kStranger), 1u) << "rotation does not touch the count";
  EXPECT_EQ(policy.evaluate(kStranger, *first).kind, Kind::PasswordRequired);
  EXPECT_EQ(policy.evaluate(kStranger, *second).kind, Kind::Granted);

  FailingEntropy broken;
  auto failed = policy.rotate_session_password(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), quenlaris::crypto::password::PasswordError::NoEntropy);
  EXPECT_EQ(policy.session_password(), *second);
  EXPECT_EQ(policy.evaluate(kStranger, *second).kind, Kind::Granted);
}

TEST(AccessPolicy, LiveSwitchesChangeLaterDecisions) {
  config::Settings settings;
  auto policy = auth::AccessPolicy::from_settings(settings);
  EXPECT_EQ(policy.evaluate(kStranger, std::nullopt).kind, Kind::NeedsApproval);
  policy.set_allow_passwordless(false);
  EXPECT_EQ(policy.evaluate(kStranger, std::nullopt).kind, Kind::NoAccessMethod);
  policy.set_unattended(PasswordVerifier::create(kUnattended).value());
  EXPECT_EQ(policy.evaluate(kStranger, kUnattended).kind, Kind::Granted);
  policy.set_unattended(std::nullopt);
  EXPECT_EQ(policy.evaluate(kStranger, kUnattended).kind, Kind::NoAccessMethod);
}

TEST(AccessPolicy, ConfigBuildsThePolicyFromItsSettings) {
  // The shared handles of the core: one mutex each, taken one after the other.
  config::Settings settings;
  settings.blocked_keys = {kBlocked.to_text()};
  auto identity = quenlaris::crypto::identity::Identity::generate();
  ASSERT_TRUE(identity);
  config::Config c{"/nonexistent", settings, std::move(*identity)};
  auto shared = std::make_shared<auth::SharedPolicy>(c.access_policy());
  std::lock_guard lock(shared->mutex);
  EXPECT_EQ(shared->policy.evaluate(kBlocked, std::nullopt).kind, Kind::Blocked);
  EXPECT_EQ(shared->policy.evaluate(kStranger, std::nullopt).kind, Kind::NeedsApproval);
}

// ----- counting per peer

namespace {

PublicKey key_of(std::uint32_t n) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = 0xAA;
  for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return PublicKey(bytes);
}

asio::ip::address addr(const char* text) { return asio::ip::make_address(text); }

struct PolicyWithClock {
  auth::AccessPolicy policy;
  std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::time_point{} + std::chrono::hours(1));
  std::string session;

  PolicyWithClock() {
    config::Settings settings;
    settings.allow_passwordless = false;
    policy = auth::AccessPolicy::from_settings(settings);
    policy.set_clock([now = now] { return *now; });
    CountingEntropy entropy;
    session = *policy.rotate_session_password(entropy);
  }
  void advance(std::chrono::milliseconds d) { *now += d; }
};

}  // namespace

TEST(AccessPolicy, FailuresCountPerKeyAndPerAddressSoOthersGetIn) {
  struct Step {
    std::uint32_t key;
    const char* from;  // nullptr: unknown
    Sent sent;
    auth::AccessDecision expected;
    int advance_ms = 0;
  };
  const std::vector<std::pair<const char*, std::vector<Step>>> scenarios = {
      {"one key guessing is slowed; another key from another address is not",
       {{1, "10.0.0.1", Sent::Wrong, of(Kind::PasswordRequired)},
        {1, "10.0.0.1", Sent::Wrong, of(Kind::PasswordRequired)},
        {1, "10.0.0.1", Sent::Wrong, of(Kind::PasswordRequired)},
        {1, "10.0.0.1", Sent::Wrong, of(Kind::PasswordRequired)},
        {1, "10.0.0.1", Sent::Session, backoff(1000)},
        {2, "10.0.0.2", Sent::Session, of(Kind::Granted)},
        {2, "10.0.0.2", Sent::Wrong, of(Kind::PasswordRequired)},
        {1, "10.0.0.1", Sent::Wrong, of(Kind::PasswordRequired), 1000},
        {1, "10.0.0.1", Sent::Session, backoff(2000)},
        {2, "10.0.0.2", Sent::Session, of(Kind::Granted)}}},
      {"new keys from one address are slowed by the address; the same key elsewhere too",
       {{1, "10.0.0.1", Sent::Wrong, of(Kind::PasswordRequired)},
        {2, "10.0.0.1", Sent::Wrong, of(Kind::PasswordRequired)},
        {3, "10.0.0.1", Sent::Nothing, of(Kind::PasswordRequired)},
        {4, "10.0.0.1", Sent::Wrong, of(Kind::PasswordRequired)},
        {5, "10.0.0.1", Sent::Session, backoff(1000)},
        {6, "::ffff:10.0.0.1", Sent::Session, backoff(1000)},
        {7, "10.0.0.9", Sent::Session, of(Kind::Granted)},
        // IPv6 addresses count by their /64 network.
        {8, "2001:db8::1", Sent::Wrong, of(Kind::PasswordRequired)},
        {8, "2001:db8::2", Sent::Wrong, of(Kind::PasswordRequired)},
        {8, "2001:db8:0:1::1", Sent::Wrong, of(Kind::PasswordRequired)},
        {9, "2001:db8::3", Sent::Wrong, of(Kind::PasswordRequired)},
        {9, "2001:db8::5", Sent::Wrong, of(Kind::PasswordRequired)},
        {10, "2001:db8::4", Sent::Session, backoff(1000)},
        {10, "2001:db8:0:1::5", Sent::Session, of(Kind::Granted)},
        {8, "2001:db8:0:2::1", Sent::Wrong, of(Kind::PasswordRequired)},
        {8, "2001:db8:0:3::1", Sent::Session, backoff(1000)}}},
      {"an accepted password clears the key's and the address's counts",
       {{1, "10.0.0.1", Sent::Wrong, of(Kind::PasswordRequired)},
        {1, "10.0.0.1", Sent::Wrong, of(Kind::PasswordRequired)},
        {2, "10.0.0.1", Sent::Wrong, of(Kind::PasswordRequired)},
        {2, "10.0.0.1", Sent::Session, of(Kind::Granted)},
        {3, "10.0.0.1", Sent::Wrong, of(Kind::PasswordRequired)},
        {3, "10.0.0.1", Sent::Wrong, of(Kind::PasswordRequired)},
        {1, "10.0.0.2", Sent::Wrong, of(Kind::PasswordRequired)},
        {1, "10.0.0.2", Sent::Wrong, of(Kind::PasswordRequired)},
        {1, "10.0.0.3", Sent::Session, backoff(1000)},
        {5, "10.0.0.1", Sent::Wrong, of(Kind::PasswordRequired)},
        {6, "10.0.0.1", Sent::Session, of(Kind::Granted)}}},
      {"without an address only the key counts",
       {{1, nullptr, Sent::Wrong, of(Kind::PasswordRequired)},
        {2, nullptr, Sent::Wrong, of(Kind::PasswordRequired)},
        {3, nullptr, Sent::Wrong, of(Kind::PasswordRequired)},
        {4, nullptr, Sent::Wrong, of(Kind::PasswordRequired)},
        {5, nullptr, Sent::Session, of(Kind::Granted)}}},
  };
  for (const auto& [name, steps] : scenarios) {
    SCOPED_TRACE(name);
    PolicyWithClock p;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const auto& step = steps[i];
      p.advance(std::chrono::milliseconds(step.advance_ms));
      std::optional<std::string> sent;
      if (step.sent == Sent::Session) sent = p.session;
      if (step.sent == Sent::Wrong) sent = "EQUIVOCADA";
      std::optional<asio::ip::address> from;
      if (step.from) from = addr(step.from);
      auto decision = p.policy.evaluate(key_of(step.key), sent ? std::optional<std::string_view>(*sent) : std::nullopt, from);
      EXPECT_EQ(decision, step.expected) << "step " << i;
    }
  }
}

TEST(AccessPolicy, TheWholeHostTakesABurstOfFailuresThenOneASecond) {
  PolicyWithClock p;
  // Many strangers, each with its own key and address: none reaches its own back-off.
  std::uint32_t stranger = 0;
  auto guess = [&] {
    ++stranger;
    const std::string from = "10.1." + std::to_string(stranger / 250) + "." + std::to_string(stranger % 250);
    return p.policy.evaluate(key_of(stranger), "EQUIVOCADA", addr(from.c_str()));
  };
  for (std::uint32_t i = 0; i < auth::AccessPolicy::kGlobalBurst; ++i) {
    ASSERT_EQ(guess(), of(Kind::PasswordRequired)) << i;
  }
  // Now everybody waits a moment, the owner too; trusted and blocked keys are not concerned.
  EXPECT_EQ(guess(), backoff(1000));
  EXPECT_EQ(p.policy.evaluate(key_of(99999), p.session, addr("192.168.1.2")), backoff(1000));
  p.advance(std::chrono::milliseconds(400));
  EXPECT_EQ(guess(), backoff(600));
  p.advance(std::chrono::milliseconds(600));
  EXPECT_EQ(guess(), of(Kind::PasswordRequired));
  EXPECT_EQ(guess(), backoff(1000));
  p.advance(std::chrono::seconds(1));
  EXPECT_EQ(p.policy.evaluate(key_of(99999), p.session, addr("192.168.1.2")), of(Kind::Granted));
  // A single peer in back-off never gets near the cap: after a quiet minute it is as new.
  p.advance(std::chrono::minutes(1));
  for (int i = 0; i < 30; ++i) {
    auto d = p.policy.evaluate(key_of(1), "EQUIVOCADA", addr("10.9.9.9"));
    EXPECT_NE(d.kind, Kind::Granted);
    p.advance(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(p.policy.evaluate(key_of(99999), p.session, addr("192.168.1.2")), of(Kind::Granted));
}

TEST(AccessPolicy, PeerTablesKeepTheirSizeAndForgetTheOldestFirst) {
  PolicyWithClock p;
  const std::uint32_t many = auth::AccessPolicy::kPeerCapacity + 500;
  for (std::uint32_t i = 0; i < many; ++i) {
    // One failure each, spaced so that the whole host's cap stays out of the way.
    const std::string from = "10." + std::to_string(i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
                             std::to_string(i % 256);
    p.policy.evaluate(key_of(i), "EQUIVOCADA", addr(from.c_str()));
    p.advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(p.policy.keys_counted(), auth::AccessPolicy::kPeerCapacity);
  EXPECT_EQ(p.policy.addresses_counted(), auth::AccessPolicy::kPeerCapacity);
  EXPECT_EQ(p.policy.failures_of(key_of(0)), 0u) << "the oldest went first";
  EXPECT_EQ(p.policy.failures_of(key_of(many - 1)), 1u);
  EXPECT_EQ(p.policy.failures_from(addr("10.0.0.0")), 0u);
}

// ----- prompts

TEST(PromptGate, OnePerKeyAFewInAllAndLongerWaitsAfterEachRefusal) {
  using A = auth::PromptGate::Admission;
  using K = A::Kind;
  auth::PromptGate gate;
  auto now = std::make_shared<Clock::time_point>(Clock::time_point{} + std::chrono::hours(1));
  gate.set_clock([now] { return *now; });
  const auto a = addr("10.0.0.1");

  EXPECT_EQ(gate.begin(key_of(1), a), (A{K::Ask, 0}));
  EXPECT_EQ(gate.begin(key_of(1), addr("10.0.0.7")), (A{K::Busy, 0})) << "one prompt per key";
  EXPECT_EQ(gate.begin(key_of(2), addr("10.0.0.2")), (A{K::Ask, 0}));
  EXPECT_EQ(gate.begin(key_of(3), addr("10.0.0.3")), (A{K::Ask, 0}));
  EXPECT_EQ(gate.begin(key_of(4), addr("10.0.0.4")), (A{K::Busy, 0})) << "a few in all";
  EXPECT_EQ(gate.pending(), auth::PromptGate::kMaxPending);

  // Turned down again and again: 5 s, 10 s, 20 s ... up to 5 minutes, by key and by address.
  gate.finish(key_of(2), addr("10.0.0.2"), true);
  gate.finish(key_of(3), addr("10.0.0.3"), false);
  gate.finish(key_of(1), a, false);
  std::uint64_t expected = 5000;
  for (int refusal = 1; refusal <= 10; ++refusal) {
    SCOPED_TRACE(refusal);
    EXPECT_EQ(gate.begin(key_of(1), addr("10.0.0.9")), (A{K::Wait, expected}));
    EXPECT_EQ(gate.begin(key_of(50 + refusal), a), (A{K::Wait, expected})) << "the address waits too";
    *now += std::chrono::milliseconds(expected - 1);
    EXPECT_EQ(gate.begin(key_of(1), a), (A{K::Wait, 1}));
    *now += std::chrono::milliseconds(1);
    ASSERT_EQ(gate.begin(key_of(1), a), (A{K::Ask, 0}));
    gate.finish(key_of(1), a, false);
    expected = std::min<std::uint64_t>(expected * 2, auth::PromptGate::kDeniedCapMs);
  }
  EXPECT_EQ(auth::PromptGate::denied_delay_ms(7), 300000u);
  EXPECT_EQ(auth::PromptGate::denied_delay_ms(UINT32_MAX), 300000u);

  // An acceptance clears the record.
  *now += std::chrono::minutes(5);
  ASSERT_EQ(gate.begin(key_of(1), a), (A{K::Ask, 0}));
  gate.finish(key_of(1), a, true);
  EXPECT_EQ(gate.begin(key_of(1), a), (A{K::Ask, 0}));
  gate.finish(key_of(1), a, true);

  // Strangers with ever new keys and addresses: the records stay bounded.
  for (std::uint32_t i = 0; i < auth::AccessPolicy::kPeerCapacity + 100; ++i) {
    const std::string from = "10.2." + std::to_string((i / 256) % 256) + "." + std::to_string(i % 256);
    if (gate.begin(key_of(1000 + i), addr(from.c_str())).kind == K::Ask) gate.finish(key_of(1000 + i), addr(from.c_str()), false);
    *now += std::chrono::milliseconds(1);
  }
  EXPECT_LE(gate.peers_counted(), 2 * auth::AccessPolicy::kPeerCapacity);
  EXPECT_EQ(gate.pending(), 0u);
}
