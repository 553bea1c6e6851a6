/*
 * Checks the stores against real files in a fresh temporary directory per test: the exact bytes
 * and mode on disk, writes that must not touch the file, cleaning of leftovers, both directions of
 * migration, the memory fallback and rollback after a failed write. The StoreTest fixture
 * registers SealedStore under "tpmseal:" before each test and removes it afterwards, so New can
 * migrate without sealing hardware. Log lines are collected in logs_, where tests compare their
 * text. Files are prepared and inspected directly through Spit and Slurp, past the code under
 * test.
 */
#include "vav/store/store.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/defer.h"
#include "base/encoding.h"
#include "base/json/json.h"
#include "health/tracker.h"
#include "testing/tmpdir.h"
#include "util/eventbus/eventbus.h"
#include "vav/store/mem/mem.h"

namespace vav::store {
namespace {

namespace fs = std::filesystem;

// A missing file reads as "", the same as an empty one, so tests that care about existence ask
// fs::exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates and writes in place with no temporary file, which lets a test plant content of its own
// choosing, broken JSON included.
void Spit(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// These three names are the ones the migration check looks for, so a file written by SealedStore
// is recognized as sealed.
struct Sealed {
  std::string data, key, nonce;
  LK_RECORD(Sealed, LK_FIELD(data), LK_FIELD(key), LK_FIELD(nonce));
};

// A stand-in for the TPM feature's provider: the entries as base64 JSON under "data", beside
// "key" and "nonce". It is registered under "tpmseal:" for the migration tests.
class SealedStore final : public ExportableStore, public EncryptedStateStore {
 public:
  // Does not touch the file. NewSealed decides between Save and Load, and a test can build a store
  // directly to plant a sealed file.
  explicit SealedStore(std::string file) : file_(std::move(file)) {}
  base::Result<std::string> ReadState(const StateKey& id) override {
    auto it = m_.find(id.String());
    if (it == m_.end()) return base::Unexpected(ErrStateMissing);
    return it->second;
  }
  base::Error WriteState(const StateKey& id, std::optional<std::string_view> bs) override {
    if (bs)
      m_[id.String()] = std::string(*bs);
    else
      m_.erase(id.String());
    // Saves on each call, even when the value is unchanged, unlike FileStore.
    return Save();
  }
  void All(const std::function<bool(const StateKey&, std::string_view)>& visit) override {
    for (const auto& [k, v] : m_) {
      if (!visit(StateKey(k), v)) return;
    }
  }
  std::string String() const override { return "SealedStore"; }

  base::Error Save() {
    // Nothing is encrypted: the plaintext file's bytes are just base64-encoded. An empty store
    // holds "{}", which becomes "e30=". Base64 text needs no JSON escaping, so it can be pasted
    // between the quotes.
    std::string data = base::Base64::Std.Encode(EncodeStateFile(m_));
    Spit(file_, R"({"data":")" + data + R"(","key":"k","nonce":"n"})");
    return nullptr;
  }
  // Undoes Save step by step. DecodeStateFile replaces the content of m_ and leaves it alone when
  // the data is bad.
  base::Error Load() {
    Sealed s;
    if (base::Error err = base::json::Unmarshal(Slurp(file_), s)) {
      return base::Errorf("failed to unmarshal state file: %w", err);
    }
    auto inner = base::Base64::Std.Decode(s.data);
    if (!inner) return base::Errorf("failed to unseal state file: %w", inner.error());
    return DecodeStateFile(std::string(inner->begin(), inner->end()), &m_);
  }

 private:
  std::string file_;
  std::map<std::string, std::string> m_;
};

// Expects p to start with the prefix, which it cuts off by length without looking.
base::Result<std::shared_ptr<StateStore>> NewSealed(types::logger::Logf, const std::string& p) {
  std::string file = p.substr(kTPMPrefix.size());
  auto s = std::make_shared<SealedStore>(file);
  // A missing file is created at once. The migration renames the destination's file even if no
  // entry was copied, so the file has to exist after opening.
  if (!fs::exists(file)) {
    if (base::Error err = s->Save()) return base::Unexpected(err);
  } else if (base::Error err = s->Load()) {
    return base::Unexpected(err);
  }
  return std::shared_ptr<StateStore>(s);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::TmpName tmpl("vav-store-XXXXXX");
    dir_ = mkdtemp(tmpl);
    // Registering twice ends the process, so this depends on TearDown having removed the prefix
    // after the previous test.
    Register(std::string(kTPMPrefix), NewSealed);
  }
  void TearDown() override {
    testing::UnregisterForTest(kTPMPrefix);
    // Must come before remove_all, because a mounted directory cannot be removed. MNT_DETACH lets
    // the unmount go ahead even if something in it is still open.
    if (ro_mounted_) umount2(mnt_.c_str(), MNT_DETACH);
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) { return dir_ + "/" + name; }
  // Goes straight to NewFileStore, so no format check or migration runs. On failure the test is
  // marked failed and null is returned.
  std::shared_ptr<StateStore> Open(const std::string& path) {
    auto s = NewFileStore(logf_, path);
    EXPECT_TRUE(s) << s.error().String();
    return s ? *s : nullptr;
  }

  std::string dir_, mnt_;
  bool ro_mounted_ = false;
  std::vector<std::string> logs_;
  // Captures this, so a store that logs through it must not outlive the fixture.
  types::logger::Logf logf_ = [this](std::string_view f, std::span<const types::logger::Arg> a) {
    logs_.push_back(types::logger::FormatLine(f, a));
  };
};

struct stat Stat(const std::string& p) {
  // Zeroed first, so a failed stat yields zeros along with the reported failure.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// Decodes with the system's base64 command, so the expected text is not checked by the same
// library that produced it. The text is placed inside single quotes in a shell command and must
// not contain one.
std::string Base64Decode(const std::string& text) {
  std::string out;
  std::string cmd = "printf %s '" + text + "' | base64 -d";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

TEST_F(StoreTest, FileBytesModeAndOrder) {
  std::string p = Path("sub/dir/state.conf");
  auto s = Open(p);
  ASSERT_TRUE(s);
  EXPECT_EQ(Slurp(p), "{}") << "a missing file and its directory are created";
  EXPECT_EQ(Stat(p).st_mode & 0777, 0600u);
  EXPECT_EQ(s->String(), "FileStore(\"" + p + "\")");

  // The length is given because the leading zero byte would end a C string. The bytes 00 01 ff
  // encode to "AAH/", which covers a character outside letters and digits.
  ASSERT_EQ(s->WriteState(StateKey("zeta"), std::string("\x00\x01\xff", 3)), nullptr);
  ASSERT_EQ(s->WriteState(StateKey("_machinekey"), "privkey:abc"), nullptr);
  // The key needs a non-empty value first: writing "" to a missing key counts as no change and
  // would add no entry.
  ASSERT_EQ(s->WriteState(StateKey("empty"), "x"), nullptr);
  ASSERT_EQ(s->WriteState(StateKey("empty"), ""), nullptr);
  // Keys sort by byte value, and the underscore comes before lowercase letters.
  const std::string want =
      "{\n  \"_machinekey\": \"cHJpdmtleTphYmM=\",\n  \"empty\": \"\",\n  \"zeta\": \"AAH/\"\n}";
  EXPECT_EQ(Slurp(p), want);
  EXPECT_EQ(Stat(p).st_mode & 0777, 0600u);
  EXPECT_EQ(Base64Decode("cHJpdmtleTphYmM="), "privkey:abc");

  // Writes the same entries in another order; the bytes must match because the cache is a sorted
  // map.
  std::string q = Path("other.conf");
  auto t = Open(q);
  ASSERT_EQ(t->WriteState(StateKey("empty"), ""), nullptr);  // no change: not yet written
  ASSERT_EQ(t->WriteState(StateKey("_machinekey"), "privkey:abc"), nullptr);
  ASSERT_EQ(t->WriteState(StateKey("zeta"), std::string("\x00\x01\xff", 3)), nullptr);
  EXPECT_NE(Slurp(q), want) << "an empty value written to a missing key changed nothing";
  ASSERT_EQ(t->WriteState(StateKey("empty"), "x"), nullptr);
  ASSERT_EQ(t->WriteState(StateKey("empty"), ""), nullptr);
  EXPECT_EQ(Slurp(q), want) << "the write order changed the bytes";

  // Reopening reads the same entries back.
  auto r = Open(p);
  EXPECT_EQ(*r->ReadState(StateKey("zeta")), std::string("\x00\x01\xff", 3));
  EXPECT_EQ(*r->ReadState(StateKey("empty")), "");
  EXPECT_EQ(r->ReadState(StateKey("none")).error(), ErrStateMissing);
}

TEST_F(StoreTest, UnchangedWritesLeaveTheFileAlone) {
  std::string p = Path("state.conf");
  auto s = Open(p);
  ASSERT_EQ(s->WriteState(StateKey("k"), "v"), nullptr);
  ASSERT_EQ(s->WriteState(StateKey("e"), "x"), nullptr);
  ASSERT_EQ(s->WriteState(StateKey("e"), ""), nullptr);
  // The inode and the nanosecond mtime are compared, not the content, so that even a rewrite with
  // identical bytes is noticed.
  struct stat before = Stat(p);
  ASSERT_EQ(s->WriteState(StateKey("k"), "v"), nullptr);
  ASSERT_EQ(vav::WriteState(*s, StateKey("k"), "v"), nullptr);
  ASSERT_EQ(s->WriteState(StateKey("missing"), ""), nullptr);
  ASSERT_EQ(s->WriteState(StateKey("absent"), std::nullopt), nullptr);
  ASSERT_EQ(s->WriteState(StateKey("e"), std::nullopt), nullptr);  // null equals the empty value
  struct stat after = Stat(p);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // Here the stored value is not empty, so null is a real change and the entry goes. "e" was
  // stored as "" and survived the null written to it above.
  ASSERT_EQ(s->WriteState(StateKey("k"), std::nullopt), nullptr);
  EXPECT_EQ(Slurp(p), "{\n  \"e\": \"\"\n}") << "null removes the member; empty keeps it";
}

// A daemon killed during a write leaves a full copy of the state (keys included) beside the
// file; the next open removes it, and leaves other files of the directory alone.
TEST_F(StoreTest, OpeningRemovesTheFilesStaleTemporaries) {
  std::string p = Path("larkspired.state");
  Spit(p, R"({"_machinekey": "cHJpdmtleTphYmM="})");
  Spit(p + ".tmp2894571", R"({"_machinekey": "cHJpdmtleTphYmM="})");
  // Looks like a temporary, but of another file, so it has to survive.
  Spit(Path("other.state.tmp42"), "{}");
  auto s = Open(p);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->ReadState(StateKey("_machinekey")), "privkey:abc");
  EXPECT_FALSE(fs::exists(p + ".tmp2894571"));
  EXPECT_TRUE(fs::exists(Path("other.state.tmp42")));
  // Comparing the whole list shows that exactly one file was reported as removed.
  EXPECT_EQ(logs_, (std::vector<std::string>{"store.NewFileStore(\"" + p +
                                             "\"): removed stale temporary file \"" + p +
                                             ".tmp2894571\""}));
}

TEST_F(StoreTest, EmptyNullAndBadFiles) {
  std::string p = Path("state.conf");
  // A zero-length file is accepted here because Open calls NewFileStore directly; the next test
  // shows New rejecting the same file.
  Spit(p, "");
  auto s = Open(p);
  ASSERT_TRUE(s);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0], "store.NewFileStore(\"" + p +
                          "\"): file empty; treating it like a missing file [warning]");
  EXPECT_EQ(Slurp(p), "{}");

  // JSON null loads as a store without entries, while the bad base64 and the array below must be
  // refused.
  Spit(p, "null");
  EXPECT_TRUE(Open(p)->ReadState(StateKey("x")).error() == ErrStateMissing);
  Spit(p, R"({"k": "not base64!"})");
  EXPECT_FALSE(NewFileStore(logf_, p));
  Spit(p, "[1]");
  EXPECT_FALSE(NewFileStore(logf_, p));
}

TEST_F(StoreTest, NewChoosesByPrefixAndFallsBackToMemory) {
  auto m = New(logf_, "mem:label");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->String(), "mem.Store");
  EXPECT_TRUE(fs::is_empty(dir_)) << "mem: touched a file";

  std::string p = Path("state.conf");
  // The empty file serves as the failure: the migration check in New parses it before NewFileStore
  // could treat it as missing.
  Spit(p, "");
  auto bad = New(logf_, p);
  ASSERT_FALSE(bad);
  // rfind with position 0 yields 0 only when the text starts with the pattern. The parser's own
  // message after it is left open.
  EXPECT_EQ(bad.error().String().rfind("failed to migrate existing TPM-sealed state file to "
                                       "plaintext format: failed to unmarshal \"" +
                                           p + "\": ",
                                       0),
            0u)
      << bad.error().String();

  auto none = NewOrMemoryFallback(logf_, p, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().String().rfind("store.New: failed to migrate", 0), 0u);

  auto bus = util::eventbus::New();
  // Declared before the tracker, so the tracker is destroyed first and the bus is closed after it.
  base::Defer closeBus([&] { bus->Close(); });
  auto ht = health::NewTracker(bus);
  auto fb = NewOrMemoryFallback(logf_, p, ht.get());
  ASSERT_TRUE(fb);
  EXPECT_NE(dynamic_cast<mem::Store*>(fb->get()), nullptr);
  EXPECT_TRUE(ht->IsUnhealthy(kStateStoreHealth));
  EXPECT_EQ(logs_.back().rfind("store.New failed: failed to migrate", 0), 0u) << logs_.back();
  auto st = ht->CurrentState();
  ASSERT_TRUE(st.Warnings);
  auto w = st.Warnings->at("state-store-health");
  EXPECT_EQ(w.Severity, "high");
  // The error that New returned has to reach the text the user sees, through the health argument.
  EXPECT_NE(w.Text.find("Error: failed to migrate"), std::string::npos) << w.Text;
  EXPECT_EQ(w.Text.rfind("State store failed to initialize, Larkspire will not work until this "
                         "is resolved. See ",
                         0),
            0u);
  ht->SetHealthy(kStateStoreHealth);
}

TEST_F(StoreTest, MigrationBothWaysIgnoresLeftoverTemporaryFile) {
  std::string p = Path("state.conf");
  {
    auto s = Open(p);
    ASSERT_EQ(s->WriteState(StateKey("_machinekey"), "mk"), nullptr);
    ASSERT_EQ(s->WriteState(StateKey("profile-ab12"), "{}"), nullptr);
  }
  // A sealed temporary file left by a failed run, holding a stale key.
  SealedStore stale(p + ".tmp");
  ASSERT_EQ(stale.WriteState(StateKey("stale"), "old"), nullptr);

  auto sealed = New(logf_, std::string(kTPMPrefix) + p);
  ASSERT_TRUE(sealed) << sealed.error().String();
  EXPECT_NE(dynamic_cast<EncryptedStateStore*>(sealed->get()), nullptr);
  EXPECT_EQ(*(*sealed)->ReadState(StateKey("_machinekey")), "mk");
  EXPECT_EQ((*sealed)->ReadState(StateKey("stale")).error(), ErrStateMissing)
      << "the stale temporary file joined the migrated state";
  EXPECT_FALSE(fs::exists(p + ".tmp"));
  base::json::Value doc;
  ASSERT_EQ(base::json::Unmarshal(Slurp(p), doc), nullptr);
  EXPECT_NE(doc.Find("nonce"), nullptr);
  EXPECT_EQ(logs_.back(), "migrated \"" + p + "\" from plaintext to TPM-sealed format");

  // Now the destination is a file store, so the leftover is plaintext; "b2xk" is "old".
  Spit(p + ".tmp", "{\n  \"stale\": \"b2xk\"\n}");
  auto plain = New(logf_, p);
  ASSERT_TRUE(plain) << plain.error().String();
  EXPECT_EQ(*(*plain)->ReadState(StateKey("profile-ab12")), "{}");
  EXPECT_EQ((*plain)->ReadState(StateKey("stale")).error(), ErrStateMissing);
  // "bWs=" is "mk" and "e30=" is "{}", so both entries came through the two conversions unchanged.
  EXPECT_EQ(Slurp(p), "{\n  \"_machinekey\": \"bWs=\",\n  \"profile-ab12\": \"e30=\"\n}");
  EXPECT_EQ(logs_.back(), "migrated \"" + p + "\" from TPM-sealed to plaintext format");
  // Covers the log lines of both migrations, which may name the file but not its values.
  for (const std::string& line : logs_) {
    EXPECT_EQ(line.find("bWs="), std::string::npos) << "the machine key reached a log: " << line;
  }

  // A missing file is left for the provider to create.
  auto fresh = New(logf_, std::string(kTPMPrefix) + Path("new.conf"));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fs::exists(Path("new.conf")));
}

TEST_F(StoreTest, SealedFileWithoutProvider) {
  std::string p = Path("state.conf");
  Spit(p, R"({"data":"e30=","key":"k","nonce":"n"})");
  // Without the provider the file is still recognized as sealed, and the plain path asks for a
  // conversion that cannot be done.
  testing::UnregisterForTest(kTPMPrefix);
  auto s = New(logf_, p);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().String(),
            "failed to migrate existing TPM-sealed state file to plaintext format: this build "
            "does not support TPM integration");
  EXPECT_EQ(Slurp(p), R"({"data":"e30=","key":"k","nonce":"n"})") << "the file was touched";
  // With a machine key beside them the three names are plaintext entries.
  Spit(p, R"({"data":"","key":"","nonce":"","_machinekey":"bWs="})");
  EXPECT_TRUE(New(logf_, p));
  Register(std::string(kTPMPrefix), NewSealed);
}

// A failed file write must not leave the change in the cache, or writing the same value again
// reports success without ever reaching the file.
TEST_F(StoreTest, FailedWriteIsNotCached) {
  std::string dir = Path("ro");
  fs::create_directories(dir);
  // Root ignores directory permissions, so a read-only tmpfs is needed to make writes fail; for
  // other users dropping the write permission is enough.
  bool root = geteuid() == 0;
  if (root) {
    // Set before mounting so that TearDown knows what to unmount, even if an assertion ends the
    // test early.
    mnt_ = dir;
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
    ro_mounted_ = true;
  }
  std::string p = dir + "/state.conf";
  auto s = Open(p);
  ASSERT_EQ(s->WriteState(StateKey("k"), "old"), nullptr);
  if (root) {
    ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << strerror(errno);
  } else {
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  }
  // Covers both ways of undoing a write: "k" has an old value to restore, "k2" has none and must
  // disappear.
  EXPECT_NE(s->WriteState(StateKey("k"), "new"), nullptr);
  EXPECT_NE(s->WriteState(StateKey("k2"), "added"), nullptr);
  EXPECT_EQ(*s->ReadState(StateKey("k")), "old");
  EXPECT_EQ(s->ReadState(StateKey("k2")).error(), ErrStateMissing);
  if (root) {
    ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, nullptr), 0) << strerror(errno);
  } else {
    fs::permissions(dir, fs::perms::owner_all);
  }
  // Repeats the value that failed. Had the cache kept "new", this write would count as unchanged
  // and return success with "old" still in the file.
  ASSERT_EQ(s->WriteState(StateKey("k"), "new"), nullptr);
  EXPECT_EQ(Slurp(p), "{\n  \"k\": \"bmV3\"\n}") << "the retried write never reached the file";
}

// Needs no fixture: "mem:" is registered at program start. A death test runs its statement in a
// child process, so the stop does not end the test run.
TEST(StoreRegisterDeathTest, EmptyAndDuplicatePrefixes) {
  EXPECT_DEATH(Register("", NewSealed), "prefix is empty");
  EXPECT_DEATH(Register("mem:", NewSealed), "\"mem:\" already registered");
}

}  // namespace
}  // namespace vav::store
