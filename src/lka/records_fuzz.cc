// Every record of the lock from untrusted bytes: decoding fails cleanly, and what decodes
// re-encodes to canonical bytes that decode to the same record.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/cbor/record.h"
#include "lka/aum.h"
#include "lka/lock_records.h"
#include "lka/sig.h"

namespace {

template <class T>
void roundTrip(std::span<const uint8_t> in) {
  T v{};
  if (base::cbor::Decode(in, v)) return;
  const std::vector<uint8_t> canon = base::cbor::Encode(v);
  T again{};
  if (base::cbor::Decode(canon, again) || base::cbor::Encode(again) != canon) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  roundTrip<lka::AUM>(in);
  roundTrip<lka::State>(in);
  roundTrip<lka::Key>(in);
  roundTrip<lka::AUMSignature>(in);
  roundTrip<lka::NodeKeySignature>(in);
  return 0;
}
