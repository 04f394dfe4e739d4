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
      EXPECT_EQ(policy.failures(), step.failures_after) << "step " << i;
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
  EXPECT_EQ(policy.failures(), 0u);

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
  EXPECT_EQ(policy.failures(), 1u) << "rotation does not touch the count";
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
