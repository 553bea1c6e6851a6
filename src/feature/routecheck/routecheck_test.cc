#include "feature/routecheck/routecheck.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "larkcfg/nodecap/nodecap.h"
#include "types/key/node.h"
#include "vav/ipnstate/ipnstate.h"
#include "vav/notify.h"

namespace feature::routecheck {
namespace {

using base::netip::Prefix;
using larkcfg::NodeID;
using larkcfg::NodeView;
using IDs = std::vector<NodeID>;

Prefix P(std::string_view s) { return *base::netip::ParsePrefix(s); }

std::shared_ptr<larkcfg::Node> peer(int64_t id, std::vector<std::string_view> routes) {
  auto n = std::make_shared<larkcfg::Node>();
  n->ID = NodeID(id);
  n->Addresses = std::vector<Prefix>{P("100.64.0." + std::to_string(id) + "/32")};
  n->AllowedIPs = n->Addresses;
  for (auto r : routes) n->AllowedIPs->push_back(P(r));
  return n;
}

NodeView self(int64_t id, bool caps) {
  auto n = peer(id, {});
  n->User = larkcfg::UserID(7);
  if (caps) {
    n->CapMap[std::string(larkcfg::nodecap::kClientSideReachability)] = std::nullopt;
    n->CapMap[std::string(larkcfg::nodecap::kClientSideReachabilityRoutecheck)] = std::nullopt;
  }
  return NodeView(std::shared_ptr<const larkcfg::Node>(std::move(n)));
}

// Hands each watch the scripted notifications, then waits for the watch to end.
class fakeBus final : public ipnext::NotifyWatcher {
 public:
  void WatchNotifications(const base::Context& ctx, vav::NotifyWatchOpt mask,
                          std::function<void()> onWatchAdded,
                          std::function<bool(const vav::Notify&)> fn) override {
    {
      std::lock_guard lk(mu);
      masks.push_back(mask);
      running++;
    }
    if (onWatchAdded) onWatchAdded();
    for (const vav::Notify& n : script) fn(n);
    ctx.Wait();
    std::lock_guard lk(mu);
    running--;
  }
  std::mutex mu;
  std::vector<vav::Notify> script;
  std::vector<vav::NotifyWatchOpt> masks;
  int running = 0;
};

TEST(RouteCheckFeature, ProbeTimeoutBounds) {
  struct {
    base::Duration in, want;
  } cases[] = {{-base::Second, 5 * base::Second},
               {base::Duration(), 5 * base::Second},  // zero would fail every ping at once
               {2 * base::Second, 2 * base::Second},
               {2 * base::Minute, base::Minute}};
  for (auto& c : cases) EXPECT_EQ(ProbeTimeout(c.in), c.want) << c.in.String();
}

TEST(RouteCheckFeature, TrackerReportsRouterChangesOnlyWhileTheSelfNodeQualifies) {
  fakeBus bus;
  auto status = std::make_shared<vav::ipnstate::Status>();
  auto router = std::make_shared<vav::ipnstate::PeerStatus>();
  router->NodeID = NodeID(10);
  router->LarkspireIPs = std::vector{base::netip::MustParseAddr("100.64.0.10")};
  router->AllowedIPs = std::make_shared<const std::vector<Prefix>>(
      std::vector{P("100.64.0.10/32"), P("10.0.0.0/24")});
  auto plain = std::make_shared<vav::ipnstate::PeerStatus>(*router);
  plain->NodeID = NodeID(11);
  plain->LarkspireIPs = std::vector{base::netip::MustParseAddr("100.64.0.11")};
  plain->AllowedIPs = std::make_shared<const std::vector<Prefix>>(std::vector{P("100.64.0.11/32")});
  status->Peer.emplace();
  (*status->Peer)[types::key::NewNode().Public()] = router;
  (*status->Peer)[types::key::NewNode().Public()] = plain;
  vav::Notify initial;
  initial.InitialStatus = status;
  vav::Notify changes;
  changes.PeersChanged = std::vector<std::shared_ptr<larkcfg::Node>>{
      peer(10, {"10.0.0.0/24", "10.5.0.0/16"}),  // router, changed
      peer(11, {}),                              // never a router: not reported
      peer(12, {"10.0.0.0/24"}),                 // first route: added
  };
  vav::Notify gone;
  gone.PeersChanged = std::vector<std::shared_ptr<larkcfg::Node>>{peer(12, {})};  // removed
  gone.PeersRemoved = std::vector<NodeID>{NodeID(10), NodeID(11)};  // 10 removed, 11 not
  bus.script = {initial, changes, gone};

  std::vector<std::string> log;
  std::mutex logMu;
  types::logger::Logf logf([&](std::string_view f, std::span<const types::logger::Arg> args) {
    std::lock_guard lk(logMu);
    log.push_back(types::logger::FormatLine(f, args));
  });
  RouterTracker t(logf, &bus);
  std::mutex mu;
  int netmaps = 0;
  std::vector<std::tuple<IDs, IDs, IDs>> calls;
  t.OnNetMapAvailable = [&] {
    std::lock_guard lk(mu);
    netmaps++;
  };
  t.OnRoutersChange = [&](const IDs& a, const IDs& c, const IDs& r) {
    std::lock_guard lk(mu);
    calls.emplace_back(a, c, r);
  };

  auto [changed0, err0] = t.StartStopWatcher(self(1, false));
  EXPECT_FALSE(changed0);
  EXPECT_TRUE(base::Is(err0, ErrNotEnabled));
  EXPECT_EQ(err0.String(), "routecheck not enabled for userid:7 on nodeid:1");

  auto [changed1, err1] = t.StartStopWatcher(self(1, true));
  EXPECT_TRUE(changed1);
  EXPECT_EQ(err1, nullptr);
  for (int i = 0; i < 500; i++) {
    std::lock_guard lk(mu);
    if (calls.size() == 3) break;
    mu.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    mu.lock();
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(netmaps, 1);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], std::make_tuple(IDs{NodeID(10)}, IDs{}, IDs{}));
    EXPECT_EQ(calls[1], std::make_tuple(IDs{NodeID(12)}, IDs{NodeID(10)}, IDs{}));
    EXPECT_EQ(calls[2], std::make_tuple(IDs{}, IDs{}, IDs{NodeID(12), NodeID(10)}));
  }
  EXPECT_EQ(bus.masks.at(0), vav::NotifyWatchOpt{0x15000});

  // The same qualifying node changes nothing; another node ID restarts the watcher.
  EXPECT_EQ(t.StartStopWatcher(self(1, true)), std::make_pair(false, base::Error()));
  EXPECT_EQ(t.StartStopWatcher(self(2, true)), std::make_pair(true, base::Error()));
  for (int i = 0; i < 500; i++) {
    std::lock_guard lk(bus.mu);
    if (bus.masks.size() == 2) break;
    bus.mu.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bus.mu.lock();
  }
  {
    std::lock_guard lk(bus.mu);
    EXPECT_EQ(bus.masks.size(), 2u);
  }
  // Losing a capability stops it.
  auto [changed3, err3] = t.StartStopWatcher(self(2, false));
  EXPECT_FALSE(changed3);
  EXPECT_TRUE(base::Is(err3, ErrNotEnabled));
  {
    std::lock_guard lk(bus.mu);
    EXPECT_EQ(bus.running, 0);
  }
  EXPECT_EQ(t.Close(), nullptr);
  auto [changed4, err4] = t.StartStopWatcher(self(3, true));
  EXPECT_FALSE(changed4);
  EXPECT_EQ(err4.String(), "cannot start, tracker was closed");
  std::lock_guard lk(logMu);
  EXPECT_NE(std::find(log.begin(), log.end(), "stopped tracking routers"), log.end());
}

}  // namespace
}  // namespace feature::routecheck
