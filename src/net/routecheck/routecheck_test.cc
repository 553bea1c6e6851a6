/*
 * Tests the routecheck client against an in-memory world that plays node backend, net map source
 * and pinger at once. A typical test sets peers and per-address answers, builds a client over that
 * world and calls Refresh, Probe or Start; the client reads the nodes back and pings through the
 * same object, which records the addresses pinged and the peak number of pings in flight. Answers
 * arrive on separate threads, so the world guards its state with a mutex, and it is declared
 * before its client so that it outlives it. The last test checks the report's JSON form and needs
 * no client.
 */
#include "net/routecheck/routecheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "larkcfg/nodecap/nodecap.h"
#include "types/netmap/netmap.h"

namespace net::routecheck {
namespace {

using base::netip::Addr;
using base::netip::Prefix;
using larkcfg::NodeID;
using larkcfg::NodeView;
using vav::ipnstate::PingResult;

// Dereferences the parse result unchecked, so it takes only literals known to be valid prefixes.
Prefix P(std::string_view s) { return *base::netip::ParsePrefix(s); }

// Builds a peer the way a net map lists it: its own addresses appear in both Addresses and
// AllowedIPs, its routes in AllowedIPs alone. That difference is what marks a prefix as routed.
NodeView node(int64_t id, std::vector<std::string_view> addrs, std::vector<std::string_view> routes,
              bool wgOnly = false, std::optional<bool> online = true) {
  auto n = std::make_shared<larkcfg::Node>();
  n->ID = NodeID(id);
  n->Name = "n" + std::to_string(id) + ".example.";
  // Both lists are optionals; engaging them first means a node without addresses has empty lists
  // rather than absent ones.
  n->Addresses.emplace();
  n->AllowedIPs.emplace();
  for (auto a : addrs) {
    n->Addresses->push_back(P(a));
    n->AllowedIPs->push_back(P(a));
  }
  for (auto r : routes) n->AllowedIPs->push_back(P(r));
  n->IsWireGuardOnly = wgOnly;
  n->Online = online;
  return NodeView(std::shared_ptr<const larkcfg::Node>(std::move(n)));
}

// Node 1 as the local node. The view from node() is const, so the node is copied, given its
// capabilities and wrapped again.
NodeView self(std::vector<std::string_view> addrs, bool caps) {
  auto n = std::make_shared<larkcfg::Node>(*node(1, addrs, {}).get());
  if (caps) {
    // A capability is granted by its key being present; it carries no value here.
    n->CapMap[std::string(larkcfg::nodecap::kClientSideReachability)] = std::nullopt;
    n->CapMap[std::string(larkcfg::nodecap::kClientSideReachabilityRoutecheck)] = std::nullopt;
  }
  return NodeView(std::shared_ptr<const larkcfg::Node>(std::move(n)));
}

// How the fake pinger answers an address.
enum class Answer { Pong, ErrText, Silent, NoResult };

// One object behind all the interfaces NewClient takes. A test changes the world by setting
// fields, under mu once another thread may be reading them.
class fakeWorld final : public NodeBackender, public NodeBackend, public NetMapper, public Pinger {
 public:
  // The return type is qualified because inside this class the plain name finds this method, not
  // the interface.
  routecheck::NodeBackend& NodeBackend() override { return *this; }
  std::vector<NodeView> Peers() override {
    std::lock_guard lk(mu);
    return peers;
  }
  NodeView Self() override {
    std::lock_guard lk(mu);
    return selfView;
  }
  std::shared_ptr<const types::netmap::NetworkMap> NetMapNoPeers() override {
    std::lock_guard lk(mu);
    // A null map stands for a client that has not received one yet.
    if (!haveMap) return nullptr;
    auto nm = std::make_shared<types::netmap::NetworkMap>();
    nm->SelfNode = selfView;
    nm->Peers = peers;
    return nm;
  }
  std::shared_ptr<const types::netmap::NetworkMap> NetMapWithPeers() override {
    return NetMapNoPeers();
  }
  // Counts a ping as in flight from this call until just before its answer is delivered. An
  // address without an entry in answers gets a Pong.
  void Ping(const Addr& ip, const larkcfg::PingType& type, int size,
            std::function<void(std::optional<PingResult>)> cb) override {
    Answer a;
    {
      std::lock_guard lk(mu);
      pinged.push_back(ip.String());
      EXPECT_EQ(type, "disco");
      EXPECT_EQ(size, 0);
      a = answers.contains(ip.String()) ? answers[ip.String()] : Answer::Pong;
      inFlight++;
      maxInFlight = std::max(maxInFlight, inFlight);
    }
    // The callback is never called, so the caller has to run into its own timeout. The ping leaves
    // the count at once and does not hold up maxInFlight.
    if (a == Answer::Silent) {
      std::lock_guard lk(mu);
      inFlight--;
      return;
    }
    // Answer from another thread, a little later, as the engine does.
    threads.emplace_back([this, a, cb, ip] {
      // The delay keeps concurrent pings overlapping, which is what lets maxInFlight show how many
      // the client runs together.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      {
        // Counted down, and mu released, before the callback: the callback may let the client
        // start its next ping, which takes mu and must not be counted as overlapping this one.
        std::lock_guard lk(mu);
        inFlight--;
      }
      if (a == Answer::NoResult) return cb(std::nullopt);
      PingResult r;
      r.IP = ip.String();
      r.LatencySeconds = 0.002;
      if (a == Answer::ErrText) r.Err = "no matching peer";
      cb(r);
      cb(r);  // a second answer must be dropped
    });
  }
  // The answering threads use this object, so they finish before its members go.
  ~fakeWorld() override {
    for (auto& t : threads) t.join();
  }

  std::mutex mu;
  std::vector<NodeView> peers;
  NodeView selfView = self({"100.64.0.1/32"}, true);
  bool haveMap = true;
  std::map<std::string, Answer> answers;
  std::vector<std::string> pinged;
  int inFlight = 0, maxInFlight = 0;
  std::vector<std::jthread> threads;
};

std::shared_ptr<Client> newClient(fakeWorld& w) {
  auto c = Client::NewClient(base::Background(), {}, &w, &w, &w);
  // EXPECT rather than ASSERT, since the ASSERT macros need a function that returns void.
  EXPECT_TRUE(c.has_value());
  return *c;
}

std::set<int64_t> ids(const Report& r) {
  std::set<int64_t> out;
  for (const auto& [id, n] : r.Reachable.Nodes) out.insert(id.value());
  return out;
}

TEST(RouteCheck, NewClientNamesTheMissingInterface) {
  fakeWorld w;
  struct {
    NodeBackender* nb;
    NetMapper* nm;
    Pinger* p;
    std::string want;
  } cases[] = {{nullptr, &w, &w, "NodeBackender must be set"},
               {&w, nullptr, &w, "NetMapper must be set"},
               {&w, &w, nullptr, "Pinger must be set"},
               {nullptr, nullptr, nullptr, "NodeBackender must be set"}};
  for (auto& c : cases) {
    auto r = Client::NewClient(base::Background(), {}, c.nb, c.nm, c.p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().String(), c.want);
  }
}

TEST(RouteCheck, RefreshPingsOnlyHARoutersOnceEachAndJudgesTheAnswers) {
  fakeWorld w;
  w.peers = {
      node(10, {"100.64.0.10/32", "fd7a::10/128"}, {"10.0.0.0/24", "10.2.0.0/24"}),
      node(11, {"100.64.0.11/32"}, {"10.0.0.0/24", "10.2.0.0/24"}),
      node(12, {"100.64.0.12/32"}, {"10.1.0.0/24"}),        // lone router: never probed
      node(13, {"fd7a::13/128"}, {"10.0.0.0/24"}),          // no v4 address: left out
      node(14, {"100.64.0.14/32"}, {"10.0.0.0/24"}, true),  // WireGuard-only: no ping
      node(15, {"100.64.0.15/32"}, {"10.0.0.0/24"}),        // error text: failed ping
      node(16, {"100.64.0.16/32"}, {"10.0.0.0/24"}),        // silent: timed out
      node(17, {"100.64.0.17/32"}, {"10.0.0.0/24"}),        // no result
      node(18, {"100.64.0.18/32"}, {}),                     // not a router
  };
  w.answers = {{"100.64.0.15", Answer::ErrText},
               {"100.64.0.16", Answer::Silent},
               {"100.64.0.17", Answer::NoResult}};
  auto c = newClient(w);
  // Router 16 never answers, so the timeout ends its ping; the others answer after about 20 ms,
  // well inside the 300 ms.
  auto r = c->Refresh(base::Background(), 300 * base::Millisecond);
  ASSERT_TRUE(r.has_value()) << r.error().String();
  ASSERT_TRUE(*r);
  const Report& rep = **r;
  // Router 14 counts as reachable although it was not pinged.
  EXPECT_EQ(ids(rep), (std::set<int64_t>{10, 11, 14}));
  // A multiset, so that a repeated ping would show: routers 10 and 11 each serve two shared
  // prefixes yet are pinged once. Router 10's IPv6 address is not tried, as the local node has
  // only an IPv4 one.
  std::multiset<std::string> pinged(w.pinged.begin(), w.pinged.end());
  EXPECT_EQ(pinged, (std::multiset<std::string>{"100.64.0.10", "100.64.0.11", "100.64.0.15",
                                                "100.64.0.16", "100.64.0.17"}));
  const Node& n10 = rep.Reachable.Nodes.at(NodeID(10));
  EXPECT_EQ(n10.Addr.String(), "100.64.0.10");
  EXPECT_EQ(n10.Routes, (std::vector<Prefix>{P("10.0.0.0/24"), P("10.2.0.0/24")}));
  EXPECT_EQ(n10.Name, "n10.example.");
  struct {
    int64_t id;
    // Unreachable needs a ping that failed. Routers 12 and 13 were not probed and 99 does not
    // exist, so all three stay Unknown.
    Reachability want;
  } judged[] = {{10, Reachability::Reachable},   {14, Reachability::Reachable},
                {15, Reachability::Unreachable}, {16, Reachability::Unreachable},
                {17, Reachability::Unreachable}, {12, Reachability::Unknown},
                {13, Reachability::Unknown},     {99, Reachability::Unknown}};
  for (auto& j : judged) {
    EXPECT_EQ(rep.IsReachable(NodeID(j.id)), j.want) << j.id;
  }
  EXPECT_LE(w.maxInFlight, 5);
  EXPECT_EQ(c->GetReport(), *r);
}

TEST(RouteCheck, ProbeBoundsPingsInFlight) {
  fakeWorld w;
  std::vector<NodeView> nodes;
  for (int i = 0; i < 12; i++) {
    nodes.push_back(node(100 + i, {"100.64.1." + std::to_string(i) + "/32"}, {"10.9.0.0/16"}));
  }
  auto c = newClient(w);
  for (int limit : {1, 3, 0}) {
    {
      std::lock_guard lk(w.mu);
      // maxInFlight is a high-water mark; without the reset a later limit would be judged by an
      // earlier round's peak.
      w.maxInFlight = 0;
    }
    // Probe is given its nodes directly, so the world's own peer list stays empty.
    auto r = c->Probe(base::Background(), nodes, limit, 2 * base::Second);
    ASSERT_TRUE(r.has_value() && *r);
    EXPECT_EQ((*r)->Reachable.Nodes.size(), 12u);
    if (limit > 0) {
      EXPECT_LE(w.maxInFlight, limit);
    } else {
      // A limit of 0 does not mean one at a time or none: more than 3 of the 12 pings must
      // overlap.
      EXPECT_GT(w.maxInFlight, 3);
    }
  }
}

TEST(RouteCheck, NoUsableAddressFamilyGivesNoReportAndKeepsTheStoredOne) {
  fakeWorld w;
  w.peers = {node(10, {"100.64.0.10/32"}, {"10.0.0.0/24"}),
             node(11, {"100.64.0.11/32"}, {"10.0.0.0/24"})};
  auto c = newClient(w);
  auto first = c->Refresh(base::Background(), base::Second);
  ASSERT_TRUE(first.has_value() && *first);
  {
    std::lock_guard lk(w.mu);
    // A local node without addresses leaves no family to ping over. That is a success with a null
    // report, not an error.
    w.selfView = self({}, true);
  }
  auto again = c->Refresh(base::Background(), base::Second);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  // Compares shared pointers, so the stored report must be the very same object.
  EXPECT_EQ(c->GetReport(), *first);
}

TEST(RouteCheck, RefreshWithoutMapWaitsForTheCallerOrTheMap) {
  fakeWorld w;
  w.haveMap = false;
  auto c = newClient(w);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50 * base::Millisecond);
  // With no map the call waits, and the context's 50 ms ends it long before the 1 s ping timeout
  // matters.
  auto r = c->Refresh(ctx, base::Second);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().String(), "error refreshing routers: context deadline exceeded");
  std::jthread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
      std::lock_guard lk(w.mu);
      // Set before the notification, so that a Refresh woken by it finds the map.
      w.haveMap = true;
    }
    c->NotifyNetMapAvailable();
  });
  auto ok = c->Refresh(base::Background(), base::Second);
  EXPECT_TRUE(ok.has_value());
  later.join();
  EXPECT_EQ(c->Close(), nullptr);
  // Closing again is harmless and also returns null.
  EXPECT_EQ(c->Close(), nullptr);
  auto closed = c->Refresh(base::Background(), base::Second);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().String(), "error refreshing routers: routecheck client closed");
}

TEST(RouteCheck, StoredReportOnlyMovesForward) {
  fakeWorld w;
  w.peers = {node(10, {"100.64.0.10/32"}, {"10.0.0.0/24"}),
             node(11, {"100.64.0.11/32"}, {"10.0.0.0/24"})};
  auto c = newClient(w);
  // An older run finishing after a newer one does not replace it.
  auto newer = c->Refresh(base::Background(), base::Second);
  ASSERT_TRUE(newer.has_value() && *newer);
  auto older = c->Probe(base::Background(), w.peers, 5, base::Second);
  ASSERT_TRUE(older.has_value() && *older);
  auto newest = c->Refresh(base::Background(), base::Second);
  ASSERT_TRUE(newest.has_value() && *newest);
  EXPECT_TRUE((*newer)->Done.Before((*newest)->Done));
  EXPECT_EQ(c->GetReport(), *newest);
}

TEST(RouteCheck, LoopBootstrapsRunsOncePerBurstAndStopsOnClose) {
  fakeWorld w;
  w.peers = {node(10, {"100.64.0.10/32"}, {"10.0.0.0/24"}),
             node(11, {"100.64.0.11/32"}, {"10.0.0.0/24"}, false, false)};
  // Router 10 is online but silent, router 11 is marked offline but answers, so the provisional
  // and the probed report must name different routers.
  w.answers = {{"100.64.0.10", Answer::Silent}};
  auto c = newClient(w);
  // Without the capabilities nothing is queued.
  {
    std::lock_guard lk(w.mu);
    w.selfView = self({"100.64.0.1/32"}, false);
  }
  c->NeedsRefresh();
  {
    std::lock_guard lk(w.mu);
    w.selfView = self({"100.64.0.1/32"}, true);
  }
  for (int i = 0; i < 10; i++) c->NeedsRefresh();
  std::jthread loop([&] { EXPECT_EQ(c->Start(), nullptr); });
  // The provisional report counts the online router 10 before its ping times out.
  std::shared_ptr<const Report> first;
  // Polls for up to about 1 s, well short of the 5 s ping timeout, so the report seen is the
  // provisional one. Its empty LastProbed tells it from a probed one.
  for (int i = 0; i < 200 && !first; i++) {
    first = c->GetReport();
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(ids(*first), (std::set<int64_t>{10}));
  EXPECT_TRUE(first->LastProbed.empty());
  // The loop's run (5 s ping timeout) then keeps only the answering router 11.
  std::shared_ptr<const Report> probed;
  // Up to about 8 s, enough to outlast the silent router's 5 s timeout.
  for (int i = 0; i < 800; i++) {
    probed = c->GetReport();
    if (probed && !probed->LastProbed.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(probed && !probed->LastProbed.empty());
  EXPECT_EQ(ids(*probed), (std::set<int64_t>{11}));
  {
    std::lock_guard lk(w.mu);
    // One ping for each of the two routers.
    EXPECT_EQ(w.pinged.size(), 2u);  // ten signals, one run
  }
  c->Close();
  loop.join();
  // The running loop returned null on Close; a Start after Close reports cancellation instead.
  EXPECT_EQ(c->Start(), base::Canceled);
}

TEST(RouteCheck, ReportJSON) {
  Report r;
  r.Done = *base::ParseRFC3339("2026-01-02T03:04:05.120Z");
  // Trailing zeros of the fraction are dropped (.120 becomes .12), and a report without nodes
  // writes null, not an empty list.
  EXPECT_EQ(*base::json::Marshal(r), R"({"done":"2026-01-02T03:04:05.12Z","reachable":null})");
  r.Reachable.Nodes[NodeID(9)] =
      Node{NodeID(9), "b.", base::netip::MustParseAddr("100.64.0.9"), {P("10.0.0.0/24")}};
  r.Reachable.Nodes[NodeID(2)] = Node{NodeID(2), "a.", base::netip::MustParseAddr("fd7a::2"), {}};
  // Nodes come out by ascending ID although 9 was added before 2, and a node without routes writes
  // an empty list.
  EXPECT_EQ(*base::json::Marshal(r),
            R"({"done":"2026-01-02T03:04:05.12Z","reachable":[)"
            R"({"id":2,"name":"a.","addr":"fd7a::2","routes":[]},)"
            R"({"id":9,"name":"b.","addr":"100.64.0.9","routes":["10.0.0.0/24"]}]})");
  Report back;
  ASSERT_EQ(
      base::json::Unmarshal(R"({"done":"2026-01-02T03:04:05Z","reachable":[{"id":3,"name":"x."},)"
                            R"({"id":3,"name":"y."},{"id":4}]})",
                            back),
      nullptr);
  // Three entries give two nodes: ID 3 comes twice and the later entry, "y.", wins. Fields left
  // out, as for ID 4, are accepted.
  ASSERT_EQ(back.Reachable.Nodes.size(), 2u);
  EXPECT_EQ(back.Reachable.Nodes.at(NodeID(3)).Name, "y.");
  EXPECT_EQ(peernode::String(Reachability::Unreachable), "Unreachable");
  // A value outside the enum ends the process with a message naming the number.
  EXPECT_DEATH(peernode::String(Reachability(7)), "unknown 7");
}

}  // namespace
}  // namespace net::routecheck
