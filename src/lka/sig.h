// The network lock's signature over a node key, as the coordination records and status carry
// it. Its serialization, signing and checking belong to the update log.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/cbor/record.h"
#include "base/reflect.h"

namespace lka {

// The kind of a node-key signature.
enum class SigKind : uint8_t {};

// A signature over a node key (CBOR keys 1 to 6).
struct NodeKeySignature {
  ::lka::SigKind SigKind{};
  std::vector<uint8_t> Pubkey;
  std::vector<uint8_t> KeyID;
  std::vector<uint8_t> Signature;
  // The signature this one wraps, if any.
  std::shared_ptr<NodeKeySignature> Nested;
  std::vector<uint8_t> WrappingPubkey;

  // A deep copy: its own byte strings and its own copy of the Nested chain.
  std::shared_ptr<NodeKeySignature> Clone() const;

  LK_RECORD(NodeKeySignature, LK_FIELD(SigKind), LK_FIELD(Pubkey), LK_FIELD(KeyID),
            LK_FIELD(Signature), LK_FIELD(Nested), LK_FIELD(WrappingPubkey));
  LK_CBOR(NodeKeySignature, "lka.NodeKeySignature", LK_CBOR_FIELD(1, SigKind, kAlways),
          LK_CBOR_FIELD(2, Pubkey, kOmitEmpty), LK_CBOR_FIELD(3, KeyID, kOmitEmpty),
          LK_CBOR_FIELD(4, Signature, kOmitEmpty), LK_CBOR_FIELD(5, Nested, kOmitAbsent),
          LK_CBOR_FIELD(6, WrappingPubkey, kOmitEmpty));
};

// A deep copy of a possibly null signature; null stays null.
std::shared_ptr<NodeKeySignature> Clone(const NodeKeySignature* s);

}  // namespace lka
