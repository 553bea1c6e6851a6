// Node-key signatures in their canonical byte form (CBOR, CTAP2 canonical), their signature
// hash, and the operations registration needs: signing a node key with a delegated credential,
// re-signing after a node-key rotation, and unwrapping an auth key that carries a credential.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "lka/lock_records.h"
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

// The rotation key of s: its own WrappingPubkey, else (for a rotation) that of its Nested, and so
// on inward; empty when there is none.
std::span<const uint8_t> UnverifiedWrappingPublic(const NodeKeySignature& s);
// The KeyID of the trusted key that authorised s: a direct or credential signature's own, a
// rotation's innermost one. Errors: "invalid signature: no keyID present", "invalid signature:
// rotation signature missing nested signature", "unhandled signature type: %v".
base::Result<std::vector<uint8_t>> UnverifiedAuthorizingKeyID(const NodeKeySignature& s);

// Checks that s authorises nodeKey under the trusted key named by its authorising KeyID. Direct
// and credential signatures verify under the ZIP 215 rules, rotation layers by plain RFC 8032
// against the chain's rotation key. A failure n levels down the chain carries n "nested: "
// prefixes.
base::Error VerifySignature(const NodeKeySignature& s, const types::key::NodePublic& nodeKey,
                            const Key& key);

// What a rotation chain says about the node keys it replaced.
struct RotationDetails {
  std::vector<types::key::NodePublic> PrevNodeKeys;  // newest first
  // For each of PrevNodeKeys, the rotation key that retired it: the one the level naming it
  // hands on to the level above (UnverifiedWrappingPublic of that level). Only whoever holds a
  // node's own rotation key can retire that node's key.
  std::vector<std::vector<uint8_t>> PrevRotationKeys;
  // The innermost signature that is not a rotation; null when the chain ends in a rotation.
  std::shared_ptr<NodeKeySignature> InitialSig;
};
// The details of a rotation signature; none for another kind. Error: "nested pubkey: %v".
base::Result<std::optional<RotationDetails>> RotationDetailsOf(const NodeKeySignature& s);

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
  // Why a key holding "--LL" could not be split; authKey is then empty. The text after "--LL"
  // holds a private key, so such a key is never sent on as a plain one.
  base::Error err{};
};
// Splits "key--LLsig-priv" (unpadded standard base64). A key without "--LL" comes back whole;
// one whose credential does not decode is logged (the reason only, never the key) and comes back
// with err set.
WrappedAuthKey DecodeWrappedAuthkey(const std::string& authKey, const types::logger::Logf& logf);

}  // namespace lka
