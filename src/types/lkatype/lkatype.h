// Byte types of the network lock that the coordination records carry: serialized node-key
// signatures and updates, key identifiers, and the signature of one update.
#pragma once

#include <cstdint>
#include <vector>

#include "base/reflect.h"

namespace types::lkatype {

// One serialized node-key signature (the CBOR of a NodeKeySignature); empty means none.
// Standard base64 text in JSON.
using MarshaledSignature = std::vector<uint8_t>;

// One serialized authority update (the canonical CBOR of an AUM); base64 text in JSON.
using MarshaledAUM = std::vector<uint8_t>;

// Names a trusted lock key: for an Ed25519 key, its 32 public-key bytes. Base64 text in JSON.
using KeyID = std::vector<uint8_t>;

// One signature of a network-lock update: KeyID (CBOR key 1) and Signature (CBOR key 2). A
// member cannot share its record's name in C++, so the signature bytes are the member Sig,
// keyed "Signature".
struct Signature {
  std::vector<uint8_t> KeyID;  // the signer's key identifier
  std::vector<uint8_t> Sig;    // the 64-byte Ed25519 signature

  bool operator==(const Signature&) const = default;
  LK_RECORD(Signature, LK_FIELD(KeyID), LK_FIELD(Sig, "Signature"));
};

}  // namespace types::lkatype
