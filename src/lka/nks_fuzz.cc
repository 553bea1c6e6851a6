// Node-key signatures from the coordination server: decoding and re-encoding never fail hard,
// and checking a decoded signature against the node key and trusted key it names (or against
// one taken from the input) ends in a verdict, never an abort.
#include <cstddef>
#include <cstdint>
#include <span>

#include "lka/nks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = lka::Unserialize(std::span<const uint8_t>(data, size));
  if (!s) return 0;
  auto again = lka::Unserialize(lka::Serialize(*s));
  if (!again || lka::Serialize(*again) != lka::Serialize(*s)) __builtin_trap();
  (void)lka::SigHash(*s);
  (void)lka::UnverifiedWrappingPublic(*s);
  (void)lka::RotationDetailsOf(*s);

  types::key::NodePublic node;
  (void)node.UnmarshalBinary(s->Pubkey);
  lka::Key key{.Kind = 1, .Votes = 1, .Public = std::nullopt, .Meta = std::nullopt};
  if (auto id = lka::UnverifiedAuthorizingKeyID(*s)) key.Public = *id;
  const base::Error err = lka::VerifySignature(*s, node, key);
  // A signature that verifies names the node key it was checked for.
  if (!err && s->SigKind != lka::SigCredential && s->Pubkey != node.MarshalBinary())
    __builtin_trap();
  return 0;
}
