// A fake magic socket for endpoint and relay-manager tests: a fake clock, recorded sends and a
// task queue the test drains (or a real pool, for tests of the relay manager's tasks).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/workerpool.h"
#include "larkcfg/node.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "wgengine/magicsock/endpoint.h"
#include "wgengine/magicsock/relaymanager.h"

namespace wgengine::magicsock::testing {

using base::Millisecond;
using base::Nanosecond;
using base::Second;

// One disco message the host was asked to send.
struct sentDisco {
  epAddr dst;
  types::key::NodePublic nodeKey;
  types::key::DiscoPublic discoKey;
  disco::Message msg;
};

class fakePinger final : public ICMPPinger {
 public:
  base::Result<base::Duration> Send(const base::Context&, base::netip::Addr dst,
                                    std::span<const uint8_t>) override {
    std::lock_guard lk(mu);
    sent.push_back(dst);
    auto it = latency.find(dst);
    if (it == latency.end()) return std::unexpected(base::NewError("timeout"));
    return it->second;
  }
  std::mutex mu;  // guards the fields below
  std::map<base::netip::Addr, base::Duration> latency;
  std::vector<base::netip::Addr> sent;
};

class fakeHost final : public EndpointHost {
 public:
  // asyncTasks: goTask runs on the shared pool instead of the test's queue.
  explicit fakeHost(bool asyncTasks = false)
      : asyncTasks_(asyncTasks), discoPriv_(types::key::NewDisco()), rm_(this) {}
  // Waits for the relay manager's tasks, then for the host tasks still running.
  ~fakeHost() override {
    rm_.wait();
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return running_ == 0; });
  }

  // --- Test controls.
  base::FakeClock clk;
  base::Mutex sockMu;
  endpointOutboundMetrics om;
  fakePinger pinger;
  types::key::NodePublic selfNodeKey;
  int fallbackRegion = 0;
  bool neverDirect = false;
  bool isClosing = false;
  bool cachedNetmap = false;
  bool ctr = false;
  base::Error udpErr;
  std::map<int, std::string> regionCodes;
  std::function<void()> onSend;  // called by every socket send
  bool countOnly = false;        // UDP batches are not recorded (no allocation)

  // Runs queued tasks (and those they queue) until none is left.
  void runTasks() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu_);
        if (tasks_.empty()) return;
        fn = std::move(tasks_.front());
        tasks_.pop_front();
      }
      fn();
    }
  }
  std::vector<sentDisco> discoSent() {
    std::lock_guard lk(mu_);
    return disco_;
  }
  // Sent disco messages of type T.
  template <class T>
  std::vector<sentDisco> sentOf() {
    std::vector<sentDisco> out;
    for (auto& s : discoSent()) {
      if (std::holds_alternative<T>(s.msg)) out.push_back(s);
    }
    return out;
  }
  void clearSent() {
    std::lock_guard lk(mu_);
    disco_.clear();
    udp_.clear();
    varu_.clear();
    cmm_.clear();
  }
  std::vector<epAddr> udpSent() {
    std::lock_guard lk(mu_);
    return udp_;
  }
  std::vector<base::netip::AddrPort> varuSent() {
    std::lock_guard lk(mu_);
    return varu_;
  }
  std::vector<base::netip::AddrPort> callMeMaybes() {
    std::lock_guard lk(mu_);
    return cmm_;
  }
  std::vector<std::string> logs() {
    std::lock_guard lk(mu_);
    return logs_;
  }
  bool logged(std::string_view part) {
    for (const auto& l : logs()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Replaces this node's disco key.
  void rotateDisco() {
    std::lock_guard lk(mu_);
    discoPriv_ = types::key::NewDisco();
  }
  types::key::DiscoPrivate discoPrivate() {
    std::lock_guard lk(mu_);
    return discoPriv_;
  }

  // --- EndpointHost.
  base::Context connCtx() override { return base::Background(); }
  bool noV4() override { return false; }
  bool noV6() override { return false; }
  bool debugLogging() override { return true; }
  bool closing() override { return isClosing; }
  bool usingCachedNetmap() override { return cachedNetmap; }
  monoTime initializedAt() override { return monoTime(1); }
  types::logger::Logf logf() override {
    return types::logger::Logf([this](std::string_view f, std::span<const types::logger::Arg> a) {
      std::string line = types::logger::FormatLine(f, a);
      std::lock_guard lk(mu_);
      logs_.push_back(std::move(line));
    });
  }
  types::key::NodePublic publicKeyAtomic() override { return selfNodeKey; }
  types::key::DiscoPublic discoPublic() override {
    std::lock_guard lk(mu_);
    return discoPriv_.Public();
  }
  std::string discoShort() override { return discoPublic().ShortString(); }
  base::Result<std::pair<types::key::DiscoShared, types::key::DiscoPublic>> discoSharedWith(
      const types::key::DiscoPublic& peer) override {
    auto priv = discoPrivate();
    auto s = priv.Shared(peer);
    if (!s.has_value()) return std::unexpected(s.error());
    return std::make_pair(std::move(*s), priv.Public());
  }
  std::string varuRegionCodeLocked(int regionID) override {
    auto it = regionCodes.find(regionID);
    return it == regionCodes.end() ? "" : it->second;
  }
  relayManager& relayMgr() override { return rm_; }
  base::Mutex& mu() override { return sockMu; }
  endpointOutboundMetrics& outboundMetrics() override { return om; }
  bool hasConnCounter() override { return ctr; }
  void countConn(int, base::netip::AddrPort src, base::netip::AddrPort dst, int64_t packets,
                 int64_t bytes, bool recv) override {
    std::lock_guard lk(mu_);
    counted.push_back({src, dst, packets, bytes, recv});
  }
  struct countedConn {
    base::netip::AddrPort src, dst;
    int64_t packets, bytes;
    bool recv;
  };
  std::vector<countedConn> counted;  // guarded by mu_; read after the sends
  ICMPPinger* wgPinger() override { return &pinger; }
  bool debugNeverDirectUDP() override { return neverDirect; }
  bool debugDisco() override { return false; }
  base::Clock& clock() override { return clk; }
  monoTime monoNow() override { return monoTime(clk.Now().UnixNano()); }
  void goTask(std::function<void()> fn) override {
    if (asyncTasks_) {
      {
        std::lock_guard lk(mu_);
        running_++;
      }
      base::SharedPool().Submit([this, fn = std::move(fn)] {
        fn();
        std::lock_guard lk(mu_);
        if (--running_ == 0) idle_.notify_all();
      });
      return;
    }
    std::lock_guard lk(mu_);
    tasks_.push_back(std::move(fn));
  }
  base::Result<bool> sendDiscoMessage(const epAddr& dst, const types::key::NodePublic& nk,
                                      const types::key::DiscoPublic& dk, const disco::Message& m,
                                      discoLogLevel) override {
    std::lock_guard lk(mu_);
    disco_.push_back(sentDisco{dst, nk, dk, m});
    return true;
  }
  base::Result<bool> sendAddr(base::netip::AddrPort dst, const types::key::NodePublic&,
                              std::span<const uint8_t>, bool, bool) override {
    if (onSend) onSend();
    std::lock_guard lk(mu_);
    varu_.push_back(dst);
    return true;
  }
  base::Error sendUDPBatch(const epAddr& dst, std::span<const std::span<uint8_t>>, int) override {
    if (onSend) onSend();
    if (countOnly) return udpErr;
    std::lock_guard lk(mu_);
    udp_.push_back(dst);
    return udpErr;
  }
  void enqueueCallMeMaybe(base::netip::AddrPort varuAddr, std::shared_ptr<endpoint>) override {
    std::lock_guard lk(mu_);
    cmm_.push_back(varuAddr);
  }
  base::Result<bool> sendDiscoAllocateUDPRelayEndpointRequest(
      const epAddr& dst, const types::key::NodePublic& nk, const types::key::DiscoPublic& dk,
      const disco::AllocateUDPRelayEndpointRequest& req, discoLogLevel) override {
    std::lock_guard lk(mu_);
    disco_.push_back(sentDisco{dst, nk, dk, req});
    return true;
  }
  void setNodeKeyForEpAddrLocked(const epAddr&, const types::key::NodePublic&) override {
    sockMu.AssertHeld();
  }
  int fallbackVARURegionForPeer(const types::key::NodePublic&) override { return fallbackRegion; }
  void populateCLIPingResponseLocked(vav::ipnstate::PingResult& res, base::Duration latency,
                                     const epAddr& p) override {
    sockMu.AssertHeld();
    res.LatencySeconds = latency.Seconds();
    res.Endpoint = p.String();
  }

 private:
  const bool asyncTasks_;
  std::mutex mu_;  // guards everything below
  types::key::DiscoPrivate discoPriv_;
  std::deque<std::function<void()>> tasks_;
  std::condition_variable idle_;  // running_ reached 0
  int running_ = 0;               // pool tasks not yet ended
  std::vector<sentDisco> disco_;
  std::vector<epAddr> udp_;
  std::vector<base::netip::AddrPort> varu_;
  std::vector<base::netip::AddrPort> cmm_;
  std::vector<std::string> logs_;
  relayManager rm_;  // last: its tasks may still reference the fields above
};

// Helpers.
inline base::netip::AddrPort AP(std::string_view s) { return *base::netip::ParseAddrPort(s); }
inline epAddr EP(std::string_view s) { return epAddr{AP(s), {}}; }
inline epAddr RelayEP(std::string_view s, uint32_t vni) {
  epAddr e{AP(s), {}};
  e.vni.Set(vni);
  return e;
}
inline types::key::NodePublic NodeKey(uint8_t b) {
  std::array<uint8_t, 32> raw{};
  raw.fill(b);
  return types::key::NodePublicFromRaw32(raw);
}
inline types::key::DiscoPublic DiscoKey(uint8_t b) {
  std::array<uint8_t, 32> raw{};
  raw.fill(b);
  return types::key::DiscoPublicFromRaw32(raw);
}

inline addrQuality AQ(std::string_view ap, base::Duration lat, uint32_t mtu = 0, uint32_t vni = 0) {
  addrQuality q;
  static_cast<epAddr&>(q) = vni ? RelayEP(ap, vni) : EP(ap);
  q.latency = lat;
  q.wireMTU = mtu;
  return q;
}

// A peer endpoint on a fake host.
class EndpointFixture : public ::testing::Test {
 protected:
  fakeHost h;
  std::shared_ptr<endpoint> ep;
  const types::key::DiscoPublic peerDisco = DiscoKey(0xEE);  // above any random own key mostly

  void SetUp() override { ep = make(false, false); }

  std::shared_ptr<endpoint> make(bool wgOnly, bool hbOff) {
    auto e = std::make_shared<endpoint>(&h, larkcfg::NodeID(1), NodeKey(1),
                                        base::netip::MustParseAddr("100.64.0.2"), hbOff, wgOnly);
    e->initFakeUDPAddr();
    return e;
  }

  void applyNode(std::vector<base::netip::AddrPort> eps, int home = 1, int cap = 130,
                 std::optional<types::key::DiscoPublic> dk = std::nullopt) {
    larkcfg::Node n;
    n.DiscoKey = dk.value_or(peerDisco);
    n.HomeVARU = home;
    n.Endpoints = std::move(eps);
    n.Cap = cap;
    ep->updateFromNode(larkcfg::NodeView(std::make_shared<const larkcfg::Node>(n)), hbOff,
                       lifetimeOn);
  }
  bool hbOff = false;
  bool lifetimeOn = false;

  base::Error sendOne() {
    static std::vector<uint8_t> b(108);
    std::span<uint8_t> s(b);
    return ep->send(std::span<const std::span<uint8_t>>(&s, 1), 8);
  }

  // Makes p the best path, trusted for d.
  void trustPath(const addrQuality& p, base::Duration d) {
    std::lock_guard lk(ep->mu);
    ep->setBestAddrLocked(p);
    ep->bestAddrAt = h.monoNow();
    ep->trustBestAddrUntil = h.monoNow().Add(d);
  }

  // The transaction IDs of pings sent to dst.
  std::vector<disco::TxID> pingsTo(const epAddr& dst) {
    h.runTasks();
    std::vector<disco::TxID> out;
    for (const auto& s : h.sentOf<disco::Ping>()) {
      if (s.dst == dst) out.push_back(std::get<disco::Ping>(s.msg).TxID);
    }
    return out;
  }

  bool pong(const disco::TxID& tx, const epAddr& src) {
    std::lock_guard lk(h.sockMu);
    return ep->handlePongConnLocked(disco::Pong{tx, AP("9.9.9.9:9")}, ep->discoLoad(), src);
  }
};

}  // namespace wgengine::magicsock::testing
