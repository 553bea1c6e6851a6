// A hash map with its entries in one array (open addressing, linear probing, deletion by
// backward shift): no allocation per entry and one cache line per probe, for the large indexes a
// network-map install rewrites. It is at most MaxLoad/8 full (half by default); a table that is
// cleared and filled whole more often than it is probed may take a higher load, so that the
// clear and the fill write fewer lines. Entries move on insert and erase, so neither
// iterators nor references survive a change of the map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/hugepage.h"

namespace base {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<>,
          size_t MaxLoad = 4>
class FlatHashMap {
  static_assert(MaxLoad >= 1 && MaxLoad <= 7, "a table keeps a free slot to end its probes");

 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;

  template <bool Const>
  class Iter {
   public:
    using Map = std::conditional_t<Const, const FlatHashMap, FlatHashMap>;
    using Ref = std::conditional_t<Const, const value_type&, value_type&>;
    using Ptr = std::conditional_t<Const, const value_type*, value_type*>;
    Iter() = default;
    Iter(Map* m, size_t i) : m_(m), i_(i) { skip(); }
    Ref operator*() const { return m_->slots_[i_]; }
    Ptr operator->() const { return &m_->slots_[i_]; }
    Iter& operator++() {
      ++i_;
      skip();
      return *this;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }

   private:
    friend class FlatHashMap;
    void skip() {
      while (i_ < m_->tags_.size() && m_->tags_[i_] == 0) ++i_;
    }
    Map* m_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  FlatHashMap() = default;
  // The entries of init; of two with one key the later holds.
  FlatHashMap(std::initializer_list<value_type> init) {
    reserve(init.size());
    for (const value_type& e : init) insert_or_assign(e.first, e.second);
  }

  // ---- reads ----

  // The entry of k (any type Hash and Eq take alongside K); end() when absent.
  template <class Q>
  iterator find(const Q& k) {
    return iterator(this, findIndex(k));
  }
  template <class Q>
  const_iterator find(const Q& k) const {
    return const_iterator(this, findIndex(k));
  }
  template <class Q>
  bool contains(const Q& k) const {
    return findIndex(k) != tags_.size();
  }
  // Asks for the cache lines of k's home slot, for a probe of k a little later: a loop over
  // many keys of a large table asks a few keys ahead so that its misses overlap.
  template <class Q>
  void prefetch(const Q& k) const {
    prefetch_hashed(Hash()(k));
  }
  // The hash the map keys k by. A loop that hashes a key ahead of its probe passes the hash to
  // prefetch_hashed and try_emplace_hashed instead of hashing the key again.
  template <class Q>
  static size_t hash_of(const Q& k) {
    return Hash()(k);
  }
  void prefetch_hashed(size_t h) const {
    if (!tags_.empty()) prefetchHome(tagOf(h));
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, tags_.size()); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, tags_.size()); }

  // ---- changes ----

  // Puts k → v, replacing the value of an existing k.
  template <class Q, class W>
  std::pair<iterator, bool> insert_or_assign(Q&& k, W&& v) {
    auto [i, added] = slotFor(k);
    if (added) slots_[i].first = K(std::forward<Q>(k));
    slots_[i].second = std::forward<W>(v);
    return {iterator(this, i), added};
  }
  // Puts k → V(args...) unless k is present.
  template <class Q, class... A>
  std::pair<iterator, bool> try_emplace(Q&& k, A&&... args) {
    auto [i, added] = slotFor(k);
    if (added) {
      slots_[i].first = K(std::forward<Q>(k));
      slots_[i].second = V(std::forward<A>(args)...);
    }
    return {iterator(this, i), added};
  }
  // try_emplace for a k whose hash_of is h.
  template <class Q, class... A>
  std::pair<iterator, bool> try_emplace_hashed(size_t h, Q&& k, A&&... args) {
    auto [i, added] = slotFor(h, k);
    if (added) {
      slots_[i].first = K(std::forward<Q>(k));
      slots_[i].second = V(std::forward<A>(args)...);
    }
    return {iterator(this, i), added};
  }
  // The value of k, default-made when absent.
  template <class Q>
  V& operator[](Q&& k) {
    return try_emplace(std::forward<Q>(k)).first->second;
  }
  template <class Q, class W>
  std::pair<iterator, bool> emplace(Q&& k, W&& v) {
    return try_emplace(std::forward<Q>(k), std::forward<W>(v));
  }
  // Puts key(i) → value(i) for i in [0, n) in turn, as insert_or_assign would. Each key is
  // hashed kAhead entries before its probe and its home slot asked for then, so that the cache
  // misses of a table larger than the caches overlap instead of following one another.
  template <class KeyAt, class ValueAt>
  void insert_or_assign_all(size_t n, KeyAt&& key, ValueAt&& value) {
    if (n == 0) return;
    // Grown first: a rehash half-way would move the slots asked for.
    reserve(n_ + n);
    constexpr size_t kAhead = 16;
    uint32_t ahead[kAhead];
    auto ask = [&](size_t i) {
      const uint32_t tag = tagOf(Hash()(key(i)));
      ahead[i % kAhead] = tag;
      prefetchHome(tag);
    };
    for (size_t i = 0; i < n && i < kAhead; i++) ask(i);
    for (size_t i = 0; i < n; i++) {
      const uint32_t tag = ahead[i % kAhead];
      if (i + kAhead < n) ask(i + kAhead);
      decltype(auto) k = key(i);
      auto [at, added] = slotForTag(tag, k);
      if (added) slots_[at].first = K(k);
      slots_[at].second = value(i);
    }
  }
  // Removes k's entry; whether there was one.
  template <class Q>
  size_t erase(const Q& k) {
    size_t i = findIndex(k);
    if (i == tags_.size()) return 0;
    eraseIndex(i);
    return 1;
  }
  // Removes the entry at it; the next entry's iterator (entries may have moved into its place).
  iterator erase(const_iterator it) {
    eraseIndex(it.i_);
    return iterator(this, it.i_);
  }
  iterator erase(iterator it) {
    eraseIndex(it.i_);
    return iterator(this, it.i_);
  }
  // Removes every entry for which pred(entry) holds; how many.
  template <class P>
  size_t erase_if(P pred) {
    size_t removed = 0;
    for (size_t i = 0; i < tags_.size();) {
      // A backward shift may move a later entry into i: look at i again. An entry that wraps
      // around from the front is seen twice, which a predicate without side effects allows.
      if (tags_[i] != 0 && pred(std::as_const(slots_[i]))) {
        eraseIndex(i);
        removed++;
      } else {
        i++;
      }
    }
    return removed;
  }
  // Empties the map, keeping its storage; an empty map costs no walk of its slots.
  void clear() {
    if (n_ == 0) return;
    for (size_t i = 0; i < tags_.size(); i++) {
      if (tags_[i] != 0) {
        tags_[i] = 0;
        slots_[i] = value_type();
      }
    }
    n_ = 0;
  }
  // Room for n entries without growing.
  void reserve(size_t n) {
    if (!fits(n) || tags_.empty()) rehash(capacityFor(n));
  }

 private:
  // 0 marks a free slot; an entry's tag is its hash mixed (hashes of uniform key bytes may
  // differ only in high bits) with the top bit set, and its home slot the tag's low bits.
  static uint32_t tagOf(size_t h) {
    return uint32_t((uint64_t(h) * 0x9E3779B97F4A7C15ull) >> 32) | 0x80000000u;
  }
  // Whether n entries fit in the table's slots.
  bool fits(size_t n) const { return n * 8 <= tags_.size() * MaxLoad; }
  static size_t capacityFor(size_t n) {
    size_t c = 16;
    while (c * MaxLoad < n * 8) c *= 2;
    return c;
  }
  size_t mask() const { return tags_.size() - 1; }
  size_t home(uint32_t tag) const { return size_t(tag) & mask(); }
  // Asks for the cache lines of the home slot of an entry with tag; the table has slots.
  void prefetchHome(uint32_t tag) const {
    const size_t i = home(tag);
    __builtin_prefetch(&tags_[i]);
    __builtin_prefetch(&slots_[i]);
  }

  template <class Q>
  size_t findIndex(const Q& k) const {
    if (n_ == 0) return tags_.size();
    const uint32_t tag = tagOf(Hash()(k));
    for (size_t i = home(tag);; i = (i + 1) & mask()) {
      if (tags_[i] == 0) return tags_.size();
      if (tags_[i] == tag && Eq()(slots_[i].first, k)) return i;
    }
  }
  // The slot of k, claimed for it when absent (its key then still to be set).
  template <class Q>
  std::pair<size_t, bool> slotFor(const Q& k) {
    return slotFor(Hash()(k), k);
  }
  template <class Q>
  std::pair<size_t, bool> slotFor(size_t h, const Q& k) {
    if (!fits(n_ + 1)) rehash(tags_.empty() ? 16 : tags_.size() * 2);
    return slotForTag(tagOf(h), k);
  }
  // The same with k's tag given, in a table with room for one more entry.
  template <class Q>
  std::pair<size_t, bool> slotForTag(uint32_t tag, const Q& k) {
    for (size_t i = home(tag);; i = (i + 1) & mask()) {
      if (tags_[i] == 0) {
        tags_[i] = tag;
        n_++;
        return {i, true};
      }
      if (tags_[i] == tag && Eq()(slots_[i].first, k)) return {i, false};
    }
  }
  void eraseIndex(size_t i) {
    // Backward shift: later entries of the run move up unless that would put them before
    // their home slot.
    for (size_t j = (i + 1) & mask();; j = (j + 1) & mask()) {
      if (tags_[j] == 0) break;
      size_t h = home(tags_[j]);
      // j's entry may fill the hole at i when its home is not in (i, j], cyclically.
      bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
      if (stays) continue;
      tags_[i] = tags_[j];
      slots_[i] = std::move(slots_[j]);
      i = j;
    }
    tags_[i] = 0;
    slots_[i] = value_type();
    n_--;
  }
  void rehash(size_t cap) {
    std::vector<uint32_t, HugePageAllocator<uint32_t>> tags(cap, 0);
    std::vector<value_type, HugePageAllocator<value_type>> slots(cap);
    std::swap(tags, tags_);
    std::swap(slots, slots_);
    for (size_t i = 0; i < tags.size(); i++) {
      if (tags[i] == 0) continue;
      size_t j = home(tags[i]);
      while (tags_[j] != 0) j = (j + 1) & mask();
      tags_[j] = tags[i];
      slots_[j] = std::move(slots[i]);
    }
  }

  // Large tables are probed at random: their arrays ask for huge pages.
  std::vector<uint32_t, HugePageAllocator<uint32_t>> tags_;
  std::vector<value_type, HugePageAllocator<value_type>> slots_;
  size_t n_ = 0;
};

}  // namespace base
