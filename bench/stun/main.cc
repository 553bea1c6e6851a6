// One STUN round as the network report makes it, Request of a Binding request plus ParseResponse
// of a Binding success response, against zlib's crc32 of the request's 40 bytes; the round must
// not allocate.
#include <zlib.h>

#include <cstdio>

#include "bench.h"
#include "heapbytes.h"
#include "net/stun/stun.h"

int main() {
  net::stun::TxID tx = net::stun::NewTxID();
  // A response with SOFTWARE and XOR-MAPPED-ADDRESS 192.0.2.1:32853 for tx.
  uint8_t resp[] = {0x01, 0x01, 0x00, 0x14, 0x21, 0x12, 0xa4, 0x42, 0,    0,    0,    0,   0,   0,
                    0,    0,    0,    0,    0,    0,    0x80, 0x22, 0x00, 0x04, 't',  'e', 's', 't',
                    0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
  std::copy(tx.b.begin(), tx.b.end(), resp + 8);
  auto check = net::stun::ParseResponse(resp);
  if (!check || check->addr.String() != "192.0.2.1:32853") {
    std::fprintf(stderr, "stun: the response does not parse\n");
    return 1;
  }

  auto round = [&](int64_t n) {
    for (int64_t i = 0; i < n; i++) {
      tx.b[0] = uint8_t(i);
      auto req = net::stun::Request(tx);
      bench::DoNotOptimize(req);
      resp[8] = uint8_t(i);
      auto r = net::stun::ParseResponse(resp);
      bench::DoNotOptimize(r);
    }
  };
  bench::StartHeapCount();
  round(1000);
  bench::StopHeapCount();
  size_t allocs = bench::HeapAllocs();

  auto req = net::stun::Request(tx);
  auto res = bench::AlternateRounds(
      7, [&] { return bench::NsPerOp(round); },
      [&] {
        return bench::NsPerOp([&](int64_t n) {
          for (int64_t i = 0; i < n; i++) {
            req[8] = uint8_t(i);
            uLong c = crc32(0L, req.data(), uInt(req.size()));
            bench::DoNotOptimize(c);
          }
        });
      });
  bool ok = bench::Report("STUN Request plus ParseResponse vs crc32 of 40 bytes", "ns/op",
                          res.candidate, res.baseline, res.ratio, true, 4);
  std::printf("STUN Request plus ParseResponse: %zu allocations in 1000 rounds (target 0): %s\n",
              allocs, allocs == 0 ? "ok" : "MISSED");
  return ok && allocs == 0 ? 0 : 1;
}
