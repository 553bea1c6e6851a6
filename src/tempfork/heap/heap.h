// Binary min-heap operations over a container that the caller implements, typed by its element
// type. The container's array is the heap: the least element sits at index 0, the children of
// index i at 2i + 1 and 2i + 2.
//
//   struct ByTime {
//     std::vector<Entry> v;
//     size_t Len() const { return v.size(); }
//     bool Less(size_t i, size_t j) const { return v[i].t < v[j].t; }
//     void Swap(size_t i, size_t j) { std::swap(v[i], v[j]); }
//     void Push(Entry e) { v.push_back(std::move(e)); }
//     Entry Pop() { Entry e = std::move(v.back()); v.pop_back(); return e; }
//   };
//   tempfork::heap::Push(h, e);
//   Entry first = tempfork::heap::Pop(h);
#pragma once

#include <concepts>
#include <cstddef>
#include <limits>
#include <utility>

namespace tempfork::heap {

// What the caller's container provides. Push appends at index Len(); Pop removes and returns
// the element at index Len() - 1.
template <class H>
concept Interface = requires(H& h, const H& ch, size_t i, size_t j) {
  { ch.Len() } -> std::convertible_to<size_t>;
  { ch.Less(i, j) } -> std::convertible_to<bool>;
  h.Swap(i, j);
  h.Pop();
  h.Push(h.Pop());
};

// The element type of a container.
template <Interface H>
using Elem = decltype(std::declval<H&>().Pop());

namespace detail {

template <Interface H>
void up(H& h, size_t j) {
  for (;;) {
    size_t i = j == 0 ? 0 : (j - 1) / 2;  // the parent; 0 is its own
    if (i == j || !h.Less(j, i)) break;
    h.Swap(i, j);
    j = i;
  }
}

// Sifts down from i0 within the first n elements; reports whether the element moved.
template <Interface H>
bool down(H& h, size_t i0, size_t n) {
  size_t i = i0;
  for (;;) {
    if (i > (std::numeric_limits<size_t>::max() - 1) / 2) break;  // 2i + 1 would overflow
    size_t j1 = 2 * i + 1;
    if (j1 >= n) break;
    size_t j = j1;
    if (size_t j2 = j1 + 1; j2 < n && h.Less(j2, j1)) j = j2;
    if (!h.Less(j, i)) break;
    h.Swap(i, j);
    i = j;
  }
  return i > i0;
}

}  // namespace detail

// Adds x to the heap.
template <Interface H>
void Push(H& h, Elem<H> x) {
  h.Push(std::move(x));
  detail::up(h, h.Len() - 1);
}

// Removes and returns the least element. The heap must not be empty.
template <Interface H>
Elem<H> Pop(H& h) {
  size_t n = h.Len() - 1;
  h.Swap(0, n);
  detail::down(h, 0, n);
  return h.Pop();
}

// Restores the order after the caller changed the element at index i.
template <Interface H>
void Fix(H& h, size_t i) {
  if (!detail::down(h, i, h.Len())) detail::up(h, i);
}

}  // namespace tempfork::heap
