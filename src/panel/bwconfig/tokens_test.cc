/*
 * Exercises the Device token store first through real files below a temporary root and then
 * through an in-memory replacement. Tests plant records with SaveProfile, or with Write where the
 * content must be something SaveProfile would not produce, and judge the outcome by file mode,
 * file text and what LoadProfile returns. The migration and pending-token tests are tables whose
 * rows share one directory, so a row first wipes what the row before it left. The in-memory test
 * changes the store for the whole process and therefore has to undo that when it ends.
 */
#include "panel/bwconfig/tokens.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/errno.h"
#include "base/format.h"
#include "base/fs.h"
#include "testing/nettest/nettest.h"
#include "winapi/testutil_test.h"

namespace panel::bwconfig {
namespace {

namespace fs = std::filesystem;

// A state directory below a fresh system root.
class TokensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    dir_ = root_.path() + "/ProgramData/Ostrel";
    // A base::Error converts to true when it holds a failure, so ASSERT_FALSE demands success here
    // and in the tests below.
    ASSERT_FALSE(base::MkdirAll(dir_, 0755));
  }
  // Spells the path out itself, so a change of the store's directory name or suffix makes the
  // tests fail.
  std::string File(std::string_view profile) const {
    return dir_ + "/ostrel-devices/" + std::string(profile) + ".json";
  }
  // Puts raw text in place past SaveProfile's checks. The stream is a temporary, so the file is
  // flushed and closed before the next statement reads it.
  void Write(const std::string& path, std::string_view text) const {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  // The default time is the zero time, which stands for a record without stored_at.
  static Stored Record(std::string token, std::string coord = "https://coord.test",
                       base::Time at = base::Time()) {
    return Stored{"https://panel.test", "dev-1", std::move(token), "gui", std::move(coord), at};
  }

  winapi::testutil::ScopedRoot root_;
  std::string dir_;
};

// The permission bits with setuid, setgid and sticky, or -1 when stat fails, so that a missing
// file cannot pass for one of mode 0.
int Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

TEST_F(TokensTest, SaveWritesCompactRecordPrivately) {
  // A token directory made earlier with wider permissions is narrowed.
  ASSERT_FALSE(base::MkdirAll(dir_ + "/ostrel-devices", 0755));
  // mkdir's mode is reduced by the umask: under 077 the directory would already be 0700 and the
  // narrowing would go untested. chmod sets the bits regardless.
  chmod((dir_ + "/ostrel-devices").c_str(), 0755);
  // 120000000 ns is 0.12 s, which the text below shows as "20.12Z" with the trailing zeros cut.
  Stored s = Record("tok-secret", "https://coord.test", base::Time::Unix(1700000000, 120000000));
  ASSERT_FALSE(SaveProfile(dir_, "p1", s));
  EXPECT_EQ(Mode(dir_ + "/ostrel-devices"), 0700);
  EXPECT_EQ(Mode(File("p1")), 0600);
  // Comparing the whole text fixes the key order and the absence of spaces and of a final newline.
  // A failed read becomes "" and fails too.
  EXPECT_EQ(base::ReadWholeFile(File("p1")).value_or(""),
            R"({"panel_url":"https://panel.test","device_id":"dev-1","device_token":"tok-secret",)"
            R"("client":"gui","coordinator_url":"https://coord.test",)"
            R"("stored_at":"2023-11-14T22:13:20.12Z"})");
  auto back = LoadProfile(dir_, "p1");
  ASSERT_TRUE(back) << back.error().String();
  EXPECT_EQ(back->device_token, "tok-secret");
  EXPECT_EQ(back->stored_at, s.stored_at);
  // Optional keys are left out; the printed form never shows the token.
  ASSERT_FALSE(SaveProfile(dir_, "p2", Stored{"https://panel.test", "", "t2", "", "", {}}));
  // device_id is empty as well but stays in the text; client, coordinator_url and stored_at are
  // the keys that go when empty.
  EXPECT_EQ(base::ReadWholeFile(File("p2")).value_or(""),
            R"({"panel_url":"https://panel.test","device_id":"","device_token":"t2"})");
  EXPECT_EQ(base::Sprintf("%v %+v", s, s).find("tok-secret"), std::string::npos);
}

// Keeps three kinds of load failure apart: valid JSON without a token, text that does not decode,
// and no file.
TEST_F(TokensTest, LoadAndDeleteOutcomes) {
  Write(File("partial"), R"({"panel_url":"https://panel.test","device_id":"d"})");
  Write(File("broken"), R"({"panel_url":)");
  ASSERT_FALSE(SaveProfile(dir_, "good", Record("t")));

  EXPECT_TRUE(LoadProfile(dir_, "good"));
  EXPECT_TRUE(LoadProfile(dir_, "partial").error() == ErrIncompleteToken);
  auto broken = LoadProfile(dir_, "broken");
  ASSERT_FALSE(broken);
  // A damaged file must not look like an absent one: Extension::activate passes over an absent
  // token silently and logs other errors.
  EXPECT_FALSE(IsNotExist(broken.error())) << broken.error().String();
  EXPECT_TRUE(IsNotExist(LoadProfile(dir_, "missing").error()));

  // Deleting what is not there succeeds. Extension::signOut relies on this, as it deletes even
  // when no token was loaded.
  EXPECT_FALSE(DeleteProfile(dir_, "missing"));
  EXPECT_FALSE(DeleteProfile(dir_, "good"));
  EXPECT_TRUE(IsNotExist(LoadProfile(dir_, "good").error()));
  EXPECT_TRUE(fs::is_directory(dir_ + "/ostrel-devices"));
}

// A key becomes a file name, so it may hold ASCII letters, digits, "_" and "-" alone. For a bad
// key, loading reports absence, deleting succeeds and saving is the one call that fails.
TEST_F(TokensTest, InvalidKeysTouchNothing) {
  ASSERT_FALSE(SaveProfile(dir_, "pending", Record("t")));
  // 32 bytes is the longest key accepted; the list below starts with 33.
  EXPECT_TRUE(ValidProfileKey(std::string(32, 'k')));
  EXPECT_TRUE(ValidProfileKey("a-Z_9"));
  // "../pending" would resolve to pending.json in the state directory itself, outside the token
  // directory. The two bytes of the accented letter both lie outside ASCII.
  for (std::string key :
       {std::string(33, 'k'), std::string(), std::string("a b"), std::string("caf\xc3\xa9"),
        std::string("../pending"), std::string("pending.json"), std::string("a/b")}) {
    auto load = LoadProfile(dir_, key);
    ASSERT_FALSE(load) << key;
    EXPECT_TRUE(IsNotExist(load.error())) << key;
    EXPECT_EQ(load.error().String(), base::Sprintf("profile %q: no such file or directory", key));
    EXPECT_EQ(SaveProfile(dir_, key, Record("x")).String(),
              base::Sprintf("invalid profile %q", key));
    EXPECT_FALSE(DeleteProfile(dir_, key));
  }
  // Looks at the first entry alone, which is enough because the next check shows that there is
  // just one.
  EXPECT_EQ(fs::directory_iterator(dir_ + "/ostrel-devices")->path().filename(), "pending.json");
  EXPECT_EQ(
      std::distance(fs::directory_iterator(dir_ + "/ostrel-devices"), fs::directory_iterator()), 1);
  EXPECT_TRUE(LoadProfile(dir_, "pending"));
}

// Without a directory saving is the one call that fails; the others answer as if nobody were
// signed in. Extension::initState depends on that, since it hands MigrateLegacy a directory that
// may be empty.
TEST_F(TokensTest, NoStateDirectory) {
  EXPECT_EQ(SaveProfile("", "p", Record("t")).String(),
            "no state directory to keep the Device token in");
  EXPECT_TRUE(IsNotExist(LoadProfile("", "p").error()));
  EXPECT_FALSE(DeleteProfile("", "p"));
  auto moved = MigrateLegacy("", "p");
  ASSERT_TRUE(moved);
  EXPECT_FALSE(*moved);
}

TEST_F(TokensTest, MigrateLegacy) {
  // Has no device_id and still counts as complete, as the "moves" row shows. It is a named string
  // because the rows keep pointers into it.
  const std::string legacy = R"({"panel_url":"https://panel.test","device_token":"old"})";
  struct Case {
    const char* name;
    const char* legacyFile;  // null: none
    bool profileHasToken;
    // An error and "not moved" are separate results: an incomplete legacy record gives false
    // without an error.
    bool wantMoved, wantErr, wantLegacyKept;
    const char* wantToken;  // the profile's token after, "" none
  } cases[] = {
      {"moves", legacy.c_str(), false, true, false, false, "old"},
      {"profile keeps its own", legacy.c_str(), true, false, false, false, "mine"},
      {"incomplete dropped", R"({"panel_url":"https://panel.test"})", false, false, false, false,
       ""},
      {"undecodable kept", "{not json", false, false, true, true, ""},
      {"none", nullptr, false, false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The legacy file lies in the state directory itself, so the whole directory is wiped, not
    // just the token directory.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::string legacyPath = dir_ + "/brackwood-device.json";
    if (c.legacyFile) Write(legacyPath, c.legacyFile);
    if (c.profileHasToken) {
      ASSERT_FALSE(SaveProfile(dir_, "p", Record("mine")));
    }
    auto moved = MigrateLegacy(dir_, "p");
    EXPECT_EQ(!moved, c.wantErr);
    if (moved) {
      EXPECT_EQ(*moved, c.wantMoved);
    }
    // The legacy file goes whenever it could be decoded, even if nothing was moved. In "profile
    // keeps its own" the call returns false, the file is gone and the token is still "mine".
    EXPECT_EQ(fs::exists(legacyPath), c.wantLegacyKept);
    auto now = LoadProfile(dir_, "p");
    EXPECT_EQ(now ? now->device_token : "", c.wantToken);
  }
}

// The clock is an argument, which lets the 15 minute limit be tested to the nanosecond. A pending
// token binds when its coordinator and the login URL agree; otherwise it waits, unless it is too
// old.
TEST_F(TokensTest, BindPending) {
  const base::Time now = base::Time::Unix(1800000000, 0);
  struct Case {
    const char* name;
    std::string pendingCoord;
    base::Time storedAt;
    const char* existing;  // the profile's token before, null none
    std::string loginCoord;
    bool wantBound;
    // The record handed back for removal on the Panel: the profile's earlier token, or the pending
    // one itself when stale. The stale row logs in at another host and still loses its token, so
    // age is decided before hosts are compared.
    const char* wantReplaced;  // its token, null none
    bool wantPendingKept;
  } cases[] = {
      {"exactly 15 min binds", "https://coord.test", now.Add(-15 * base::Minute), nullptr,
       "https://coord.test", true, nullptr, false},
      {"15 min + 1 ns is stale", "https://coord.test",
       now.Add(-15 * base::Minute - base::Duration(1)), nullptr, "https://other.test", false,
       "pend", false},
      {"no stored_at never stale", "https://coord.test", base::Time(), nullptr,
       "https://coord.test", true, nullptr, false},
      {"default port ignored", "https://Coord.test:443", now, nullptr, "https://coord.test/", true,
       nullptr, false},
      {"other host stays pending", "https://coord.test", now, nullptr, "https://other.test", false,
       nullptr, true},
      {"no login URL stays pending", "https://coord.test", now, nullptr, "", false, nullptr, true},
      {"no pending coordinator stays", "", now, nullptr, "https://coord.test", false, nullptr,
       true},
      {"replaces another token", "https://coord.test", now, "older", "https://coord.test", true,
       "older", false},
      {"same token replaces nothing", "https://coord.test", now, "pend", "https://coord.test", true,
       nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/ostrel-devices");
    ASSERT_FALSE(SaveProfile(dir_, "pending", Record("pend", c.pendingCoord, c.storedAt)));
    if (c.existing) {
      ASSERT_FALSE(SaveProfile(dir_, "prof", Record(c.existing)));
    }
    BindResult r = BindPending(dir_, "prof", c.loginCoord, now);
    // Not binding is an ordinary outcome in these rows, never an error.
    EXPECT_FALSE(r.err) << r.err.String();
    EXPECT_EQ(r.bound.has_value(), c.wantBound);
    // The placeholder keeps "no record" distinct from a record whose token is empty.
    EXPECT_EQ(r.replaced ? r.replaced->device_token : "<none>",
              c.wantReplaced ? c.wantReplaced : "<none>");
    EXPECT_EQ(LoadProfile(dir_, "pending").has_value(), c.wantPendingKept);
    if (c.wantBound) {
      EXPECT_EQ(LoadProfile(dir_, "prof").value_or(Stored{}).device_token, "pend");
    }
  }
  // With no pending record at all, the three parts of the result stay empty.
  fs::remove_all(dir_ + "/ostrel-devices");
  BindResult none = BindPending(dir_, "prof", "https://coord.test", now);
  EXPECT_TRUE(!none.bound && !none.replaced && !none.err);
}

// An alternative store that keeps records in memory.
class MemStore : public LegacyStore {
 public:
  // The transparent comparison lets find take a string_view without building a string.
  std::map<std::string, Stored, std::less<>> m;
  std::optional<Stored> legacy;
  // Absence is an ENOENT error and not an empty record, so a caller can tell the two apart.
  base::Result<Stored> Load(std::string_view p) override {
    auto it = m.find(p);
    if (it == m.end()) return base::Unexpected(base::ErrnoErr(ENOENT));
    return it->second;
  }
  base::Error Save(std::string_view p, const Stored& s) override {
    m[std::string(p)] = s;
    return {};
  }
  // Erasing an absent key is a success, as it is with the file store.
  base::Error Delete(std::string_view p) override {
    m.erase(std::string(p));
    return {};
  }
  base::Result<Stored> LoadLegacy() override {
    if (!legacy) return base::Unexpected(base::ErrnoErr(ENOENT));
    return *legacy;
  }
  base::Error DeleteLegacy() override {
    legacy.reset();
    return {};
  }
};

// The empty directory that made saving fail in NoStateDirectory is no obstacle once another store
// is set.
TEST(AlternativeStore, Delegates) {
  auto mem = std::make_shared<MemStore>();
  mem->legacy = Stored{"https://panel.test", "", "legacy", "", "", {}};
  SetAlternativeStore(mem);
  // A destructor also runs when an ASSERT leaves the test early; otherwise later tests in this
  // process would go on using the memory store.
  struct Reset {
    ~Reset() { SetAlternativeStore(nullptr); }
  } reset;
  EXPECT_EQ(currentStore(), mem);
  auto moved = MigrateLegacy("", "p");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_FALSE(mem->legacy);
  EXPECT_EQ(LoadProfile("", "p").value_or(Stored{}).device_token, "legacy");
  // The key is checked before the store is asked. The empty map at the end confirms that nothing
  // was filed under it.
  EXPECT_EQ(SaveProfile("", "bad key", Stored{}).String(), "invalid profile \"bad key\"");
  EXPECT_FALSE(DeleteProfile("", "p"));
  EXPECT_TRUE(mem->m.empty());
}

// The files stay unreadable to another uid, even with the state directory open to all.
TEST_F(TokensTest, UnreadableToAnotherUser) {
  // Changing to another uid takes root, so an ordinary run skips the test.
  if (geteuid() != 0) GTEST_SKIP() << "skipped: needs root to read the files as another uid";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "skipped: setpriv is missing";
  ASSERT_FALSE(SaveProfile(dir_, "p1", Record("tok-secret")));
  chmod(dir_.c_str(), 0755);
  auto [code, out] = testing::nettest::Shell(
      "setpriv --reuid=nobody --regid=nogroup --clear-groups cat '" + File("p1") + "'");
  EXPECT_NE(code, 0);
  // cat and setpriv also exit non-zero for a missing file or an unknown user; the message shows
  // that access was what failed.
  EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
  EXPECT_EQ(out.find("tok-secret"), std::string::npos);
  // Not even through a wider directory: the file itself is the owner's.
  chmod((dir_ + "/ostrel-devices").c_str(), 0755);
  std::tie(code, out) = testing::nettest::Shell(
      "setpriv --reuid=nobody --regid=nogroup --clear-groups cat '" + File("p1") + "'");
  EXPECT_NE(code, 0);
  EXPECT_EQ(out.find("tok-secret"), std::string::npos) << out;
}

}  // namespace
}  // namespace panel::bwconfig
