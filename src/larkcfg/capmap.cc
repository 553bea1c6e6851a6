/*
 * Compares two capability maps by looking up each name of one in the other; the equal sizes
 * checked first leave no room for extra names.
 */
#include "larkcfg/capmap.h"

namespace larkcfg {

bool Equal(const NodeCapMap& a, const NodeCapMap& b) {
  if (a.size() != b.size()) return false;
  static const std::vector<RawMessage> kNone;
  for (const auto& [name, vals] : a) {
    auto it = b.find(name);
    if (it == b.end()) return false;
    const std::vector<RawMessage>& x = vals ? *vals : kNone;
    const std::vector<RawMessage>& y = it->second ? *it->second : kNone;
    if (x != y) return false;
  }
  return true;
}

}  // namespace larkcfg
