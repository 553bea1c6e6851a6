// Received datagrams: classification and the receive path (packetLooksLike, receiveIP), and
// disco dispatch of any plaintext behind a valid sealed header (handleDiscoMessage).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "disco/disco.h"
#include "larkcfg/larkcfg.h"
#include "net/netmon/netmon.h"
#include "util/eventbus/bus.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/magicsock/conn.h"

namespace {

using wgengine::magicsock::Conn;

struct Fixture {
  Fixture() {
    bus = util::eventbus::New();
    wgengine::magicsock::Options o;
    o.EventBus = bus;
    o.Logf = [](std::string_view, std::span<const types::logger::Arg>) {};
    o.NetMon = net::netmon::Monitor::NewStatic();
    o.Metrics = &registry;
    conn = std::move(*Conn::NewConn(std::move(o)));
    (void)conn->SetPrivateKey(types::key::NewNode());
    peerDisco = types::key::NewDisco();
    larkcfg::Node self, peer;
    self.ID = larkcfg::NodeID(1);
    self.Key = conn->publicKeyAtomic();
    peer.ID = larkcfg::NodeID(2);
    peer.Key = types::key::NewNode().Public();
    peer.DiscoKey = peerDisco.Public();
    base::netip::Prefix p;
    (void)p.UnmarshalText("100.64.0.2/32");
    peer.Addresses = std::vector<base::netip::Prefix>{p};
    peerKey = peer.Key;
    conn->SetNetworkMap(larkcfg::NodeView(std::make_shared<const larkcfg::Node>(self)),
                        {larkcfg::NodeView(std::make_shared<const larkcfg::Node>(peer))});
    shared = *peerDisco.Shared(conn->discoPublic());
  }
  std::shared_ptr<util::eventbus::Bus> bus;
  util::usermetric::Registry registry;
  std::unique_ptr<Conn> conn;
  types::key::DiscoPrivate peerDisco;
  types::key::DiscoShared shared;
  types::key::NodePublic peerKey;
};

Fixture& F() {
  static Fixture* f = new Fixture;
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = F();
  std::span<const uint8_t> in(data, size);
  (void)Conn::packetLooksLike(in);

  // The receive path, from a source chosen by the first byte (plain or relayed path).
  uint16_t port = size > 0 ? uint16_t(4000 + data[0]) : 4000;
  auto src = base::netip::AddrPortFrom(base::netip::AddrFrom4({127, 0, 0, 1}), port);
  std::vector<uint8_t> buf(in.begin(), in.end());
  wgengine::magicsock::epAddrEndpointCache cache;
  wireguard::conn::ReceivedPacket slot{.Offset = 0, .Size = ptrdiff_t(buf.size()), .Endpoint = {}};
  (void)f.conn->receiveIP(buf, src, cache, slot);

  // The input as the plaintext of a sealed packet from the known peer, over UDP and over VARU.
  std::vector<uint8_t> pkt;
  if (!disco::AppendSealed(pkt, f.peerDisco.Public(), f.shared, in)) {
    wgengine::magicsock::epAddr udp{.ap = src, .vni = {}};
    f.conn->handleDiscoMessage(pkt, udp, false, {}, wgengine::magicsock::kDiscoRXPathUDP);
    wgengine::magicsock::epAddr varu{.ap = base::netip::AddrPortFrom(disco::VARUMagicIPAddr(), 1),
                                     .vni = {}};
    f.conn->handleDiscoMessage(pkt, varu, false, f.peerKey, wgengine::magicsock::kDiscoRXPathVARU);
  }
  return 0;
}
