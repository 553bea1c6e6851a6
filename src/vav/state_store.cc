/*
 * Skips writes of unchanged values and keeps integers as decimal text, which PutStoreInt writes
 * and ReadStoreInt parses back.
 */
#include "vav/state_store.h"

#include <charconv>

#include "base/format.h"

namespace vav {

base::Error WriteState(StateStore& store, const StateKey& id, std::string_view bs) {
  // A failed read leads to the write too, so an empty bs is still stored under a missing key.
  if (auto cur = store.ReadState(id); cur && *cur == bs) return nullptr;
  return store.WriteState(id, bs);
}

base::Result<int64_t> ReadStoreInt(StateStore& store, const StateKey& id) {
  auto b = store.ReadState(id);
  if (!b) return base::Unexpected(b.error());
  int64_t v = 0;
  const char* first = b->data();
  const char* last = first + b->size();
  // strconv.ParseInt accepts a leading '+'.
  if (first != last && *first == '+') first++;
  auto [end, ec] = std::from_chars(first, last, v, 10);
  // For "12x" parsing stops at x, so end differs from last and the whole value is refused.
  if (b->empty() || ec != std::errc() || end != last) {
    return base::Unexpected(base::Errorf(
        "strconv.ParseInt: parsing %q: %s", *b,
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
  }
  return v;
}

base::Error PutStoreInt(StateStore& store, const StateKey& id, int64_t v) {
  return WriteState(store, id, std::to_string(v));
}

}  // namespace vav
