// Decoding and the LKMP and Geneve readers on hostile bytes: a verdict, never an abort.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/packet/geneve.h"
#include "net/packet/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Decode takes a mutable span, so the const input is copied first.
  std::vector<uint8_t> b(data, data + size);
  net::packet::Parsed p;
  p.Decode(b);
  (void)p.String();
  (void)p.IsEchoRequest();
  (void)p.IsEchoResponse();
  (void)p.IsError();
  (void)p.EchoIDSeq();
  (void)p.Payload();
  (void)p.Transport();
  (void)p.AsLarkspireRejectedHeader();
  (void)p.AsLKMPPing();
  (void)p.AsLKMPPong();
  (void)p.AsLKMPDiscoAdvertisement();
  // The header readers stop the process on the other IP version, so each call is guarded by the
  // version.
  if (p.IPVersion == 4) (void)p.IP4Header();
  if (p.IPVersion == 6) (void)p.IP6Header();
  if (p.IPVersion != 0 && (p.Src.Addr().Is4() == p.Dst.Addr().Is4())) {
    (void)net::packet::GenerateICMPHostUnreachable(p.Dst.Addr(), p.Src.Addr(), p);
  }
  net::packet::GeneveHeader g;
  // A null error means success; only a header that decoded is encoded again, into the 8 bytes it
  // needs.
  if (g.Decode(b) == nullptr) {
    std::vector<uint8_t> out(8);
    (void)g.Encode(out);
  }
  return 0;
}
