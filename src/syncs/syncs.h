// Small thread-safe building blocks shared across the daemon: a typed atomic value, a map under
// a reader/writer lock, a value under a mutex, a wait group that can be awaited like a channel,
// a counting semaphore, a sharded counter, a lock assertion and an always-closed channel.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/sync.h"
#include "syncs/rcu.h"

namespace syncs {

// Stops the process with "mutex is not locked" if mu is free (it is released again first). It
// cannot tell which thread holds the mutex, only that some thread does.
void AssertLocked(base::Mutex& mu);

// A channel that was closed when the process started: receiving from it never blocks.
base::Chan<std::monostate> ClosedChan();

namespace detail {
// Types held directly in one lock-free word: loads and stores are single atomic instructions and
// bitwise comparison is the type's own equality.
template <class T>
constexpr bool DirectAtomic() {
  if constexpr (std::is_trivially_copyable_v<T> && std::has_unique_object_representations_v<T> &&
                std::is_default_constructible_v<T> && sizeof(T) <= 8) {
    return std::atomic<T>::is_always_lock_free;
  } else {
    return false;
  }
}
template <class T>
inline constexpr bool kDirectAtomic = DirectAtomic<T>();
}  // namespace detail

// An atomic cell holding a T, or nothing until the first store. Loads never take a lock and never
// write memory shared with other readers, so they are fit for per-packet paths: small
// trivially-copyable values live in one atomic word; other values are boxed, and a store swaps
// in a new box and frees the old one once every load that may still read it has finished (a
// store therefore waits a few microseconds; loads never wait). Not copyable.
template <class T>
class AtomicValue {
 public:
  AtomicValue() = default;
  AtomicValue(const AtomicValue&) = delete;
  AtomicValue& operator=(const AtomicValue&) = delete;
  // No load or store may run concurrently with destruction.
  ~AtomicValue();

  // The stored value, or T{} if nothing was ever stored.
  T Load() const;
  // The stored value, or nullopt if nothing was ever stored.
  std::optional<T> LoadOk() const;
  // Stores v.
  void Store(T v);
  // Stores v and returns the previous value (T{} if nothing was stored).
  T Swap(T v);
  // Replaces the value by nu if it equals old and reports whether it did. old == T{} also
  // matches a cell never written.
  bool CompareAndSwap(const T& old, T nu) requires std::equality_comparable<T>;

 private:
  struct Box {
    T v;
  };
  using Cell = std::conditional_t<detail::kDirectAtomic<T>, std::atomic<T>, std::atomic<Box*>>;

  // Frees a box taken out of the cell once no load can still be reading it.
  static void Retire(Box* b);

  Cell cell_{};
  std::atomic<bool> set_{false};  // direct form only: a value was stored
};

// A hash map guarded by a reader/writer lock; readers run in parallel. The visitor callbacks of
// LoadOrInit, LoadFunc, All and Keys run under the lock and must not use the same map.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class Map {
 public:
  // The value for key, or nullopt when absent.
  std::optional<V> Load(const K& key) const;
  // What LoadOrInit found or made.
  struct Loaded {
    V value;
    bool loaded;  // true when the key was present, false when init made the value
  };
  // The value for key if present; otherwise stores init()'s result (called under the write lock,
  // at most once per key) and returns that.
  template <class F>
  Loaded LoadOrInit(const K& key, F&& init);
  void Store(const K& key, V v);
  // Stores v and returns the previous value (V{} if absent).
  V Swap(const K& key, V v);
  void Delete(const K& key);
  size_t Len() const;
  // Calls f(value, present) with the lookup result while the read lock is held.
  template <class F>
  void LoadFunc(const K& key, F&& f) const;
  // Visits every (key, value) under the read lock, in no order, until visit returns false.
  template <class F>
  void All(F&& visit) const;
  // Visits every key under the read lock, in no order, until visit returns false.
  template <class F>
  void Keys(F&& visit) const;

 private:
  mutable base::RWMutex mu_;                             // guards m_
  std::optional<std::unordered_map<K, V, Hash, Eq>> m_;  // made on the first write
};

// A value guarded by a mutex.
template <class T>
class MutexValue {
 public:
  T Load() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  void Store(T v) {
    std::lock_guard lk(mu_);
    v_ = std::move(v);
  }
  // Stores v and returns the previous value.
  T Swap(T v) {
    std::lock_guard lk(mu_);
    std::swap(v_, v);
    return v;
  }

 private:
  mutable base::Mutex mu_;  // guards v_
  T v_{};
};

// A wait group whose completion is a channel, so that it can be awaited in a Select.
class WaitGroupChan {
 public:
  WaitGroupChan() = default;
  WaitGroupChan(const WaitGroupChan&) = delete;
  WaitGroupChan& operator=(const WaitGroupChan&) = delete;

  // Adds delta to the count; when the result is exactly 0, DoneChan becomes ready for good.
  void Add(int64_t delta);
  void Decr() { Add(-1); }
  // Blocks until DoneChan is ready.
  void Wait() const { done_.Recv(); }
  // Closed once the count has reached 0.
  base::Chan<std::monostate> DoneChan() const { return done_; }

 private:
  std::atomic<int64_t> n_{0};
  std::once_flag closed_;
  base::Chan<std::monostate> done_;
};

// Returns a WaitGroupChan with count 0 and DoneChan not yet ready.
std::unique_ptr<WaitGroupChan> NewWaitGroupChan();

// A counting semaphore of n slots.
class Semaphore {
 public:
  explicit Semaphore(size_t n) : c_(n) {}
  // Takes a slot without blocking; false when all are taken.
  bool TryAcquire() { return c_.TrySend(std::monostate{}); }
  // Gives one slot back. Releasing with no slot taken is a programming error (Fatal).
  void Release();

 private:
  base::Chan<std::monostate> c_;  // a taken slot is a token in the buffer
};

// Returns a semaphore of n slots.
inline Semaphore NewSemaphore(size_t n) { return Semaphore(n); }

// A counter split into one cache line per processor, so that increments from many processors do
// not contend; its value is the sum of the shards.
class ShardedInt {
 public:
  ShardedInt();
  void Add(int64_t delta);
  // The sum of all shards (not a snapshot: concurrent adds may or may not be counted).
  int64_t Value() const;

 private:
  struct Shard {
    std::atomic<int64_t> v{0};
    char spacer[64];  // keeps neighbouring shards' counters off this cache line
  };
  std::unique_ptr<Shard[]> shards_;
  size_t n_;
};

// ---------------------------------------------------------------------------------------------
// Implementation.

template <class T>
AtomicValue<T>::~AtomicValue() {
  if constexpr (!detail::kDirectAtomic<T>) delete cell_.load(std::memory_order_relaxed);
}

template <class T>
void AtomicValue<T>::Retire(Box* b) {
  if (b == nullptr) return;
  syncs::detail::Synchronize();
  delete b;
}

template <class T>
[[gnu::always_inline]] inline T AtomicValue<T>::Load() const {
  if constexpr (detail::kDirectAtomic<T>) {
    return cell_.load(std::memory_order_acquire);
  } else {
    syncs::detail::ReaderRec* r = syncs::detail::Reader();
    bool outer = syncs::detail::ReadLock(r);
    const Box* b = cell_.load(std::memory_order_acquire);
    T out = b != nullptr ? T(b->v) : T{};
    syncs::detail::ReadUnlock(r, outer);
    return out;
  }
}

template <class T>
std::optional<T> AtomicValue<T>::LoadOk() const {
  if constexpr (detail::kDirectAtomic<T>) {
    bool set = set_.load(std::memory_order_acquire);
    T v = cell_.load(std::memory_order_acquire);
    if (!set) return std::nullopt;
    return v;
  } else {
    syncs::detail::ReaderRec* r = syncs::detail::Reader();
    bool outer = syncs::detail::ReadLock(r);
    const Box* b = cell_.load(std::memory_order_acquire);
    std::optional<T> out;
    if (b != nullptr) out = b->v;
    syncs::detail::ReadUnlock(r, outer);
    return out;
  }
}

template <class T>
void AtomicValue<T>::Store(T v) {
  if constexpr (detail::kDirectAtomic<T>) {
    cell_.store(v, std::memory_order_release);
    set_.store(true, std::memory_order_release);
  } else {
    Retire(cell_.exchange(new Box{std::move(v)}, std::memory_order_acq_rel));
  }
}

template <class T>
T AtomicValue<T>::Swap(T v) {
  if constexpr (detail::kDirectAtomic<T>) {
    T prev = cell_.exchange(v, std::memory_order_acq_rel);
    set_.store(true, std::memory_order_release);
    return prev;
  } else {
    Box* old = cell_.exchange(new Box{std::move(v)}, std::memory_order_acq_rel);
    if (old == nullptr) return T{};
    syncs::detail::Synchronize();  // no load reads old any more: its value may be moved out
    T prev = std::move(old->v);
    delete old;
    return prev;
  }
}

template <class T>
bool AtomicValue<T>::CompareAndSwap(const T& old, T nu) requires std::equality_comparable<T> {
  if constexpr (detail::kDirectAtomic<T>) {
    T expected = old;
    if (!cell_.compare_exchange_strong(expected, nu, std::memory_order_acq_rel)) return false;
    set_.store(true, std::memory_order_release);
    return true;
  } else {
    Box* nb = nullptr;
    syncs::detail::ReaderRec* r = syncs::detail::Reader();
    for (;;) {
      // The read section keeps cur alive (and its address unreused) until the exchange below.
      bool outer = syncs::detail::ReadLock(r);
      Box* cur = cell_.load(std::memory_order_acquire);
      bool match = cur != nullptr ? cur->v == old : old == T{};
      if (!match) {
        syncs::detail::ReadUnlock(r, outer);
        delete nb;
        return false;
      }
      if (nb == nullptr) nb = new Box{std::move(nu)};
      bool swapped = cell_.compare_exchange_strong(cur, nb, std::memory_order_acq_rel);
      syncs::detail::ReadUnlock(r, outer);
      if (swapped) {
        Retire(cur);
        return true;
      }
    }
  }
}

template <class K, class V, class H, class E>
std::optional<V> Map<K, V, H, E>::Load(const K& key) const {
  std::shared_lock lk(mu_);
  if (m_) {
    auto it = m_->find(key);
    if (it != m_->end()) return it->second;
  }
  return std::nullopt;
}

template <class K, class V, class H, class E>
template <class F>
typename Map<K, V, H, E>::Loaded Map<K, V, H, E>::LoadOrInit(const K& key, F&& init) {
  if (std::optional<V> v = Load(key)) return {std::move(*v), true};
  std::lock_guard lk(mu_);
  if (!m_) m_.emplace();
  auto it = m_->find(key);
  if (it != m_->end()) return {it->second, true};
  V v = init();
  m_->emplace(key, v);
  return {std::move(v), false};
}

template <class K, class V, class H, class E>
void Map<K, V, H, E>::Store(const K& key, V v) {
  std::lock_guard lk(mu_);
  if (!m_) m_.emplace();
  m_->insert_or_assign(key, std::move(v));
}

template <class K, class V, class H, class E>
V Map<K, V, H, E>::Swap(const K& key, V v) {
  std::lock_guard lk(mu_);
  if (!m_) m_.emplace();
  auto [it, inserted] = m_->try_emplace(key);
  std::swap(it->second, v);
  return v;  // V{} when the key was absent
}

template <class K, class V, class H, class E>
void Map<K, V, H, E>::Delete(const K& key) {
  std::lock_guard lk(mu_);
  if (m_) m_->erase(key);
}

template <class K, class V, class H, class E>
size_t Map<K, V, H, E>::Len() const {
  std::shared_lock lk(mu_);
  return m_ ? m_->size() : 0;
}

template <class K, class V, class H, class E>
template <class F>
void Map<K, V, H, E>::LoadFunc(const K& key, F&& f) const {
  std::shared_lock lk(mu_);
  if (m_) {
    auto it = m_->find(key);
    if (it != m_->end()) {
      f(it->second, true);
      return;
    }
  }
  f(V{}, false);
}

template <class K, class V, class H, class E>
template <class F>
void Map<K, V, H, E>::All(F&& visit) const {
  std::shared_lock lk(mu_);
  if (!m_) return;
  for (const auto& [k, v] : *m_) {
    if (!visit(k, v)) return;
  }
}

template <class K, class V, class H, class E>
template <class F>
void Map<K, V, H, E>::Keys(F&& visit) const {
  All([&](const K& k, const V&) { return visit(k); });
}

}  // namespace syncs
