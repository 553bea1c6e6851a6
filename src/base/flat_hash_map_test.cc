#include "base/flat_hash_map.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace base {
namespace {

// Few distinct hashes, so that runs are long, share home slots and wrap around the array end.
struct CrowdedHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s) % 5; }
};

template <size_t MaxLoad>
using Map = FlatHashMap<std::string, int, CrowdedHash, std::equal_to<>, MaxLoad>;

template <class M>
void expectSame(const M& m, const std::unordered_map<std::string, int>& model) {
  ASSERT_EQ(m.size(), model.size());
  size_t seen = 0;
  for (const auto& [k, v] : m) {
    auto it = model.find(k);
    ASSERT_NE(it, model.end()) << k;
    EXPECT_EQ(it->second, v) << k;
    seen++;
  }
  EXPECT_EQ(seen, model.size());
  for (const auto& [k, v] : model) {
    auto it = m.find(std::string_view(k));
    ASSERT_NE(it, m.end()) << k;
    EXPECT_EQ(it->second, v);
  }
}

// Random inserts, assignments (one at a time and in batches that repeat keys and grow the
// table), erasures by key, by iterator and by predicate, and clears, against
// std::unordered_map: every entry stays findable through backward shifts and growth, at the
// default load and at the highest, where runs fill most of the table.
template <size_t MaxLoad>
void randomOperationsMatchAStandardMap() {
  std::mt19937 rng(7);
  Map<MaxLoad> m;
  std::unordered_map<std::string, int> model;
  for (int step = 0; step < 20000; step++) {
    std::string k = "key-" + std::to_string(rng() % 300);
    int v = int(rng() % 1000);
    switch (rng() % 11) {
      case 0:
      case 1:
      case 2:
        m.insert_or_assign(k, v);
        model.insert_or_assign(k, v);
        break;
      case 3:
      case 4: {
        // At times with the key hashed first, as a loop that hashes ahead of its probes does.
        const std::string_view sk(k);
        bool added = step % 3 ? m.try_emplace(sk, v).second
                              : m.try_emplace_hashed(Map<MaxLoad>::hash_of(sk), sk, v).second;
        EXPECT_EQ(added, model.try_emplace(k, v).second);
        break;
      }
      case 5:
      case 6:
        EXPECT_EQ(m.erase(std::string_view(k)), model.erase(k));
        break;
      case 7:
        if (auto it = m.find(k); it != m.end()) {
          model.erase(it->first);
          m.erase(it);
        }
        break;
      case 8:
        if (step % 50 == 0) {
          size_t mod = 2 + rng() % 4;
          size_t want = std::erase_if(model, [&](const auto& e) { return e.second % mod == 0; });
          EXPECT_EQ(m.erase_if([&](const auto& e) { return e.second % mod == 0; }), want);
        }
        break;
      case 9:
        if (step % 997 == 0) {
          m.clear();
          model.clear();
        }
        break;
      case 10: {
        // Fewer and more keys than the batch looks ahead, a key at times twice.
        std::vector<std::pair<std::string, int>> batch(rng() % 40);
        for (auto& [bk, bv] : batch) {
          bk = "key-" + std::to_string(rng() % 300);
          bv = int(rng() % 1000);
          m.prefetch(std::string_view(bk));
        }
        m.insert_or_assign_all(
            batch.size(), [&](size_t i) -> const std::string& { return batch[i].first; },
            [&](size_t i) { return batch[i].second; });
        for (const auto& [bk, bv] : batch) model.insert_or_assign(bk, bv);
        break;
      }
    }
    if (step % 500 == 0) expectSame(m, model);
  }
  expectSame(m, model);
}

TEST(FlatHashMap, RandomOperationsMatchAStandardMap) {
  randomOperationsMatchAStandardMap<4>();
  randomOperationsMatchAStandardMap<7>();
}

TEST(FlatHashMap, ReserveAndClearKeepEntriesFindable) {
  FlatHashMap<int, int> m;
  m.reserve(1000);
  for (int i = 0; i < 1000; i++) m.emplace(i, i * 2);
  EXPECT_EQ(m.size(), 1000u);
  EXPECT_EQ(m.find(999)->second, 1998);
  EXPECT_FALSE(m.contains(1000));
  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.find(5), m.end());
  m.emplace(5, 1);
  EXPECT_EQ(m.find(5)->second, 1);
}

// Inserts that pass their key's hash grow the table as plain ones do, from no storage on.
TEST(FlatHashMap, HashedInsertsGrowTheTable) {
  FlatHashMap<int, int> m;
  for (int i = 0; i < 1000; i++) {
    const size_t h = m.hash_of(i);
    m.prefetch_hashed(h);
    ASSERT_TRUE(m.try_emplace_hashed(h, i, i).second) << i;
  }
  EXPECT_FALSE(m.try_emplace_hashed(m.hash_of(7), 7, 0).second);
  EXPECT_EQ(m.size(), 1000u);
  for (int i = 0; i < 1000; i++) ASSERT_EQ(m.find(i)->second, i) << i;
  EXPECT_FALSE(m.contains(1000));
}

// A table at its highest load still has a free slot, so a probe for an absent key ends (a
// full table would search it forever).
TEST(FlatHashMap, HighestLoadLeavesAFreeSlot) {
  FlatHashMap<int, int, std::hash<int>, std::equal_to<>, 7> m;
  for (int i = 0; i < 1000; i++) {
    m.emplace(i, i);
    ASSERT_FALSE(m.contains(-1)) << i;
  }
  EXPECT_EQ(m.find(999)->second, 999);
}

}  // namespace
}  // namespace base
