// endpoint::send of a 64-datagram batch on a trusted direct path against the same batch written
// with base::net's sendmmsg directly: the endpoint's choice of path, its lock section and its
// counters must cost under 5% of the write. Both sides write through one batch socket to a
// bound, unread loopback port, so only the endpoint's own work differs.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/net/net.h"
#include "base/workerpool.h"
#include "bench.h"
#include "wgengine/magicsock/endpoint.h"
#include "wgengine/magicsock/relaymanager.h"

namespace {

using namespace wgengine::magicsock;

constexpr int kBatch = 64;
constexpr int kPayload = 1400;
constexpr int kOffset = 8;

// The part of a magic socket the direct send path uses; the rest does nothing.
class benchHost final : public EndpointHost {
 public:
  benchHost(base::net::BatchConn* bc) : bc_(bc), rm_(this) { msgs_.resize(kBatch); }

  base::Context connCtx() override { return base::Background(); }
  bool noV4() override { return false; }
  bool noV6() override { return false; }
  bool debugLogging() override { return false; }
  bool closing() override { return false; }
  bool usingCachedNetmap() override { return false; }
  monoTime initializedAt() override { return monoTime(1); }
  types::logger::Logf logf() override { return types::logger::Discard; }
  types::key::NodePublic publicKeyAtomic() override { return {}; }
  types::key::DiscoPublic discoPublic() override { return {}; }
  std::string discoShort() override { return ""; }
  base::Result<std::pair<types::key::DiscoShared, types::key::DiscoPublic>> discoSharedWith(
      const types::key::DiscoPublic&) override {
    return std::unexpected(base::NewError("unused"));
  }
  std::string varuRegionCodeLocked(int) override { return ""; }
  relayManager& relayMgr() override { return rm_; }
  base::Mutex& mu() override { return mu_; }
  endpointOutboundMetrics& outboundMetrics() override { return om_; }
  ICMPPinger* wgPinger() override { return nullptr; }
  bool debugNeverDirectUDP() override { return false; }
  bool debugDisco() override { return false; }
  base::Clock& clock() override { return base::RealClock(); }
  monoTime monoNow() override { return lktime::mono::Now(); }
  void goTask(std::function<void()> fn) override { base::SharedPool().Submit(std::move(fn)); }
  base::Result<bool> sendDiscoMessage(const epAddr&, const types::key::NodePublic&,
                                      const types::key::DiscoPublic&, const disco::Message&,
                                      discoLogLevel) override {
    return false;
  }
  base::Result<bool> sendAddr(base::netip::AddrPort, const types::key::NodePublic&,
                              std::span<const uint8_t>, bool, bool) override {
    return false;
  }
  base::Error sendUDPBatch(const epAddr& dst, std::span<const std::span<uint8_t>> bufs,
                           int offset) override {
    return writeBatch(*bc_, msgs_, dst.ap, bufs, offset);
  }
  void enqueueCallMeMaybe(base::netip::AddrPort, std::shared_ptr<endpoint>) override {}
  base::Result<bool> sendDiscoAllocateUDPRelayEndpointRequest(
      const epAddr&, const types::key::NodePublic&, const types::key::DiscoPublic&,
      const disco::AllocateUDPRelayEndpointRequest&, discoLogLevel) override {
    return false;
  }
  void setNodeKeyForEpAddrLocked(const epAddr&, const types::key::NodePublic&) override {}
  int fallbackVARURegionForPeer(const types::key::NodePublic&) override { return 0; }
  void populateCLIPingResponseLocked(vav::ipnstate::PingResult&, base::Duration,
                                     const epAddr&) override {}

  // Writes each buffer from offset on to dst with one sendmmsg per kBatch (the baseline too).
  static base::Error writeBatch(base::net::BatchConn& bc, std::vector<base::net::Message>& msgs,
                                base::netip::AddrPort dst, std::span<const std::span<uint8_t>> bufs,
                                int offset) {
    for (size_t i = 0; i < bufs.size(); i++) {
      msgs[i].Buf = bufs[i].subspan(size_t(offset));
      msgs[i].Addr = dst;
    }
    auto r = bc.WriteBatch(std::span(msgs.data(), bufs.size()));
    return r.has_value() ? nullptr : r.error();
  }

 private:
  base::net::BatchConn* bc_;
  std::vector<base::net::Message> msgs_;
  base::Mutex mu_;
  endpointOutboundMetrics om_;
  relayManager rm_;
};

}  // namespace

int main() {
  auto sink = base::net::ListenPacket("udp4", "127.0.0.1:0");
  auto src = base::net::ListenPacket("udp4", "127.0.0.1:0");
  if (!sink.has_value() || !src.has_value()) {
    std::printf("endpoint_send: cannot open loopback sockets\n");
    return 1;
  }
  auto* bc = dynamic_cast<base::net::BatchConn*>(src->get());
  if (!bc) {
    std::printf("endpoint_send: no batch socket\n");
    return 1;
  }
  auto dst = base::netip::AddrPortFrom(base::netip::MustParseAddr("127.0.0.1"),
                                       (*sink)->LocalAddr().IP.Port());

  std::vector<std::vector<uint8_t>> store(kBatch, std::vector<uint8_t>(kOffset + kPayload, 0x5a));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());

  benchHost host(bc);
  auto ep = std::make_shared<endpoint>(&host, larkcfg::NodeID(1), types::key::NodePublic(),
                                       base::netip::MustParseAddr("100.64.0.2"), true, false);
  ep->initFakeUDPAddr();
  {
    std::lock_guard lk(ep->mu);
    addrQuality best;
    best.ap = dst;
    best.latency = base::Millisecond;
    best.wireMTU = 1500;
    ep->setBestAddrLocked(best);
    ep->trustBestAddrUntil = host.monoNow().Add(base::Hour);
  }

  std::vector<base::net::Message> msgs(kBatch);
  auto baseline = [&](int64_t n) {
    for (int64_t i = 0; i < n; i++) {
      auto err = benchHost::writeBatch(*bc, msgs, dst, bufs, kOffset);
      bench::DoNotOptimize(err);
    }
  };
  auto candidate = [&](int64_t n) {
    for (int64_t i = 0; i < n; i++) {
      auto err = ep->send(bufs, kOffset);
      bench::DoNotOptimize(err);
    }
  };
  // The write dominates and the machine is shared: alternate short rounds of the two so drift
  // hits both alike, and compare the medians.
  const bench::Alternated m = bench::AlternateRounds(
      21, [&] { return bench::NsPerOp(candidate, 1, 20); },
      [&] { return bench::NsPerOp(baseline, 1, 20); });
  double base = m.baseline;
  double cand = m.candidate;
  // Packets per second: the baseline's time over the candidate's.
  bool ok = bench::Report("endpoint_send (64 x 1400 B, trusted direct)", "ns/batch", cand, base,
                          base / cand, false, 0.95);
  return ok ? 0 : 1;
}
