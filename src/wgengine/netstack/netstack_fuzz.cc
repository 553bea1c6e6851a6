// Fuzzes the stack's packet decisions and its link endpoint with arbitrary packets: the inbound
// and outbound hooks' tests, the echo reply, the queue router, and the outbound path that splits
// what the stack's TUN hands over (any offload header) into queued packets. Nothing aborts, and
// every buffer goes back to the pool.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/json/json.h"
#include "wgengine/netstack/netstack.h"

namespace wgengine::netstack {

// Reaches the decisions of an Impl that has no stack.
struct ImplTestPeer {
  struct noBackend final : Backend {
    std::optional<uint16_t> PeerAPIPort(const base::netip::Addr&) const override { return 8080; }
    bool ShouldInterceptTCPPort(uint16_t p) const override { return p == 443; }
    bool ShouldInterceptVIPServiceTCPPort(const base::netip::AddrPort&) const override {
      return true;
    }
    bool ShouldHandleViaIP(const base::netip::Addr&) const override { return false; }
    bool ShouldForwardToVia(const base::netip::Addr&) const override { return true; }
    TCPFlowHandler TCPHandlerForDst(const base::netip::AddrPort&,
                                    const base::netip::AddrPort&) override {
      return {};
    }
  };

  std::shared_ptr<Impl> ns{new Impl()};
  std::unique_ptr<linkEndpoint> ep;

  ImplTestPeer() {
    ns->init();
    Impl* raw = ns.get();
    ns->linkEP_ = std::make_unique<linkEndpoint>(
        1280, 0, [raw](const PacketBuffer& p) { return raw->outboundQueueForPacket(p); });
    ns->lb_ = std::make_shared<noBackend>();
    larkcfg::Node n;
    (void)base::json::Unmarshal(
        R"({"ID":1,"Addresses":["100.64.0.1/32","fd7a:115c:a1e0::1/128"],
            "CapMap":{"service-host":[{"svc:web":["100.100.0.7"]}]}})",
        n);
    auto nm = std::make_shared<types::netmap::NetworkMap>();
    nm->SelfNode = larkcfg::NodeView(std::make_shared<const larkcfg::Node>(n));
    ns->UpdateNetstackIPs(nm);
    types::netmap::IPServiceMappings m;
    m[base::netip::MustParseAddr("100.100.0.7")] = larkcfg::ServiceName("svc:web");
    ns->UpdateIPServiceMappings(m);
    ns->UpdateActiveVIPServices({"svc:web"});
    ns->ready_ = true;
  }

  void One(const uint8_t* data, size_t size) {
    if (size < 12) return;
    const uint8_t mode = data[0];
    ns->ProcessSubnets = mode & 1;
    ns->ProcessLocalIPs = mode & 2;
    ns->CheckLocalTransportEndpoints = mode & 4;
    base::ipstack::VnetHdr h;
    std::memcpy(&h, data + 1, sizeof h);
    std::vector<uint8_t> pkt(data + 11, data + size);
    {
      std::vector<uint8_t> b = pkt;
      net::packet::Parsed p;
      p.Decode(b);
      (void)ns->shouldProcessInbound(p);
      if (ns->shouldHandlePing(p)) (void)echoReplyFor(p);
      // The stack's own echo answer, also into a buffer too short for most replies.
      if (p.IsEchoRequest()) {
        uint8_t small[48];
        (void)echoReplyInto(p, small);
      }
      (void)ns->linkEP_->gro(p, nullptr);
    }
    {
      std::vector<uint8_t> b = pkt;
      net::packet::Parsed p;
      p.Decode(b);
      // Outbound, apart from the user-space ping (the backend refuses every 4via6 target).
      (void)ns->handleLocalPackets(p, *tun(), nullptr);
    }
    if (auto b = PacketBuffer::New(pkt)) (void)ns->outboundQueueForPacket(*b);
    // The outbound path: split into the queues, then taken out again.
    std::vector<uint8_t> b = pkt;
    ns->linkEP_->deliverOutbound(b, h);
    auto ctx = ctxDone();
    for (int q = 1; q < outboundQueueLimit; q++)
      while (ns->linkEP_->ReadContext(ctx, q)) {
      }
  }

  static net::lktun::Wrapper* tun() {
    static auto* w = net::lktun::Wrapper::Wrap({}, net::lktun::NewFake(), nullptr, nullptr).release();
    return w;
  }
  static const base::Context& ctxDone() {
    static const base::Context c = [] {
      auto [ctx, cancel] = base::WithCancel(base::Background());
      cancel();
      return ctx;
    }();
    return c;
  }
};

}  // namespace wgengine::netstack

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* peer = new wgengine::netstack::ImplTestPeer();
  const int64_t live = wgengine::netstack::PacketBuffer::Live();
  peer->One(data, size);
  if (wgengine::netstack::PacketBuffer::Live() != live) {
    std::fprintf(stderr, "netstack fuzz: a packet buffer was not given back\n");
    std::abort();
  }
  return 0;
}
