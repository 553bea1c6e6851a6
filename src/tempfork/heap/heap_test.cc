#include "tempfork/heap/heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace tempfork::heap {
namespace {

// Integer keys with a tag, counting the container calls the heap makes.
struct Item {
  int key;
  int tag = 0;
};

struct Ints {
  std::vector<Item> v;
  int less = 0, swaps = 0;
  size_t Len() const { return v.size(); }
  bool Less(size_t i, size_t j) const {
    const_cast<Ints*>(this)->less++;
    return v[i].key < v[j].key;
  }
  void Swap(size_t i, size_t j) {
    swaps++;
    std::swap(v[i], v[j]);
  }
  void Push(Item x) { v.push_back(x); }
  Item Pop() {
    Item x = v.back();
    v.pop_back();
    return x;
  }
};

bool IsHeap(const Ints& h) {
  for (size_t i = 1; i < h.v.size(); i++) {
    if (h.v[i].key < h.v[(i - 1) / 2].key) return false;
  }
  return true;
}

TEST(HeapTest, PushPopOrder) {
  Ints h;
  Push(h, {5});
  EXPECT_EQ(h.less + h.swaps, 0) << "one element needs no comparison";
  for (int k : {3, 8, 1}) Push(h, {k});
  EXPECT_EQ(h.v[0].key, 1);
  std::vector<int> got;
  while (h.Len() > 0) got.push_back(Pop(h).key);
  EXPECT_EQ(got, (std::vector<int>{1, 3, 5, 8}));

  // Random keys with many ties come out sorted, the heap property holding after every step.
  std::mt19937 rng(45);
  std::vector<int> keys;
  for (int i = 0; i < 500; i++) {
    keys.push_back(int(rng() % 40));
    Push(h, {keys.back()});
    ASSERT_TRUE(IsHeap(h));
  }
  std::sort(keys.begin(), keys.end());
  got.clear();
  while (h.Len() > 0) {
    got.push_back(Pop(h).key);
    ASSERT_TRUE(IsHeap(h));
  }
  EXPECT_EQ(got, keys);
}

TEST(HeapTest, FixMovesAChangedElement) {
  Ints h;
  for (int k : {10, 20, 30, 40, 50, 60}) Push(h, {k, k});
  // Lowering the last element's key moves it to the top.
  h.v.back().key = 1;
  int tag = h.v.back().tag;
  Fix(h, h.Len() - 1);
  EXPECT_EQ(h.v[0].tag, tag);
  EXPECT_TRUE(IsHeap(h));
  // Raising the top's key moves it down.
  h.v[0].key = 100;
  Fix(h, 0);
  EXPECT_NE(h.v[0].tag, tag);
  EXPECT_EQ(h.v[0].key, 10);
  EXPECT_TRUE(IsHeap(h));
  // An unchanged element stays, without a swap.
  int swaps = h.swaps;
  Fix(h, 2);
  EXPECT_EQ(h.swaps, swaps);
}

TEST(HeapTest, EqualKeysAreNotSwapped) {
  Ints h;
  for (int i = 0; i < 7; i++) Push(h, {4, i});
  EXPECT_EQ(h.swaps, 0);
  for (int i = 0; i < 7; i++) {
    int before = h.swaps;
    EXPECT_EQ(Pop(h).key, 4);
    EXPECT_EQ(h.swaps - before, 1) << "only the swap of the top with the last";
  }
}

}  // namespace
}  // namespace tempfork::heap
