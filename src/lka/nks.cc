#include "lka/nks.h"

#include <algorithm>

#include "base/crypto/blake2s.h"
#include "base/crypto/ed25519.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "lka/cbor.h"

namespace lka {

namespace {

using cbor::PutBytes;
using cbor::PutHead;

void encode(std::vector<uint8_t>& out, const NodeKeySignature& s, bool withSignature) {
  int n = 1 + !s.Pubkey.empty() + !s.KeyID.empty() + (withSignature && !s.Signature.empty()) +
          (s.Nested != nullptr) + !s.WrappingPubkey.empty();
  PutHead(out, cbor::kMap, uint64_t(n));
  PutHead(out, cbor::kUint, 1);
  PutHead(out, cbor::kUint, uint8_t(s.SigKind));
  if (!s.Pubkey.empty()) {
    PutHead(out, cbor::kUint, 2);
    PutBytes(out, s.Pubkey);
  }
  if (!s.KeyID.empty()) {
    PutHead(out, cbor::kUint, 3);
    PutBytes(out, s.KeyID);
  }
  if (withSignature && !s.Signature.empty()) {
    PutHead(out, cbor::kUint, 4);
    PutBytes(out, s.Signature);
  }
  if (s.Nested) {
    PutHead(out, cbor::kUint, 5);
    encode(out, *s.Nested, true);
  }
  if (!s.WrappingPubkey.empty()) {
    PutHead(out, cbor::kUint, 6);
    PutBytes(out, s.WrappingPubkey);
  }
}

struct reader : cbor::Reader {
  base::Error sig(NodeKeySignature& s, int depth) {
    return Record(depth, "lka.NodeKeySignature", [&](uint64_t key) -> base::Error {
      if (key == 5) {
        auto nested = std::make_shared<NodeKeySignature>();
        if (base::Error err = sig(*nested, depth + 1)) return err;
        s.Nested = std::move(nested);
        return nullptr;
      }
      std::vector<uint8_t>* field = key == 2   ? &s.Pubkey
                                    : key == 3 ? &s.KeyID
                                    : key == 4 ? &s.Signature
                                    : key == 6 ? &s.WrappingPubkey
                                               : nullptr;
      if (key != 1 && !field) return Skip(depth + 1);
      uint8_t major, info;
      uint64_t v;
      if (base::Error err = Head(major, info, v)) return err;
      if (key == 1) {
        if (major != 0 || v > 0xff) return base::NewError("cbor: cannot unmarshal into SigKind");
        s.SigKind = SigKind(uint8_t(v));
        return nullptr;
      }
      if (major != 2) return base::NewError("cbor: cannot unmarshal into a byte string");
      return Bytes(v, *field);
    });
  }
};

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
    if (!inner->Pubkey.empty()) keys.push_back(inner->Pubkey);
    if (inner->SigKind != SigRotation || !inner->Nested) break;
    inner = inner->Nested;
  }
  if (levels <= 15 || keys.size() < 14) return s;
  std::shared_ptr<NodeKeySignature> out = inner;
  for (int i = 13; i >= 0; i--) {
    auto wrap = std::make_shared<NodeKeySignature>();
    wrap->SigKind = SigRotation;
    wrap->Pubkey = keys[size_t(i)];
    wrap->Nested = out;
    auto h = SigHash(*wrap);
    auto sig = priv.SignNKS(h);
    if (!sig) return base::Unexpected(sig.error());
    wrap->Signature = std::move(*sig);
    out = wrap;
  }
  return out;
}

}  // namespace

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
  std::vector<uint8_t> out;
  encode(out, s, true);
  return out;
}

base::Result<NodeKeySignature> Unserialize(std::span<const uint8_t> data) {
  reader r;
  r.d = data;
  NodeKeySignature s;
  if (base::Error err = r.sig(s, 1)) return base::Unexpected(err);
  if (r.off != data.size()) return base::Unexpected(base::NewError("cbor: extraneous data"));
  return s;
}

std::array<uint8_t, 32> SigHash(const NodeKeySignature& s) {
  std::vector<uint8_t> b;
  encode(b, s, false);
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
  WrappedAuthKey out{.authKey = authKey};
  size_t at = authKey.find("--LL");
  if (at == std::string::npos) return out;
  std::string_view rest = std::string_view(authKey).substr(at + 4);
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos) {
    logf("decoding wrapped auth-key: did not find delimiter");
    return out;
  }
  auto sigBytes = base::Base64::RawStd.Decode(rest.substr(0, dash));
  if (!sigBytes) {
    logf("decoding wrapped auth-key: signature decode: %v", sigBytes.error());
    return out;
  }
  auto priv = base::Base64::RawStd.Decode(rest.substr(dash + 1));
  if (!priv) {
    logf("decoding wrapped auth-key: priv decode: %v", priv.error());
    return out;
  }
  auto sig = Unserialize(*sigBytes);
  if (!sig) {
    logf("decoding wrapped auth-key: signature: %v", sig.error());
    return out;
  }
  out.authKey = authKey.substr(0, at);
  out.wrapped = true;
  out.sig = std::move(*sig);
  out.priv = std::move(*priv);
  return out;
}

}  // namespace lka
