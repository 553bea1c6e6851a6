// An insertion-ordered map and in-place rebuilding of lookup maps.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace types::mapx {

// A map that remembers the order in which keys were first set. Not synchronised.
template <class K, class V, class Hash = std::hash<K>>
class OrderedMap {
 public:
  // Stores v under k; a new key goes last, an existing key keeps its place.
  void Set(const K& k, V v) {
    auto [it, inserted] = m_.insert_or_assign(k, std::move(v));
    if (inserted) keys_.push_back(k);
  }
  bool Contains(const K& k) const { return m_.contains(k); }
  // The value under k, or null.
  const V* Get(const K& k) const {
    auto it = m_.find(k);
    return it == m_.end() ? nullptr : &it->second;
  }
  size_t Len() const { return keys_.size(); }
  // The keys in order.
  const std::vector<K>& Keys() const { return keys_; }
  // Calls yield(value) in key order until it returns false.
  template <class F>
  void Values(F&& yield) const {
    for (const K& k : keys_) {
      if (!yield(m_.at(k))) return;
    }
  }

 private:
  std::unordered_map<K, V, Hash> m_;
  std::vector<K> keys_;
};

// Rebuilds a lookup map in place: every entry is set to the zero value, refill stores the
// current entries, and entries still zero are deleted. Keeps the map's storage.
template <class M, class F>
void RepopulateNonzero(M& m, F&& refill) {
  using V = typename M::mapped_type;
  for (auto& [k, v] : m) v = V{};
  refill(m);
  std::erase_if(m, [](const auto& kv) { return kv.second == V{}; });
}

template <class M, class F>
void RepopulateNonzero(std::optional<M>& m, F&& refill) {
  if (!m) m.emplace();
  RepopulateNonzero(*m, std::forward<F>(refill));
}

}  // namespace types::mapx
