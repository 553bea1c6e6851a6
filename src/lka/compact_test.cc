// Storage compaction on Mem and FS: which updates of a 100-update chain and its forks stay,
// which checkpoint becomes the last active ancestor, and the runs that fail without purging.
#include "lka/compact.h"

#include <memory>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "lka/authority.h"
#include "lka/kit_test.h"

namespace lka {
namespace {

using testing::err;

const base::Duration kMinAge = base::Hour * 24 * 14;
const base::Duration kOld = base::Hour * 24 * 30;

// Commits updates as committed long ago or just now.
class AgedStore {
 public:
  virtual ~AgedStore() = default;
  virtual CompactableZaded& store() = 0;
  // Updates oldest first, each with whether it was committed within the minimum age.
  virtual void commit(const std::vector<std::pair<AUM, bool>>& updates) = 0;
};

class AgedMem : public AgedStore {
 public:
  CompactableZaded& store() override { return mem_; }
  void commit(const std::vector<std::pair<AUM, bool>>& updates) override {
    for (bool recent : {false, true}) {
      if (recent) clock_.SetNow(base::RealClock().Now());
      for (const auto& [a, r] : updates) {
        if (r == recent) {
          ASSERT_EQ(err(mem_.CommitVerifiedAUMs({a})), "");
        }
      }
    }
  }

 private:
  base::FakeClock clock_{base::RealClock().Now().Add(-kOld)};
  Mem mem_{&clock_};
};

class AgedFS : public AgedStore {
 public:
  CompactableZaded& store() override { return *fs_; }
  void commit(const std::vector<std::pair<AUM, bool>>& updates) override {
    const int64_t old = base::RealClock().Now().Add(-kOld).Unix();
    for (const auto& [a, recent] : updates) {
      ASSERT_EQ(err(fs_->CommitVerifiedAUMs({a})), "");
      if (recent) continue;
      FSRecord r;
      r.AUM = a;
      r.CreatedUnix = UnixSeconds{old};
      const auto b = base::cbor::Encode(r);
      ASSERT_EQ(err(writeFile(fs_->RecordPath(a.Hash()), b)), "");
    }
    ASSERT_EQ(err(fs_->CommitVerifiedAUMs({})), "");  // drops the index
  }

 private:
  static base::Error writeFile(const std::string& path, const std::vector<uint8_t>& b) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return base::NewError("open");
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
    return nullptr;
  }
  testing::ScratchDir dir_;
  std::unique_ptr<FS> fs_ = *ZadedDir(dir_.path() + "/p");
};

struct Fork {
  int from = 0;  // the chain update it branches from (0: none)
  bool recent = false;
};

struct Case {
  const char* name;
  uint64_t minChain;
  std::set<int> recent;  // chain updates committed within the minimum age
  Fork fork;
  int wantAncestor;   // chain index of the new last active ancestor
  int wantKeptUpTo;   // chain updates 1..this stay stored
  bool wantForkKept;  // the fork's update stays stored
};

// Counting back from the head as the 1st: checkpoints at 30, 60 and 100 (the genesis).
const Case kCases[] = {
    {"AllOld", 24, {}, {}, 30, 30, false},
    {"RecentCheckpointPassedOver", 24, {30}, {}, 60, 60, false},
    {"RecentForkFrom40", 24, {}, {40, true}, 60, 60, true},
    {"OldForkFrom10", 24, {}, {10, false}, 30, 30, true},
    {"OldForkFrom50", 24, {}, {50, false}, 30, 30, false},
    {"ChainNoLongerThanMinChain", 200, {}, {50, false}, 100, 100, true},
};

class CompactTable : public ::testing::TestWithParam<std::tuple<Case, bool>> {};

TEST_P(CompactTable, Retains) {
  const auto& [c, useFS] = GetParam();
  std::unique_ptr<AgedStore> s;
  if (useFS) {
    s = std::make_unique<AgedFS>();
  } else {
    s = std::make_unique<AgedMem>();
  }
  const testing::TestKey k;
  // chain[n] is the n-th update counting back from the head.
  std::vector<AUM> chain(101);
  chain[100] = testing::genesis({k.key()});
  for (int n = 99; n >= 1; n--) {
    const AUMHash p = chain[n + 1].Hash();
    chain[n] = (n == 30 || n == 60) ? testing::checkpoint(p, {k.key()}) : testing::noop(p);
  }
  std::vector<std::pair<AUM, bool>> updates;
  for (int n = 100; n >= 1; n--) updates.push_back({chain[n], c.recent.contains(n)});
  AUM fork;
  if (c.fork.from) {
    fork = testing::addKey(chain[c.fork.from].Hash(), testing::TestKey().key());
    updates.push_back({fork, c.fork.recent});
  }
  s->commit(updates);

  AUMHash last;
  ASSERT_EQ(err(Compact(s->store(), chain[1].Hash(), {c.minChain, kMinAge}, last)), "");
  EXPECT_EQ(last, chain[c.wantAncestor].Hash());
  std::optional<AUMHash> recorded;
  ASSERT_EQ(err(s->store().LastActiveAncestor(recorded)), "");
  EXPECT_EQ(recorded, last);
  for (int n = 1; n <= 100; n++) {
    AUM got;
    EXPECT_EQ(!s->store().AUM(chain[n].Hash(), got), n <= c.wantKeptUpTo) << "update " << n;
  }
  if (c.fork.from) {
    AUM got;
    EXPECT_EQ(!s->store().AUM(fork.Hash(), got), c.wantForkKept);
  }
}

INSTANTIATE_TEST_SUITE_P(Compact, CompactTable,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_FS" : "_Mem");
                         });

TEST(Compact, Failures) {
  Mem m;
  AUMHash last;
  EXPECT_EQ(err(Compact(m, AUMHash(), {0, base::Duration()}, last)), "opts.MinChain must be set");
  EXPECT_EQ(err(Compact(m, AUMHash(), {1, base::Duration()}, last)), "opts.MinAge must be set");
  EXPECT_EQ(err(Compact(m, AUMHash(), {1, kMinAge}, last)),
            "marking active chain: file does not exist");

  // A stored chain of 40 no-ops whose genesis is missing: the search for a checkpoint beyond
  // MinChain runs off the stored updates and nothing is purged.
  const testing::TestKey k;
  const AUM g = testing::genesis({k.key()});
  const std::vector<AUM> rest = testing::noops(k, g.Hash(), 40);
  ASSERT_EQ(err(m.CommitVerifiedAUMs(rest)), "");
  ASSERT_EQ(err(m.SetLastActiveAncestor(rest[0].Hash())), "");
  const base::Error e = Compact(m, rest.back().Hash(), {24, kMinAge}, last);
  EXPECT_EQ(err(e), "marking active chain: searching for compaction target (" + g.Hash().String() +
                        "): file does not exist");
  EXPECT_TRUE(base::Is(e, ErrAUMNotFound));
  EXPECT_TRUE(last.IsZero());
  std::vector<AUMHash> all;
  ASSERT_EQ(err(m.AllAUMs(all)), "");
  EXPECT_EQ(all.size(), 40u);
  std::optional<AUMHash> recorded;
  ASSERT_EQ(err(m.LastActiveAncestor(recorded)), "");
  EXPECT_EQ(recorded, rest[0].Hash());

  // A kept fork whose way back reaches a missing update.
  Mem m2;
  const AUM lone = testing::noop(AUMHash());
  ASSERT_EQ(err(m2.CommitVerifiedAUMs({g, lone})), "");
  EXPECT_EQ(
      err(Compact(m2, g.Hash(), {24, kMinAge}, last)),
      "marking ancestor intersection: reading " + AUMHash().String() + ": file does not exist");
}

// A store whose purge stops after the first n hashes, as when the process is killed part way.
class CutPurge : public Mem {
 public:
  explicit CutPurge(size_t n) : n_(n) {}
  base::Error PurgeAUMs(const std::vector<AUMHash>& hashes) override {
    if (hashes.size() <= n_) return Mem::PurgeAUMs(hashes);
    if (base::Error err = Mem::PurgeAUMs({hashes.begin(), hashes.begin() + long(n_)})) return err;
    return base::NewError("killed");
  }

 private:
  size_t n_;
};

// However far the purge got, the store opens at the same head.
TEST(Compact, InterruptedPurgeLeavesAnOpenableStore) {
  const testing::TestKey k;
  const AUM g = k.sign(testing::genesis({k.key()}));
  std::vector<AUM> line = testing::noops(k, g.Hash(), 20);
  line.push_back(k.sign(testing::checkpoint(line.back().Hash(), {k.key()})));
  const std::vector<AUM> tail = testing::noops(k, line.back().Hash(), 10);
  line.insert(line.end(), tail.begin(), tail.end());
  for (size_t n = 0; n <= 21; n++) {
    CutPurge store(n);
    Authority a;
    ASSERT_EQ(err(Authority::Bootstrap(store, g, a)), "");
    ASSERT_EQ(err(a.Inform(store, line)), "");
    const base::Error cerr = a.Compact(store, {.MinChain = 5, .MinAge = base::Duration(1)});
    EXPECT_EQ(err(cerr), n < 21 ? "killed" : "");
    Authority opened;
    ASSERT_EQ(err(Authority::Open(store, opened)), "") << n << " purged";
    EXPECT_EQ(opened.Head(), a.Head());
  }
}

}  // namespace
}  // namespace lka
