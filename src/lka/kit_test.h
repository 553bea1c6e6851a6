// Signed chains for the storage, compaction, authority and sync tests: lock keys, updates on a
// parent, a genesis checkpoint, and a scratch directory removed at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto/ed25519.h"
#include "lka/aum.h"
#include "lka/builder.h"
#include "lka/memstore_test.h"
#include "testing/tmpdir.h"

namespace lka::testing {

using Blob = std::vector<uint8_t>;

inline Blob bytesOf(const AUMHash& h) { return Blob(h.Bytes().begin(), h.Bytes().end()); }

// A lock key that signs updates.
struct TestKey : Signer {
  base::crypto::Ed25519PrivateKey priv = base::crypto::Ed25519PrivateKey::Generate();

  Blob id() const {
    const auto pub = priv.Public();
    const auto& p = pub.Bytes();
    return Blob(p.begin(), p.end());
  }
  Key key(uint64_t votes = 1) const {
    Key k;
    k.Kind = 1;
    k.Votes = votes;
    k.Public = id();
    return k;
  }
  AUM sign(AUM a) const {
    std::vector<AUMSignature> sigs;
    (void)SignAUM(a.SigHash(), sigs);
    a.Signatures.insert(a.Signatures.end(), sigs.begin(), sigs.end());
    return a;
  }
  base::Error SignAUM(const AUMHash& sigHash, std::vector<AUMSignature>& out) const override {
    auto sig = base::crypto::Sign(priv, sigHash.Bytes());
    out = {{id(), Blob(sig.Bytes().begin(), sig.Bytes().end())}};
    return nullptr;
  }
};

inline State stateOf(const std::vector<Key>& keys) {
  State s;
  s.Keys = keys;
  s.DisablementValues = std::vector<Blob>{Blob(32, 7)};
  return s;
}

inline AUM genesis(const std::vector<Key>& keys) {
  AUM a;
  a.MessageKind = AUMCheckpoint;
  a.State = stateOf(keys);
  return a;
}

inline AUM noop(const AUMHash& parent) {
  AUM a;
  a.MessageKind = AUMNoOp;
  a.PrevAUMHash = bytesOf(parent);
  return a;
}

inline AUM checkpoint(const AUMHash& parent, const std::vector<Key>& keys) {
  AUM a = genesis(keys);
  a.PrevAUMHash = bytesOf(parent);
  return a;
}

inline AUM addKey(const AUMHash& parent, const Key& k) {
  AUM a;
  a.MessageKind = AUMAddKey;
  a.Key = k;
  a.PrevAUMHash = bytesOf(parent);
  return a;
}

inline AUM removeKey(const AUMHash& parent, const Blob& id) {
  AUM a;
  a.MessageKind = AUMRemoveKey;
  a.KeyID = id;
  a.PrevAUMHash = bytesOf(parent);
  return a;
}

// n signed no-op updates on parent, oldest first.
inline std::vector<AUM> noops(const TestKey& k, AUMHash parent, int n) {
  std::vector<AUM> out;
  for (int i = 0; i < n; i++) {
    out.push_back(k.sign(noop(parent)));
    parent = out.back().Hash();
  }
  return out;
}

// A directory of the test's own, removed with the value.
class ScratchDir {
 public:
  ScratchDir() {
    ::testing::TmpName tmpl("lka-XXXXXX");
    if (!mkdtemp(tmpl)) std::abort();
    dir_ = tmpl.str();
  }
  ~ScratchDir() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace lka::testing
