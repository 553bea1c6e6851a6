// The Authority over Mem and FS: bootstrap, taking in updates in a straight line and across
// forks, reopening from storage, compaction through it and recovery updates; then sync offers,
// their text form and the updates the other side lacks.
#include "lka/authority.h"

#include <memory>

#include <gtest/gtest.h>

#include "base/crypto/ed25519.h"
#include "lka/chain.h"
#include "lka/kit_test.h"
#include "lka/nks.h"
#include "lka/state.h"

namespace lka {
namespace {

using testing::err;
using testing::TestKey;

class AuthorityTest : public ::testing::TestWithParam<bool> {
 protected:
  testing::ScratchDir dir;
  std::unique_ptr<CompactableZaded> store = make();
  TestKey k;
  AUM g = k.sign(testing::genesis({k.key()}));

  std::unique_ptr<CompactableZaded> make() {
    if (!GetParam()) return std::make_unique<Mem>();
    return std::move(*ZadedDir(dir.path() + "/p"));
  }
  Authority boot() {
    Authority a;
    EXPECT_EQ(err(Authority::Bootstrap(*store, g, a)), "");
    return a;
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, AuthorityTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FS" : "Mem"; });

TEST_P(AuthorityTest, Bootstrap) {
  const TestKey other;
  struct {
    AUM genesis;
    std::string err;
  } bad[] = {
      {k.sign(testing::addKey(AUMHash(), other.key())),
       "bootstrap AUMs must be checkpoint messages, got add-key"},
      {[&] {
         AUM a;
         a.MessageKind = AUMCheckpoint;
         return a;
       }(),
       "bootstrap AUM is missing state"},
      {other.sign(testing::genesis({k.key()})),
       "invalid bootstrap: bad keyID on signature 0: key not found"},
      {testing::genesis({k.key()}), "invalid bootstrap: unsigned AUM"},
  };
  for (const auto& c : bad) {
    Authority a;
    EXPECT_EQ(err(Authority::Bootstrap(*store, c.genesis, a)), c.err);
  }
  std::vector<AUMHash> all;
  ASSERT_EQ(err(store->AllAUMs(all)), "");
  EXPECT_TRUE(all.empty());

  const Authority a = boot();
  EXPECT_EQ(a.Head(), g.Hash());
  EXPECT_EQ(a.OldestAncestor(), g);
  EXPECT_TRUE(a.KeyTrusted(k.id()));
  EXPECT_FALSE(a.KeyTrusted(other.id()));
  EXPECT_EQ(a.Keys(), std::vector<Key>{k.key()});
  // A store that holds anything refuses before looking at the update.
  Authority again;
  EXPECT_EQ(err(Authority::Bootstrap(*store, AUM(), again)), "vazavodur is not empty");
}

TEST_P(AuthorityTest, CreateSignsTheGenesis) {
  Authority a;
  AUM genesis;
  ASSERT_EQ(err(Authority::Create(*store, testing::stateOf({k.key()}), k, a, genesis)), "");
  EXPECT_EQ(a.Head(), genesis.Hash());
  ASSERT_EQ(genesis.Signatures.size(), 1u);
  EXPECT_EQ(err(AUMVerify(genesis, *genesis.State, true)), "");

  // Bootstrap's failure still returns the signed genesis; a bad state returns none.
  AUM again;
  EXPECT_EQ(err(Authority::Create(*store, testing::stateOf({k.key()}), k, a, again)),
            "vazavodur is not empty");
  EXPECT_EQ(again, genesis);
  EXPECT_EQ(err(Authority::Create(*store, State{}, k, a, again)),
            "invalid state: checkpoint state: at least one disablement secret required");
  EXPECT_EQ(again, AUM());
}

TEST_P(AuthorityTest, NodeKeyAuthorized) {
  const Authority a = boot();
  const types::key::NodePublic node = types::key::NewNode().Public();
  auto signedBy = [&](const TestKey& by, SigKind kind) {
    NodeKeySignature s;
    s.SigKind = kind;
    s.Pubkey = node.MarshalBinary();
    s.KeyID = by.id();
    const auto sig = base::crypto::Sign(by.priv, SigHash(s));
    s.Signature.assign(sig.Bytes().begin(), sig.Bytes().end());
    return Serialize(s);
  };
  auto direct = a.NodeKeyAuthorizedWithDetails(node, signedBy(k, SigDirect));
  ASSERT_TRUE(direct) << direct.error().String();
  EXPECT_FALSE(*direct);  // no rotation details
  EXPECT_EQ(err(a.NodeKeyAuthorized(node, signedBy(k, SigDirect))), "");
  // Another node's key, an untrusted signer, a credential alone, bytes that are no signature.
  EXPECT_NE(err(a.NodeKeyAuthorized(types::key::NewNode().Public(), signedBy(k, SigDirect))), "");
  TestKey other;
  EXPECT_TRUE(err(a.NodeKeyAuthorized(node, signedBy(other, SigDirect))).starts_with("key: "));
  EXPECT_EQ(err(a.NodeKeyAuthorized(node, signedBy(k, SigCredential))),
            "credential signatures cannot authorize nodes on their own");
  const uint8_t junk[] = {0xff, 0x00};
  EXPECT_TRUE(err(a.NodeKeyAuthorized(node, junk)).starts_with("unserialize: "));
}

TEST_P(AuthorityTest, Inform) {
  const Authority a = boot();
  Authority out;
  EXPECT_EQ(err(a.InformIdempotent(*store, {}, out)), "inform called with empty slice");

  const std::vector<AUM> line = testing::noops(k, g.Hash(), 3);
  // A straight line: its last update is the head.
  Authority straight;
  ASSERT_EQ(err(a.InformIdempotent(*store, line, straight)), "");
  EXPECT_EQ(straight.Head(), line.back().Hash());
  EXPECT_EQ(straight.OldestAncestor(), g);
  EXPECT_EQ(a.Head(), g.Hash());  // the receiver is unchanged

  // The same list again (all stored), and with a stored update in front: same authority,
  // through the recomputation.
  Authority same, same2;
  ASSERT_EQ(err(a.InformIdempotent(*store, line, same)), "");
  EXPECT_EQ(same, straight);
  ASSERT_EQ(err(a.InformIdempotent(*store, {g, line[0], line[1], line[2]}, same2)), "");
  EXPECT_EQ(same2, straight);

  // Reopening from storage gives the authority held in memory.
  Authority opened;
  ASSERT_EQ(err(Authority::Open(*store, opened)), "");
  EXPECT_EQ(opened, straight);

  // Errors count positions over the whole list, stored updates included.
  const AUM orphan = k.sign(testing::noop(AUMHash()));
  AUM noParent;
  noParent.MessageKind = AUMNoOp;
  const TestKey stranger;
  struct {
    std::vector<AUM> list;
    std::string err;
  } bad[] = {
      {{line[0], noParent}, "update 1: missing parent"},
      {{orphan}, "update 0 computing state: file does not exist"},
      {{stranger.sign(testing::noop(line[2].Hash()))},
       "update 0 invalid: bad keyID on signature 0: key not found"},
      {{k.sign(testing::removeKey(line[2].Hash(), k.id()))},
       "update 0 invalid: cannot remove the last key in the state"},
  };
  for (const auto& c : bad) {
    Authority o;
    EXPECT_EQ(err(straight.InformIdempotent(*store, c.list, o)), c.err);
  }
  // A fork: an update on an older one; chain selection decides the head.
  Authority forked = straight;
  const AUM side = k.sign(testing::addKey(line[0].Hash(), stranger.key()));
  ASSERT_EQ(err(forked.Inform(*store, {side})), "");
  Chain want;
  ASSERT_EQ(err(ComputeActiveChain(*store, g.Hash(), 2000, want)), "");
  EXPECT_EQ(forked.Head(), want.Head.Hash());
  ASSERT_EQ(err(Authority::Open(*store, opened)), "");
  EXPECT_EQ(opened, forked);
}

TEST_P(AuthorityTest, CompactMovesOldestAncestor) {
  Authority a = boot();
  std::vector<AUM> line = testing::noops(k, g.Hash(), 10);
  line.push_back(k.sign(testing::checkpoint(line.back().Hash(), {k.key()})));
  const std::vector<AUM> tail = testing::noops(k, line.back().Hash(), 10);
  line.insert(line.end(), tail.begin(), tail.end());
  ASSERT_EQ(err(a.Inform(*store, line)), "");
  const AUMHash head = a.Head();
  ASSERT_EQ(err(a.Compact(*store, {.MinChain = 5, .MinAge = base::Duration(1)})), "");
  EXPECT_EQ(a.OldestAncestor(), line[10]);
  EXPECT_EQ(a.Head(), head);
  Authority opened;
  ASSERT_EQ(err(Authority::Open(*store, opened)), "");
  EXPECT_EQ(opened, a);
  AUM gone;
  EXPECT_TRUE(store->AUM(g.Hash(), gone) == ErrAUMNotFound);
}

TEST_P(AuthorityTest, RetroactiveRevocation) {
  const TestKey k2, k3;
  Authority a = boot();
  // g, +k2, noop, +k3: k3 arrived last.
  const AUM add2 = k.sign(testing::addKey(g.Hash(), k2.key()));
  const AUM nop = k.sign(testing::noop(add2.Hash()));
  const AUM add3 = k.sign(testing::addKey(nop.Hash(), k3.key()));
  ASSERT_EQ(err(a.Inform(*store, {add2, nop, add3})), "");

  AUMHash parent;
  ASSERT_EQ(err(a.findParentForRewrite(*store, {k3.id()}, k.id(), parent)), "");
  EXPECT_EQ(parent, nop.Hash());
  // Nothing between head and the oldest ancestor qualifies: the oldest ancestor.
  ASSERT_EQ(err(a.findParentForRewrite(*store, {k.id()}, k2.id(), parent)), "");
  EXPECT_EQ(parent, g.Hash());

  AUM rev;
  ASSERT_EQ(err(a.MakeRetroactiveRevocation(*store, {k3.id()}, k.id(), AUMHash(), rev)), "");
  EXPECT_EQ(rev.MessageKind, AUMCheckpoint);
  EXPECT_EQ(rev.Parent(), std::make_pair(nop.Hash(), true));
  EXPECT_TRUE(rev.Signatures.empty());
  EXPECT_EQ(*rev.State->Keys, (std::vector<Key>{k.key(), k2.key()}));
  EXPECT_FALSE(rev.State->LastAUMHash);

  const TestKey never;
  EXPECT_EQ(err(a.MakeRetroactiveRevocation(*store, {never.id()}, k.id(), AUMHash(), rev)),
            "no provided key is currently trusted");
  EXPECT_EQ(
      err(a.MakeRetroactiveRevocation(*store, {k.id(), k2.id(), k3.id()}, k.id(), AUMHash(), rev)),
      "cannot revoke all trusted keys");
  // A given fork point is used as it is, trusted keys or not.
  ASSERT_EQ(err(a.MakeRetroactiveRevocation(*store, {never.id()}, k.id(), add2.Hash(), rev)), "");
  EXPECT_EQ(rev.Parent().first, add2.Hash());
  EXPECT_EQ(rev.State->Keys->size(), 3u);

  // Signed by the remaining keys, it forks history and wins.
  ASSERT_EQ(err(a.MakeRetroactiveRevocation(*store, {k3.id()}, k.id(), AUMHash(), rev)), "");
  rev = k2.sign(k.sign(rev));
  ASSERT_EQ(err(a.Inform(*store, {rev})), "");
  EXPECT_EQ(a.Head(), rev.Hash());
  EXPECT_FALSE(a.KeyTrusted(k3.id()));
}

TEST_P(AuthorityTest, SameUpdatesSameHeadInAnyOrder) {
  const TestKey k2;
  const AUM add2 = k.sign(testing::addKey(g.Hash(), k2.key()));
  const std::vector<AUM> left = testing::noops(k, add2.Hash(), 3);
  const std::vector<AUM> right = testing::noops(k2, add2.Hash(), 2);
  std::optional<AUMHash> head;
  for (int order = 0; order < 2; order++) {
    Mem m;
    Authority a;
    ASSERT_EQ(err(Authority::Bootstrap(m, g, a)), "");
    ASSERT_EQ(err(a.Inform(m, {add2})), "");
    const auto& first = order ? right : left;
    const auto& second = order ? left : right;
    ASSERT_EQ(err(a.Inform(m, first)), "");
    ASSERT_EQ(err(a.Inform(m, second)), "");
    if (head) {
      EXPECT_EQ(a.Head(), *head);
    }
    head = a.Head();
  }
}

// Chain computation walks at most 2000 updates: a stored chain of 2000 opens, one of 2001 does
// not, while the straight-line inform that made it needs no walk.
TEST_P(AuthorityTest, ChainLengthLimits) {
  Authority a = boot();
  std::vector<AUM> line = testing::noops(k, g.Hash(), 1999);
  ASSERT_EQ(err(a.Inform(*store, line)), "");
  Authority opened;
  ASSERT_EQ(err(Authority::Open(*store, opened)), "");
  EXPECT_EQ(opened.Head(), line.back().Hash());
  EXPECT_EQ(opened, a);
  // The other side's head is the genesis: all 1999 later updates are sent.
  std::vector<AUM> missing;
  ASSERT_EQ(err(a.MissingAUMs(*store, {g.Hash(), {g.Hash()}}, missing)), "");
  EXPECT_EQ(missing.size(), 1999u);

  const std::vector<AUM> one = testing::noops(k, a.Head(), 1);
  ASSERT_EQ(err(a.Inform(*store, one)), "");
  EXPECT_EQ(a.Head(), one[0].Hash());
  EXPECT_EQ(err(Authority::Open(*store, opened)),
            "active chain: computing candidates: iteration limit exceeded (2000)");
}

// ---- sync offers ----

TEST(SyncOffer, TextForm) {
  const TestKey k;
  const AUMHash h1 = testing::genesis({k.key()}).Hash(), h2 = testing::noop(h1).Hash();
  SyncOffer o;
  ASSERT_EQ(err(ToSyncOffer(h1.String(), {h2.String(), h1.String()}, o)), "");
  EXPECT_EQ(o, (SyncOffer{h1, {h2, h1}}));
  const auto [head, anc] = FromSyncOffer(o);
  EXPECT_EQ(head, h1.String());
  EXPECT_EQ(anc, (std::vector<std::string>{h2.String(), h1.String()}));

  EXPECT_EQ(err(ToSyncOffer("x", {}, o)),
            "head.UnmarshalText: lka.AUMHash.UnmarshalText: text wrong length: 0, want 32");
  EXPECT_EQ(o, SyncOffer());
  EXPECT_EQ(err(ToSyncOffer(h1.String(), {h1.String(), h2.String(), h2.String().substr(1)}, o)),
            "ancestor[2].UnmarshalText: lka.AUMHash.UnmarshalText: text wrong length: 31, want "
            "32");
}

// Two nodes' stores: a chain with checkpoints shared by both, and what each adds.
class SyncTest : public AuthorityTest {
 protected:
  CompactableZaded& ours = *store;
  Authority a;

  void SetUp() override { ASSERT_EQ(err(Authority::Bootstrap(ours, g, a)), ""); }
  std::vector<AUM> extend(Authority& auth, Zaded& m, int n, bool checkpointLast = false) {
    std::vector<AUM> out = testing::noops(k, auth.Head(), n);
    if (checkpointLast) out.back() = k.sign(testing::checkpoint(out[n - 2].Hash(), {k.key()}));
    EXPECT_EQ(err(auth.Inform(m, out)), "");
    return out;
  }
  std::vector<AUMHash> hashes(const std::vector<AUM>& v) {
    std::vector<AUMHash> out;
    for (const auto& x : v) out.push_back(x.Hash());
    return out;
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, SyncTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FS" : "Mem"; });

TEST_P(SyncTest, OfferListsCheckpointsAndOldest) {
  SyncOffer o;
  ASSERT_EQ(err(a.SyncOffer(ours, o)), "");
  EXPECT_EQ(o, (SyncOffer{g.Hash(), {g.Hash()}}));

  const auto c1 = extend(a, ours, 5, true);
  const auto tail = extend(a, ours, 3);
  ASSERT_EQ(err(a.SyncOffer(ours, o)), "");
  EXPECT_EQ(o, (SyncOffer{tail.back().Hash(), {c1.back().Hash(), g.Hash()}}));
  // A head that is a checkpoint is listed too.
  const auto c2 = extend(a, ours, 2, true);
  ASSERT_EQ(err(a.SyncOffer(ours, o)), "");
  EXPECT_EQ(o, (SyncOffer{c2.back().Hash(), {c2.back().Hash(), c1.back().Hash(), g.Hash()}}));
}

TEST_P(SyncTest, MissingAUMs) {
  const auto c1 = extend(a, ours, 4, true);
  const auto mid = extend(a, ours, 3);
  const auto end = extend(a, ours, 2);
  std::vector<AUM> got;

  // Up to date.
  SyncOffer mine;
  ASSERT_EQ(err(a.SyncOffer(ours, mine)), "");
  ASSERT_EQ(err(a.MissingAUMs(ours, mine, got)), "");
  EXPECT_TRUE(got.empty());

  // Their head is an older update of our chain.
  ASSERT_EQ(err(a.MissingAUMs(ours, {mid[0].Hash(), {g.Hash()}}, got)), "");
  std::vector<AUMHash> want{mid[1].Hash(), mid[2].Hash(), end[0].Hash(), end[1].Hash()};
  EXPECT_EQ(hashes(got), want);

  // Their head is unknown; their first ancestor is not ours, their second is.
  const TestKey stranger;
  const AUMHash unknown = stranger.sign(testing::genesis({stranger.key()})).Hash();
  ASSERT_EQ(err(a.MissingAUMs(ours, {unknown, {unknown, c1.back().Hash(), g.Hash()}}, got)), "");
  want = hashes(mid);
  want.push_back(end[0].Hash());
  want.push_back(end[1].Hash());
  EXPECT_EQ(hashes(got), want);

  // Their first ancestor is stored here, but its parent is not (an update whose chain was cut
  // off): the state there cannot be computed, so the next ancestor is tried.
  const AUM orphan = testing::noops(k, unknown, 1)[0];
  ASSERT_EQ(err(ours.CommitVerifiedAUMs({orphan})), "");
  ASSERT_EQ(err(a.MissingAUMs(ours, {unknown, {orphan.Hash(), c1.back().Hash(), g.Hash()}}, got)),
            "");
  EXPECT_EQ(hashes(got), want);

  // No ancestor of theirs is stored here.
  EXPECT_EQ(err(a.MissingAUMs(ours, {unknown, {unknown}}, got)), "intersection: no intersection");
}

TEST_P(SyncTest, HeadOnLosingBranchFallsBackToAncestors) {
  const auto base = extend(a, ours, 2);
  // Two branches off base: the winner is chosen by chain selection; offer the loser's head.
  const TestKey k2;
  const std::vector<AUM> b1 = testing::noops(k, base.back().Hash(), 2);
  const std::vector<AUM> b2 = {k.sign(testing::addKey(base.back().Hash(), k2.key()))};
  ASSERT_EQ(err(a.Inform(ours, b1)), "");
  ASSERT_EQ(err(a.Inform(ours, b2)), "");
  const bool b1Wins = a.Head() == b1.back().Hash();
  const AUMHash loser = b1Wins ? b2.back().Hash() : b1.back().Hash();
  ASSERT_TRUE(b1Wins || a.Head() == b2.back().Hash());

  std::vector<AUM> got;
  ASSERT_EQ(err(a.MissingAUMs(ours, {loser, {g.Hash()}}, got)), "");
  // From the genesis: the shared base and the winning branch.
  std::vector<AUMHash> want = hashes(base);
  for (const auto& h : hashes(b1Wins ? b1 : b2)) want.push_back(h);
  EXPECT_EQ(hashes(got), want);

  // Through the offers, the other node ends up at our head.
  Mem theirs;
  Authority t;
  ASSERT_EQ(err(Authority::Bootstrap(theirs, g, t)), "");
  SyncOffer theirOffer;
  ASSERT_EQ(err(t.SyncOffer(theirs, theirOffer)), "");
  ASSERT_EQ(err(a.MissingAUMs(ours, theirOffer, got)), "");
  ASSERT_EQ(err(t.Inform(theirs, got)), "");
  EXPECT_EQ(t.Head(), a.Head());
}

}  // namespace
}  // namespace lka
