/*
 * Makes, checks and renews node key signatures, which form a chain: rotations on the outside, each
 * nesting an older signature, down to a direct signature or a credential. Signing and checking
 * share SigHash, which covers the nested levels, so chains are built and signed from the inside
 * out. The given lock key checks the innermost level, and each rotation is checked with the
 * wrapping key found below it. ResignNKS and SignByCredential add a level, VerifySignature walks
 * down the levels, and DecodeWrappedAuthkey yields the credential and private key that
 * SignByCredential takes.
 */
#include "lka/nks.h"

#include <algorithm>

#include "base/crypto/blake2s.h"
#include "base/crypto/ed25519.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "lka/chain.h"

namespace lka {

namespace {

// The result is unsigned: callers take SigHash of it as it stands and then fill in Signature.
NodeKeySignature rotation(const types::key::NodePublic& nodeKey,
                          std::shared_ptr<NodeKeySignature> nested) {
  NodeKeySignature s;
  s.SigKind = SigRotation;
  s.Pubkey = nodeKey.MarshalBinary();
  s.Nested = std::move(nested);
  return s;
}

// Keeps a rotation chain within the decoder's nesting limit: a chain of more than 15 levels is
// rebuilt as its innermost signature wrapped again with the 14 newest node keys, so that one more
// rotation still decodes. Levels are counted rather than node keys, so that a chain starting at a
// credential (which names no node key) is trimmed as soon as one starting at a direct signature.
base::Result<std::shared_ptr<NodeKeySignature>> trimChain(std::shared_ptr<NodeKeySignature> s,
                                                          const types::key::NLPrivate& priv) {
  if (s->SigKind != SigRotation) return s;
  std::vector<std::vector<uint8_t>> keys;
  std::shared_ptr<NodeKeySignature> inner = s;
  size_t levels = 0;
  for (;;) {
    levels++;
    // Keys are gathered newest first; a credential at the bottom counts as a level but adds no
    // key.
    if (!inner->Pubkey.empty()) keys.push_back(inner->Pubkey);
    if (inner->SigKind != SigRotation || !inner->Nested) break;
    inner = inner->Nested;
  }
  // A direct signature under 15 rotations has 16 levels. It is rebuilt as 14 rotations over the
  // same signature, 15 in all, and the rotation that ResignNKS then adds makes 16 again. The test
  // on keys.size() keeps index 13 below in range.
  if (levels <= 15 || keys.size() < 14) return s;
  std::shared_ptr<NodeKeySignature> out = inner;
  // Goes from the oldest kept key to the newest, so keys[0] ends up outermost. Each wrap must be
  // signed before the next one nests it, because the next hash covers its signature.
  for (int i = 13; i >= 0; i--) {
    auto wrap = std::make_shared<NodeKeySignature>();
    wrap->SigKind = SigRotation;
    wrap->Pubkey = keys[size_t(i)];
    wrap->Nested = out;
    auto h = SigHash(*wrap);
    // The new wraps carry no wrapping key, so they verify only if priv belongs to the one found at
    // inner.
    auto sig = priv.SignNKS(h);
    if (!sig) return base::Unexpected(sig.error());
    wrap->Signature = std::move(*sig);
    out = wrap;
  }
  return out;
}

}  // namespace

// Takes the outermost wrapping key present, looking no further than the first level that is not a
// rotation. The span points into s or a level below it, so it must not outlive them; it is empty
// when no key is found. No signature is checked.
std::span<const uint8_t> UnverifiedWrappingPublic(const NodeKeySignature& s) {
  const NodeKeySignature* p = &s;
  while (p->WrappingPubkey.empty() && p->SigKind == SigRotation && p->Nested) p = p->Nested.get();
  return p->WrappingPubkey;
}

// Walks down to the direct signature or credential and copies its key ID. Nothing is verified on
// the way, so the ID is only what the chain claims.
base::Result<std::vector<uint8_t>> UnverifiedAuthorizingKeyID(const NodeKeySignature& s) {
  const NodeKeySignature* p = &s;
  for (;;) {
    if (p->SigKind == SigDirect || p->SigKind == SigCredential) {
      if (p->KeyID.empty())
        return base::Unexpected(base::NewError("invalid signature: no keyID present"));
      return p->KeyID;
    }
    if (p->SigKind != SigRotation) {
      return base::Unexpected(
          base::Errorf("unhandled signature type: %v", SigKindName(p->SigKind)));
    }
    if (!p->Nested) {
      return base::Unexpected(
          base::NewError("invalid signature: rotation signature missing nested signature"));
    }
    p = p->Nested.get();
  }
}

namespace {

// Checks one level of the chain for nodeKey; for a rotation, sets next to the level below and
// nextKey to the node key it must name.
base::Error verifyLevel(const NodeKeySignature& s, const types::key::NodePublic& nodeKey,
                        const Key& key, const NodeKeySignature*& next,
                        types::key::NodePublic& nextKey) {
  next = nullptr;
  if (s.SigKind != SigCredential && s.Pubkey != nodeKey.MarshalBinary()) {
    return base::NewError("signature does not authorize nodeKey");
  }
  const std::array<uint8_t, 32> hash = SigHash(s);
  if (s.SigKind == SigDirect || s.SigKind == SigCredential) {
    if (s.Nested) {
      return base::Errorf("invalid signature: signatures of type %v cannot nest another signature",
                          SigKindName(s.SigKind));
    }
    // The same ZIP 215 check as update signatures, texts included.
    return SignatureVerify(AUMSignature{.KeyID = {}, .Signature = s.Signature}, AUMHash(hash), key);
  }
  if (s.SigKind != SigRotation) {
    return base::Errorf("unhandled signature type: %v", SigKindName(s.SigKind));
  }
  if (!s.Nested) return base::NewError("nested signatures must nest a signature");
  // The key comes from the levels below, so a level's own wrapping key has no say over its own
  // signature, only over rotations put on top of it.
  const std::span<const uint8_t> rot = UnverifiedWrappingPublic(*s.Nested);
  if (rot.empty()) return base::NewError("missing rotation key");
  if (rot.size() != 32) return base::Errorf("bad rotation key length: %d", rot.size());
  auto pub = base::crypto::Ed25519PublicKey::FromBytes(rot);
  if (!pub || !base::crypto::Verify(*pub, hash, s.Signature)) {
    return base::NewError("invalid signature");
  }
  // Above a credential nextKey stays zero, since the next round does not compare it.
  nextKey = types::key::NodePublic();
  if (s.Nested->SigKind != SigCredential) {
    if (base::Error err = nextKey.UnmarshalBinary(s.Nested->Pubkey)) {
      return base::Errorf("nested pubkey: %v", err);
    }
  }
  next = s.Nested.get();
  return nullptr;
}

}  // namespace

base::Error VerifySignature(const NodeKeySignature& s, const types::key::NodePublic& nodeKey,
                            const Key& key) {
  // Walk the chain rather than recurse; a failure gets one "nested: " per level above it.
  const NodeKeySignature* cur = &s;
  types::key::NodePublic nk = nodeKey;
  size_t depth = 0;
  base::Error err;
  for (;;) {
    const NodeKeySignature* next = nullptr;
    types::key::NodePublic nextKey;
    err = verifyLevel(*cur, nk, key, next, nextKey);
    if (err || next == nullptr) break;
    cur = next;
    nk = nextKey;
    depth++;
  }
  for (; err && depth > 0; depth--) err = base::Errorf("nested: %w", err);
  return err;
}

base::Result<std::optional<RotationDetails>> RotationDetailsOf(const NodeKeySignature& s) {
  // Not being a rotation is no error: the result holds an empty optional.
  if (s.SigKind != SigRotation) return std::optional<RotationDetails>();
  RotationDetails d;
  // Starts below s, so its own key is left out and the latest replaced key comes first. Both lists
  // grow together, so index i in each means the same level. A credential without a node key adds
  // to neither but still becomes InitialSig.
  for (std::shared_ptr<NodeKeySignature> p = s.Nested; p; p = p->Nested) {
    if (!p->Pubkey.empty()) {
      types::key::NodePublic k;
      if (base::Error err = k.UnmarshalBinary(p->Pubkey)) {
        return base::Unexpected(base::Errorf("nested pubkey: %v", err));
      }
      d.PrevNodeKeys.push_back(k);
      const std::span<const uint8_t> rot = UnverifiedWrappingPublic(*p);
      d.PrevRotationKeys.emplace_back(rot.begin(), rot.end());
    }
    if (p->SigKind != SigRotation) {
      d.InitialSig = p;
      break;
    }
  }
  return std::optional<RotationDetails>(std::move(d));
}

std::string SigKindName(SigKind k) {
  switch (uint8_t(k)) {
    case 0:
      return "invalid";
    case 1:
      return "direct";
    case 2:
      return "rotation";
    case 3:
      return "credential";
  }
  return base::Sprintf("Sig?<%d>", int(uint8_t(k)));
}

types::lkatype::MarshaledSignature Serialize(const NodeKeySignature& s) {
  return base::cbor::Encode(s);
}

base::Result<NodeKeySignature> Unserialize(std::span<const uint8_t> data) {
  NodeKeySignature s;
  if (base::Error err = base::cbor::Decode(data, s)) return base::Unexpected(err);
  return s;
}

std::array<uint8_t, 32> SigHash(const NodeKeySignature& s) {
  // The signature is left out at this level only; nested ones stay in.
  NodeKeySignature unsigned_ = s;
  // Only the copy is changed. Since a nested signature is part of the hash, replacing one
  // invalidates the levels above it.
  unsigned_.Signature.clear();
  const std::vector<uint8_t> b = base::cbor::Encode(unsigned_);
  base::crypto::Blake2s h;
  h.Write(b);
  return h.Sum();
}

base::Result<types::lkatype::MarshaledSignature> SignByCredential(
    std::span<const uint8_t> priv, const NodeKeySignature& credential,
    const types::key::NodePublic& nodeKey) {
  if (credential.SigKind != SigCredential) {
    return base::Unexpected(base::Errorf("wrapped signature must be a credential, got %v",
                                         SigKindName(credential.SigKind)));
  }
  // The 64 bytes are the seed followed by the public key, and only the first 32 are used. They
  // must match the credential's wrapping key, or the result fails VerifySignature.
  if (priv.size() != 64) return base::Unexpected(base::NewError("ed25519: bad private key length"));
  NodeKeySignature s = rotation(nodeKey, std::make_shared<NodeKeySignature>(credential));
  auto seed = base::crypto::Ed25519Seed(priv.first<32>());
  auto key = base::crypto::Ed25519PrivateKey::FromSeed(seed);
  auto h = SigHash(s);
  auto sig = base::crypto::Sign(key, h);
  s.Signature.assign(sig.Bytes().begin(), sig.Bytes().end());
  return Serialize(s);
}

base::Result<types::lkatype::MarshaledSignature> ResignNKS(
    const types::key::NLPrivate& priv, const types::key::NodePublic& nodeKey,
    const types::lkatype::MarshaledSignature& oldNKS) {
  auto old = Unserialize(oldNKS);
  if (!old) return base::Unexpected(base::Errorf("decoding NKS: %w", old.error()));
  // For an unchanged node key the old bytes go back as they are, so repeated calls do not lengthen
  // the chain.
  if (old->Pubkey == nodeKey.MarshalBinary()) return oldNKS;
  auto trimmed = trimChain(std::make_shared<NodeKeySignature>(std::move(*old)), priv);
  if (!trimmed) {
    return base::Unexpected(base::Errorf("trimming rotation signature chain: %w", trimmed.error()));
  }
  NodeKeySignature s = rotation(nodeKey, *trimmed);
  auto sig = priv.SignNKS(SigHash(s));
  if (!sig) return base::Unexpected(sig.error());
  s.Signature = std::move(*sig);
  return Serialize(s);
}

WrappedAuthKey DecodeWrappedAuthkey(const std::string& authKey, const types::logger::Logf& logf) {
  // For "k1--LLAAA-BBB" at is 2, the signature text is "AAA", the private key text "BBB" and the
  // returned authKey "k1". Without the marker the key is returned whole.
  size_t at = authKey.find("--LL");
  if (at == std::string::npos) return WrappedAuthKey{.authKey = authKey};
  // The reason alone is logged and returned: the text after "--LL" holds a private key.
  auto fail = [&](base::Error why) {
    logf("%v", why);
    // Even the plain part before the marker is withheld on failure.
    return WrappedAuthKey{.authKey = {}, .err = std::move(why)};
  };
  std::string_view rest = std::string_view(authKey).substr(at + 4);
  // The first dash is a sure delimiter because standard base64 uses plus and slash, not the dash.
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos) {
    return fail(base::NewError("decoding wrapped auth-key: did not find delimiter"));
  }
  auto sigBytes = base::Base64::RawStd.Decode(rest.substr(0, dash));
  if (!sigBytes) {
    return fail(base::Errorf("decoding wrapped auth-key: signature decode: %v", sigBytes.error()));
  }
  auto priv = base::Base64::RawStd.Decode(rest.substr(dash + 1));
  if (!priv) return fail(base::Errorf("decoding wrapped auth-key: priv decode: %v", priv.error()));
  auto sig = Unserialize(*sigBytes);
  if (!sig) return fail(base::Errorf("decoding wrapped auth-key: signature: %v", sig.error()));
  // The private key's length is not checked here; SignByCredential refuses any but 64 bytes.
  return WrappedAuthKey{.authKey = authKey.substr(0, at),
                        .wrapped = true,
                        .sig = std::move(*sig),
                        .priv = std::move(*priv)};
}

}  // namespace lka
