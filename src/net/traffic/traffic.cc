/*
 * Ranks peers for one node by a cached priority per ID, with NodeHasher breaking ties. ScoresFor
 * sets the seed before it fills the cache, so SortNodes normally finds its scores ready; an ID it
 * has not met is scored and cached during the sort.
 */
#include "net/traffic/traffic.h"

#include <algorithm>

namespace net::traffic {

uint64_t NodeHasher::operator()(NodeID id) const {
  uint8_t b[16];
  uint64_t s = uint64_t(self.value()), n = uint64_t(id.value());
  // Big-endian bytes make the hash the same on any host: ID 258 puts 1 in b[14] and 2 in b[15].
  for (int i = 0; i < 8; i++) {
    b[i] = uint8_t(s >> (56 - 8 * i));
    b[8 + i] = uint8_t(n >> (56 - 8 * i));
  }
  uint64_t x = 14695981039346656037ull;  // FNV-1a 64
  for (uint8_t c : b) {
    x ^= c;
    x *= 1099511628211ull;
  }
  // SplitMix64 finaliser.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

int NodeHasher::Compare(NodeID a, NodeID b) const {
  uint64_t ha = (*this)(a), hb = (*this)(b);
  if (ha != hb) return ha < hb ? -1 : 1;
  // Without the ID fallback, two peers with colliding hashes would be ordered by their input
  // positions.
  if (a != b) return a < b ? -1 : 1;
  return 0;
}

Score Scores::GetScore(const larkcfg::NodeView& n) {
  NodeID id = n.Valid() ? n.get()->ID : NodeID();
  if (auto it = scores_.find(id); it != scores_.end()) return it->second;
  Score s = 0;
  if (n.Valid() && n.get()->Hostinfo.Valid() && n.get()->Hostinfo->Location) {
    s = n.get()->Hostinfo->Location->Priority;
  }
  // A missing priority is cached as 0 too, and invalid views share the default ID's entry.
  scores_[id] = s;
  return s;
}

void Scores::ScorePeers(const std::vector<larkcfg::NodeView>& nodes) {
  for (const auto& n : nodes) GetScore(n);
}

void Scores::SortNodes(std::vector<larkcfg::NodeView>& nodes) {
  std::sort(
      nodes.begin(), nodes.end(), [&](const larkcfg::NodeView& a, const larkcfg::NodeView& b) {
        Score sa = GetScore(a), sb = GetScore(b);
        if (sa != sb) return sa > sb;
        NodeID ia = a.Valid() ? a.get()->ID : NodeID(), ib = b.Valid() ? b.get()->ID : NodeID();
        // Equal IDs compare as 0 and give false both ways, which std::sort requires.
        return hash_.Compare(ia, ib) > 0;
      });
}

Scores ScoresFor(NodeID self, const std::vector<larkcfg::NodeView>& nodes) {
  Scores s;
  s.self_ = self;
  s.hash_ = NodeHasher{self};
  s.ScorePeers(nodes);
  return s;
}

}  // namespace net::traffic
