// The relay's packet classification over a fixed endpoint table: one open endpoint (both
// clients bound) and one still connecting. The first input byte picks the source address and,
// with its top bit set, seals the rest as a control message from client 0, so the fuzzer also
// reaches the handshake behind the box.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "disco/disco.h"
#include "net/packet/geneve.h"
#include "net/udprelay/server.h"

namespace {

using base::netip::AddrPort;
using net::udprelay::Server;

struct Fixture {
  types::key::DiscoPrivate c0 = types::key::NewDisco(), c1 = types::key::NewDisco();
  std::shared_ptr<Server> s;
  uint32_t openVNI = 0;
  AddrPort srcs[3];

  std::vector<uint8_t> control(uint32_t vni, const types::key::DiscoPrivate& from,
                               std::span<const uint8_t> plain) {
    std::vector<uint8_t> b(8);
    net::packet::GeneveHeader h;
    h.VNI.Set(vni);
    h.Control = true;
    h.Protocol = net::packet::GeneveProtocolDisco;
    (void)h.Encode(b);
    (void)disco::AppendSealed(b, from.Public(), *from.Shared(s->DiscoPublicKey()), plain);
    return b;
  }
  void bind(const types::key::DiscoPrivate& k, const types::key::DiscoPublic& other, AddrPort src) {
    disco::BindUDPRelayEndpoint m;
    m.VNI = openVNI;
    m.Generation = 1;
    m.RemoteKey = other;
    std::vector<uint8_t> plain, reply;
    m.AppendMarshal(plain);
    auto r = s->handlePacket(src, control(openVNI, k, plain), reply);
    auto opened = disco::OpenAndParse(r.out.subspan(8), k);
    if (!opened) std::abort();
    disco::BindUDPRelayEndpointAnswer a;
    static_cast<disco::BindUDPRelayEndpointCommon&>(a) =
        std::get<disco::BindUDPRelayEndpointChallenge>(opened->Msg);
    plain.clear();
    a.AppendMarshal(plain);
    (void)s->handlePacket(src, control(openVNI, k, plain), reply);
  }

  Fixture() {
    net::udprelay::ServerOptions opts;
    opts.ListenHost4 = "127.0.0.1";
    opts.BindIPv6 = false;
    s = *Server::NewServer([](std::string_view, std::span<const types::logger::Arg>) {}, 0, true,
                           nullptr, opts);
    srcs[0] = *base::netip::ParseAddrPort("192.0.2.1:1000");
    srcs[1] = *base::netip::ParseAddrPort("[2001:db8::2]:2000");
    srcs[2] = *base::netip::ParseAddrPort("192.0.2.3:3000");
    s->SetStaticAddrPorts({srcs[2]});
    openVNI = s->AllocateEndpoint(c0.Public(), c1.Public())->VNI;
    bind(c0, c1.Public(), srcs[0]);
    bind(c1, c0.Public(), srcs[1]);
    (void)s->AllocateEndpoint(c0.Public(), types::key::NewDisco().Public());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  AddrPort src = f->srcs[data[0] % 3];
  std::vector<uint8_t> reply;
  std::vector<uint8_t> dgram = (data[0] & 0x80) ? f->control(f->openVNI, f->c0, rest)
                                                : std::vector<uint8_t>(rest.begin(), rest.end());
  auto r = f->s->handlePacket(src, dgram, reply);
  // Forwarded data is the datagram itself; replies go back to their source only.
  if (r.isData && (r.out.size() != dgram.size() || !r.dst.IsValid())) std::abort();
  if (!r.isData && r.dst.IsValid() && r.dst != src) std::abort();
  return 0;
}
