/*
 * Encodes, decodes, hashes and checks updates. Serialize is the base of both hashes: Hash digests
 * the whole encoding and SigHash digests that of a copy without signatures, so neither depends on
 * how the bytes were first received. StaticValidate looks at the update alone and hands a carried
 * state to StaticValidateCheckpoint, so it needs no store and no earlier state. Checks that hold
 * for every kind run before the switch on the kind, and the first failure is returned.
 */
#include "lka/aum.h"

#include <algorithm>

#include "base/crypto/blake2s.h"
#include "base/encoding.h"
#include "base/format.h"
#include "lka/state.h"

namespace lka {

namespace {

AUMHash digest(const std::vector<uint8_t>& b) {
  base::crypto::Blake2s h;
  h.Write(b);
  return AUMHash(h.Sum());
}

}  // namespace

void CborPut(std::vector<uint8_t>& out, const AUMHash& h) { base::cbor::PutBytes(out, h.Bytes()); }

base::Error CborGet(base::cbor::Reader& r, AUMHash& h) {
  uint64_t n;
  if (base::Error err = r.Expect(base::cbor::kBytes, n, "a byte string")) return err;
  std::vector<uint8_t> b;
  if (base::Error err = r.Bytes(n, b)) return err;
  // The size must be settled before the copy: std::copy writes as many bytes as b holds, and a has
  // room for 32. h is assigned last, so a failed read leaves it as it was.
  if (b.size() != AUMHash::kSize) {
    return base::Errorf("cbor: cannot unmarshal %d bytes into lka.AUMHash", b.size());
  }
  std::array<uint8_t, AUMHash::kSize> a;
  std::copy(b.begin(), b.end(), a.begin());
  h = AUMHash(a);
  return nullptr;
}

std::string AUMKindName(AUMKind k) {
  switch (k) {
    case AUMInvalid:
      return "invalid";
    case AUMAddKey:
      return "add-key";
    case AUMRemoveKey:
      return "remove-key";
    case AUMNoOp:
      return "no-op";
    case AUMUpdateKey:
      return "update-key";
    case AUMCheckpoint:
      return "checkpoint";
  }
  // The switch has no default, so a kind without a name ends up here: 9 gives "AUM?<9>".
  return base::Sprintf("AUM?<%d>", int(k));
}

MarshaledAUM AUM::Serialize() const { return base::cbor::Encode(*this); }

base::Error AUM::Unserialize(std::span<const uint8_t> data) {
  return base::cbor::Decode(data, *this);
}

AUMHash AUM::Hash() const { return digest(Serialize()); }

AUMHash AUM::SigHash() const {
  // Clearing a copy keeps the update's own signatures. An empty list is left out of the encoding,
  // so the digest stays the same as signatures are added and several signers sign the same bytes.
  AUM unsigned_ = *this;
  unsigned_.Signatures.clear();
  return digest(unsigned_.Serialize());
}

base::Error StaticValidateCheckpoint(const State& s) {
  if (s.LastAUMHash) return base::NewError("cannot specify a parent AUM");
  const auto& dv = s.DisablementValues;
  if (!dv || dv->empty()) return base::NewError("at least one disablement secret required");
  // Checked before the pairwise comparison below, which the limit keeps short.
  if (dv->size() > kMaxDisablementValues) {
    return base::Errorf("too many disablement values (%d, max %d)", dv->size(),
                        kMaxDisablementValues);
  }
  for (size_t i = 0; i < dv->size(); i++) {
    const auto& v = (*dv)[i];
    if (v.size() != 32) {
      return base::Errorf("disablement[%d]: invalid length (got %d, want %d)", i, v.size(), 32);
    }
    // Compares with the values on both sides of i, so the error names the lowest index that has a
    // twin: for values 1, 2, 3, 2 it says disablement[1] duplicates disablement[3].
    for (size_t j = 0; j < dv->size(); j++) {
      if (j != i && (*dv)[j] == v) {
        return base::Errorf("disablement[%d]: duplicates disablement[%d]", i, j);
      }
    }
  }
  if (!s.Keys || s.Keys->empty()) return base::NewError("at least one key is required");
  if (s.Keys->size() > kMaxKeys) {
    return base::Errorf("too many keys (%d, max %d)", s.Keys->size(), kMaxKeys);
  }
  for (size_t k = 0; k < s.Keys->size(); k++) {
    if (base::Error err = lka::StaticValidate((*s.Keys)[k])) {
      return base::Errorf("key[%d]: %v", k, err);
    }
  }
  // Key IDs are compared, not whole keys, so two entries for one key that differ only in votes are
  // still duplicates.
  std::vector<uint8_t> a, b;
  for (size_t k = 0; k < s.Keys->size(); k++) {
    for (size_t l = 0; l < s.Keys->size(); l++) {
      if (l == k) continue;
      if (base::Error err = KeyIDOf((*s.Keys)[k], a)) return base::Errorf("key[%d]: %w", k, err);
      if (base::Error err = KeyIDOf((*s.Keys)[l], b)) return base::Errorf("key[%d]: %w", l, err);
      if (a == b) return base::Errorf("key[%d]: duplicates key[%d]", k, l);
    }
  }
  return nullptr;
}

base::Error AUM::StaticValidate() const {
  if (Key) {
    if (base::Error err = lka::StaticValidate(*Key)) return err;
  }
  // Absent is written as null and empty as a zero-length byte string. Accepting both would give a
  // genesis update two encodings and so two hashes.
  if (PrevAUMHash && PrevAUMHash->empty()) {
    return base::NewError("absent parent must be represented by a nil slice");
  }
  for (size_t i = 0; i < Signatures.size(); i++) {
    if (Signatures[i].KeyID.size() != 32 || Signatures[i].Signature.size() != 64) {
      return base::Errorf("signature %d has missing keyID or malformed signature", i);
    }
  }
  if (State) {
    if (base::Error err = StaticValidateCheckpoint(*State)) {
      return base::Errorf("checkpoint state: %v", err);
    }
  }
  // Kinds that take no key ID refuse even a present but empty one, so they test keyID. Kinds that
  // need one want at least one byte, so they test keyIDSet.
  const bool keyID = KeyID.has_value(), keyIDSet = KeyID && !KeyID->empty();
  switch (MessageKind) {
    case AUMAddKey:
      if (!Key) return base::NewError("AddKey AUMs must contain a key");
      if (keyID || State || Votes || Meta)
        return base::NewError("AddKey AUMs may only specify a Key");
      break;
    case AUMRemoveKey:
      if (!keyIDSet) return base::NewError("RemoveKey AUMs must specify a key ID");
      if (Key || State || Votes || Meta) {
        return base::NewError("RemoveKey AUMs may only specify a KeyID");
      }
      break;
    case AUMUpdateKey:
      if (!keyIDSet) return base::NewError("UpdateKey AUMs must specify a key ID");
      // Presence counts, not the value: Votes of 0 is a real change and passes.
      if (!Votes && !Meta) {
        return base::NewError("UpdateKey AUMs must contain an update to votes or key metadata");
      }
      if (Key || State)
        return base::NewError("UpdateKey AUMs may only specify KeyID, Votes, and Meta");
      break;
    case AUMCheckpoint:
      if (!State) return base::NewError("Checkpoint AUMs must specify the state");
      if (keyID || Key || Votes || Meta) {
        return base::NewError("Checkpoint AUMs may only specify State");
      }
      break;
    // No-op, invalid and unknown kinds have no field rules, so kind 9 with votes passes once the
    // common checks hold.
    default:
      break;
  }
  return nullptr;
}

std::string AUM::DebugString() const {
  std::string s = "{MessageKind:" + AUMKindName(MessageKind) + " PrevAUMHash:";
  s += PrevAUMHash ? base::HexEncode(*PrevAUMHash) : "<nil>";
  if (Key) {
    s += base::Sprintf(" Key:{Kind:%s Votes:%d Public:%s}", KeyKindName(Key->Kind), Key->Votes,
                       base::HexEncode(Key->Public.value_or(std::vector<uint8_t>{})));
  }
  if (KeyID) s += " KeyID:" + base::HexEncode(*KeyID);
  if (State) {
    s += base::Sprintf(" State:{Keys:%d DisablementValues:%d StateID1:%d StateID2:%d}",
                       State->Keys ? State->Keys->size() : 0,
                       State->DisablementValues ? State->DisablementValues->size() : 0,
                       State->StateID1, State->StateID2);
  }
  if (Votes) s += base::Sprintf(" Votes:%d", *Votes);
  if (Meta) s += base::Sprintf(" Meta:%d entries", Meta->size());
  s += base::Sprintf(" Signatures:%d}", Signatures.size());
  return s;
}

std::pair<AUMHash, bool> AUM::Parent() const {
  // The zero hash returned here is only a filler; the flag is what tells a genesis update from one
  // with a parent.
  if (!PrevAUMHash || PrevAUMHash->empty()) return {AUMHash(), false};
  std::array<uint8_t, AUMHash::kSize> b{};
  // min bounds the copy for both vectors: a 40-byte parent is cut to 32, and a parent of the
  // single byte 07 becomes 07 and 31 zeros.
  std::copy_n(PrevAUMHash->begin(), std::min(PrevAUMHash->size(), b.size()), b.begin());
  return {AUMHash(b), true};
}

}  // namespace lka
