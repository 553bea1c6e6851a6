// Chain selection over an in-memory store: choosing among children, the state at any update,
// the active chain across forks and unrelated chains, the step limit, and verification.
#include "lka/chain.h"

#include <gtest/gtest.h>

#include "base/crypto/ed25519.h"
#include "base/encoding.h"
#include "lka/kit_test.h"
#include "lka/state.h"

namespace lka {
namespace {

using testing::err;
using testing::MemStore;

using Blob = std::vector<uint8_t>;

// A lock key that signs an update in place.
struct Signer : testing::TestKey {
  void sign(AUM& a) const { a = TestKey::sign(a); }
};

Blob bytesOf(const AUMHash& h) { return Blob(h.Bytes().begin(), h.Bytes().end()); }

AUM addKey(const Key& k, const std::optional<AUMHash>& parent) {
  AUM a;
  a.MessageKind = AUMAddKey;
  a.Key = k;
  if (parent) a.PrevAUMHash = bytesOf(*parent);
  return a;
}

AUM removeKey(const Blob& id, const AUMHash& parent) {
  AUM a;
  a.MessageKind = AUMRemoveKey;
  a.KeyID = id;
  a.PrevAUMHash = bytesOf(parent);
  return a;
}

AUM noop(const AUMHash& parent) {
  AUM a;
  a.MessageKind = AUMNoOp;
  a.PrevAUMHash = bytesOf(parent);
  return a;
}

// A hash in messages' "%x": the hexadecimal of its text form.
std::string hexText(const AUMHash& h) {
  const std::string t = h.String();
  return base::HexEncode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
}

TEST(Chain, PickNextAUM) {
  const Signer k1, k3;
  const AUMHash p;
  auto signedBy = [](AUM a, std::vector<const Signer*> by) {
    for (auto* s : by) s->sign(a);
    return a;
  };
  // k2's removal must hash in the upper half, so that an add-key of lower hash is found below in
  // a few tries: one of hash near zero could take thousands.
  Signer k2;
  for (int i = 0; i < 256 && signedBy(removeKey(k2.id(), p), {&k1}).Hash().Bytes()[0] < 0x80; i++) {
    k2 = Signer();
  }
  State s;
  s.Keys = {k1.key(), k2.key(), k3.key(2)};
  s.LastAUMHash = AUMHash();
  const Signer stranger;
  AUM twoKeys = signedBy(noop(p), {&k1, &k2});
  AUM oneKeyTwice = signedBy(noop(p), {&k1, &k1});
  AUM withStranger = signedBy(noop(p), {&k1, &stranger});
  EXPECT_EQ(Weight(twoKeys, s), 2u);
  EXPECT_EQ(Weight(oneKeyTwice, s), 1u);
  EXPECT_EQ(Weight(withStranger, s), 1u);
  EXPECT_EQ(Weight(signedBy(noop(p), {&k3}), s), 2u);

  // Equal weight: a remove-key wins over an add-key of lower hash.
  AUM rem = signedBy(removeKey(k2.id(), p), {&k1});
  AUM add = signedBy(addKey(Signer().key(), p), {&k1});
  for (int i = 0; i < 64 && !(add.Hash() < rem.Hash()); i++) {
    add = signedBy(addKey(Signer().key(), p), {&k1});
  }
  ASSERT_LT(add.Hash(), rem.Hash());
  const AUM &lower = add, &higher = rem;

  struct Case {
    const char* name;
    std::vector<AUM> cands;
    AUMHash want;
  } cases[] = {
      {"two keys beat one key signing twice", {oneKeyTwice, twoKeys}, twoKeys.Hash()},
      {"a stranger's signature adds nothing", {twoKeys, withStranger}, twoKeys.Hash()},
      {"revocations win ties", {lower, higher}, rem.Hash()},
      {"revocations win ties in any order", {higher, lower}, rem.Hash()},
      {"single candidate", {withStranger}, withStranger.Hash()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PickNextAUM(s, c.cands).Hash(), c.want);
  }
  // Equal weight and kind: the lower hash, in any order.
  AUM n1 = signedBy(noop(p), {&k1}), n2 = signedBy(noop(p), {&k2});
  const AUMHash low = std::min(n1.Hash(), n2.Hash());
  std::vector<AUM> ab{n1, n2}, ba{n2, n1};
  EXPECT_EQ(PickNextAUM(s, ab).Hash(), low);
  EXPECT_EQ(PickNextAUM(s, ba).Hash(), low);
}

// A genesis adding k, then n no-ops, each signed by k: the chain's hashes, oldest first.
std::vector<AUMHash> line(MemStore& st, const Signer& k, int n) {
  std::vector<AUM> chain{addKey(k.key(), std::nullopt)};
  k.sign(chain.back());
  for (int i = 0; i < n; i++) {
    chain.push_back(noop(chain.back().Hash()));
    k.sign(chain.back());
  }
  st.CommitVerifiedAUMs(chain);
  std::vector<AUMHash> hs;
  for (auto& a : chain) hs.push_back(a.Hash());
  return hs;
}

TEST(Chain, StateAtAndActiveChain) {
  const Signer k1, k2;
  MemStore st;
  auto hs = line(st, k1, 3);

  // A fork at hs[1]: the add-key branch and the no-op branch; the state at each follows its
  // own path whatever chain selection prefers.
  AUM branch = addKey(k2.key(), hs[1]);
  k1.sign(branch);
  st.CommitVerifiedAUMs({branch});
  State at;
  ASSERT_EQ(ComputeStateAt(st, 2000, branch.Hash(), at), nullptr);
  EXPECT_EQ(at.Keys->size(), 2u);
  EXPECT_EQ(at.LastAUMHash, branch.Hash());
  ASSERT_EQ(ComputeStateAt(st, 2000, hs[3], at), nullptr);
  EXPECT_EQ(at.Keys->size(), 1u);

  // Not stored: the store's own error, unwrapped.
  AUMHash nowhere;
  EXPECT_EQ(ComputeStateAt(st, 2000, nowhere, at), ErrAUMNotFound);

  // The step limit bounds both walks: back over 3 parents, forward over 4 updates.
  EXPECT_EQ(ComputeStateAt(st, 4, hs[3], at), nullptr);
  EXPECT_EQ(err(ComputeStateAt(st, 3, hs[3], at)), "iteration limit exceeded (3)");
  EXPECT_EQ(err(ComputeStateAt(st, 2, hs[3], at)), "iteration limit exceeded (2)");

  Chain c;
  ASSERT_EQ(ComputeActiveChain(st, std::nullopt, 2000, c), nullptr);
  EXPECT_EQ(c.Oldest.Hash(), hs[0]);
  // Both children of hs[1] weigh 1 and neither removes a key: the lower hash leads.
  const AUMHash want = std::min(branch.Hash(), hs[2]) == branch.Hash() ? branch.Hash() : hs[3];
  EXPECT_EQ(c.Head.Hash(), want);
  EXPECT_EQ(c.State.LastAUMHash, want);
}

TEST(Chain, GenesisAndCheckpointStarts) {
  const Signer k;
  struct Case {
    const char* name;
    AUMKind kind;
    std::string err;
  } cases[] = {
      {"update-key without parent", AUMUpdateKey, "invalid genesis update: "},
      {"remove-key without parent", AUMRemoveKey, "invalid genesis update: "},
      {"checkpoint without parent", AUMCheckpoint, ""},
      {"no-op without parent", AUMNoOp, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemStore st;
    AUM g;
    g.MessageKind = c.kind;
    if (c.kind == AUMUpdateKey || c.kind == AUMRemoveKey) {
      g.KeyID = k.id();
      g.Votes = 2;
    }
    if (c.kind == AUMCheckpoint) {
      State cs;
      cs.Keys = {k.key()};
      cs.DisablementValues = {Blob(32, 1)};
      g.State = cs;
    }
    AUM next = noop(g.Hash());
    st.CommitVerifiedAUMs({g, next});
    State at;
    base::Error e = ComputeStateAt(st, 2000, next.Hash(), at);
    EXPECT_EQ(err(e).substr(0, c.err.size()), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(at.LastAUMHash, next.Hash());
    } else {
      EXPECT_NE(err(e).find("MessageKind:"), std::string::npos);
    }
  }
}

TEST(Chain, UnrelatedChainsAndTheLastActiveAncestor) {
  const Signer k1, k2;
  MemStore st;
  auto a = line(st, k1, 3);
  auto b = line(st, k2, 2);
  Chain c;
  EXPECT_EQ(err(ComputeActiveChain(st, std::nullopt, 2000, c)),
            "computing ancestor: multiple distinct chains");
  for (auto [anc, want] : {std::pair{a[1], a[3]}, {b[0], b[2]}, {a[0], a[3]}}) {
    ASSERT_EQ(ComputeActiveChain(st, anc, 2000, c), nullptr);
    EXPECT_EQ(c.Head.Hash(), want);
  }
  // Reached only at its head, the ancestor sets no flag.
  EXPECT_EQ(err(ComputeActiveChain(st, b[2], 2000, c)),
            "computing ancestor: multiple distinct chains");
  MemStore empty;
  EXPECT_EQ(err(ComputeActiveChain(empty, std::nullopt, 2000, c)),
            "no chain candidates in AUM storage");
}

TEST(Chain, CandidateWalkLimit) {
  const Signer k;
  for (auto [n, ok] : {std::pair{2000, true}, {2001, false}}) {
    MemStore st;
    line(st, k, n - 1);
    std::vector<Chain> cands;
    base::Error e = ComputeChainCandidates(st, std::nullopt, 2000, cands);
    EXPECT_EQ(err(e), ok ? "" : "iteration limit exceeded (2000)") << n;
  }
}

TEST(Chain, AUMVerify) {
  const Signer k1, k2;
  AUM genesis = addKey(k1.key(), std::nullopt);
  k1.sign(genesis);
  State s;
  ASSERT_EQ(ApplyVerifiedAUM(State{}, genesis, s), nullptr);
  const AUMHash head = *s.LastAUMHash;

  struct Case {
    const char* name;
    std::function<AUM()> make;
    std::string err;
  } cases[] = {
      {"signed add-key",
       [&] {
         AUM a = addKey(k2.key(), head);
         k1.sign(a);
         return a;
       },
       ""},
      {"unsigned", [&] { return addKey(k2.key(), head); }, "unsigned AUM"},
      {"signed by an untrusted key",
       [&] {
         AUM a = addKey(k2.key(), head);
         k2.sign(a);
         return a;
       },
       "bad keyID on signature 0: key not found"},
      {"signature over other bytes",
       [&] {
         AUM a = addKey(k2.key(), head);
         k1.sign(a);
         a.Key->Votes = 2;
         return a;
       },
       "signature 0: invalid signature"},
      {"second signature bad",
       [&] {
         AUM a = noop(head);
         k1.sign(a);
         k1.sign(a);
         a.Signatures[1].Signature[0] ^= 1;
         return a;
       },
       "signature 1: invalid signature"},
      {"removes the last key",
       [&] {
         AUM a = removeKey(k1.id(), head);
         k1.sign(a);
         return a;
       },
       "cannot remove the last key in the state"},
      {"invalid",
       [&] {
         AUM a = removeKey({}, head);
         k1.sign(a);
         return a;
       },
       "invalid: RemoveKey AUMs must specify a key ID"},
      {"no parent",
       [&] {
         AUM a = addKey(k2.key(), std::nullopt);
         k1.sign(a);
         return a;
       },
       "aum has no parent"},
      {"other parent",
       [&] {
         AUM a = noop(AUMHash());
         k1.sign(a);
         return a;
       },
       "aum with parent " + hexText(AUMHash()) + " cannot be applied to a state with parent " +
           hexText(head)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(err(AUMVerify(c.make(), s, false)), c.err);
  }
  EXPECT_EQ(err(CheckParent(noop(head), State{})),
            "cannot check update parent hash against a state with no previous AUM");
  // A genesis is verified against the state it makes.
  EXPECT_EQ(AUMVerify(genesis, s, true), nullptr);

  // Update signatures follow the cofactored rules: a small-order key with a small-order R and
  // S = 0 verifies (strict verification would refuse it).
  Key small;
  small.Kind = 1;
  small.Votes = 1;
  small.Public = Blob(32, 0);
  (*small.Public)[0] = 1;
  State ss;
  ss.Keys = {small};
  AUM g = addKey(small, std::nullopt);
  Blob r(32, 0);
  r[0] = 1;
  r.resize(64, 0);
  g.Signatures = {{*small.Public, r}};
  EXPECT_EQ(AUMVerify(g, ss, true), nullptr);
  g.Signatures[0].Signature[32] = 1;  // S = 1: [8]B is not the identity
  EXPECT_EQ(err(AUMVerify(g, ss, true)), "signature 0: invalid signature");
}

}  // namespace
}  // namespace lka
