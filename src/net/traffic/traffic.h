// A stable preference order over peers: by location priority, then by a rendezvous hash seeded
// with the ordering node, so that different nodes spread over equal peers while each node
// always orders them the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "larkcfg/record_views.h"

namespace net::traffic {

using NodeID = larkcfg::NodeID;
// A node's priority; higher comes first.
using Score = int64_t;

// The rendezvous hash seeded with one node.
struct NodeHasher {
  NodeID self;
  uint64_t operator()(NodeID id) const;
  // -1, 0 or 1: by hash, then by ID.
  int Compare(NodeID a, NodeID b) const;
};

class Scores {
 public:
  // The score of n: cached by ID; else its Hostinfo's Location Priority (0 when missing).
  Score GetScore(const larkcfg::NodeView& n);
  // Scores each node.
  void ScorePeers(const std::vector<larkcfg::NodeView>& nodes);
  // Sorts by higher score, then higher hash, then higher ID.
  void SortNodes(std::vector<larkcfg::NodeView>& nodes);
  const NodeHasher& hash() const { return hash_; }

 private:
  friend Scores ScoresFor(NodeID self, const std::vector<larkcfg::NodeView>& nodes);
  NodeID self_;
  NodeHasher hash_;
  std::unordered_map<NodeID, Score> scores_;
};

// Scores with the hash for self, every node already scored. Not safe for concurrent use.
Scores ScoresFor(NodeID self, const std::vector<larkcfg::NodeView>& nodes);

}  // namespace net::traffic
