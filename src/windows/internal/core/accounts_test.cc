/*
 * Checks the account texts as plain functions and the account actions through an App wired to a
 * fake daemon. Most action tests follow one path: the fake is given its answers, Refresh loads the
 * profiles into the view, an action runs, and then the returned error, the daemon calls and
 * sometimes the published views or the memory file are compared. Refresh has to come before an
 * action, because accounts are looked up in the view it builds. ClearCalls after it keeps its own
 * calls out of the counts.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "windows/internal/core/app.h"
#include "windows/internal/core/fake_test_util.h"

namespace windows::internal::core {
namespace {

using testutil::FakeDaemon;
using testutil::StatusWith;
using testutil::Views;

const base::Context kCtx = base::Background();

// The inputs "." and ".os.internal" have nothing left once the dot or the suffix is gone and so
// fall back to "Network".
TEST(Texts, NetworkTitle) {
  const std::pair<const char*, const char*> cases[] = {
      {" acme.", "acme"},
      {"", "Network"},
      {".", "Network"},
      {".os.internal", "Network"},
      {"acme.os.internal.", "acme"},
      {"acme.com", "acme.com"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(NetworkTitle(in), want) << in;
}

TEST(Texts, LettersAndNames) {
  struct Case {
    // The three functions share one signature, so a single table can hold the cases of all of
    // them.
    std::string (*f)(std::string_view);
    const char* in;
    const char* want;
  } cases[] = {
      {firstLetter, "9lives", "9"},
      {firstLetter, "-- acme", "A"},
      {firstLetter, "...!", "?"},
      {firstLetter, "élan", "É"},
      {initials, "ann lee", "AL"},
      {initials, "ann b lee", "AL"},
      {initials, "ann@acme.io", "A"},
      {initials, "   ", "?"},
      {initials, "Ann", "A"},
      {initials, " émile zola ", "ÉZ"},
      {initials, "ann lee@x.io", "A"},
      {PartnerName, "greywharf", "Greywharf"},
      {PartnerName, "acme", "Acme"},
      {PartnerName, "", ""},
      {PartnerName, "ødegaard", "Ødegaard"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f(c.in), c.want) << c.in;
}

// Twelve profiles go in and eleven rows come out, since "gone" is left out.
TEST(AccountViews, ShortcutsAndFilter) {
  std::vector<bwconfig::Profile> ps;
  ps.push_back({.id = "gone", .network = "old"});  // neither signed in nor active
  for (int i = 0; i < 11; i++)
    ps.push_back({.id = "p" + std::to_string(i),
                  .network = "n" + std::to_string(i),
                  .account = "u@x",
                  .signed_in = true});
  // Index 3 is "p2", because "gone" sits at index 0. With that one skipped, "p2" becomes row 2,
  // which is checked below.
  ps[3].managed_by = "greywharf";
  auto vs = accountViews("p10", ps);
  ASSERT_EQ(vs.size(), 11u);
  // Rows 0 to 8 carry Ctrl+1 to Ctrl+9; rows 9 and 10 have no shortcut.
  for (size_t i = 0; i < vs.size(); i++)
    EXPECT_EQ(vs[i].Shortcut, i < 9 ? "Ctrl+" + std::to_string(i + 1) : "") << i;
  EXPECT_EQ(vs[2].Subtitle, "Managed by Greywharf");
  EXPECT_TRUE(vs[2].Managed);
  EXPECT_EQ(vs[0].Subtitle, "u@x");
  EXPECT_EQ(vs[0].Initial, "N");
  EXPECT_TRUE(vs[10].Active);  // by the current ID, its own flag unset
  EXPECT_FALSE(vs[0].Active);
}

// One fake serves as both the daemon and the account interface, so a single call list shows the
// order across the two. The app is declared last and so destroyed first, while the sink it
// publishes to still exists.
struct Fixture {
  Fixture() {
    app.Daemon = d;
    app.Accounts = d;
    app.OnChange = views.Sink();
    d->profiles = bwconfig::Profiles{
        .current = "p1",
        .profiles = {
            {.id = "p1", .active = true, .network = "acme", .account = "a@x", .signed_in = true},
            {.id = "p2",
             .network = "beta",
             .account = "b@x",
             .signed_in = true,
             .managed_by = "greywharf"},
            {.id = "p3", .network = "gamma", .account = "c@x", .signed_in = true}}};
  }
  std::shared_ptr<FakeDaemon> d = std::make_shared<FakeDaemon>();
  Views views;
  App app;
};

TEST(Accounts, TwoActiveTheLastIsTheAccount) {
  Fixture f;
  // "p1" keeps its own active flag while current now names "p3", so both rows are active and the
  // later one supplies the account.
  f.d->profiles->current = "p3";
  View v = f.app.Refresh(kCtx);
  ASSERT_TRUE(v.Account);
  EXPECT_EQ(v.Account->ID, "p3");
  EXPECT_TRUE(v.Accounts[0].Active);
}

TEST(Accounts, Switch) {
  Fixture f;
  f.app.Refresh(kCtx);
  f.d->ClearCalls();
  // The number of views published so far; the checks below count from here.
  const size_t before = f.views.Size();
  // Already active: no call, nothing published.
  EXPECT_EQ(f.app.SwitchAccount(kCtx, "p1"), nullptr);
  EXPECT_TRUE(f.d->Calls().empty());
  EXPECT_EQ(f.views.Size(), before);
  // Out of range or unknown.
  EXPECT_EQ(f.app.SwitchToIndex(kCtx, 0), nullptr);
  EXPECT_EQ(f.app.SwitchToIndex(kCtx, 10), nullptr);
  // Within 1 to 9, but there are only three accounts.
  EXPECT_EQ(f.app.SwitchToIndex(kCtx, 4), nullptr);
  EXPECT_TRUE(f.d->Calls().empty());
  EXPECT_EQ(f.app.SwitchAccount(kCtx, "nope").String(),
            "That account is no longer signed in on this PC.");
  EXPECT_EQ(f.app.SwitchAccount(kCtx, "").String(),
            "That account is no longer signed in on this PC.");

  // The fake refuses the switch, so the path after a failure is seen: the state is cleared, the
  // view refreshed and the error given the account's title.
  f.d->switchProfile =
      base::Unexpected(base::NewError("brackwoodd: 404 Not Found: no such profile"));
  base::Error err = f.app.SwitchToIndex(kCtx, 3);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.String(), "Could not switch to gamma: brackwoodd: 404 Not Found: no such profile");
  EXPECT_EQ(f.d->Count("SwitchProfile p3"), 1);
  auto all = f.views.All();
  // SwitchAccount publishes once when it sets the title, once when it clears it, and once more
  // through Refresh, even though the switch failed.
  ASSERT_EQ(all.size(), before + 3);  // switching shown, cleared, refreshed
  EXPECT_EQ(all[before].Switching, "gamma");
  EXPECT_EQ(all[before + 1].Switching, "");
  EXPECT_EQ(all[before + 2].Switching, "");
}

TEST(Accounts, SwitchWithoutProfiles) {
  Fixture f;
  f.d->profiles = base::Unexpected(ErrOneAccount);
  // It is this Refresh that meets ErrOneAccount; from then on accounts() yields nothing, and the
  // switch is refused before any lookup.
  f.app.Refresh(kCtx);
  EXPECT_EQ(f.app.SwitchAccount(kCtx, "p2").String(),
            "This version of the Ostrel service keeps one account.");
}

// Only removing the active account may clear the memory. The other rows remove "p2" or "p3" and
// must leave the file of "p1" in place. The last two differ in who is named in the hint: the
// console, or the partner that manages the account.
TEST(Accounts, RemoveAccount) {
  struct Case {
    const char* name;
    std::string id;
    SignOut answer;
    std::string want;
    bool memoryCleared;
  } cases[] = {
      {"active, removed", "p1", {.was_signed_in = true, .removed = true}, "", true},
      {"other, not signed in", "p3", {.was_signed_in = false}, "", false},
      {"own account kept by its Panel",
       "p3",
       {.was_signed_in = true, .error = "timeout"},
       "Signed out of gamma here, but its Panel did not remove this PC (timeout). Remove it in "
       "the console.",
       false},
      {"managed account kept",
       "p2",
       {.was_signed_in = true, .error = "503"},
       "Signed out of beta here, but its Panel did not remove this PC (503). Remove it in "
       "Greywharf.",
       false},
  };
  for (const auto& c : cases) {
    const std::string dir = ::testing::TempDir() + "/rm-" + std::to_string(::getpid());
    Fixture f;
    f.app.Memory = FileMemory{dir + "/tray.json"};
    // This writes the memory file of the active account; the ASSERT makes sure there is something
    // to clear.
    f.app.Refresh(kCtx);
    ASSERT_TRUE(std::filesystem::exists(f.app.Memory->Path)) << c.name;
    f.d->removeProfile = c.answer;
    vav::ipnstate::Status stopped;  // the status no longer supplies the account's data
    stopped.BackendState = "Stopped";
    f.d->status = stopped;
    base::Error err = f.app.RemoveAccount(kCtx, c.id);
    EXPECT_EQ(err ? err.String() : "", c.want) << c.name;
    EXPECT_EQ(f.d->Count("RemoveProfile " + c.id), 1) << c.name;
    EXPECT_EQ(!std::filesystem::exists(f.app.Memory->Path), c.memoryCleared) << c.name;
    EXPECT_EQ(f.app.recall("p1").Empty(), c.memoryCleared) << c.name;
    // Every case uses the same path, so a file left here would satisfy the existence check of the
    // next one.
    std::filesystem::remove_all(dir);
  }
}

// An error from the device route, or a Panel that kept the device, decides the text. The logout
// error shows only in the second row, where the default SignOut reports nothing signed in, and
// there the daemon's name is replaced.
TEST(Accounts, OneAccountSignOut) {
  struct Case {
    const char* name;
    base::Error logout;
    base::Result<SignOut> answer;
    std::string want;
  } cases[] = {
      {"removed", {}, SignOut{.was_signed_in = true, .removed = true}, ""},
      {"logout fails", base::NewError("larkspired busy"), SignOut{}, "brackwoodd busy"},
      {"panel kept it",
       {},
       SignOut{.was_signed_in = true, .error = "gone away"},
       "Signed out here, but the Panel did not remove this Device (gone away). Remove it in the "
       "console."},
      {"device route fails",
       {},
       base::Unexpected(ErrNotBrackwoodd),
       "the running service is not brackwoodd"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.d->profiles = base::Unexpected(ErrOneAccount);
    f.app.Refresh(kCtx);
    f.d->ClearCalls();
    f.d->logout = c.logout;
    f.d->removeDevice = c.answer;
    // "remove-account" in one-account mode signs out.
    base::Error err = f.app.RemoveAccount(kCtx, "whatever");
    EXPECT_EQ(err ? err.String() : "", c.want) << c.name;
    auto calls = f.d->Calls();
    ASSERT_GE(calls.size(), 2u) << c.name;
    // Logout must come first, and RemoveDevice must follow even in the row where Logout fails.
    EXPECT_EQ(calls[0], "Logout") << c.name;
    EXPECT_EQ(calls[1], "RemoveDevice") << c.name;
    EXPECT_EQ(f.d->Count("Status"), 1) << c.name;  // refreshed
  }
}

// With profiles, SignOut passes the current account's ID to RemoveAccount, so the daemon-wide
// Logout must not be called.
TEST(Accounts, SignOutWithProfilesRemovesTheCurrentOne) {
  Fixture f;
  f.app.Refresh(kCtx);
  f.d->removeProfile = SignOut{.was_signed_in = true, .removed = true};
  EXPECT_EQ(f.app.SignOut(kCtx), nullptr);
  EXPECT_EQ(f.d->Count("RemoveProfile p1"), 1);
  EXPECT_EQ(f.d->Count("Logout"), 0);
}

}  // namespace
}  // namespace windows::internal::core
