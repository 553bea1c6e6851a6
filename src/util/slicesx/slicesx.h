// List functions. Where a list can be missing (as opposed to empty) it is a
// std::optional<std::vector<T>>.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/rand.h"

namespace util::slicesx {

// Shuffles in place (Fisher–Yates) from the process-wide random source.
template <class T>
void Shuffle(std::span<T> s) {
  for (size_t i = s.size(); i > 1; i--) {
    size_t j = size_t(base::RandIntn(int64_t(i)));
    std::swap(s[i - 1], s[j]);
  }
}
template <class T>
void Shuffle(std::vector<T>& v) {
  Shuffle(std::span<T>(v));
}

// a[0], b[0], a[1], b[1], ..., then the rest of the longer list.
template <class T>
std::vector<T> Interleave(const std::vector<T>& a, const std::vector<T>& b) {
  std::vector<T> out;
  out.reserve(a.size() + b.size());
  size_t i = 0;
  for (; i < a.size() && i < b.size(); i++) {
    out.push_back(a[i]);
    out.push_back(b[i]);
  }
  for (size_t j = i; j < a.size(); j++) out.push_back(a[j]);
  for (size_t j = i; j < b.size(); j++) out.push_back(b[j]);
  return out;
}
// As above; both missing gives a missing list.
template <class T>
std::optional<std::vector<T>> Interleave(const std::optional<std::vector<T>>& a,
                                         const std::optional<std::vector<T>>& b) {
  if (!a && !b) return std::nullopt;
  static const std::vector<T> empty;
  return Interleave(a ? *a : empty, b ? *b : empty);
}

// Equal lengths, both missing or both present, and equal elements in order.
template <class T>
bool EqualSameNil(const std::optional<std::vector<T>>& a, const std::optional<std::vector<T>>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

// The elements for which pred is true and those for which it is false, in input order.
template <class T, class P>
std::pair<std::vector<T>, std::vector<T>> Partition(const std::vector<T>& s, P&& pred) {
  std::pair<std::vector<T>, std::vector<T>> out;
  for (const T& e : s) (pred(e) ? out.first : out.second).push_back(e);
  return out;
}

// Appends the elements of src for which pred is true to dst, and returns dst.
template <class T, class P>
std::vector<T>& Filter(std::vector<T>& dst, const std::vector<T>& src, P&& pred) {
  for (const T& e : src) {
    if (pred(e)) dst.push_back(e);
  }
  return dst;
}

// Appends the elements of src that are not the zero value (for texts: not empty).
template <class T>
std::vector<T>& AppendNonzero(std::vector<T>& dst, const std::vector<T>& src) {
  for (const T& e : src) {
    if (!(e == T{})) dst.push_back(e);
  }
  return dst;
}

// The map's keys, or values, in its iteration order.
template <class M>
std::vector<typename M::key_type> MapKeys(const M& m) {
  std::vector<typename M::key_type> out;
  out.reserve(m.size());
  for (const auto& kv : m) out.push_back(kv.first);
  return out;
}
template <class M>
std::vector<typename M::mapped_type> MapValues(const M& m) {
  std::vector<typename M::mapped_type> out;
  out.reserve(m.size());
  for (const auto& kv : m) out.push_back(kv.second);
  return out;
}

}  // namespace util::slicesx
