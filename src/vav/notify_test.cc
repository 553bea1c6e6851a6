/*
 * Pins the text and JSON forms of the bus types, including the exact wording of errors. JSON
 * output is compared byte for byte with fixture files, then parsed again to check that nothing is
 * lost. FullNotify builds the message shared by the golden JSON test and the log text test, so a
 * change to its values affects both expectations.
 */
#include "vav/notify.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "vav/testutil_test.h"

namespace vav {
namespace {

using testing::ReadFixture;

// Lets a fixture end in a newline while the marshaled JSON does not. The empty check must precede
// back(), which is undefined on an empty string.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Dereferences the parse result unchecked, so pass only valid RFC 3339 literals.
base::Time T(std::string_view s) { return *base::ParseRFC3339(s); }

TEST(StateTest, Names) {
  // Covers the whole name table plus 9, a value past its end that takes the numeric fallback.
  const std::pair<State, std::string_view> cases[] = {
      {State::NoState, "NoState"},       {State::InUseOtherUser, "InUseOtherUser"},
      {State::NeedsLogin, "NeedsLogin"}, {State::NeedsMachineAuth, "NeedsMachineAuth"},
      {State::Stopped, "Stopped"},       {State::Starting, "Starting"},
      {State::Running, "Running"},       {State(9), "State(9)"},
  };
  for (auto [s, want] : cases) EXPECT_EQ(String(s), want);
  // The name is for text only; JSON carries the number.
  EXPECT_EQ(*base::json::Marshal(State::Running), "6");
}

TEST(NotifyWatchOptTest, TextAndDecimalForm) {
  // 0x100000 is bit 20, the first without a name, and 0x80000 is bit 19, the last with one.
  // Together they catch a name table that is an entry short or long.
  const std::pair<uint64_t, std::string_view> cases[] = {
      {0x3, "(vav.NotifyWatchEngineUpdates | vav.NotifyInitialState)"},
      {0x2, "vav.NotifyInitialState"},
      {0x100000, "vav.NotifyWatchOpt(0x100000)"},
      {0x100001, "(vav.NotifyWatchEngineUpdates | vav.NotifyWatchOpt(0x100000))"},
      {0, "vav.NotifyWatchOpt(0x0)"},
      {0x80000, "vav.NotifySuspendWhenBehind"},
  };
  for (auto [m, want] : cases) EXPECT_EQ(String(NotifyWatchOpt(m)), want) << m;

  // 0x80002 is 524288 + 2.
  EXPECT_EQ(MarshalText(NotifyWatchOpt(0x80002)), "524290");
  NotifyWatchOpt m{};
  ASSERT_EQ(UnmarshalText(m, "524290"), nullptr);
  EXPECT_EQ(uint64_t(m), 0x80002u);
  // These cover empty text, a hex prefix, a sign, trailing letters and 2^64, one more than the
  // type can hold. m still holds the mask from the good parse above, so a stray write would show.
  for (std::string_view bad : {"", "0x10", "-1", "12a", "18446744073709551616"}) {
    EXPECT_NE(UnmarshalText(m, bad), nullptr) << bad;
    EXPECT_EQ(uint64_t(m), 0x80002u) << "a failed parse changed the mask";
  }
}

TEST(NotifyWatchOptTest, Validate) {
  // An empty string stands for no error. The case with both retired bits fixes which of the two is
  // reported. The last case takes the low 16 bits without 0x8 and 0x100, the retired ones, leaving
  // 0xfef7, which passes because the suspend bit is not in it.
  const std::pair<NotifyWatchOpt, std::string_view> cases[] = {
      {NotifySuspendWhenBehind | NotifyInitialState, ""},
      {NotifySuspendWhenBehind | NotifyInitialState | NotifyInProcessNoDisconnect,
       "NotifySuspendWhenBehind is incompatible with NotifyInProcessNoDisconnect"},
      {NotifySuspendWhenBehind, "NotifySuspendWhenBehind requires NotifyInitialState"},
      {ObsoleteNotifyRateLimit | ObsoleteNotifyInitialNetMap,
       "the NotifyRateLimit VAV bus subscription bit is no longer supported"},
      {ObsoleteNotifyInitialNetMap,
       "the NotifyInitialNetMap VAV bus subscription bit is no longer supported; seed from "
       "NotifyInitialStatus instead"},
      {NotifyWatchOpt(0xffff) & NotifyWatchOpt(~uint64_t(0x108)), ""},
  };
  for (auto [m, want] : cases) {
    base::Error err = ValidateNotifyWatchOpt(m);
    EXPECT_EQ(err ? err.String() : "", want) << String(m);
  }
}

TEST(PeerWireGuardStateTest, TextForm) {
  EXPECT_EQ(String(PeerWireGuardState::Established), "established");
  EXPECT_EQ(String(PeerWireGuardState(7)), "PeerWireGuardState(7)");
  PeerWireGuardState s = PeerWireGuardState::None;
  ASSERT_EQ(UnmarshalText(s, "handshake"), nullptr);
  EXPECT_EQ(s, PeerWireGuardState::Handshake);
  // The fallback text, a wrongly capitalized name and empty text are all refused.
  for (std::string_view bad : {"PeerWireGuardState(7)", "Expired", ""}) {
    base::Error err = UnmarshalText(s, bad);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err.String(), "unknown PeerWireGuardState \"" + std::string(bad) + "\"");
  }
  PeerState ps;
  // JSON decoding applies the same name check, so a bad name fails the whole record.
  EXPECT_NE(base::json::Unmarshal(R"({"PeerWireGuardState":"bogus"})", ps), nullptr);
}

// Fields declared without an omit option, such as ErrMessage and Engine, keep their keys even when
// unset.
TEST(NotifyJSONTest, VersionAndStateOnlyWriteNullsForTheAlwaysKeys) {
  Notify n;
  n.Version = "1.2.3-t1";
  n.State = State::Running;
  EXPECT_EQ(*base::json::Marshal(n), Trim(ReadFixture("notify_version_state.json")));
}

// Changing a value here means updating notify_full.json and the expected string in the Pieces
// test.
Notify FullNotify() {
  Notify n;
  n.Version = "1.2.3-t1";
  n.SessionID = "sess-1";
  n.ErrMessage = "boom";
  n.Suspended = true;
  n.LoginFinished.emplace();
  n.State = State::NeedsLogin;
  n.PeersRemoved = std::vector<larkcfg::NodeID>{larkcfg::NodeID(5), larkcfg::NodeID(7)};
  n.PeerState.emplace();
  (*n.PeerState)[larkcfg::StableNodeID("nX")] =
      PeerState{PeerWireGuardState::Established, T("2024-05-01T10:00:00Z")};
  n.Engine = EngineStatus{10, 20, 0, 1, {}};
  n.BrowseToURL = "https://login.example/a";
  n.FilesWaiting.emplace();
  n.IncomingFiles = std::vector<PartialFile>{
      PartialFile{"a.txt", T("2024-05-01T10:00:00.5Z"), 100, 40, "", "", false}};
  n.OutgoingFiles.emplace();  // present but empty: written as []
  n.LocalTCPPort = 8080;
  n.DriveShares = std::vector<Share>{Share{"docs", "/srv/docs", "", {}}};
  n.SuggestedExitNode = larkcfg::StableNodeID("nExit");
  return n;
}

TEST(NotifyJSONTest, FullMessageMatchesGoldenAndRoundTrips) {
  Notify n = FullNotify();
  std::string got = *base::json::Marshal(n);
  EXPECT_EQ(got, Trim(ReadFixture("notify_full.json")));

  Notify back;
  ASSERT_EQ(base::json::Unmarshal(got, back), nullptr);
  // Compares the second encoding with the first, which covers each written field without needing
  // equality on Notify.
  EXPECT_EQ(*base::json::Marshal(back), got);
  // Keys match fields in any letter case.
  Notify lower;
  ASSERT_EQ(base::json::Unmarshal(R"({"version":"v","state":4,"browsetourl":"u"})", lower),
            nullptr);
  EXPECT_EQ(lower.Version, "v");
  EXPECT_EQ(lower.State, State::Stopped);
  EXPECT_EQ(lower.BrowseToURL, "u");
}

TEST(NotifyJSONTest, PrefsAreCarriedThroughTheView) {
  Notify n;
  n.Prefs = NewPrefs()->View();
  std::string got = *base::json::Marshal(n);
  Notify back;
  ASSERT_EQ(base::json::Unmarshal(got, back), nullptr);
  ASSERT_TRUE(back.Prefs.Valid());
  EXPECT_TRUE(back.Prefs.Equals(n.Prefs));
}

TEST(NotifyTextTest, Pieces) {
  EXPECT_EQ(Notify{}.String(), "Notify{}");
  Notify running;
  running.State = State::Running;
  EXPECT_EQ(running.String(), "Notify{state=Running}");

  Notify n = FullNotify();
  std::string s = n.String();
  // PeersRemoved, OutgoingFiles and DriveShares are set in the message but have no piece in the
  // text. The wg numbers are bytes read, bytes written, live peers and live relay connections,
  // followed by the empty peer map.
  EXPECT_EQ(s,
            "Notify{err=\"boom\" Suspended LoginFinished state=NeedsLogin PeerState(1) "
            "wg={10 20 0 1 map[]} URL=<...> FilesWaiting IncomingFiles tcpport=8080 "
            "SuggestedExitNode=nExit}");
  EXPECT_EQ(s.find("login.example"), std::string::npos) << "the login URL leaked into the text";

  Notify p;
  p.Prefs = NewPrefs()->View();
  // Only the separating space after the preferences is replaced by the closing brace; their own
  // text stays intact.
  EXPECT_EQ(p.String(), "Notify{" + NewPrefs()->Pretty() + "}");
}

TEST(OptionsJSONTest, GoldenAndCaseFreeKeys) {
  Options o;
  o.FrontendLogID = "fe-1";
  o.AuthKey = "lkey-secret";
  EXPECT_EQ(*base::json::Marshal(o), Trim(ReadFixture("options.json")));
  Options in;
  // The lower-case key matches AuthKey, and a partial UpdatePrefs object is enough to allocate the
  // preferences.
  ASSERT_EQ(base::json::Unmarshal(R"({"authkey":"k","UpdatePrefs":{"WantRunning":true}})", in),
            nullptr);
  EXPECT_EQ(in.AuthKey, "k");
  ASSERT_NE(in.UpdatePrefs, nullptr);
  EXPECT_TRUE(in.UpdatePrefs->WantRunning);
}

}  // namespace
}  // namespace vav
