// Every key parser must accept or refuse any text without failing; an accepted text must
// re-marshal to a text that parses to the same key, and a refused one must leave the
// destination unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "types/key/chal.h"
#include "types/key/disco.h"
#include "types/key/hardware_attestation.h"
#include "types/key/machine.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/key/varu.h"

namespace {

template <class K>
void Check(std::string_view in) {
  K k;
  std::string before = k.MarshalText();
  if (k.UnmarshalText(in)) {
    if (k.MarshalText() != before) std::abort();
    return;
  }
  std::string text = k.MarshalText();
  K again;
  if (again.UnmarshalText(text) || again.MarshalText() != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace types::key;
  Check<NodePublic>(in);
  Check<NodePrivate>(in);
  Check<MachinePublic>(in);
  Check<MachinePrivate>(in);
  Check<DiscoPublic>(in);
  Check<ChallengePublic>(in);
  Check<NLPublic>(in);
  Check<NLPrivate>(in);
  Check<HardwareAttestationPublic>(in);
  (void)ParseNodePublicUntyped(in);
  (void)ParseMachinePublicUntyped(in);
  NodePublic bin;
  (void)bin.UnmarshalBinary(std::span(data, size));
  VARUMesh mesh;
  (void)mesh.UnmarshalJSON(in);
  return 0;
}
