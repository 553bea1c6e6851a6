// Change detection with stored copies.
#pragma once

namespace util::checkchange {

// For records with Equal and Clone: returns false and changes nothing when *old equals v;
// otherwise stores a clone of v and returns true.
template <class T>
bool Update(T& old, const T& v) {
  if (old.Equal(v)) return false;
  old = v.Clone();
  return true;
}

}  // namespace util::checkchange
