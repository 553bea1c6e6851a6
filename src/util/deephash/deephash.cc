/*
 * Holds what the header's templates share: Hash and EncodeMap each borrow walkers from a pool of
 * their own, and WalkRecursive searches a type's graph to tell whether its values need the cycle
 * bookkeeping.
 */
#include "util/deephash/deephash.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/encoding.h"

namespace util::deephash {

std::string Sum::String() const { return base::HexEncode(std::span<const uint8_t>(sum_)); }

namespace detail {
namespace {

// A pool of spare walkers; reset by the user at each use.
class Pool {
 public:
  Walker* Get() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        Walker* w = free_.back().release();
        free_.pop_back();
        return w;
      }
    }
    return new Walker;
  }
  void Put(Walker* w) {
    // A map walker returns still aimed at its outer walker's stack, so it must be aimed back at
    // its own before reuse.
    w->visit = &w->own;
    std::lock_guard lk(mu_);
    free_.emplace_back(w);
  }

 private:
  std::mutex mu_;  // guards free_
  std::vector<std::unique_ptr<Walker>> free_;
};

Pool& Hashers() {
  static Pool* p = new Pool;  // lives for the process
  return *p;
}
Pool& MapHashers() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

Walker* GetWalker() { return Hashers().Get(); }
void PutWalker(Walker* w) { Hashers().Put(w); }
Walker* GetMapWalker() { return MapHashers().Get(); }
void PutMapWalker(Walker* w) { MapHashers().Put(w); }

uint64_t Seed() {
  static const uint64_t seed = uint64_t(base::Now().UnixNano());
  return seed;
}

// path holds just the types being expanded, so a type used by two sibling fields is no cycle,
// while one met again below itself is.
bool WalkRecursive(const TypeNode* n, std::vector<const TypeNode*>& path) {
  if (std::find(path.begin(), path.end(), n) != path.end()) return true;
  if (n->leaf == TypeNode::kNotRecursive) return false;
  if (n->leaf == TypeNode::kRecursive) return true;
  path.push_back(n);
  bool rec = false;
  for (auto child : n->children) {
    if (WalkRecursive(child(), path)) {
      rec = true;
      break;
    }
  }
  path.pop_back();
  return rec;
}

}  // namespace detail
}  // namespace util::deephash
