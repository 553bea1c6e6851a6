// The update builder on a stored chain: chaining and signing, its refusals, when it appends a
// checkpoint, and refusing updates once the head has moved.
#include "lka/builder.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "lka/chain.h"
#include "lka/memstore_test.h"
#include "lka/state.h"

namespace lka {
namespace {

using testing::err;
using testing::MemStore;

struct View : BuildBase {
  AUMHash head;
  lka::State state;
  AUMHash Head() const override { return head; }
  const lka::State& CurrentState() const override { return state; }
};

Key keyOf(const std::vector<uint8_t>& pub, uint64_t votes = 1) {
  Key k;
  k.Kind = 1;
  k.Votes = votes;
  k.Public = pub;
  return k;
}

std::vector<uint8_t> pubOf(const types::key::NLPrivate& k) {
  const auto id = k.KeyID();
  return std::vector<uint8_t>(id.begin(), id.end());
}

Key numbered(int i) {
  std::vector<uint8_t> pub(32, 0x5a);
  pub[0] = uint8_t(i);
  pub[1] = uint8_t(i >> 8);
  return keyOf(pub);
}

// A stored chain signed by k: a genesis adding k, then a checkpoint when withCheckpoint, then
// n no-ops. The view is at its head.
View storedChain(MemStore& st, const types::key::NLPrivate& k, bool withCheckpoint, int n) {
  const NLSigner signer(k);
  std::vector<AUM> chain;
  auto push = [&](AUM a) {
    if (!chain.empty()) {
      const AUMHash p = chain.back().Hash();
      a.PrevAUMHash = std::vector<uint8_t>(p.Bytes().begin(), p.Bytes().end());
    }
    std::vector<AUMSignature> sigs;
    EXPECT_EQ(signer.SignAUM(a.SigHash(), sigs), nullptr);
    a.Signatures = sigs;
    chain.push_back(a);
  };
  AUM g;
  g.MessageKind = AUMAddKey;
  g.Key = keyOf(pubOf(k));
  push(g);
  if (withCheckpoint) {
    AUM cp;
    cp.MessageKind = AUMCheckpoint;
    cp.State.emplace();
    cp.State->Keys = {keyOf(pubOf(k))};
    cp.State->DisablementValues = {std::vector<uint8_t>(32, 0xd5)};
    push(cp);
  }
  for (int i = 0; i < n; i++) {
    AUM a;
    a.MessageKind = AUMNoOp;
    push(a);
  }
  st.CommitVerifiedAUMs(chain);
  View v;
  v.head = chain.back().Hash();
  EXPECT_EQ(ComputeStateAt(st, 2000, v.head, v.state), nullptr);
  return v;
}

TEST(UpdateBuilder, ChainsSignsAndRefuses) {
  const auto nl = types::key::NewNLPrivate();
  const NLSigner signer(nl);
  MemStore st;
  const View v = storedChain(st, nl, false, 2);
  UpdateBuilder b(v, &signer);

  const Key k2 = numbered(2), k3 = numbered(3);
  ASSERT_EQ(b.AddKey(k2), nullptr);
  ASSERT_EQ(b.AddKey(k3), nullptr);
  // Refusals add nothing and leave the builder usable.
  Key k2again = k2;
  k2again.Votes = 7;
  k2again.Meta = {{{"a", "b"}}};
  EXPECT_EQ(err(b.AddKey(k2again)),
            "cannot add key llpub:" + base::HexEncode(*k2.Public) + ": already exists");
  const std::vector<uint8_t> stranger(32, 0xee);
  EXPECT_EQ(err(b.RemoveKey(stranger)),
            "failed reading key " + base::HexEncode(stranger) + ": key not found");
  Key badKind = numbered(4);
  badKind.Kind = 3;
  EXPECT_EQ(err(b.AddKey(badKind)), "unknown key kind: Key?<3>");
  Key badVotes = numbered(5);
  badVotes.Votes = 0;
  EXPECT_EQ(err(b.AddKey(badVotes)), "generated update was invalid: key votes must be non-zero");
  ASSERT_EQ(b.RemoveKey(*k2.Public), nullptr);

  std::vector<AUM> out;
  ASSERT_EQ(b.Finalize(st, out), nullptr);
  ASSERT_EQ(out.size(), 3u);
  // Each names the one before; the first names the head; each verifies against the state at
  // its parent and is taken in.
  State s = v.state;
  AUMHash parent = v.head;
  for (const AUM& a : out) {
    EXPECT_EQ(a.Parent().first, parent);
    EXPECT_EQ(AUMVerify(a, s, false), nullptr);
    State next;
    ASSERT_EQ(ApplyVerifiedAUM(s, a, next), nullptr);
    s = next;
    parent = a.Hash();
  }
  ASSERT_EQ(s.Keys->size(), 2u);
  EXPECT_EQ((*s.Keys)[1], k3);
}

TEST(UpdateBuilder, KeyLimit) {
  View v;
  v.state.Keys.emplace();
  for (int i = 0; i < 511; i++) v.state.Keys->push_back(numbered(i));
  UpdateBuilder b(v, nullptr);
  ASSERT_EQ(b.AddKey(numbered(511)), nullptr);
  const Key k = numbered(512);
  EXPECT_EQ(err(b.AddKey(k)), "cannot add key llpub:" + base::HexEncode(*k.Public) +
                                  ": maximum number of keys reached");
  // Unsigned updates are built, and refused where they are taken in.
  MemStore st;
  std::vector<AUM> out;
  ASSERT_EQ(b.Finalize(st, out), nullptr);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].Signatures.empty());
  EXPECT_EQ(err(AUMVerify(out[0], v.state, true)), "unsigned AUM");
}

TEST(UpdateBuilder, CheckpointEveryFifty) {
  const auto nl = types::key::NewNLPrivate();
  const NLSigner signer(nl);
  struct Case {
    const char* name;
    bool checkpoint;
    int after;  // updates stored after the checkpoint (or the genesis)
    size_t want;
    std::string err;
  } cases[] = {
      {"48 after a checkpoint", true, 48, 1, ""},
      {"49 after a checkpoint", true, 49, 2, ""},
      // The genesis has no parent: the walk stops there. A state without disablement values
      // cannot be checkpointed.
      {"48 after a genesis", false, 48, 1, ""},
      {"49 after a genesis", false, 49, 0,
       "generating checkpoint: generated update was invalid: checkpoint state: at least one "
       "disablement secret required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemStore st;
    const View v = storedChain(st, nl, c.checkpoint, c.after);
    UpdateBuilder b(v, &signer);
    ASSERT_EQ(b.AddKey(numbered(9)), nullptr);
    std::vector<AUM> out;
    ASSERT_EQ(err(b.Finalize(st, out)), c.err);
    ASSERT_EQ(out.size(), c.want);
    if (c.want == 2) {
      const AUM& cp = out[1];
      EXPECT_EQ(cp.MessageKind, AUMCheckpoint);
      EXPECT_EQ(cp.Parent().first, out[0].Hash());
      EXPECT_FALSE(cp.State->LastAUMHash);
      EXPECT_EQ(cp.State->Keys->size(), 2u);
      State after0;
      ASSERT_EQ(ApplyVerifiedAUM(v.state, out[0], after0), nullptr);
      EXPECT_EQ(AUMVerify(cp, after0, false), nullptr);
    }
  }

  // A stored chain whose oldest update's parent is not stored stops the walk too.
  MemStore partial, full;
  const View v = storedChain(full, nl, true, 60);
  std::vector<AUM> tail;
  AUMHash h = v.head;
  for (int i = 0; i < 10; i++) {
    AUM a;
    ASSERT_EQ(full.AUM(h, a), nullptr);
    tail.push_back(a);
    h = a.Parent().first;
  }
  partial.CommitVerifiedAUMs(tail);
  UpdateBuilder b(v, &signer);
  ASSERT_EQ(b.AddKey(numbered(9)), nullptr);
  std::vector<AUM> out;
  ASSERT_EQ(b.Finalize(partial, out), nullptr);
  EXPECT_EQ(out.size(), 1u);
  // The full chain of 60 needs one.
  UpdateBuilder b2(v, &signer);
  ASSERT_EQ(b2.AddKey(numbered(9)), nullptr);
  ASSERT_EQ(b2.Finalize(full, out), nullptr);
  EXPECT_EQ(out.size(), 2u);
}

TEST(UpdateBuilder, HeadMoved) {
  const auto nl = types::key::NewNLPrivate();
  const NLSigner signer(nl);
  MemStore st;
  View v = storedChain(st, nl, false, 1);
  const AUMHash was = v.head;
  UpdateBuilder b(v, &signer);
  ASSERT_EQ(b.AddKey(numbered(9)), nullptr);
  AUM other;
  other.MessageKind = AUMNoOp;
  other.PrevAUMHash = std::vector<uint8_t>(was.Bytes().begin(), was.Bytes().end());
  v.head = other.Hash();
  std::vector<AUM> out;
  EXPECT_EQ(err(b.Finalize(st, out)), "updates no longer apply to head: based on " + TextHex(was) +
                                          " but head is " + TextHex(v.head));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace lka
