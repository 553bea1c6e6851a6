// Make-on-write maps: store into a map that may not exist yet.
#pragma once

#include <optional>
#include <utility>
#include <vector>

namespace util::mak {

// Creates the map when it does not exist yet, then stores v under k.
template <class M, class K, class V>
void Set(std::optional<M>& m, K&& k, V&& v) {
  if (!m) m.emplace();
  m->insert_or_assign(std::forward<K>(k), std::forward<V>(v));
}

// The list itself, or an empty but present list when it is missing, so that JSON writes []
// rather than null.
template <class T>
std::optional<std::vector<T>> NonNilSliceForJSON(std::optional<std::vector<T>> v) {
  if (!v) v.emplace();
  return v;
}

}  // namespace util::mak
