/*
 * Drives a real profile manager over a state store and checks both what it returns and what it
 * leaves in the store. The fixture gives each test a temporary directory, a file store inside it,
 * a fake clock and a held mutex. Open builds a manager over that store, so dropping one manager
 * and opening another plays a daemon restart. Logins are made by passing Login's preferences to
 * SetPrefs; the state file is then read from outside with jq and base64, so the manager's own
 * decoding cannot hide a wrong record. Broken or outdated records go straight into the store. The
 * migration tests near the end need a real user account and are skipped without root.
 */
#include "vav/ipnlocal/profile_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/clock.h"
#include "base/format.h"
#include "testing/testusers.h"
#include "testing/tmpdir.h"
#include "types/logger/capture_test.h"
#include "types/persist/persist.h"
#include "vav/store/mem/mem.h"
#include "vav/store/store.h"
#include "winapi/sid.h"

namespace ipnlocal {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using vav::LoginProfileView;
using vav::PrefsView;
using vav::ProfileID;
using vav::StateKey;
using vav::WindowsUserID;

// The output of a shell command; "" when it fails.
std::string Shell(const std::string& cmd) {
  std::string out;
  // Only standard output is captured. If popen itself fails, the result is the same empty string
  // as for a failing command.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // A nonzero exit status drops what was read, so partial output cannot pass for a result. For a
    // pipeline the shell reports the status of its last command.
    if (pclose(p) != 0) out.clear();
  }
  return out;
}

// jq with args over json.
std::string Jq(const std::string& args, const std::string& json) {
  // The process ID keeps test processes that run side by side from sharing the file.
  std::string path = ::testing::TmpDir() + "/profiles-jq-" + std::to_string(getpid());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before jq opens it.
  std::ofstream(path) << json;
  // args reaches the shell as it stands, so callers put single quotes around filters that hold
  // brackets, quotes or spaces.
  std::string out = Shell("jq " + args + " " + path);
  std::remove(path.c_str());
  return out;
}

// Preferences of a login on control as login (user uid) on node.
PrefsView Login(const std::string& node, const std::string& login, int64_t uid,
                const std::string& control = "https://ctl.example.test") {
  // uid and control together decide whether two logins count as the same one; the duplicate test
  // below varies each of them.
  auto p = vav::NewPrefs();
  p->WantRunning = true;
  p->ControlURL = control;
  p->Persist = std::make_shared<types::persist::Persist>();
  // The node ID marks which login a record came from, so a test can tell later whose preferences
  // were loaded.
  p->Persist->NodeID = larkcfg::StableNodeID(node);
  p->Persist->UserProfile.LoginName = login;
  p->Persist->UserProfile.ID = larkcfg::UserID(uid);
  return p->View();
}

// Records what the manager reports to the extension host.
struct Receiver final : ProfileChangeReceiver {
  // Events are kept as text in order of arrival, so one ElementsAre checks their kind, order and
  // number. A profile without a login has an empty name and shows up as "prefs " with the trailing
  // space.
  std::vector<std::string> events;
  void NotifyProfileChange(const LoginProfileView& p, const PrefsView&, bool sameNode) override {
    events.push_back(base::Sprintf("change %s same=%v", p.Name(), sameNode));
  }
  void NotifyProfilePrefsChanged(const LoginProfileView& p, const PrefsView&,
                                 const PrefsView&) override {
    events.push_back(base::Sprintf("prefs %s", p.Name()));
  }
};

// A store that "crashes" after a number of writes: later writes fail and change nothing.
struct CrashingStore final : vav::StateStore {
  std::shared_ptr<vav::StateStore> inner;
  int writesLeft = 0;
  // Reads are passed on even when the write budget is used up.
  base::Result<std::string> ReadState(const StateKey& id) override { return inner->ReadState(id); }
  base::Error WriteState(const StateKey& id, std::optional<std::string_view> bs) override {
    // With writesLeft at 2, two writes reach the inner store and the third and later ones return
    // "crashed". A write without a value, which removes a key, costs one unit as well.
    if (writesLeft <= 0) return base::NewError("crashed");
    writesLeft--;
    return inner->WriteState(id, bs);
  }
  std::string String() const override { return "CrashingStore"; }
};

// Managers get plain pointers to clock_ and mu_, so they must not outlive the fixture. As locals
// of a test body they are destroyed before TearDown unlocks the mutex and removes the directory.
class ProfileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::TmpName tmpl("profiles-test-XXXXXX");
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // mkdtemp fills in the X's of tmpl in place, so the name may be copied only after that call.
    dir_ = tmpl;
    path_ = dir_ + "/lk.state";
    auto st = vav::store::NewFileStore(types::logger::Discard, path_);
    ASSERT_TRUE(st) << st.error().String();
    store_ = *st;
    mu_.Lock();
  }
  void TearDown() override {
    mu_.Unlock();
    std::filesystem::remove_all(dir_);
  }

  // Without a store the fixture's file store is used. The platform is an argument and not the
  // host's, so the start rules of Windows and Linux can both be checked on one machine.
  std::unique_ptr<profileManager> Open(std::shared_ptr<vav::StateStore> st = nullptr,
                                       std::string goos = "windows") {
    auto pm = newProfileManagerWithGOOS(
        st ? st : store_, logs_.Logf(), nullptr, goos,
        {.Clock = &clock_, .Owner = &mu_, .NewEmptyHardwareAttestationKey = {}, .IDTaken = {}});
    // ASSERT macros work only in functions returning void. A failure is therefore recorded with
    // EXPECT and the caller gets null.
    EXPECT_TRUE(pm) << pm.error().String();
    return pm ? std::move(*pm) : nullptr;
  }
  // The state file's keys, read with jq.
  std::set<std::string> FileKeys() {
    std::set<std::string> out;
    // A missing state file makes jq fail, which gives an empty set here. "No keys" thus also
    // covers a file that was never written.
    std::string all = Shell("jq -r 'keys[]' " + path_);
    // jq ends every key with a newline, so find succeeds on each round. For "a\nb\n": i=0, j=1
    // adds "a"; i=2, j=3 adds "b"; i=4 ends the loop.
    for (size_t i = 0; i < all.size();) {
      size_t j = all.find('\n', i);
      out.insert(all.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }
  // A value of the state file, decoded with base64 -d.
  std::string FileValue(const std::string& key) {
    // The key is quoted inside the filter because jq would read the hyphen in a name such as
    // _current-profile as a minus. To check that a key is absent use FileKeys: for a missing key
    // jq prints null, and those four letters decode to three bytes, not to an empty string.
    return Shell("jq -r '.[\"" + key + "\"]' " + path_ + " | base64 -d");
  }
  void Put(const std::string& key, const std::string& v) {
    // Writing through the store and not into the file keeps the store object and the file in step
    // while a manager is open. A failed assertion here leaves only this helper, not the calling
    // test.
    ASSERT_EQ(store_->WriteState(StateKey(key), v), nullptr);
  }

  base::Mutex mu_;  // stands in for the backend mutex; held for the whole test
  // Tests advance it by hand, so creation times can be compared exactly and profiles given a known
  // order of age.
  base::FakeClock clock_;
  // Collects the log lines of the managers made by Open, for tests whose only trace of a decision
  // is its message.
  types::logger::testing::Capture logs_;
  std::string dir_, path_;
  std::shared_ptr<vav::StateStore> store_;
};

// Walks one store through a whole life cycle: first login, second login, switch back, logout and
// deletion. The set of keys is compared exactly at several stages, so a leftover key fails the
// test as surely as a lost one.
TEST_F(ProfileManagerTest, StateFileThroughLoginSwitchLogoutDelete) {
  auto pm = Open();
  // Opening a manager on an empty store must not write anything by itself.
  EXPECT_THAT(FileKeys(), IsEmpty());
  EXPECT_TRUE(pm->CurrentPrefs().LoggedOut());

  ASSERT_EQ(pm->SetPrefs(Login("nA", "alice@example.test", 1), {"a.ts", "a.example", ""}), nullptr);
  LoginProfileView a = pm->CurrentProfile();
  // An ID is four lowercase hex digits and the state key is "profile-" plus that ID: 1a2b would be
  // stored under profile-1a2b.
  EXPECT_THAT(a.ID().value(), ::testing::MatchesRegex("[0-9a-f]{4}"));
  EXPECT_EQ(a.Key().value(), "profile-" + a.ID().value());
  EXPECT_EQ(a.Name(), "alice@example.test");
  EXPECT_EQ(a.Created(), clock_.Now());
  const std::string keyA = a.Key().value();
  EXPECT_EQ(FileKeys(), (std::set<std::string>{"_current-profile", "_profiles", keyA}));
  EXPECT_EQ(FileValue("_current-profile"), keyA);
  // The list is an object keyed by profile ID. The ID is quoted in the filter because it may begin
  // with a digit. The newline in the expected text comes from jq.
  EXPECT_EQ(
      Jq("-r '.[\"" + a.ID().value() + "\"].UserProfile.DisplayName'", FileValue("_profiles")),
      "alice@example.test\n");
  EXPECT_EQ(Jq("-r .Config.NodeID", FileValue(keyA)), "nA\n");
  // The saved preferences include the login state, so only the owner may read the file.
  EXPECT_EQ(Shell("stat -c %a " + path_), "600\n");

  // A second login as a new profile; ForceDaemon on Windows names it the start profile.
  clock_.Advance(base::Second);
  // A zero profile asks for a new, empty one. Without this step the second login would be saved
  // while A is still current.
  auto [fresh, changed, err] = pm->SwitchToProfile(LoginProfileView());
  ASSERT_EQ(err, nullptr);
  EXPECT_TRUE(changed);
  auto bp = Login("nB", "bob@example.test", 2).AsStruct();
  bp->ForceDaemon = true;
  ASSERT_EQ(pm->SetPrefs(bp->View(), {}), nullptr);
  const std::string keyB = pm->CurrentProfile().Key().value();
  EXPECT_EQ(FileKeys(), (std::set<std::string>{"_current-profile", "_profiles", keyA, keyB,
                                               "server-mode-start-key"}));
  EXPECT_EQ(FileValue("server-mode-start-key"), keyB);
  // A zero user ID lists the profiles of all users.
  EXPECT_EQ(pm->allProfilesFor(WindowsUserID()).size(), 2u);

  // Switching back loads A's stored preferences and drops the start key (no ForceDaemon).
  auto [cur, ch2, err2] = pm->SwitchToProfileByID(a.ID());
  ASSERT_EQ(err2, nullptr);
  EXPECT_TRUE(ch2);
  EXPECT_EQ(FileValue("_current-profile"), keyA);
  // Node nA shows that the preferences came from A's record and were not carried over from B.
  EXPECT_EQ(pm->CurrentPrefs().get()->Persist->NodeID.value(), "nA");
  // The start key is checked after this save of preferences that lack ForceDaemon, not straight
  // after the switch.
  ASSERT_EQ(pm->SetPrefs(pm->CurrentPrefs(), pm->CurrentProfile().NetworkProfile()), nullptr);
  EXPECT_FALSE(FileKeys().contains("server-mode-start-key"));

  // Logout: the profile keeps its key with logged-out preferences and no login.
  auto out = pm->CurrentPrefs().AsStruct();
  // Without Persist the record holds no login any more, but it stays under the same key, so the
  // profile can log in again later.
  out->Persist = nullptr;
  out->LoggedOut = true;
  out->WantRunning = false;
  ASSERT_EQ(pm->SetPrefs(out->View(), {}), nullptr);
  EXPECT_EQ(Jq("-r .LoggedOut", FileValue(keyA)), "true\n");

  // Deleting the current profile leaves a fresh in-memory one; its key goes.
  ASSERT_EQ(pm->DeleteProfile(a.ID()), nullptr);
  EXPECT_TRUE(pm->CurrentProfile().ID().IsZero());
  // _current-profile stays in the file although the new current profile has no key of its own.
  EXPECT_EQ(FileKeys(), (std::set<std::string>{"_current-profile", "_profiles", keyB}));
  // A second deletion is an error at this level; LocalBackend::DeleteProfile turns it into
  // success.
  EXPECT_EQ(pm->DeleteProfile(a.ID()), errProfileNotFound);
  ASSERT_EQ(pm->DeleteAllProfilesForUser(), nullptr);
  // The last deletion leaves an empty JSON object and does not remove the key.
  EXPECT_EQ(FileValue("_profiles"), "{}");
  EXPECT_FALSE(FileKeys().contains(keyB));

  // The store as written reads back: the known profiles and the start profile.
  auto reopened = Open();
  EXPECT_THAT(reopened->allProfilesFor(WindowsUserID()), IsEmpty());
}

// One store gives different start profiles by platform. Linux resumes the last current profile.
// Windows starts on an empty one here, because this login did not set ForceDaemon and so left no
// start key.
TEST_F(ProfileManagerTest, ReopenStartsOnStartKeyProfile) {
  auto pm = Open(nullptr, "linux");
  ASSERT_EQ(pm->SetPrefs(Login("n1", "u@example.test", 1), {}), nullptr);
  ProfileID id = pm->CurrentProfile().ID();
  // Dropping the first manager makes sure that what follows can come only from the store.
  pm.reset();
  auto again = Open(nullptr, "linux");
  EXPECT_EQ(again->CurrentProfile().ID(), id);
  EXPECT_EQ(again->CurrentPrefs().get()->Persist->UserProfile.LoginName, "u@example.test");
  // On Windows only "server-mode-start-key" picks the start profile.
  EXPECT_TRUE(Open(nullptr, "windows")->CurrentProfile().ID().IsZero());
}

TEST_F(ProfileManagerTest, NewProfileSkipsIDsTheBackendCountsAsTaken) {
  // The backend counts the IDs of deleted profiles whose data directories stayed (after a
  // logout) as taken; only "beef" is free here.
  int asked = 0;
  auto pm = newProfileManagerWithGOOS(store_, logs_.Logf(), nullptr, "windows",
                                      {.Clock = &clock_,
                                       .Owner = &mu_,
                                       .NewEmptyHardwareAttestationKey = {},
                                       .IDTaken = [&](const ProfileID& id) {
                                         asked++;
                                         // Every ID but one is refused. Four hex digits allow
                                         // 65,536 IDs, so the manager has to go on proposing until
                                         // "beef" comes up; a limit of a few tries would fail
                                         // here.
                                         return id.String() != "beef";
                                       }});
  ASSERT_TRUE(pm) << pm.error().String();
  ASSERT_EQ((*pm)->SetPrefs(Login("n1", "a@example.test", 1), {}), nullptr);
  EXPECT_EQ((*pm)->CurrentProfile().ID().String(), "beef");
  // Shows that the callback was consulted at all, so that "beef" was not reached without it.
  EXPECT_GT(asked, 0);
}

TEST_F(ProfileManagerTest, CorruptProfileRecordFailsSwitchAndKeepsCurrent) {
  auto pm = Open();
  ASSERT_EQ(pm->SetPrefs(Login("n1", "a@example.test", 1), {}), nullptr);
  ProfileID first = pm->CurrentProfile().ID();
  // Makes an empty profile current, so that the second login gets a record of its own and the
  // first one stays in the store.
  pm->SwitchToProfile(LoginProfileView());
  ASSERT_EQ(pm->SetPrefs(Login("n2", "b@example.test", 2), {}), nullptr);
  ProfileID second = pm->CurrentProfile().ID();
  // The JSON breaks off inside "true". It is written while the other profile is current, so the
  // manager meets it only when it loads the record for the switch.
  Put("profile-" + first.value(), "{\"WantRunning\": tru");

  auto [cur, changed, err] = pm->SwitchToProfileByID(first);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err.String(), HasSubstr("failed to load profile prefs for a@example.test (" +
                                      first.value() + "): parsing saved prefs: "));
  EXPECT_FALSE(changed);
  // The returned profile, the current profile and the current preferences must all still be the
  // second one's; a switch that stopped halfway would show in one of the three.
  EXPECT_EQ(cur.ID(), second);
  EXPECT_EQ(pm->CurrentProfile().ID(), second);
  EXPECT_EQ(pm->CurrentPrefs().get()->Persist->NodeID.value(), "n2");
}

// A crash between the writes of a first login must never leave a listed profile whose
// preferences are missing (it would come back logged out).
TEST_F(ProfileManagerTest, FirstLoginSaveWritesPreferencesBeforeProfileList) {
  // Each round cuts the save off after budget writes. Budget 0 loses everything. If the profile
  // list were written first, budget 1 would leave a listed profile with no preferences, which the
  // checks below would catch.
  for (int budget = 0; budget <= 4; budget++) {
    SCOPED_TRACE(budget);
    auto crashing = std::make_shared<CrashingStore>();
    crashing->inner =
        vav::store::NewFileStore(types::logger::Discard, dir_ + "/crash" + std::to_string(budget))
            .value();
    // Opening gets ample writes; the small budget is set afterwards, so it counts only the writes
    // of SetPrefs.
    crashing->writesLeft = 100;
    auto pm = Open(crashing, "linux");
    crashing->writesLeft = budget;
    (void)pm->SetPrefs(Login("n1", "a@example.test", 1), {});
    pm.reset();
    crashing->writesLeft = 100;
    // Reads the inner store directly, as a daemon restarted after the crash would.
    auto after = Open(crashing->inner, "linux");
    // An empty list passes: the login may be lost as a whole, but a listed profile must be
    // complete.
    for (const auto& p : after->allProfilesFor(WindowsUserID())) {
      auto [cur, changed, err] = after->SwitchToProfile(p);
      ASSERT_EQ(err, nullptr);
      ASSERT_TRUE(after->CurrentPrefs().get()->Persist);
      EXPECT_EQ(after->CurrentPrefs().get()->Persist->NodeID.value(), "n1");
      EXPECT_FALSE(after->CurrentPrefs().LoggedOut());
    }
  }
}

TEST_F(ProfileManagerTest, StartKeyOfUnknownUserBindsEmptyProfile) {
  // The value names a user, not a profile: "user-" is followed by the SID. This user has no
  // profile in the store, so the manager starts on an empty one that already belongs to them.
  Put("server-mode-start-key", "user-S-1-5-21-1-2-3-1001");
  auto pm = Open();
  EXPECT_TRUE(pm->CurrentProfile().ID().IsZero());
  EXPECT_EQ(pm->CurrentUserID().value(), "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(pm->CurrentProfile().LocalUserID().value(), "S-1-5-21-1-2-3-1001");
}

TEST_F(ProfileManagerTest, HostileStoreFailsConstructionWithTheText) {
  // The first two values are valid JSON of the wrong shape: an array in place of the object, and a
  // number in place of a profile's record.
  struct Case {
    std::string key, value, want;
  } cases[] = {
      {"_profiles", "[1,2]", "unmarshaling known profiles: "},
      {"_profiles", "{\"abcd\": 7}", "unmarshaling known profiles: "},
      {"_profiles", "", "unmarshaling known profiles: "},
  };
  for (const auto& c : cases) {
    // A store per case keeps one bad value from deciding the result of the next.
    auto st = std::make_shared<vav::store::mem::Store>();
    ASSERT_EQ(st->WriteState(StateKey(c.key), c.value), nullptr);
    auto pm = newProfileManagerWithGOOS(st, types::logger::Discard, nullptr, "windows");
    ASSERT_FALSE(pm) << c.value;
    // Only the leading text is compared; the parser's own message follows it.
    EXPECT_THAT(pm.error().String(), HasSubstr(c.want)) << c.value;
  }
}

// Three profiles are set up: oldest (user 7), dup (user 8, patched to 7) and elsewhere (user 7 on
// another server). A further login of user 7 on the first server must land in oldest, delete dup
// and leave elsewhere alone, as its server differs.
TEST_F(ProfileManagerTest, DuplicateLoginReusesOldestAndDropsOthers) {
  // Two stored profiles of the same user on the same server, plus one on another server.
  auto pm = Open();
  ASSERT_EQ(pm->SetPrefs(Login("n1", "a@example.test", 7), {}), nullptr);
  ProfileID oldest = pm->CurrentProfile().ID();
  // Gives the second profile a later creation time, so that "oldest" has one clear answer.
  clock_.Advance(base::Second);
  pm->SwitchToProfile(LoginProfileView());
  ASSERT_EQ(pm->SetPrefs(Login("n2", "other@example.test", 8), {}), nullptr);
  auto dup = pm->CurrentProfile().AsStruct();
  pm->SwitchToProfile(LoginProfileView());
  ASSERT_EQ(pm->SetPrefs(Login("n3", "a@example.test", 7, "https://elsewhere.test"), {}), nullptr);
  ProfileID elsewhere = pm->CurrentProfile().ID();
  // Make the second profile a duplicate of the first (same user ID) by hand, as an older
  // version could leave behind.
  {
    std::string all = FileValue("_profiles");
    std::string patched = Jq("-c '.[\"" + dup->ID.value() + "\"].UserProfile.ID = 7'", all);
    // Removes the newline that jq puts after its output.
    patched.pop_back();
    Put("_profiles", patched);
  }
  // Makes elsewhere the start profile, so the login below has to move to another profile and does
  // not just save into the current one.
  Put("_current-profile", "profile-" + elsewhere.value());
  // The manager is dropped so that the next one reads the patched list; this one still knows dup
  // as user 8.
  pm.reset();
  Receiver rx;
  auto again = Open(nullptr, "linux");
  again->SetExtensionHost(&rx);
  ASSERT_EQ(again->SetPrefs(Login("n9", "a@example.test", 7), {}), nullptr);
  EXPECT_EQ(again->CurrentProfile().ID(), oldest);
  // The reused profile keeps its ID but takes over the new login's node.
  EXPECT_EQ(again->CurrentProfile().NodeID().value(), "n9");
  std::vector<ProfileID> ids;
  for (const auto& p : again->allProfilesFor(WindowsUserID())) ids.push_back(p.ID());
  EXPECT_THAT(ids, ElementsAre(oldest, elsewhere));
  EXPECT_FALSE(FileKeys().contains("profile-" + dup->ID.value()));
  // One SetPrefs call reports two changes and their order counts: first a profile with another
  // node, then a change that keeps the node.
  EXPECT_THAT(rx.events,
              ElementsAre("change a@example.test same=false", "change a@example.test same=true"));
}

TEST_F(ProfileManagerTest, SaveWithoutLoginInMemory) {
  // The start key points at a profile that is not in the store. Once the save below has returned,
  // this key must be gone and no other written.
  Put("server-mode-start-key", "profile-dead");
  auto pm = Open();
  Receiver rx;
  pm->SetExtensionHost(&rx);
  auto p = vav::NewPrefs();
  p->Hostname = "box";
  ASSERT_EQ(pm->SetPrefs(p->View(), {}), nullptr);
  EXPECT_THAT(FileKeys(), IsEmpty());
  EXPECT_EQ(pm->CurrentPrefs().Hostname(), "box");
  EXPECT_THAT(rx.events, ElementsAre("prefs "));
  // Deleting the in-memory current profile writes nothing either.
  ASSERT_EQ(pm->DeleteProfile(ProfileID()), nullptr);
  EXPECT_THAT(FileKeys(), IsEmpty());
  EXPECT_TRUE(pm->CurrentPrefs().LoggedOut());
}

TEST_F(ProfileManagerTest, StoredPrefsAreNormalisedOnLoad) {
  auto pm = Open(nullptr, "linux");
  ASSERT_EQ(pm->SetPrefs(Login("n1", "a@example.test", 1), {}), nullptr);
  ProfileID id = pm->CurrentProfile().ID();
  pm.reset();
  // A legacy alias of the default server, automatic installs that cannot happen here, and an
  // attestation key no provider on this machine can read.
  auto stored = Login("n1", "a@example.test", 1).AsStruct();
  stored->ControlURL = "https://login.larkspire.invalid";
  stored->AutoUpdate.Apply = types::opt::NewBool(true);
  std::string json = stored->ToBytes();
  // A count of 0 makes replace an insertion: the key goes in just before "NodeID", inside the same
  // JSON object. It is added as text because the machine has no provider that could make such a
  // key for the struct.
  json.replace(json.find("\"NodeID\""), 0, "\"AttestationKey\": {\"kind\": \"tpm\"},\n");
  Put("profile-" + id.value(), json);
  // The server address is held in the profile list as well as in the preferences, so both records
  // get the alias. The newline from jq may stay, since JSON allows whitespace after a value.
  Put("_profiles",
      Jq("-c '.[\"" + id.value() + "\"].ControlURL = \"https://login.larkspire.invalid\"'",
         FileValue("_profiles")));
  auto again = Open(nullptr, "linux");
  ASSERT_EQ(again->CurrentProfile().ID(), id);
  EXPECT_EQ(again->CurrentPrefs().ControlURL(), "");
  // The stored true becomes "unset", which is neither on nor off.
  EXPECT_EQ(again->CurrentPrefs().AutoUpdate().Apply.String(), "unset");
  EXPECT_EQ(again->CurrentPrefs().get()->Persist->NodeID.value(), "n1");
  // The unreadable key alone is dropped; the node ID beside it survives. The log line tells that
  // parsing was tried again without the key.
  EXPECT_TRUE(again->CurrentPrefs().get()->Persist->AttestationKey.IsZero());
  EXPECT_THAT(logs_.Matching("but parsing without the attestation key succeeded"),
              ::testing::SizeIs(1));
}

TEST_F(ProfileManagerTest, UsersSeeOnlyTheirProfilesAndDefaults) {
  const WindowsUserID u1("S-1-5-21-1-2-3-1001"), u2("S-1-5-21-1-2-3-1002");
  auto pm = Open();
  // Each user logs in on a profile of their own.
  ProfileID ids[2];
  for (int i = 0; i < 2; i++) {
    const WindowsUserID& u = i == 0 ? u1 : u2;
    // A profile with a user but no ID is a request for a new profile bound to that user.
    auto empty = std::make_shared<vav::LoginProfile>();
    empty->LocalUserID = u;
    pm->SwitchToProfile(LoginProfileView(std::shared_ptr<const vav::LoginProfile>(empty)));
    EXPECT_EQ(pm->CurrentUserID(), u);
    // Round 0 saves node n0 and user 1 for u1, round 1 saves node n1 and user 2 for u2. After the
    // loop u2 is the current user, on which the access checks below depend.
    ASSERT_EQ(pm->SetPrefs(Login("n" + std::to_string(i), "user" + std::to_string(i), i + 1), {}),
              nullptr);
    ids[i] = pm->CurrentProfile().ID();
    // Each user's last profile is remembered under a key of their own, "_current/" plus the SID.
    EXPECT_EQ(FileValue("_current/" + u.value()), "profile-" + ids[i].value());
  }
  EXPECT_THAT(pm->allProfilesFor(u2), ::testing::SizeIs(1));
  // Another user's profile is refused with its own error, not reported as unknown. A lookup by
  // name, by contrast, just gives a zero ID.
  EXPECT_EQ(pm->ProfileByID(ids[0]).error(), errProfileAccessDenied);
  EXPECT_EQ(std::get<2>(pm->SwitchToProfileByID(ids[0])), errProfileAccessDenied);
  EXPECT_EQ(pm->ProfileIDForName("user0"), ProfileID());
  EXPECT_EQ(pm->ProfileIDForName("user1"), ids[1]);
  // Asking for a user's default works even while another user is current.
  EXPECT_EQ(pm->DefaultUserProfile(u1).ID(), ids[0]);
  // A user without a recorded default (and no legacy file) gets a new empty profile.
  auto none = pm->DefaultUserProfile(WindowsUserID("S-1-5-21-1-2-3-1003"));
  EXPECT_TRUE(none.ID().IsZero());
  EXPECT_EQ(none.LocalUserID().value(), "S-1-5-21-1-2-3-1003");

  // Deleting all of u2's profiles leaves u1's.
  ASSERT_EQ(pm->DeleteAllProfilesForUser(), nullptr);
  // Listing with a zero user ID shows what is left for everyone, not only for the current user.
  EXPECT_THAT(pm->allProfilesFor(WindowsUserID()), ::testing::SizeIs(1));
  EXPECT_EQ(pm->allProfilesFor(WindowsUserID())[0].ID(), ids[0]);
  // The deletion leaves the manager bound to u2, now on an empty profile.
  EXPECT_EQ(pm->CurrentUserID(), u2);
  EXPECT_TRUE(pm->CurrentProfile().ID().IsZero());
}

TEST(ProfileManager, NoopAttestationKey) {
  noopAttestationKey k;
  EXPECT_TRUE(k.IsZero());
  // The key accepts JSON of any shape and stores nothing, so its clone is zero too.
  EXPECT_EQ(k.UnmarshalJSON("{\"anything\": [1]}"), nullptr);
  EXPECT_TRUE(k.Clone()->IsZero());
  // The call ends the process, so gtest runs it in a child and compares the message.
  EXPECT_DEATH(k.Public(), "noopAttestationKey.Public should not be called");
}

// Legacy migration from a real account's home directory. Needs root (useradd).
class LegacyMigrationTest : public ProfileManagerTest {
 protected:
  void SetUp() override {
    // Comes before the base SetUp. A skip ends SetUp, yet gtest still calls TearDown, which
    // therefore checks the same conditions before undoing anything.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a user account";
    ProfileManagerTest::SetUp();
    ::testing::SweepTestUsers("lkprof");
    user_ = "lkprof" + std::to_string(getpid());
    home_ = dir_ + "/home-" + user_;
    // With -M no home directory is made; it is created below, inside dir_, so the base TearDown
    // removes it with everything else.
    ASSERT_EQ(std::system(("useradd -M -d " + home_ + " " + user_).c_str()), 0);
    added_ = true;
    uid_t uid = uid_t(std::stoul(Shell("id -u " + user_)));
    // The SID is derived from the account's numeric user ID, which ties the Windows-style user to
    // a real Unix account.
    sid_ = WindowsUserID(winapi::UserSID(uid).String());
    legacy_ = home_ + "/AppData/Local/Brackwood";
    std::filesystem::create_directories(legacy_);
    // mkdtemp creates directories open to their owner only, so the account could not reach its
    // home without the 755 on the parent. The chown runs after all directories exist, since they
    // were created by root.
    ASSERT_EQ(std::system(("chmod 755 " + dir_ + " && chown -R " + user_ + " " + home_ +
                           " && chmod 700 " + home_)
                              .c_str()),
              0);
  }
  void TearDown() override {
    if (added_) (void)std::system(("userdel " + user_).c_str());
    // A skipped SetUp never locked the mutex, so the base TearDown must not run to unlock it.
    if (geteuid() == 0) ProfileManagerTest::TearDown();
  }
  // Writes a file as the user.
  void WriteAsUser(const std::string& path, const std::string& text) {
    // The file is created by the test process and then handed to the account.
    std::ofstream(path) << text;
    ASSERT_EQ(std::system(("chown " + user_ + " " + path).c_str()), 0);
  }

  std::string user_, home_, legacy_;
  WindowsUserID sid_;
  // Set only once useradd has succeeded, so TearDown never tries to remove an account the test did
  // not create.
  bool added_ = false;
};

TEST_F(LegacyMigrationTest, MigratesOnceAsTheUser) {
  auto legacy = Login("nL", "legacy@example.test", 5, "").AsStruct();
  legacy->Hostname = "old-box";
  WriteAsUser(legacy_ + "/prefs.conf", legacy->ToBytes());
  auto pm = Open();
  // Another user's profile is current (bound) when this user connects.
  auto other = std::make_shared<vav::LoginProfile>();
  other->LocalUserID = WindowsUserID("S-1-5-21-1-2-3-4242");
  // Migration has to work for a user who is not the current one, so somebody else is made current
  // first.
  pm->SwitchToProfile(LoginProfileView(std::shared_ptr<const vav::LoginProfile>(other)));
  LoginProfileView p = pm->DefaultUserProfile(sid_);
  ASSERT_FALSE(p.ID().IsZero()) << ::testing::PrintToString(logs_.lines);
  EXPECT_EQ(p.LocalUserID(), sid_);
  EXPECT_EQ(p.ControlURL(), "https://control.larkspire.invalid");
  EXPECT_EQ(Jq("-r .Hostname", FileValue(p.Key().value())), "old-box\n");
  // The sentinel is the user's, owner-only, and made through the user's identity.
  EXPECT_EQ(Shell("stat -c '%U %a %s' " + legacy_ + "/_migrated-to-profiles.conf"),
            user_ + " 600 0\n");
  EXPECT_EQ(pm->DeleteProfile(p.ID()), errProfileAccessDenied);  // still bound to the other user
  // Once the user's profile is current, the deletion refused above is allowed.
  ASSERT_EQ(std::get<2>(pm->SwitchToProfile(p)), nullptr);
  ASSERT_EQ(pm->DeleteProfile(p.ID()), nullptr);
  // Never again: with the profile and the default forgotten, the user gets a fresh profile.
  ASSERT_EQ(store_->WriteState(vav::CurrentProfileKey(sid_.value()), std::nullopt), nullptr);
  EXPECT_TRUE(pm->DefaultUserProfile(sid_).ID().IsZero());
  EXPECT_THAT(logs_.Matching("profile migration already completed"), ::testing::SizeIs(1));
}

TEST_F(LegacyMigrationTest, FollowsNoLinkPlantedByTheUser) {
  // A login only root can read, which a link in the user's directory points at.
  const std::string secret = dir_ + "/root-only.conf";
  { std::ofstream(secret) << Login("nR", "root@example.test", 9).AsStruct()->ToBytes(); }
  // Root can still read the file, so only the refusal to follow the link can keep this login out
  // of the user's profile.
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  struct Case {
    std::string name, setup;
  } cases[] = {
      {"file link", "ln -s " + secret + " " + legacy_ + "/prefs.conf"},
      {"directory link", "rm -rf " + legacy_ + " && mkdir -p " + dir_ + "/rootdir && cp " + secret +
                             " " + dir_ + "/rootdir/prefs.conf && ln -s " + dir_ + "/rootdir " +
                             legacy_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::system(c.setup.c_str()), 0);
    auto pm = Open();
    LoginProfileView p = pm->DefaultUserProfile(sid_);
    EXPECT_TRUE(p.ID().IsZero());
    EXPECT_THAT(pm->allProfilesFor(WindowsUserID()), IsEmpty());
    EXPECT_THAT(logs_.Matching("failed to migrate from legacy preferences: load legacy prefs:"),
                ::testing::Not(IsEmpty()));
    // Nothing was written beside the link.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/rootdir/_migrated-to-profiles.conf"));
    (void)std::system(
        ("rm -rf " + legacy_ + " && mkdir -p " + legacy_ + " && chown " + user_ + " " + legacy_)
            .c_str());
  }
}

TEST_F(LegacyMigrationTest, ReadsWithTheUsersIdentity) {
  // A real file in the user's directory that the user cannot read: root could, the user not.
  WriteAsUser(legacy_ + "/prefs.conf", Login("nX", "x@example.test", 3).AsStruct()->ToBytes());
  // The file belongs to root with mode 600 inside a directory the user owns. The test process
  // could read it, so a "permission denied" in the log shows that the read was made as the user.
  ASSERT_EQ(
      std::system(("chown root " + legacy_ + "/prefs.conf && chmod 600 " + legacy_ + "/prefs.conf")
                      .c_str()),
      0);
  auto pm = Open();
  EXPECT_TRUE(pm->DefaultUserProfile(sid_).ID().IsZero());
  EXPECT_THAT(logs_.Matching("permission denied"), ::testing::Not(IsEmpty()));
}

}  // namespace
}  // namespace ipnlocal
