// Fixtures of the engine tests: a magic socket over the in-memory network, a recording router
// and DNS configurator, and a node that builds an engine from them.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json/json.h"
#include "control/controlknobs/controlknobs.h"
#include "larkcfg/filter.h"
#include "net/lktun/lktun.h"
#include "net/netmon/netmon.h"
#include "util/eventbus/bus.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/filter/rules.h"
#include "wgengine/userspace.h"
#include "wireguard/device/memnet_test.h"

namespace wgengine::testing {

namespace wdt = wireguard::device::testing;
using base::netip::Addr;
using base::netip::Prefix;
using types::key::NodePublic;

// Dereferences the parse result without testing it, so this helper, like Pfx below, is for text
// known to be well formed; a string that fails to parse leaves no value to dereference.
inline Addr IP(std::string_view s) { return *base::netip::ParseAddr(s); }
inline Prefix Pfx(std::string_view s) { return *base::netip::ParsePrefix(s); }

// What the fakes saw, in order, and every log line.
struct Recorder {
  // Guards events and logs, since the fakes and the logger can be called from engine threads while
  // a test reads.
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<std::string> logs;

  void Event(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  // The returned function keeps a pointer to this Recorder, which must therefore outlive whatever
  // logs through it.
  types::logger::Logf Logf() {
    return [this](std::string_view f, std::span<const types::logger::Arg> a) {
      // The line is formatted before the lock is taken, which keeps formatting out of the critical
      // section.
      auto line = types::logger::FormatLine(f, a);
      std::lock_guard lk(mu);
      // The device's closing is known here from its log line, which becomes an event so that tests
      // can order it against "tun", "conn" and "router-close". It is pushed directly because Event
      // would lock mu a second time, and std::mutex is not recursive.
      if (line.find("Device closing") != std::string::npos) events.push_back("device");
      logs.push_back(std::move(line));
    };
  }
  // Returns a copy, so a test can inspect it while further events arrive.
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  // Whether a logged line contains s.
  bool Logged(std::string_view s) {
    std::lock_guard lk(mu);
    for (const auto& l : logs) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  }
  // Compares whole events, unlike Logged, which searches for a substring: with "port 1" and "port
  // 41641" recorded, Count("port 1") is 1.
  int Count(std::string_view s) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& e : events) n += e == s;
    return n;
  }
};

// Polls cond for up to timeout.
inline bool Eventually(const std::function<bool()>& cond,
                       base::Duration timeout = 10 * base::Second) {
  auto deadline = base::Now().Add(timeout);
  while (base::Now().Before(deadline)) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline catches a condition that came true during the final sleep;
  // it also means a zero timeout still evaluates cond once.
  return cond();
}

// A bind over the in-memory network that knows only the peers it was told of, as the magic
// socket knows only the nodes of its network map.
class KnownBind final : public wireguard::conn::Bind {
 public:
  KnownBind(wdt::MemNet& net, std::string name, int host) : mem_(net, std::move(name), host) {}
  int BatchSize() override { return mem_.BatchSize(); }
  base::Error Close() override { return mem_.Close(); }
  base::Result<wireguard::conn::OpenResult> Open(uint16_t port) override { return mem_.Open(port); }
  base::Result<wireguard::conn::EndpointPtr> ParseEndpoint(std::string_view s) override {
    {
      // The lock covers the set lookup alone and is released before the in-memory bind is called.
      std::lock_guard lk(mu_);
      if (!known_.contains(std::string(s))) {
        return std::unexpected(base::Errorf("magicsock: ParseEndpoint: unknown peer %q", s));
      }
    }
    return mem_.ParseEndpoint(s);
  }
  base::Error Send(std::span<const std::span<uint8_t>> bufs, const wireguard::conn::EndpointPtr& ep,
                   int offset) override {
    return mem_.Send(bufs, ep, offset);
  }
  base::Error SetMark(uint32_t m) override { return mem_.SetMark(m); }
  void Know(const NodePublic& k) {
    std::lock_guard lk(mu_);
    // The hex form of the key is what ParseEndpoint looks up and what FakeConn passes as the name
    // of its own bind, so one string identifies a node in both places. Adding the same key twice
    // changes nothing.
    known_.insert(k.UntypedHexString());
  }

 private:
  wdt::MemBind mem_;
  std::mutex mu_;  // guards known_
  std::set<std::string> known_;
};

// The magic socket as the engine sees it, over the in-memory network.
class FakeConn final : public magicsock::EngineConn {
 public:
  FakeConn(wdt::MemNet& net, const NodePublic& self, Recorder& rec, int host)
      : bind(net, self.UntypedHexString(), host), rec_(rec) {
    std::array<uint8_t, 32> d{};
    // The host number, cut to 8 bits, is the one byte that differs between nodes. Hosts on one
    // network need distinct low bytes: 1 and 257 would get the same disco key.
    d[0] = uint8_t(host);
    disco_ = types::key::DiscoPublicFromRaw32(d);
  }
  wireguard::conn::Bind& Bind() override { return bind; }
  base::Error Close() override {
    rec_.Event("conn");
    // The event is recorded on every call, but just the first returns success. A test can thus
    // detect a double close by the error or by counting "conn".
    return closed_.exchange(true) ? base::NewError("already closed") : nullptr;
  }
  types::key::DiscoPublic DiscoPublicKey() override { return disco_; }
  void HandleDiscoKeyAdvertisement(const NodePublic& from, const larkcfg::NodeView& n,
                                   const types::key::DiscoPublic& k) override {
    rec_.Event(base::Sprintf("disco-ad %v %v from %v", n->Key.ShortString(), k.ShortString(),
                             from.ShortString()));
  }
  void InstallCaptureHook(net::packet::CaptureCallback) override {}
  std::string LastRecvActivityOfNodeKey(const NodePublic&) override { return "never"; }
  uint16_t LocalPort() override { return localPort.load(); }
  void Ping(const larkcfg::NodeView&, std::shared_ptr<vav::ipnstate::PingResult> res, int size,
            std::function<void(const vav::ipnstate::PingResult&)> cb) override {
    rec_.Event(base::Sprintf("disco-ping %d", size));
    // Calls back at once on the caller's thread with the result as it was handed in; no packet is
    // sent.
    cb(*res);
  }
  std::vector<uint8_t> PriorityMessageForPeer(const NodePublic&) override { return {}; }
  void Rebind() override { rec_.Event("rebind"); }
  void ReSTUN(const std::string& why) override {
    // Recorded before the callback runs, so onReSTUN already finds this event in the recorder.
    rec_.Event("restun " + why);
    if (onReSTUN) onReSTUN();
  }
  void SetNetworkUp(bool up) override { rec_.Event(up ? "network-up" : "network-down"); }
  void SetPreferredPort(uint16_t port) override { rec_.Event(base::Sprintf("port %d", port)); }
  base::Error SetPrivateKey(const types::key::NodePrivate&) override {
    rec_.Event("conn-key");
    return nullptr;
  }
  void UpdateStatus(vav::ipnstate::StatusBuilder&) override {}
  int VARUs() override { return 1; }

  KnownBind bind;
  // Atomic, so a test may change the reported port while the engine reads it. SetPreferredPort
  // records its argument and leaves this value alone.
  std::atomic<uint16_t> localPort{41641};
  std::function<void()> onReSTUN;  // set before link changes run

 private:
  Recorder& rec_;
  types::key::DiscoPublic disco_;
  std::atomic<bool> closed_{false};
};

// A TUN device that records its closing.
class RecTun final : public wdt::MemTun {
 public:
  explicit RecTun(Recorder& rec) : rec_(rec) {}
  base::Error Close() override {
    // Recorded before the underlying close, so "tun" precedes events that the closing itself sets
    // off.
    rec_.Event("tun");
    return MemTun::Close();
  }

 private:
  Recorder& rec_;
};

// Up and Set record their event before returning the configured error, so failed calls appear in
// the recorder too. A null config is recorded as "router-clear", which tells removal from an
// ordinary "router-set".
class FakeRouter final : public router::Router {
 public:
  explicit FakeRouter(Recorder& rec) : rec_(rec) {}
  base::Error Up() override {
    rec_.Event("router-up");
    return upErr;
  }
  base::Error Set(const router::Config* c) override {
    rec_.Event(c ? "router-set" : "router-clear");
    return setErr;
  }
  base::Error Close() override {
    rec_.Event("router-close");
    return nullptr;
  }
  base::Error upErr, setErr;  // set before use

 private:
  Recorder& rec_;
};

// Claims no split DNS and has no base configuration to offer. As with the router, SetDNS is
// recorded even when setErr makes it fail.
class FakeDNS final : public net::dns::OSConfigurator {
 public:
  explicit FakeDNS(Recorder& rec) : rec_(rec) {}
  base::Error SetDNS(const net::dns::OSConfig&) override {
    rec_.Event("dns-set");
    return setErr;
  }
  bool SupportsSplitDNS() override { return false; }
  base::Result<net::dns::OSConfig> GetBaseConfig() override {
    return std::unexpected(net::dns::ErrBaseConfigNotSupported);
  }
  base::Error Close() override {
    rec_.Event("dns-close");
    return nullptr;
  }
  base::Error setErr;  // set before use

 private:
  Recorder& rec_;
};

// A filter admitting TCP to ports 22 and 80 and ICMP, with local as this node's address.
inline std::shared_ptr<filter::Filter> TestFilter(std::string_view local) {
  std::vector<Prefix> nets = {Pfx(local)};
  std::vector<larkcfg::FilterRule> rules;
  EXPECT_EQ(
      base::json::Unmarshal(
          R"([{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":22,"Last":22}},{"IP":"*","Ports":{"First":80,"Last":80}}]}])",
          rules),
      nullptr);
  // The rule names ports, yet it admits pings as well, because the filter judges ICMP by addresses
  // alone.
  auto ms = filter::MatchesFromFilterRules(rules).first.value();
  // There is no capability test, no shared flow state and no logger. The empty list of log nets
  // keeps the filter from reaching the null logger.
  return filter::Filter::New(ms, nullptr, nets, {}, nullptr, {});
}

// One engine on the in-memory network, with its fakes.
struct Node {
  // Declared first because conn, router and dns take a reference to it when they are constructed;
  // it is also destroyed after the other members.
  Recorder rec;
  types::key::NodePrivate key = types::key::NewNode();
  NodePublic pub = key.Public();
  Addr ip;
  std::shared_ptr<FakeConn> conn;
  // Not owned: Options hands the device itself to the config, and a further call to Options points
  // this at the newer device.
  RecTun* tun = nullptr;
  std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>(rec);
  std::shared_ptr<FakeDNS> dns = std::make_shared<FakeDNS>(rec);
  net::lktun::Wrapper* wrapper = nullptr;
  std::shared_ptr<Engine> eng;
  std::shared_ptr<userspaceEngine> ue;
  util::usermetric::Registry metrics;

  Node(wdt::MemNet& net, int host, std::string_view ipText)
      : ip(IP(ipText)), conn(std::make_shared<FakeConn>(net, pub, rec, host)) {}

  // The engine's options over this node's fakes.
  Config Options(std::shared_ptr<util::eventbus::Bus> bus) {
    Config c;
    auto t = std::make_unique<RecTun>(rec);
    // The raw pointer must be taken before the move, which leaves t empty.
    tun = t.get();
    c.Tun = std::move(t);
    c.Router = router;
    c.DNS = dns;
    c.NetMon = net::netmon::Monitor::NewStatic();
    c.Metrics = &metrics;
    c.EventBus = std::move(bus);
    c.ListenPort = 41641;
    c.SetSubsystem = [this](std::any v) {
      // The pointer form of any_cast yields null for a value of another type, so other subsystems
      // are passed over and just the wrapper is kept for Build.
      if (auto* w = std::any_cast<net::lktun::Wrapper*>(&v)) wrapper = *w;
    };
    // The lambda holds its own reference to conn, so each call returns this node's one fake socket
    // and the options given to it are ignored.
    c.NewMagicConn = [conn = conn](magicsock::EngineConnOptions)
        -> base::Result<std::shared_ptr<magicsock::EngineConn>> { return conn; };
    return c;
  }
  base::Error Build(std::shared_ptr<util::eventbus::Bus> bus, bool respondToPing = false) {
    auto c = Options(std::move(bus));
    c.RespondToPing = respondToPing;
    auto e = NewUserspaceEngine(rec.Logf(), std::move(c));
    // On failure eng, ue and the filter are left untouched, and the error goes to the test.
    if (!e) return e.error();
    eng = *e;
    // The same engine under its concrete type, for tests that look inside it; both pointers share
    // ownership.
    ue = std::dynamic_pointer_cast<userspaceEngine>(eng);
    // Relies on SetSubsystem having stored the wrapper while the engine was being made.
    wrapper->Start();
    eng->SetFilter(TestFilter(ip.String() + "/32"));
    return nullptr;
  }
  // A node record of this node.
  larkcfg::NodeView View(std::optional<std::vector<Prefix>> allowed = std::nullopt) const {
    // Each call builds a fresh record, so a view handed out earlier does not change.
    auto n = std::make_shared<larkcfg::Node>();
    n->Key = pub;
    n->DiscoKey = conn->DiscoPublicKey();
    n->Addresses = std::vector<Prefix>{base::netip::PrefixFrom(ip, ip.BitLen())};
    // Leaving out allowed gives the node just its own address. An empty list is different from
    // leaving it out: it yields a record with no allowed addresses.
    n->AllowedIPs = allowed ? allowed : n->Addresses;
    n->HomeVARU = 1;
    n->ComputedName = "node-" + ip.String();
    return larkcfg::NodeView(std::shared_ptr<const larkcfg::Node>(n));
  }
  // Configures the node's key and its own address and names no peers; Mesh supplies those through
  // lookup functions. Passing e sends the configuration to that engine in place of eng.
  base::Error Reconfig(const std::shared_ptr<Engine>& e = nullptr) {
    wgcfg::Config wc{key, {base::netip::PrefixFrom(ip, ip.BitLen())}};
    router::Config rc;
    return (e ? e : eng)->Reconfig(wc, &rc, std::make_shared<const net::dns::Config>());
  }
};

// Makes each of the nodes a peer of every other one: lookups, self node and bind knowledge.
inline void Mesh(std::vector<Node*> nodes) {
  for (auto* n : nodes) {
    // Each node gets its own table, which the closures below copy. Nodes must be built before
    // Mesh, since their engines are used here, and changes made to a node afterwards do not reach
    // the tables.
    std::vector<std::pair<Addr, larkcfg::NodeView>> table;
    for (auto* o : nodes) {
      table.emplace_back(o->ip, o->View());
      // A node's bind is told of the others but not of itself, while the table holds every node
      // including this one.
      if (o != n) n->conn->bind.Know(o->pub);
    }
    n->eng->SetSelfNode(n->View());
    n->eng->SetPeerForIPFunc([table, self = n->pub](const Addr& ip) -> std::optional<PeerForIP> {
      for (const auto& [a, v] : table) {
        if (a == ip) return PeerForIP{v, v->Key == self, base::netip::PrefixFrom(a, a.BitLen())};
      }
      return std::nullopt;
    });
    // Skips the node itself, unlike the lookup above: its own address gives no key, so a packet to
    // it is not attributed to a peer.
    n->eng->SetPeerByIPPacketFunc(
        [table, self = n->pub](const Addr& ip) -> std::optional<NodePublic> {
          for (const auto& [a, v] : table) {
            if (a == ip && v->Key != self) return v->Key;
          }
          return std::nullopt;
        });
    n->eng->SetPeerConfigFunc([table](const NodePublic& k) -> std::optional<wgcfg::PeerConfig> {
      for (const auto& [a, v] : table) {
        // AllowedIPs can be dereferenced because View fills it in for every record of the table.
        // Here it holds the peer's own address, as View was called without a list.
        if (v->Key == k) return wgcfg::PeerConfig{*v->AllowedIPs, {}};
      }
      return std::nullopt;
    });
  }
}

}  // namespace wgengine::testing
