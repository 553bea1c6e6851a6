// An in-memory update store, and error texts, for the chain and builder tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lka/zaded.h"

namespace lka::testing {

// An error's text; empty for none.
inline std::string err(const base::Error& e) { return e ? e.String() : ""; }

// Updates by hash, children in commit order.
class MemStore : public Zaded {
 public:
  base::Error AUM(const AUMHash& h, lka::AUM& out) override {
    auto it = aums_.find(h);
    if (it == aums_.end()) return ErrAUMNotFound;
    out = it->second;
    return nullptr;
  }
  base::Error ChildAUMs(const AUMHash& h, std::vector<lka::AUM>& out) override {
    out.clear();
    for (const AUMHash& c : children_[h]) out.push_back(aums_[c]);
    return nullptr;
  }
  base::Error Heads(std::vector<lka::AUM>& out) override {
    out.clear();
    for (const AUMHash& c : order_) {
      if (children_[c].empty()) out.push_back(aums_[c]);
    }
    return nullptr;
  }
  base::Error CommitVerifiedAUMs(const std::vector<lka::AUM>& updates) override {
    for (const auto& a : updates) {
      const AUMHash h = a.Hash();
      if (!aums_.emplace(h, a).second) continue;
      order_.push_back(h);
      if (auto [p, ok] = a.Parent(); ok) children_[p].push_back(h);
    }
    return nullptr;
  }
  base::Error LastActiveAncestor(std::optional<AUMHash>& out) override {
    out = lastActive_;
    return nullptr;
  }
  base::Error SetLastActiveAncestor(const AUMHash& h) override {
    lastActive_ = h;
    return nullptr;
  }

 private:
  std::map<AUMHash, lka::AUM> aums_;
  std::map<AUMHash, std::vector<AUMHash>> children_;
  std::vector<AUMHash> order_;
  std::optional<AUMHash> lastActive_;
};

}  // namespace lka::testing
