// The lock's records and disablement check against reference implementations doing the same
// work: decoding a 512-key checkpoint into records against libcbor's cbor_load of the same
// bytes (target <= 1.0), and one disablement derivation against the argon2 command line with
// the same parameters (target <= 1.1).
#include <cbor.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench.h"
#include "lka/aum.h"
#include "lka/disablement_salt.h"
#include "lka/state.h"

namespace {

lka::MarshaledAUM checkpoint512() {
  lka::AUM a;
  a.MessageKind = lka::AUMCheckpoint;
  a.PrevAUMHash = std::vector<uint8_t>(32, 0xab);
  lka::State s;
  s.DisablementValues.emplace();
  for (int i = 0; i < 32; i++) s.DisablementValues->push_back(std::vector<uint8_t>(32, uint8_t(i)));
  s.Keys.emplace();
  for (int i = 0; i < 512; i++) {
    lka::Key k;
    k.Kind = 1;
    k.Votes = 1 + uint64_t(i % 7);
    k.Public = std::vector<uint8_t>(32, uint8_t(i));
    (*k.Public)[1] = uint8_t(i >> 8);
    k.Meta = {{{"name", "key " + std::to_string(i)}, {"owner", "admin"}}};
    s.Keys->push_back(k);
  }
  s.StateID1 = 0x1234567890;
  a.State = s;
  a.Signatures = {{std::vector<uint8_t>(32, 1), std::vector<uint8_t>(64, 2)}};
  return a.Serialize();
}

}  // namespace

int main() {
  bool ok = true;
  const lka::MarshaledAUM bytes = checkpoint512();
  {
    lka::AUM probe;
    cbor_load_result res;
    cbor_item_t* it = cbor_load(bytes.data(), bytes.size(), &res);
    if (probe.Unserialize(bytes) || !it || res.read != bytes.size()) {
      std::fprintf(stderr, "checkpoint does not decode\n");
      return 1;
    }
    cbor_decref(&it);
  }
  auto r = bench::AlternateRounds(
      9,
      [&] {
        return bench::NsPerOp(
            [&](int64_t n) {
              for (int64_t i = 0; i < n; i++) {
                lka::AUM a;
                bench::DoNotOptimize(a.Unserialize(bytes));
                bench::DoNotOptimize(a);
              }
            },
            3);
      },
      [&] {
        return bench::NsPerOp(
            [&](int64_t n) {
              for (int64_t i = 0; i < n; i++) {
                cbor_load_result res;
                cbor_item_t* it = cbor_load(bytes.data(), bytes.size(), &res);
                bench::DoNotOptimize(it);
                cbor_decref(&it);
              }
            },
            3);
      });
  ok &= bench::Report("decode 512-key checkpoint vs cbor_load", "ns", r.candidate, r.baseline,
                      r.ratio, true, 1.0);

  const std::string secret = "bench disablement secret";
  const std::string cli = "printf %s '" + secret + "' | argon2 '" +
                          std::string(lka::kDisablementSalt) +
                          "' -i -t 4 -m 14 -p 4 -l 32 -r >/dev/null";
  auto d = bench::AlternateRounds(
      7,
      [&] {
        return bench::SecondsOf([&] {
          bench::DoNotOptimize(lka::DisablementKDF(std::span<const uint8_t>(
              reinterpret_cast<const uint8_t*>(secret.data()), secret.size())));
        });
      },
      [&] {
        return bench::SecondsOf([&] {
          if (std::system(cli.c_str()) != 0) std::fprintf(stderr, "argon2 CLI failed\n");
        });
      });
  ok &= bench::Report("disablement check vs argon2 CLI", "s", d.candidate, d.baseline, d.ratio,
                      true, 1.1);
  return ok ? 0 : 1;
}
