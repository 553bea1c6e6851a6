// Updates from local clients and the coordination server: decoding never fails hard, and a
// decoded update re-encodes to canonical bytes that decode to the same update; validating it
// and applying it to the empty state fail cleanly.
#include <cstddef>
#include <cstdint>
#include <span>

#include "lka/aum.h"
#include "lka/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lka::AUM a;
  if (a.Unserialize(std::span<const uint8_t>(data, size))) return 0;
  const lka::MarshaledAUM canon = a.Serialize();
  lka::AUM again;
  if (again.Unserialize(canon) || again.Serialize() != canon) __builtin_trap();
  (void)a.Hash();
  (void)a.SigHash();
  (void)a.Parent();
  (void)a.StaticValidate();
  (void)a.DebugString();
  lka::State out;
  (void)lka::ApplyVerifiedAUM(lka::State{}, a, out);
  return 0;
}
