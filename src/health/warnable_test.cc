#include "health/warnable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "version/version.h"

namespace health {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(WarnableTest, Texts) {
  std::string hint = " Run `larkspire update` or `larkspire set --auto-update` to update now.";
  struct Case {
    const Warnable* w;
    Args args;
    std::string want;
  } cases[] = {
      {&updateAvailableWarnable,
       {{"current-version", "1.104.7"}, {"available-version", "1.106.0"}},
       "An update from version 1.104.7 to 1.106.0 is available." + hint},
      {&securityUpdateAvailableWarnable,
       {{"current-version", "1.104.7"}, {"available-version", "1.104.8"}},
       "A security update from version 1.104.7 to 1.104.8 is available." + hint},
      {&LoginStateWarnable, {}, "You are logged out."},
      {&LoginStateWarnable, {{"error", ""}}, "You are logged out."},
      {&LoginStateWarnable,
       {{"error", "denied"}},
       "You are logged out. The last login error was: denied"},
      {&noVARUConnectionWarnable,
       {{"varu-region-name", "Paris"}, {"varu-region-id", "3"}},
       "Larkspire could not connect to the 'Paris' relay server. Your Internet connection might "
       "be down, or the server might be temporarily unavailable."},
      {&noVARUConnectionWarnable,
       {{"varu-region-id", "3"}},
       "Larkspire could not connect to the relay server with ID '3'. Your Internet connection "
       "might be down, or the server might be temporarily unavailable."},
      {&varuTimeoutWarnable,
       {{"varu-region-name", ""}, {"varu-region-id", "7"}, {"duration", "2m6s"}},
       "Larkspire hasn't heard from the home relay server (region ID '7') in 2m6s. The server "
       "might be temporarily unavailable, or your Internet connection might be down."},
      {&varuTimeoutWarnable,
       {{"varu-region-name", "Oslo"}, {"duration", "3m0s"}},
       "Larkspire hasn't heard from the 'Oslo' relay server in 3m0s. The server might be "
       "temporarily unavailable, or your Internet connection might be down."},
      {&tlsConnectionFailedWarnable,
       {{"server-name", "a\"b"}, {"error", "x509: bad"}},
       "Larkspire could not establish an encrypted connection with '\"a\\\"b\"': x509: bad"},
      {&varuRegionErrorWarnable,
       {{"varu-region-id", "9"}, {"error", "overloaded"}},
       "The relay server #9 is reporting an issue: overloaded"},
      {&mapResponseTimeoutWarnable,
       {{"duration", "2m6s"}},
       "Larkspire hasn't received a network map from the coordination server in 2m6s."},
      {&magicsockReceiveFuncWarnable,
       {{"magicsock-function-name", "ReceiveIPv4"}},
       "The MagicSock function ReceiveIPv4 is not running. You might experience connectivity "
       "issues."},
      {&localLogWarnable, {}, "The local log is misconfigured: "},
      {&testWarnable, {{"error", "fake"}}, "fake"},
      {WarnableOf("dns"), {{"LegacyError", "no resolver"}}, "no resolver"},
      {&warmingUpWarnable, {{"ignored", "x"}}, "Larkspire is starting. Please wait."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.w->Text(c.args), c.want) << c.w->Code;
  }
}

TEST(WarnableTest, BuiltinTable) {
  EXPECT_EQ(NetworkStatusWarnable.TimeToVisible, 5 * base::Second);
  EXPECT_TRUE(NetworkStatusWarnable.ImpactsConnectivity);
  EXPECT_EQ(notInMapPollWarnable.TimeToVisible, 480 * base::Second);
  EXPECT_EQ(noVARUConnectionWarnable.TimeToVisible, 10 * base::Second);
  EXPECT_EQ(IPForwardingWarnable.MapDebugFlag, "warn-ip-forwarding-off");
  EXPECT_THAT(varuTimeoutWarnable.DependsOn,
              ElementsAre(&NetworkStatusWarnable, &noVARUConnectionWarnable, &noVARUHomeWarnable));
  const Warnable* legacy = WarnableOf("router");
  EXPECT_EQ(legacy->Code, "router");
  EXPECT_EQ(legacy->Title, "");
  EXPECT_EQ(legacy->Severity, "medium");
}

TEST(WarnableDeathTest, Registry) {
  static const Warnable dup{.Code = "dns", .Text = StaticMessage("x"), .Severity = "low"};
  EXPECT_DEATH(Register(&dup), "health: a Warnable with code \"dns\" was already registered");
  EXPECT_DEATH(WarnableOf("nope"), "health: no Warnable for Subsystem \"nope\"");
  // The built-ins are not in the registry.
  static const Warnable same{
      .Code = "network-status", .Text = StaticMessage("x"), .Severity = "low"};
  EXPECT_EQ(Register(&same), &same);
}

TEST(WarnableTest, UnhealthyStateDependsOn) {
  warningState ws{base::Time::Unix(100, 0), std::nullopt};
  UnhealthyState s = LoginStateWarnable.unhealthyState(ws);
  EXPECT_THAT(s.DependsOn, ElementsAre("wantrunning-false", "warming-up"));
  EXPECT_EQ(s.Text, "You are logged out.");
  EXPECT_EQ(s.WarnableCode, "login-state");
  EXPECT_THAT(warmingUpWarnable.unhealthyState(ws).DependsOn, IsEmpty());
}

TEST(WarnableTest, StateEqual) {
  base::Time t = base::Time::Unix(100, 5);
  warningState absentArgs{t, std::nullopt}, emptyArgs{t, Args{}}, withArgs{t, Args{{"a", "1"}}};
  warningState otherArgs{t, Args{{"a", "2"}}}, later{base::Time::Unix(101, 5), std::nullopt};
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&absentArgs, nullptr));
  EXPECT_TRUE(Equal(&absentArgs, &emptyArgs));
  EXPECT_FALSE(Equal(&withArgs, &emptyArgs));
  EXPECT_FALSE(Equal(&withArgs, &otherArgs));
  EXPECT_FALSE(Equal(&absentArgs, &later));
  // The same instant with and without a monotonic reading.
  warningState mono{base::RealClock().Now(), std::nullopt};
  warningState wall{mono.BrokenSince.StripMono(), std::nullopt};
  EXPECT_TRUE(Equal(&mono, &wall));
}

TEST(WarnableTest, VisibleAfterDelay) {
  base::FakeClock clock;
  warningState ws{clock.Now(), std::nullopt};
  EXPECT_TRUE(NetworkStatusWarnable.IsVisible(nullptr, clock));
  EXPECT_TRUE(IPNStateWarnable.IsVisible(&ws, clock));
  EXPECT_FALSE(NetworkStatusWarnable.IsVisible(&ws, clock));
  clock.Advance(5 * base::Second);
  EXPECT_TRUE(NetworkStatusWarnable.IsVisible(&ws, clock));
}

TEST(WarnableTest, ETagOverJSONForm) {
  UnhealthyState s;
  s.WarnableCode = "x";
  s.Severity = "low";
  s.Title = "T<";
  s.Text = "a&b";
  s.BrokenSince = base::Time::Unix(1257894000, 500000000);
  s.Args = Args{{"a", "1"}};
  s.DependsOn = {"warming-up"};
  s.ETag = "stale";
  auto j = base::json::Marshal(withETag(s));
  ASSERT_TRUE(j);
  // The hash covers this exact text (with an empty ETag) plus a newline.
  EXPECT_EQ(*j,
            R"({"WarnableCode":"x","Severity":"low","Title":"T\u003c","Text":"a\u0026b",)"
            R"("BrokenSince":"2009-11-10T23:00:00.5Z","Args":{"a":"1"},"DependsOn":["warming-up"],)"
            R"("ETag":"a8e3b5a00f46662b0b1bdeeb52cf013afc2c77a3dc3ba4fc9036ef2dbb2ac865"})");
  UnhealthyState other = s;
  other.Text = "a&c";
  EXPECT_NE(withETag(other).ETag, withETag(s).ETag);
}

}  // namespace
}  // namespace health
