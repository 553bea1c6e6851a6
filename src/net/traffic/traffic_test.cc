#include "net/traffic/traffic.h"

#include <gtest/gtest.h>

#include <set>

namespace net::traffic {
namespace {

larkcfg::NodeView N(int64_t id, std::optional<int> priority = std::nullopt) {
  larkcfg::Node n;
  n.ID = NodeID(id);
  if (priority) {
    larkcfg::Hostinfo hi;
    hi.Location = larkcfg::Location{};
    hi.Location->Priority = *priority;
    n.Hostinfo = larkcfg::HostinfoView(std::make_shared<const larkcfg::Hostinfo>(hi));
  }
  return larkcfg::NodeView(std::make_shared<const larkcfg::Node>(n));
}

std::vector<int64_t> Order(int64_t self, std::vector<larkcfg::NodeView> nodes) {
  auto s = ScoresFor(NodeID(self), nodes);
  s.SortNodes(nodes);
  std::vector<int64_t> ids;
  for (auto& n : nodes) ids.push_back(n.get()->ID.value());
  return ids;
}

TEST(TrafficTest, PriorityFirstThenStableRendezvousOrder) {
  // The highest location priority wins whatever the hashes, for every self node.
  for (int64_t self = 1; self <= 20; self++) {
    EXPECT_EQ(Order(self, {N(1), N(2, 0), N(3, 5), N(4)})[0], 3) << self;
  }
  // Equal peers: one self node always orders them the same; self nodes differ among themselves.
  std::vector<larkcfg::NodeView> peers = {N(11), N(12), N(13), N(14)};
  std::set<std::vector<int64_t>> seen;
  for (int64_t self = 1; self <= 20; self++) {
    auto a = Order(self, peers);
    std::vector<larkcfg::NodeView> reversed(peers.rbegin(), peers.rend());
    EXPECT_EQ(Order(self, reversed), a) << self;
    seen.insert(a);
  }
  EXPECT_GT(seen.size(), 1u);
}

TEST(TrafficTest, HashAndCompare) {
  NodeHasher h{NodeID(7)};
  EXPECT_EQ(h(NodeID(1)), h(NodeID(1)));
  EXPECT_NE(h(NodeID(1)), NodeHasher{NodeID(8)}(NodeID(1)));
  EXPECT_EQ(h.Compare(NodeID(3), NodeID(3)), 0);
  EXPECT_EQ(h.Compare(NodeID(3), NodeID(4)), -h.Compare(NodeID(4), NodeID(3)));
  // The score is cached by ID: a later record for the same node keeps the first score.
  auto s = ScoresFor(NodeID(1), {N(5, 3)});
  EXPECT_EQ(s.GetScore(N(5, 9)), 3);
  EXPECT_EQ(s.GetScore(N(6)), 0);
}

}  // namespace
}  // namespace net::traffic
