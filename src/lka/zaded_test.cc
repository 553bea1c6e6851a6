// Update storage: the behaviour Mem and FS share, the ways they differ, FS's record files as
// python3-cbor2 reads them, damaged and foreign files in the store, and kill -9 during commits
// and purges.
#include "lka/zaded.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "atomicfile/atomicfile.h"
#include "base/clock.h"
#include "base/fs.h"
#include "lka/authority.h"
#include "lka/cbor2_test.h"
#include "lka/kit_test.h"

namespace lka {
namespace {

using testing::err;
using testing::ScratchDir;
using testing::TestKey;

// A signed chain: a genesis and n no-ops after it.
struct Chain3 {
  TestKey k;
  AUM g = k.sign(testing::genesis({k.key()}));
  std::vector<AUM> rest = testing::noops(k, g.Hash(), 2);
};

template <class S>
struct StoreMaker;

template <>
struct StoreMaker<Mem> {
  std::unique_ptr<CompactableZaded> make() { return std::make_unique<Mem>(); }
};

template <>
struct StoreMaker<FS> {
  ScratchDir dir;
  std::unique_ptr<CompactableZaded> make() {
    auto fs = ZadedDir(dir.path() + "/lka-profiles/p1");
    if (!fs) std::abort();
    return std::move(*fs);
  }
};

template <class S>
class StoreTest : public ::testing::Test {
 protected:
  StoreMaker<S> maker;
  std::unique_ptr<CompactableZaded> store = maker.make();
};

using Stores = ::testing::Types<Mem, FS>;
TYPED_TEST_SUITE(StoreTest, Stores);

TYPED_TEST(StoreTest, Fresh) {
  auto& s = *this->store;
  std::optional<AUMHash> last;
  EXPECT_EQ(err(s.LastActiveAncestor(last)), "");
  EXPECT_FALSE(last);
  std::vector<AUM> heads;
  std::vector<AUMHash> all;
  EXPECT_EQ(err(s.Heads(heads)), "");
  EXPECT_EQ(err(s.AllAUMs(all)), "");
  EXPECT_TRUE(heads.empty());
  EXPECT_TRUE(all.empty());
  AUM a;
  base::Time t;
  EXPECT_TRUE(s.AUM(AUMHash(), a) == ErrAUMNotFound);
  EXPECT_TRUE(s.CommitTime(AUMHash(), t) == ErrAUMNotFound);
  std::vector<AUM> kids;
  EXPECT_EQ(err(s.ChildAUMs(AUMHash(), kids)), "");
  EXPECT_TRUE(kids.empty());
}

TYPED_TEST(StoreTest, CommitReadAndPurge) {
  auto& s = *this->store;
  Chain3 c;
  // A fork: two children of the genesis, one committed twice in the same call.
  const AUM fork = c.k.sign(testing::checkpoint(c.g.Hash(), {c.k.key()}));
  ASSERT_EQ(err(s.CommitVerifiedAUMs({c.g, c.rest[0], c.rest[1], fork, fork})), "");
  ASSERT_EQ(err(s.SetLastActiveAncestor(c.g.Hash())), "");

  AUM got;
  ASSERT_EQ(err(s.AUM(c.rest[1].Hash(), got)), "");
  EXPECT_EQ(got, c.rest[1]);
  std::optional<AUMHash> last;
  ASSERT_EQ(err(s.LastActiveAncestor(last)), "");
  EXPECT_EQ(last, c.g.Hash());

  std::vector<AUM> kids, heads;
  ASSERT_EQ(err(s.ChildAUMs(c.g.Hash(), kids)), "");
  ASSERT_EQ(kids.size(), 2u);  // the repeated commit lists the fork once
  ASSERT_EQ(err(s.Heads(heads)), "");
  std::set<AUMHash> headSet;
  for (const auto& h : heads) headSet.insert(h.Hash());
  EXPECT_EQ(headSet, (std::set<AUMHash>{c.rest[1].Hash(), fork.Hash()}));
  std::vector<AUMHash> all;
  ASSERT_EQ(err(s.AllAUMs(all)), "");
  EXPECT_EQ(all.size(), 4u);

  // Purged updates are absent to every read; the parent becomes a head again.
  ASSERT_EQ(err(s.PurgeAUMs({c.rest[1].Hash(), fork.Hash()})), "");
  EXPECT_TRUE(s.AUM(fork.Hash(), got) == ErrAUMNotFound);
  base::Time t;
  EXPECT_TRUE(s.CommitTime(fork.Hash(), t) == ErrAUMNotFound);
  ASSERT_EQ(err(s.Heads(heads)), "");
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0], c.rest[0]);
  ASSERT_EQ(err(s.ChildAUMs(c.g.Hash(), kids)), "");
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0], c.rest[0]);
  EXPECT_EQ(err(s.PurgeAUMs({})), "");

  // Committing again makes it live.
  ASSERT_EQ(err(s.CommitVerifiedAUMs({fork})), "");
  EXPECT_EQ(err(s.AUM(fork.Hash(), got)), "");

  ASSERT_EQ(err(s.RemoveAll()), "");
  EXPECT_TRUE(s.AUM(c.g.Hash(), got) == ErrAUMNotFound);
  ASSERT_EQ(err(s.LastActiveAncestor(last)), "");
  EXPECT_FALSE(last);
  // Still usable after RemoveAll.
  ASSERT_EQ(err(s.CommitVerifiedAUMs({c.g})), "");
  EXPECT_EQ(err(s.AUM(c.g.Hash(), got)), "");
}

TYPED_TEST(StoreTest, ConcurrentReadersAndWriters) {
  auto& s = *this->store;
  Chain3 c;
  ASSERT_EQ(err(s.CommitVerifiedAUMs({c.g})), "");
  const std::vector<AUM> more = testing::noops(c.k, c.g.Hash(), 40);
  std::thread w([&] {
    for (const AUM& a : more) ASSERT_EQ(err(s.CommitVerifiedAUMs({a})), "");
  });
  for (int i = 0; i < 40; i++) {
    std::vector<AUM> heads;
    ASSERT_EQ(err(s.Heads(heads)), "");
    EXPECT_EQ(heads.size(), 1u);
  }
  w.join();
  std::vector<AUMHash> all;
  ASSERT_EQ(err(s.AllAUMs(all)), "");
  EXPECT_EQ(all.size(), 41u);
}

TEST(MemStore, CommitTimesFollowTheClock) {
  base::FakeClock clock;
  Mem m(&clock);
  Chain3 c;
  ASSERT_EQ(err(m.CommitVerifiedAUMs({c.g})), "");
  base::Time t1, t2;
  ASSERT_EQ(err(m.CommitTime(c.g.Hash(), t1)), "");
  EXPECT_TRUE(t1.Equal(clock.Now()));
  // Purge then commit: a new commit time.
  ASSERT_EQ(err(m.PurgeAUMs({c.g.Hash()})), "");
  clock.Advance(base::Hour);
  ASSERT_EQ(err(m.CommitVerifiedAUMs({c.g})), "");
  ASSERT_EQ(err(m.CommitTime(c.g.Hash(), t2)), "");
  EXPECT_TRUE(t2.Equal(clock.Now()));
  // A hash never stored purges nothing and fails nothing.
  EXPECT_EQ(err(m.PurgeAUMs({AUMHash()})), "");
}

class FSTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string base = dir.path() + "/lka-profiles/p1";
  std::unique_ptr<FS> fs = *ZadedDir(base);
  Chain3 c;

  std::string prefixDir(const AUMHash& h) { return base + "/" + h.String().substr(0, 2); }
  void writeRaw(const std::string& path, const std::vector<uint8_t>& b) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  FSRecord readRaw(const AUMHash& h) {
    auto data = base::ReadWholeFile(fs->RecordPath(h));
    FSRecord r;
    EXPECT_EQ(err(base::cbor::Decode(
                  std::span(reinterpret_cast<const uint8_t*>(data->data()), data->size()), r)),
              "");
    return r;
  }
};

TEST_F(FSTest, DirectoryAndLayout) {
  struct stat st;
  ASSERT_EQ(::stat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(err(fs->CommitVerifiedAUMs({c.g})), "");
  ASSERT_EQ(err(fs->SetLastActiveAncestor(c.g.Hash())), "");
  const std::string text = c.g.Hash().String();
  ASSERT_EQ(::stat((base + "/" + text.substr(0, 2) + "/" + text).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(std::filesystem::file_size(base + "/last_active_ancestor"), 32u);

  // A file in the way, and an existing directory.
  const std::string file = dir.path() + "/plain";
  writeRaw(file, {1});
  auto r = ZadedDir(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "zaded directory \"" + file + "\" is a file");
  auto r2 = ZadedDir(file + "/below");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().String(), "stat " + file + "/below: not a directory");
  EXPECT_TRUE(ZadedDir(base));
}

TEST_F(FSTest, RecordsCreatedAndPurgedTimes) {
  ASSERT_EQ(err(fs->CommitVerifiedAUMs({c.g})), "");
  const FSRecord first = readRaw(c.g.Hash());
  ASSERT_TRUE(first.CreatedUnix);
  EXPECT_FALSE(first.PurgedUnix);
  // Backdate the record so that a rewrite would show.
  FSRecord old = first;
  old.CreatedUnix = UnixSeconds{1000};
  writeRaw(fs->RecordPath(c.g.Hash()), base::cbor::Encode(old));

  ASSERT_EQ(err(fs->PurgeAUMs({c.g.Hash()})), "");
  const FSRecord purged = readRaw(c.g.Hash());
  EXPECT_GT(purged.Purged(), 0);
  EXPECT_EQ(purged.Created(), 1000);
  EXPECT_EQ(*purged.AUM, c.g);
  // Purging again leaves the record as it is.
  ASSERT_EQ(err(fs->PurgeAUMs({c.g.Hash()})), "");
  EXPECT_EQ(readRaw(c.g.Hash()).Purged(), purged.Purged());

  ASSERT_EQ(err(fs->CommitVerifiedAUMs({c.g})), "");
  const FSRecord again = readRaw(c.g.Hash());
  EXPECT_EQ(again.Created(), 1000);
  EXPECT_FALSE(again.PurgedUnix);
  base::Time t;
  ASSERT_EQ(err(fs->CommitTime(c.g.Hash(), t)), "");
  EXPECT_EQ(t.Unix(), 1000);

  // A record without CreatedUnix reports the file's modification time.
  FSRecord bare;
  bare.AUM = c.g;
  writeRaw(fs->RecordPath(c.g.Hash()), base::cbor::Encode(bare));
  const struct timespec times[2] = {{12345, 0}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, fs->RecordPath(c.g.Hash()).c_str(), times, 0), 0);
  ASSERT_EQ(err(fs->CommitTime(c.g.Hash(), t)), "");
  EXPECT_EQ(t.Unix(), 12345);
}

TEST_F(FSTest, BadFiles) {
  ASSERT_EQ(err(fs->CommitVerifiedAUMs({c.g, c.rest[0]})), "");
  const std::string laa = base + "/last_active_ancestor";
  writeRaw(laa, std::vector<uint8_t>(31, 1));
  std::optional<AUMHash> last;
  EXPECT_EQ(err(fs->LastActiveAncestor(last)), "stored hash is of wrong length: 31 != 32");

  // Purging a hash without a record.
  const AUMHash missing = c.rest[1].Hash();
  EXPECT_EQ(err(fs->PurgeAUMs({c.g.Hash(), missing})), "reading 1 (" + TextHex(missing) +
                                                           "): open " + fs->RecordPath(missing) +
                                                           ": no such file or directory");

  // A foreign file in a prefix directory (also an interrupted write's leftover) is skipped.
  writeRaw(prefixDir(c.g.Hash()) + "/notes.txt", {1, 2});
  writeRaw(fs->RecordPath(c.g.Hash()) + ".tmp123456", {0xff});
  std::vector<AUMHash> all;
  EXPECT_EQ(err(fs->AllAUMs(all)), "");
  EXPECT_EQ(all, std::vector<AUMHash>{c.rest[0].Hash()});  // the purge before the failure stays

  // A record under a prefix its name does not start with.
  const AUMHash other = c.rest[1].Hash();
  const std::string t = other.String();
  const std::string wrongPrefix = (t.substr(0, 2) == "AA" ? "BB" : "AA");
  writeRaw(base + "/" + wrongPrefix + "/" + t, base::cbor::Encode(FSRecord{c.rest[1], {}, {}}));
  ASSERT_EQ(err(fs->CommitVerifiedAUMs({})), "");  // drops the index
  EXPECT_EQ(err(fs->AllAUMs(all)), "reading " + TextHex(other) + ": open " + fs->RecordPath(other) +
                                       ": no such file or directory");
  std::filesystem::remove_all(base + "/" + wrongPrefix);

  // A record whose update is not the one its name says.
  writeRaw(fs->RecordPath(other), base::cbor::Encode(FSRecord{c.rest[0], {}, {}}));
  AUM a;
  const std::string mismatch =
      fs->RecordPath(other) + ": AUM does not match file name hash " + c.rest[0].Hash().String();
  EXPECT_EQ(err(fs->AUM(other, a)), mismatch);
  EXPECT_EQ(err(fs->CommitVerifiedAUMs({c.rest[1]})),
            "committing update[0] (" + TextHex(other) + "): " + mismatch);
  // Garbage fails to decode wherever it is read.
  writeRaw(fs->RecordPath(other), {0x1f});
  EXPECT_NE(err(fs->AUM(other, a)), "");
  EXPECT_TRUE(fs->AUM(other, a) != ErrAUMNotFound);
  std::filesystem::remove(fs->RecordPath(other));

  // After RemoveAll the index cannot be built until something is committed.
  ASSERT_EQ(err(fs->RemoveAll()), "");
  std::vector<AUM> heads;
  EXPECT_EQ(err(fs->Heads(heads)).rfind("reading prefix dirs: open ", 0), 0u);
  ASSERT_EQ(err(fs->CommitVerifiedAUMs({c.g})), "");
  EXPECT_EQ(err(fs->AllAUMs(all)), "");
  EXPECT_EQ(all.size(), 1u);
}

TEST_F(FSTest, RecordsReadByPython) {
  AUM a = c.rest[0];
  ASSERT_EQ(err(fs->CommitVerifiedAUMs({c.g, a})), "");
  ASSERT_EQ(err(fs->PurgeAUMs({a.Hash()})), "");
  const std::string script =
      "import cbor2,sys,hashlib,base64\n"
      "for p in sys.argv[1:]:\n"
      "  raw=open(p,\"rb\").read()\n"
      "  r=cbor2.loads(raw)\n"
      "  aum=cbor2.dumps(r[2],canonical=True)\n"
      "  name=base64.b32encode(hashlib.blake2s(aum).digest()).decode().rstrip(\"=\")\n"
      "  assert p.endswith(name), p\n"
      "  assert cbor2.dumps(r,canonical=True)==raw\n"
      "  print(sorted(r.keys()), r[2][1], type(r[3]).__name__)\n";
  const std::string out =
      testing::Shell("/usr/bin/python3 -c '" + script + "' " + fs->RecordPath(c.g.Hash()) + " " +
                     fs->RecordPath(a.Hash()));
  EXPECT_EQ(out, "[2, 3] 5 int\n[2, 3, 4] 3 int");
}

// Runs a writer in a child process and kills it at random points of its commits and purges;
// after each kill the store opens and every stored update is readable.
TEST_F(FSTest, SurvivesKillDuringWrites) {
  Authority auth;
  ASSERT_EQ(err(Authority::Bootstrap(*fs, c.g, auth)), "");
  std::mt19937 rng(std::random_device{}());
  int leftovers = 0;
  for (int round = 0; round < 100; round++) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The writer: extends the chain and compacts it, over and over, until killed.
      auto store = ZadedDir(base);
      Authority a;
      if (!store || Authority::Open(**store, a)) _exit(2);
      for (int i = 0; i < 100000; i++) {
        std::vector<AUM> batch = testing::noops(c.k, a.Head(), 5);
        if (i % 3 == 0)
          batch.push_back(c.k.sign(testing::checkpoint(batch.back().Hash(), {c.k.key()})));
        if (a.Inform(**store, batch)) _exit(3);
        if (a.Compact(**store, {.MinChain = 4, .MinAge = base::Duration(1)})) _exit(4);
      }
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 30000));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);

    auto again = ZadedDir(base);
    ASSERT_TRUE(again);
    Authority opened;
    ASSERT_EQ(err(Authority::Open(**again, opened)), "") << "round " << round;
    std::vector<AUMHash> all;
    ASSERT_EQ(err((*again)->AllAUMs(all)), "");
    for (const AUMHash& h : all) {
      AUM a;
      ASSERT_EQ(err((*again)->AUM(h, a)), "");
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(base)) {
      if (e.path().filename().string().find(".tmp") != std::string::npos) leftovers++;
    }
  }
  // Leftovers are rare but possible; they never stop the store from opening.
  RecordProperty("tmp_leftovers", leftovers);
}

}  // namespace
}  // namespace lka
