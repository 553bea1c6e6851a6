// Fuzzes the held-SYN parser with arbitrary IP packets: it never reads past the input, a packet
// it holds yields a reset that verifies and that is itself never taken for a new attempt.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/ipstack/packet.h"

using base::ipstack::SynInfo;
using base::ipstack::SynKind;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "packet fuzz: %s\n", what);
  std::abort();
}

void Check(std::span<const uint8_t> in, bool verify) {
  SynInfo info;
  if (base::ipstack::ClassifySyn(in, verify, &info) != SynKind::kSyn) return;
  if (info.key.family != 4 && info.key.family != 6) Die("held a packet of no family");
  if (info.ipHeaderLen + 20u > in.size()) Die("TCP header past the packet");
  uint8_t rst[60];
  size_t n = base::ipstack::BuildReset(info, rst);
  if (n != (info.key.family == 4 ? 40u : 60u)) Die("reset length");
  SynInfo back;
  if (base::ipstack::ClassifySyn({rst, n}, true, &back) != SynKind::kOther)
    Die("our reset reads as a new attempt");
  size_t ip = n - 20;
  if (info.key.family == 4 &&
      base::ipstack::ChecksumFinish(base::ipstack::ChecksumAdd({rst, 20}, 0)) != 0)
    Die("reset IPv4 header checksum");
  base::ipstack::FlowKey k;
  k.family = info.key.family;
  for (int i = 0; i < 16; i++) k.src[i] = info.key.dst[i], k.dst[i] = info.key.src[i];
  if (base::ipstack::ChecksumFinish(base::ipstack::ChecksumAdd(
          {rst + ip, 20}, base::ipstack::PseudoHeaderSum(k, 6, 20))) != 0)
    Die("reset TCP checksum");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check({data, size}, true);
  Check({data, size}, false);
  return 0;
}
