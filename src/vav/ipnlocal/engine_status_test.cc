/*
 * Feeds hand-built engine statuses to a backend and checks three outcomes: the summary it keeps,
 * the endpoint updates its coordination client gets, and the notifications its watchers get. The
 * statuses share one backend and build on each other, so the order of the calls matters. A further
 * case runs a backend that has no client attached.
 */
#include <gtest/gtest.h>

#include "vav/ipnlocal/core_fixture_test.h"

namespace ipnlocal {
namespace {

using coretest::Node;
using coretest::Watcher;

// Peer i carries 100 * (i + 1) received and 10 * (i + 1) sent bytes, so the two peers sum to 300
// and 30. The first live peers get a handshake at asOf; the others keep none and do not count as
// live.
wgengine::Status makeStatus(base::Time asOf, std::vector<larkcfg::Endpoint> eps, int live = 0) {
  wgengine::Status s;
  s.AsOf = asOf;
  s.LocalAddrs = std::move(eps);
  for (int i = 0; i < 2; ++i) {
    vav::ipnstate::PeerStatusLite p;
    p.NodeKey = types::key::NewNode().Public();
    p.RxBytes = 100 * (i + 1);
    p.TxBytes = 10 * (i + 1);
    if (i < live) p.LastHandshake = asOf;
    s.Peers.push_back(p);
  }
  s.VARUs = 1;
  return s;
}

larkcfg::Endpoint ep(uint16_t port, larkcfg::EndpointType t) {
  return {base::netip::AddrPortFrom(base::netip::AddrFrom4({192, 0, 2, 1}), port), t};
}

TEST(EngineStatus, SummaryEndpointsAndOrdering) {
  Node n;
  ASSERT_EQ(n.Build(), nullptr);
  ASSERT_EQ(CoreTestPeer::Start(*n.b, {}), nullptr);
  auto* cc = n.Client(0);
  Watcher w(*n.b, {});
  auto engine = [](const vav::Notify& m) { return m.Engine.has_value(); };
  base::Time t0 = base::Time::Unix(1800000000, 0);
  auto eps = std::vector{ep(41641, larkcfg::EndpointType(1))};

  auto s1 = makeStatus(t0, eps, 1);
  CoreTestPeer::EngineStatus(*n.b, &s1, nullptr);
  auto es = CoreTestPeer::LastEngineStatus(*n.b);
  EXPECT_EQ(es.RBytes, 300);
  EXPECT_EQ(es.WBytes, 30);
  EXPECT_EQ(es.NumLive, 1);
  EXPECT_EQ(es.LiveVARUs, 1);
  EXPECT_EQ(es.LivePeers.size(), 1u);
  // The same endpoints at the same time: accepted, not re-sent to the client.
  auto s2 = makeStatus(t0, eps);
  CoreTestPeer::EngineStatus(*n.b, &s2, nullptr);
  EXPECT_EQ(cc->Count("UpdateEndpoints:1"), 1);
  // Only the endpoint's type changed: that is a change.
  auto s3 = makeStatus(t0.Add(base::Second), {ep(41641, larkcfg::EndpointType(2))});
  CoreTestPeer::EngineStatus(*n.b, &s3, nullptr);
  EXPECT_EQ(cc->Count("UpdateEndpoints:1"), 2);
  // One notification for each accepted status, including s2, whose time equals that of s1.
  ASSERT_TRUE(coretest::WaitFor([&] { return w.Count(engine) == 3; }));
  // An older status is dropped without a notification; errors are only logged.
  auto old = makeStatus(t0, eps, 2);
  CoreTestPeer::EngineStatus(*n.b, &old, nullptr);
  CoreTestPeer::EngineStatus(*n.b, nullptr, base::NewError("boom"));
  CoreTestPeer::EngineStatus(*n.b, nullptr, nullptr);
  // Absence cannot be waited for, so a wrong notification gets a moment to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(w.Count(engine), 3);
  // Zero comes from s3; had the older status been taken, this would be 2.
  EXPECT_EQ(CoreTestPeer::LastEngineStatus(*n.b).NumLive, 0);
  EXPECT_TRUE(n.logs.Has("wgengine status error: boom"));
  EXPECT_TRUE(n.logs.Has("[unexpected] non-error wgengine update with status=nil"));
}

TEST(EngineStatus, WithoutClientWatchersStillHear) {
  LocalBackend b({});
  Watcher w(b, {});
  auto s = makeStatus(base::Time::Unix(1800000000, 0), {});
  CoreTestPeer::EngineStatus(b, &s, nullptr);
  ASSERT_TRUE(coretest::WaitFor(
      [&] { return w.Count([](const vav::Notify& m) { return m.Engine.has_value(); }) == 1; }));
}

}  // namespace
}  // namespace ipnlocal
