// Hostile update lists against an authority on the on-disk store: the input drives a sequence
// of built updates (any kind, any parent, signed by trusted, untrusted or no keys, signatures
// corrupted), raw decoded updates, InformIdempotent, MissingAUMs and Compact. Every operation
// may fail; none may abort, and after each step:
//   - a successful inform or compaction leaves an authority equal to Open of the store;
//   - every stored update verifies against the state at its parent;
//   - without compaction, informing the stored updates one by one in another order into a
//     fresh store reaches the same head.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <vector>

#include "base/crypto/ed25519.h"
#include "lka/authority.h"
#include "lka/chain.h"
#include "lka/state.h"
#include "testing/fuzzdir.h"

namespace {

using Blob = std::vector<uint8_t>;

struct Input {
  const uint8_t* p;
  size_t n;
  bool more() const { return n > 0; }
  uint8_t byte() {
    if (!n) return 0;
    n--;
    return *p++;
  }
};

struct Keys {
  std::vector<base::crypto::Ed25519PrivateKey> priv;
  Keys() {
    for (uint8_t i = 1; i <= 3; i++) {
      std::array<uint8_t, 32> seed{};
      seed.fill(i);
      priv.push_back(base::crypto::Ed25519PrivateKey::FromSeed(base::crypto::Ed25519Seed(seed)));
    }
  }
  Blob id(size_t i) const {
    const auto pub = priv[i].Public();
    const auto& b = pub.Bytes();
    return Blob(b.begin(), b.end());
  }
  lka::Key key(size_t i, uint64_t votes = 1) const {
    lka::Key k;
    k.Kind = 1;
    k.Votes = votes;
    k.Public = id(i);
    return k;
  }
  void sign(lka::AUM& a, size_t i, bool corrupt) const {
    auto sig = base::crypto::Sign(priv[i], a.SigHash().Bytes());
    Blob s(sig.Bytes().begin(), sig.Bytes().end());
    if (corrupt) s[5] ^= 1;
    a.Signatures.push_back({id(i), s});
  }
};

const Keys& keys() {
  static const Keys* k = new Keys;
  return *k;
}

lka::State startState() {
  lka::State s;
  s.Keys = std::vector<lka::Key>{keys().key(0), keys().key(1)};
  s.DisablementValues = std::vector<Blob>{Blob(32, 9)};
  return s;
}

lka::AUM build(Input& in, const std::vector<lka::AUMHash>& pool) {
  lka::AUM a;
  const uint8_t kind = in.byte();
  const size_t which = in.byte() % 3;
  switch (kind % 6) {
    case 0:
      a.MessageKind = lka::AUMNoOp;
      break;
    case 1:
      a.MessageKind = lka::AUMAddKey;
      a.Key = keys().key(which, 1 + in.byte() % 4);
      break;
    case 2:
      a.MessageKind = lka::AUMRemoveKey;
      a.KeyID = keys().id(which);
      break;
    case 3:
      a.MessageKind = lka::AUMUpdateKey;
      a.KeyID = keys().id(which);
      a.Votes = 1 + in.byte() % 4;
      break;
    case 4: {
      a.MessageKind = lka::AUMCheckpoint;
      lka::State s = startState();
      if (in.byte() & 1) s.Keys->push_back(keys().key(2));
      a.State = s;
      break;
    }
    default:
      a.MessageKind = lka::AUMAddKey;  // a field its kind does not allow
      a.KeyID = keys().id(which);
      break;
  }
  const lka::AUMHash& parent = pool[in.byte() % pool.size()];
  a.PrevAUMHash = Blob(parent.Bytes().begin(), parent.Bytes().end());
  const uint8_t signers = in.byte();
  for (size_t i = 0; i < 3; i++) {
    if (signers & (1u << i)) keys().sign(a, i, signers & 0x80);
  }
  return a;
}

bool sameAuthority(const lka::Authority& a, lka::Zaded& store) {
  lka::Authority opened;
  return !lka::Authority::Open(store, opened) && opened == a;
}

void checkStored(lka::CompactableZaded& store) {
  std::vector<lka::AUMHash> all;
  if (store.AllAUMs(all)) __builtin_trap();
  for (const lka::AUMHash& h : all) {
    lka::AUM a;
    if (store.AUM(h, a) || a.Hash() != h) __builtin_trap();
    auto [parent, ok] = a.Parent();
    if (!ok) {
      if (!a.State || lka::AUMVerify(a, *a.State, true)) __builtin_trap();
      continue;
    }
    lka::State s;
    if (lka::ComputeStateAt(store, lka::kMaxSyncIter, parent, s)) continue;  // parent purged
    if (lka::AUMVerify(a, s, false)) __builtin_trap();
  }
}

// Informs the stored updates one at a time, parents first, smallest hash first among those
// ready, into a fresh store started from genesis; returns the head reached.
lka::AUMHash replay(lka::CompactableZaded& store, const lka::AUM& genesis) {
  std::vector<lka::AUMHash> all;
  if (store.AllAUMs(all)) __builtin_trap();
  std::sort(all.begin(), all.end());
  lka::Mem fresh;
  lka::Authority a;
  if (lka::Authority::Bootstrap(fresh, genesis, a)) __builtin_trap();
  std::set<lka::AUMHash> done{genesis.Hash()};
  for (bool progress = true; progress;) {
    progress = false;
    for (const lka::AUMHash& h : all) {
      if (done.contains(h)) continue;
      lka::AUM u;
      if (store.AUM(h, u)) __builtin_trap();
      if (!done.contains(u.Parent().first)) continue;
      if (a.Inform(fresh, {u})) __builtin_trap();
      done.insert(h);
      progress = true;
      break;
    }
  }
  return a.Head();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = testing::fuzz::TempDir("lka-authority") + "/store";
  std::filesystem::remove_all(dir);
  auto fsr = lka::ZadedDir(dir);
  if (!fsr) __builtin_trap();
  lka::FS& fs = **fsr;

  lka::AUM genesis;
  genesis.MessageKind = lka::AUMCheckpoint;
  genesis.State = startState();
  keys().sign(genesis, 0, false);
  lka::Authority auth;
  if (lka::Authority::Bootstrap(fs, genesis, auth)) __builtin_trap();

  Input in{data, size};
  std::vector<lka::AUMHash> pool{genesis.Hash()};
  std::vector<lka::AUM> pending;
  bool compacted = false;
  for (int step = 0; in.more() && step < 64; step++) {
    switch (in.byte() % 8) {
      case 0:
      case 1:
      case 2:
      case 3:
        if (pending.size() < 16) {
          pending.push_back(build(in, pool));
          pool.push_back(pending.back().Hash());
        }
        break;
      case 4: {
        const size_t n = std::min<size_t>(in.byte(), in.n);
        lka::AUM a;
        if (!a.Unserialize(std::span(in.p, n))) pending.push_back(a);
        in.p += n;
        in.n -= n;
        break;
      }
      case 5: {
        lka::Authority next;
        if (!auth.InformIdempotent(fs, pending, next)) {
          auth = next;
          if (!sameAuthority(auth, fs)) __builtin_trap();
        }
        pending.clear();
        checkStored(fs);
        break;
      }
      case 6: {
        lka::SyncOffer offer{pool[in.byte() % pool.size()], {pool[in.byte() % pool.size()]}};
        std::vector<lka::AUM> missing;
        if (!auth.MissingAUMs(fs, offer, missing)) {
          for (const lka::AUM& m : missing) {
            lka::AUM stored;
            if (fs.AUM(m.Hash(), stored)) __builtin_trap();
          }
        }
        lka::SyncOffer ours;
        (void)auth.SyncOffer(fs, ours);
        break;
      }
      case 7: {
        lka::Authority before = auth;
        if (auth.Compact(fs, {.MinChain = 1u + in.byte() % 8, .MinAge = base::Duration(1)})) {
          auth = before;
        } else {
          compacted = true;
          if (!sameAuthority(auth, fs)) __builtin_trap();
        }
        checkStored(fs);
        break;
      }
    }
  }
  checkStored(fs);
  if (!compacted && replay(fs, genesis) != auth.Head()) __builtin_trap();
  return 0;
}
