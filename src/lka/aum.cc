#include "lka/aum.h"

#include <algorithm>

#include "base/crypto/blake2s.h"
#include "base/encoding.h"
#include "base/format.h"
#include "lka/cbor.h"
#include "lka/state.h"

namespace lka {

namespace {

using cbor::kArray;
using cbor::kBytes;
using cbor::kMap;
using cbor::kUint;
using cbor::PutBytes;
using cbor::PutHead;

void putKey(std::vector<uint8_t>& out, uint64_t k) { PutHead(out, kUint, k); }
void putNull(std::vector<uint8_t>& out) { out.push_back(cbor::kNull); }

void putLockKey(std::vector<uint8_t>& out, const Key& k) {
  const bool meta = k.Meta && !k.Meta->empty();
  PutHead(out, kMap, 3 + meta);
  putKey(out, 1);
  PutHead(out, kUint, k.Kind);
  putKey(out, 2);
  PutHead(out, kUint, k.Votes);
  putKey(out, 3);
  if (k.Public) {
    PutBytes(out, *k.Public);
  } else {
    putNull(out);
  }
  if (meta) {
    putKey(out, 12);
    cbor::PutTextMap(out, *k.Meta);
  }
}

void putState(std::vector<uint8_t>& out, const State& s) {
  PutHead(out, kMap, 3 + (s.StateID1 != 0) + (s.StateID2 != 0));
  putKey(out, 1);
  if (s.LastAUMHash) {
    PutBytes(out, s.LastAUMHash->Bytes());
  } else {
    putNull(out);
  }
  putKey(out, 2);
  if (s.DisablementValues) {
    PutHead(out, kArray, s.DisablementValues->size());
    for (const auto& v : *s.DisablementValues) PutBytes(out, v);
  } else {
    putNull(out);
  }
  putKey(out, 3);
  if (s.Keys) {
    PutHead(out, kArray, s.Keys->size());
    for (const auto& k : *s.Keys) putLockKey(out, k);
  } else {
    putNull(out);
  }
  if (s.StateID1 != 0) {
    putKey(out, 4);
    PutHead(out, kUint, s.StateID1);
  }
  if (s.StateID2 != 0) {
    putKey(out, 5);
    PutHead(out, kUint, s.StateID2);
  }
}

void putAUM(std::vector<uint8_t>& out, const AUM& a, bool withSignatures) {
  const bool keyID = a.KeyID && !a.KeyID->empty();
  const bool meta = a.Meta && !a.Meta->empty();
  const bool sigs = withSignatures && !a.Signatures.empty();
  PutHead(out, kMap,
          2 + a.Key.has_value() + keyID + a.State.has_value() + a.Votes.has_value() + meta + sigs);
  putKey(out, 1);
  PutHead(out, kUint, a.MessageKind);
  putKey(out, 2);
  if (a.PrevAUMHash) {
    PutBytes(out, *a.PrevAUMHash);
  } else {
    putNull(out);
  }
  if (a.Key) {
    putKey(out, 3);
    putLockKey(out, *a.Key);
  }
  if (keyID) {
    putKey(out, 4);
    PutBytes(out, *a.KeyID);
  }
  if (a.State) {
    putKey(out, 5);
    putState(out, *a.State);
  }
  if (a.Votes) {
    putKey(out, 6);
    PutHead(out, kUint, *a.Votes);
  }
  if (meta) {
    putKey(out, 7);
    cbor::PutTextMap(out, *a.Meta);
  }
  if (sigs) {
    putKey(out, 23);
    PutHead(out, kArray, a.Signatures.size());
    for (const auto& s : a.Signatures) {
      PutHead(out, kMap, 2);
      putKey(out, 1);
      PutBytes(out, s.KeyID);
      putKey(out, 2);
      PutBytes(out, s.Signature);
    }
  }
}

AUMHash digest(const std::vector<uint8_t>& b) {
  base::crypto::Blake2s h;
  h.Write(b);
  return AUMHash(h.Sum());
}

// Decoding of the records; depth counts nesting levels from the update's map (1).
struct decoder : cbor::Reader {
  base::Error uint(uint64_t max, uint64_t& v, std::string_view what) {
    if (base::Error err = Expect(kUint, v, what)) return err;
    if (v > max) return base::Errorf("cbor: %d overflows %s", v, what);
    return nullptr;
  }

  base::Error bytes(std::vector<uint8_t>& out) {
    uint64_t n;
    if (base::Error err = Expect(kBytes, n, "a byte string")) return err;
    return Bytes(n, out);
  }

  base::Error hash(AUMHash& out) {
    std::vector<uint8_t> b;
    if (base::Error err = bytes(b)) return err;
    if (b.size() != AUMHash::kSize) {
      return base::Errorf("cbor: cannot unmarshal %d bytes into lka.AUMHash", b.size());
    }
    std::array<uint8_t, AUMHash::kSize> a;
    std::copy(b.begin(), b.end(), a.begin());
    out = AUMHash(a);
    return nullptr;
  }

  template <class T, class F>
  base::Error list(int depth, std::vector<T>& out, F&& elem) {
    if (depth > cbor::kMaxDepth) return base::NewError("cbor: exceeded max nesting level");
    uint64_t n;
    if (base::Error err = Expect(kArray, n, "a list")) return err;
    out.assign(size_t(n), T{});
    for (auto& e : out) {
      if (TakeNull()) continue;
      if (base::Error err = elem(e)) return err;
    }
    return nullptr;
  }

  base::Error lockKey(int depth, lka::Key& k) {
    return Record(depth, "lka.Key", [&](uint64_t key) -> base::Error {
      uint64_t v;
      switch (key) {
        case 1:
          if (base::Error err = uint(0xff, v, "lka.KeyKind")) return err;
          k.Kind = KeyKind(v);
          return nullptr;
        case 2:
          return uint(UINT64_MAX, k.Votes, "Votes");
        case 3:
          return bytes(k.Public.emplace());
        case 12:
          return TextMap(depth + 1, k.Meta.emplace());
        default:
          return Skip(depth + 1);
      }
    });
  }

  base::Error state(int depth, State& s) {
    return Record(depth, "lka.State", [&](uint64_t key) -> base::Error {
      switch (key) {
        case 1:
          return hash(s.LastAUMHash.emplace());
        case 2:
          return list(depth + 1, s.DisablementValues.emplace(),
                      [&](std::vector<uint8_t>& v) { return bytes(v); });
        case 3:
          return list(depth + 1, s.Keys.emplace(),
                      [&](lka::Key& k) { return lockKey(depth + 2, k); });
        case 4:
          return uint(UINT64_MAX, s.StateID1, "StateID1");
        case 5:
          return uint(UINT64_MAX, s.StateID2, "StateID2");
        default:
          return Skip(depth + 1);
      }
    });
  }

  base::Error signature(int depth, AUMSignature& s) {
    return Record(depth, "lka.Signature", [&](uint64_t key) -> base::Error {
      switch (key) {
        case 1:
          return bytes(s.KeyID);
        case 2:
          return bytes(s.Signature);
        default:
          return Skip(depth + 1);
      }
    });
  }

  base::Error aum(AUM& a) {
    return Record(1, "lka.AUM", [&](uint64_t key) -> base::Error {
      uint64_t v;
      switch (key) {
        case 1:
          if (base::Error err = uint(0xff, v, "lka.AUMKind")) return err;
          a.MessageKind = AUMKind(v);
          return nullptr;
        case 2:
          return bytes(a.PrevAUMHash.emplace());
        case 3:
          return lockKey(2, a.Key.emplace());
        case 4:
          return bytes(a.KeyID.emplace());
        case 5:
          return state(2, a.State.emplace());
        case 6:
          return uint(UINT64_MAX, a.Votes.emplace(), "Votes");
        case 7:
          return TextMap(2, a.Meta.emplace());
        case 23:
          return list(2, a.Signatures, [&](AUMSignature& s) { return signature(3, s); });
        default:
          return Skip(2);
      }
    });
  }
};

}  // namespace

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
  return base::Sprintf("AUM?<%d>", int(k));
}

MarshaledAUM AUM::Serialize() const {
  MarshaledAUM out;
  putAUM(out, *this, true);
  return out;
}

base::Error AUM::Unserialize(std::span<const uint8_t> data) {
  decoder d;
  d.d = data;
  if (base::Error err = d.aum(*this)) return err;
  if (d.off != data.size()) return base::NewError("cbor: extraneous data");
  return nullptr;
}

AUMHash AUM::Hash() const { return digest(Serialize()); }

AUMHash AUM::SigHash() const {
  std::vector<uint8_t> b;
  putAUM(b, *this, false);
  return digest(b);
}

base::Error StaticValidateCheckpoint(const State& s) {
  if (s.LastAUMHash) return base::NewError("cannot specify a parent AUM");
  const auto& dv = s.DisablementValues;
  if (!dv || dv->empty()) return base::NewError("at least one disablement secret required");
  if (dv->size() > kMaxDisablementValues) {
    return base::Errorf("too many disablement values (%d, max %d)", dv->size(),
                        kMaxDisablementValues);
  }
  for (size_t i = 0; i < dv->size(); i++) {
    const auto& v = (*dv)[i];
    if (v.size() != 32) {
      return base::Errorf("disablement[%d]: invalid length (got %d, want %d)", i, v.size(), 32);
    }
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
  if (!PrevAUMHash || PrevAUMHash->empty()) return {AUMHash(), false};
  std::array<uint8_t, AUMHash::kSize> b{};
  std::copy_n(PrevAUMHash->begin(), std::min(PrevAUMHash->size(), b.size()), b.begin());
  return {AUMHash(b), true};
}

}  // namespace lka
