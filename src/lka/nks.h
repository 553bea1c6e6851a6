// Node-key signatures in their canonical byte form (CBOR, CTAP2 canonical), their signature
// hash, and the operations registration needs: signing a node key with a delegated credential,
// re-signing after a node-key rotation, and unwrapping an auth key that carries a credential.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "lka/sig.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/lkatype/lkatype.h"
#include "types/logger/logger.h"

namespace lka {

inline constexpr SigKind SigInvalid{0};
inline constexpr SigKind SigDirect{1};
inline constexpr SigKind SigRotation{2};
inline constexpr SigKind SigCredential{3};

// "invalid", "direct", "rotation", "credential", or "Sig?<%d>".
std::string SigKindName(SigKind k);

// The canonical bytes of s.
types::lkatype::MarshaledSignature Serialize(const NodeKeySignature& s);
// Reads a node-key signature (not necessarily canonical); the decoder's error on bad input.
base::Result<NodeKeySignature> Unserialize(std::span<const uint8_t> data);
// BLAKE2s-256 of the canonical bytes of a copy without Signature (Nested keeps its own).
std::array<uint8_t, 32> SigHash(const NodeKeySignature& s);

// A rotation signature of nodeKey that nests the credential, signed by priv (the 64-byte
// Ed25519 private key the credential delegates to).
base::Result<types::lkatype::MarshaledSignature> SignByCredential(
    std::span<const uint8_t> priv, const NodeKeySignature& credential,
    const types::key::NodePublic& nodeKey);
// The old signature re-signed for nodeKey by the lock key (unchanged when it already names
// nodeKey); long rotation chains are trimmed first.
base::Result<types::lkatype::MarshaledSignature> ResignNKS(
    const types::key::NLPrivate& priv, const types::key::NodePublic& nodeKey,
    const types::lkatype::MarshaledSignature& oldNKS);

// An auth key split into the key to send and its credential.
struct WrappedAuthKey {
  std::string authKey;  // the plain key; the only part ever sent
  bool wrapped = false;
  std::optional<NodeKeySignature> sig{};
  std::vector<uint8_t> priv{};  // the credential's Ed25519 private key
};
// Splits "key--LLsig-priv" (unpadded standard base64); a key that does not decode is logged
// and comes back whole, not wrapped.
WrappedAuthKey DecodeWrappedAuthkey(const std::string& authKey, const types::logger::Logf& logf);

}  // namespace lka
