#include "lka/aum.h"

#include <algorithm>

#include "base/cbor/cbor.h"
#include "base/crypto/blake2s.h"
#include "base/format.h"

namespace lka {

namespace cbor = base::cbor;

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

std::pair<AUMHash, bool> AUM::Parent() const {
  if (!PrevAUMHash || PrevAUMHash->empty()) return {AUMHash(), false};
  std::array<uint8_t, AUMHash::kSize> b{};
  std::copy_n(PrevAUMHash->begin(), std::min(PrevAUMHash->size(), b.size()), b.begin());
  return {AUMHash(b), true};
}

}  // namespace lka
