// The backend's network-lock state: opening it from the profile's lock directory, and the
// filtering of full maps and deltas by node-key signatures, rotations included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/json/json.h"
#include "larkcfg/netlock.h"
#include "lka/kit_test.h"
#include "vav/ipnlocal/lka.h"
#include "vav/ipnlocal/node_backend_test_util.h"
#include "vav/ipnlocal/state_fakes_test.h"

namespace ipnlocal {

struct LKATestPeer {
  static base::Error Init(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.initLKALocked();
  }
  static std::shared_ptr<lkaState> State(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.lka_;
  }
  static void Set(LocalBackend& b, std::shared_ptr<lkaState> s) {
    std::lock_guard lk(b.mu_);
    s->profile = b.pm_->CurrentProfile().ID();
    b.lka_ = std::move(s);
  }
  static std::string Dir(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.zadedPathLocked();
  }
  static void Filter(LocalBackend& b, types::netmap::NetworkMap& nm) {
    std::lock_guard lk(b.mu_);
    b.lkaFilterNetmapLocked(nm);
  }
  static std::vector<types::netmap::NodeMutation> Delta(
      LocalBackend& b, std::vector<types::netmap::NodeMutation> muts) {
    std::lock_guard lk(b.mu_);
    return b.lkaFilterDeltaMutsLocked(muts);
  }
  static base::Error Sync(LocalBackend& b, const types::netmap::NetworkMap& nm,
                          const vav::PrefsView& prefs, bool cap = true) {
    {
      std::lock_guard lk(b.mu_);
      b.capLarknetLock_ = cap;
    }
    return b.lkaSyncIfNeeded(&nm, prefs);
  }
  static vav::PrefsView Prefs(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.pm_->CurrentPrefs();
  }
  static void ForceOff(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    b.lka_.reset();
  }
  static std::set<int64_t> Filtered(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    std::set<int64_t> out;
    if (b.lka_ && b.lka_->filtered) {
      for (const auto& [id, _] : *b.lka_->filtered) out.insert(id.value());
    }
    return out;
  }
};

namespace statetest {
namespace {

namespace fs = std::filesystem;
using lka::testing::TestKey;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testutil::MakeNode;
using Blob = std::vector<uint8_t>;

// A trusted lock key and the signatures it makes.
struct Lock {
  TestKey key;
  lka::Mem mem;
  lka::Authority auth;

  Lock() {
    lka::AUM genesis;
    if (lka::Authority::Create(mem, lka::testing::stateOf({key.key()}), key, auth, genesis)) {
      std::abort();
    }
  }
  // A direct signature of nodeKey, rotatable by wrapping when given.
  Blob Direct(const types::key::NodePublic& nodeKey,
              const types::key::NLPrivate* wrapping = nullptr, const TestKey* by = nullptr) const {
    lka::NodeKeySignature s;
    s.SigKind = lka::SigDirect;
    s.Pubkey = nodeKey.MarshalBinary();
    s.KeyID = (by ? by : &key)->id();
    if (wrapping) {
      const auto pub = wrapping->Public();
      s.WrappingPubkey.assign(pub.Bytes().begin(), pub.Bytes().end());
    }
    const auto sig = base::crypto::Sign((by ? by : &key)->priv, lka::SigHash(s));
    s.Signature.assign(sig.Bytes().begin(), sig.Bytes().end());
    return lka::Serialize(s);
  }
  // Stores the genesis in a lock directory, as a node with the lock on has it.
  base::Error Store(const std::string& dir) const {
    auto store = lka::ZadedDir(dir);
    if (!store) return store.error();
    std::vector<lka::AUM> all{auth.HeadAUM()};
    return (*store)->CommitVerifiedAUMs(all);
  }
  std::shared_ptr<lkaState> State() {
    auto s = std::make_shared<lkaState>();
    s->authority = auth;
    auto m = std::make_unique<lka::Mem>();
    std::vector<lka::AUM> all{auth.HeadAUM()};
    (void)m->CommitVerifiedAUMs(all);
    s->storage = std::move(m);
    return s;
  }
};

// sig rotated from its node key to next by wrapping.
Blob Rotate(const types::key::NLPrivate& wrapping, const types::key::NodePublic& next,
            const Blob& sig) {
  auto r = lka::ResignNKS(wrapping, next, sig);
  if (!r) std::abort();
  return *r;
}

larkcfg::NodeView WithSig(const larkcfg::NodeView& v, Blob sig) {
  auto n = larkcfg::Clone(v.get());
  n->KeySignature = std::move(sig);
  return larkcfg::NodeView(std::shared_ptr<const larkcfg::Node>(n));
}

std::vector<int64_t> IDs(const std::vector<larkcfg::NodeView>& ps) {
  std::vector<int64_t> out;
  for (const auto& p : ps) out.push_back(p->ID.value());
  return out;
}

class LKAStateTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    b->SetVarRoot(dir.path());
    ASSERT_EQ(b->Start(vav::Options{}), nullptr);
    ASSERT_EQ(b->NewProfile(), nullptr);
    b->SetPrefs(LoggedIn(1));
  }
  lka::testing::ScratchDir dir;
  Lock lock;
};

// A missing lock directory leaves the lock off; an existing one opens at its stored head; a
// directory that cannot be examined is an error, not a lock that is off.
TEST_F(LKAStateTest, InitOpensTheProfileLockDirectory) {
  const std::string lockDir = LKATestPeer::Dir(*b);
  EXPECT_EQ(lockDir, dir.path() + "/lka-profiles/" + b->CurrentProfile().ID().String());
  EXPECT_EQ(LKATestPeer::Init(*b), nullptr);
  EXPECT_EQ(LKATestPeer::State(*b), nullptr);

  fs::create_directories(fs::path(lockDir).parent_path());
  fs::create_symlink(lockDir, lockDir);  // stat fails with ELOOP
  base::Error err = LKATestPeer::Init(*b);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err.String().starts_with("opening larkchonk: ")) << err.String();
  EXPECT_EQ(LKATestPeer::State(*b), nullptr);
  fs::remove(lockDir);

  ASSERT_EQ(lock.Store(lockDir), nullptr);
  ASSERT_EQ(LKATestPeer::Init(*b), nullptr);
  auto s = LKATestPeer::State(*b);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->authority.Head(), lock.auth.Head());
  EXPECT_THAT(logs.Matching("lka initialized at head " + lock.auth.Head().String()), SizeIs(1));
  // The same profile keeps its state.
  ASSERT_EQ(LKATestPeer::Init(*b), nullptr);
  EXPECT_EQ(LKATestPeer::State(*b), s);

  // Another profile drops the state; its empty lock directory (a bootstrap that failed after
  // making it) holds no authority to open and no lock either: nothing is filtered.
  ASSERT_EQ(b->NewProfile(), nullptr);
  EXPECT_EQ(LKATestPeer::State(*b), nullptr);
  b->SetPrefs(LoggedIn(2));
  fs::create_directories(LKATestPeer::Dir(*b));
  EXPECT_EQ(LKATestPeer::Init(*b), nullptr);
  EXPECT_THAT(logs.Matching("initializing lka: "), SizeIs(1));
  EXPECT_EQ(LKATestPeer::State(*b), nullptr);
  auto nm = testutil::Map(MakeNode({.id = 1}), {MakeNode({.id = 2})});
  LKATestPeer::Filter(*b, *nm);
  EXPECT_THAT(IDs(nm->Peers), ElementsAre(2));
}

// A lock directory that exists but cannot be read may hide a lock that is on: every peer the
// lock would check is dropped, from full maps and deltas, with a warning, until it can be read.
TEST_F(LKAStateTest, UnreadableStateTrustsNoPeer) {
  using types::netmap::NodeMutationRemove;
  using types::netmap::NodeMutationUpsert;
  const std::string lockDir = LKATestPeer::Dir(*b);
  const std::string profiles = fs::path(lockDir).parent_path();
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string err;
  } cases[] = {
      {"a symlink loop",
       [&] { fs::create_directories(profiles), fs::create_symlink(lockDir, lockDir); },
       "opening larkchonk: stat "},
      {"a file where the directories go", [&] { std::ofstream(profiles) << "x"; },
       "opening larkchonk: stat "},
      {"an update record that does not decode",
       [&] {
         ASSERT_EQ(lock.Store(lockDir), nullptr);
         for (const auto& e : fs::recursive_directory_iterator(lockDir)) {
           if (e.is_regular_file()) std::ofstream(e.path(), std::ios::trunc) << "\xff";
         }
       },
       "initializing lka: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    base::Error err = LKATestPeer::Init(*b);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(err.String().starts_with(c.err)) << err.String();
    EXPECT_EQ(LKATestPeer::State(*b), nullptr);

    auto nm = testutil::Map(MakeNode({.id = 1}),
                            {WithSig(MakeNode({.id = 2}), lock.Direct(testutil::Key(2))),
                             MakeNode({.id = 3}), MakeNode({.id = 4, .unsigned_ = true})});
    LKATestPeer::Filter(*b, *nm);
    EXPECT_THAT(IDs(nm->Peers), ElementsAre(4));
    ASSERT_NE(ht->LKAHealth(), nullptr);
    EXPECT_TRUE(ht->LKAHealth().String().starts_with("larknet lock state cannot be read;"))
        << ht->LKAHealth().String();
    auto out = LKATestPeer::Delta(
        *b, {NodeMutationUpsert{WithSig(MakeNode({.id = 5}), lock.Direct(testutil::Key(5)))}});
    ASSERT_THAT(out, SizeIs(1));
    EXPECT_TRUE(std::holds_alternative<NodeMutationRemove>(out[0]));

    // Once the state reads again the lock filters as usual and the warning goes.
    fs::remove_all(profiles);
    ASSERT_EQ(lock.Store(lockDir), nullptr);
    ASSERT_EQ(LKATestPeer::Init(*b), nullptr);
    auto again = testutil::Map(
        WithSig(MakeNode({.id = 1}), lock.Direct(testutil::Key(1))),
        {WithSig(MakeNode({.id = 2}), lock.Direct(testutil::Key(2))), MakeNode({.id = 3})});
    LKATestPeer::Filter(*b, *again);
    EXPECT_THAT(IDs(again->Peers), ElementsAre(2));
    EXPECT_EQ(ht->LKAHealth(), nullptr);
    fs::remove_all(profiles);
    LKATestPeer::ForceOff(*b);
  }
}

// The lock off: nothing is filtered and the warning is cleared.
TEST_F(LKAStateTest, LockOffFiltersNothing) {
  ht->SetLKAHealth(base::NewError("stale"));
  auto nm = testutil::Map(MakeNode({.id = 1}), {MakeNode({.id = 2}), MakeNode({.id = 3})});
  LKATestPeer::Filter(*b, *nm);
  EXPECT_THAT(IDs(nm->Peers), ElementsAre(2, 3));
  EXPECT_EQ(ht->LKAHealth(), nullptr);
  std::vector<types::netmap::NodeMutation> muts{
      types::netmap::NodeMutationUpsert{MakeNode({.id = 4})}};
  auto out = LKATestPeer::Delta(*b, muts);
  ASSERT_THAT(out, SizeIs(1));
  EXPECT_TRUE(std::holds_alternative<types::netmap::NodeMutationUpsert>(out[0]));
}

// A full map keeps signed peers and peer-API-only ones, drops unsigned, badly signed and
// rotated-away peers, remembers them, and warns while the node itself is unsigned.
TEST_F(LKAStateTest, FullMapDropsUnacceptedPeers) {
  LKATestPeer::Set(*b, lock.State());
  TestKey stranger;
  const types::key::NLPrivate w = types::key::NewNLPrivate();
  const auto kA = testutil::Key(5), kB = testutil::Key(6);
  const Blob sigA = lock.Direct(kA, &w);
  const std::vector<larkcfg::NodeView> peers{
      WithSig(MakeNode({.id = 2}), lock.Direct(testutil::Key(2))),
      MakeNode({.id = 3}),  // unsigned
      WithSig(MakeNode({.id = 4}), lock.Direct(testutil::Key(4), nullptr, &stranger)),
      WithSig(MakeNode({.id = 5}), sigA),                 // rotated away
      WithSig(MakeNode({.id = 6}), Rotate(w, kB, sigA)),  // its successor
      MakeNode({.id = 7, .unsigned_ = true}),
      WithSig(MakeNode({.id = 8}), lock.Direct(testutil::Key(2))),  // another key's
  };
  auto nm = testutil::Map(MakeNode({.id = 1}), peers);
  LKATestPeer::Filter(*b, *nm);
  EXPECT_THAT(IDs(nm->Peers), ElementsAre(2, 6, 7));
  EXPECT_THAT(LKATestPeer::Filtered(*b), ElementsAre(3, 4, 5, 8));
  EXPECT_THAT(logs.Matching("dropping peer nodeid:3(stable3) due to missing signature"), SizeIs(1));
  EXPECT_THAT(logs.Matching("dropping peer nodeid:4(stable4) due to failed signature check: "),
              SizeIs(1));
  EXPECT_THAT(logs.Matching("dropping peer nodeid:8(stable8) due to failed signature check: "),
              SizeIs(1));
  EXPECT_THAT(logs.Matching("dropping peer nodeid:5(stable5) due to key rotation"), SizeIs(1));
  ASSERT_NE(ht->LKAHealth(), nullptr);
  EXPECT_TRUE(ht->LKAHealth().String().starts_with("this node is locked out;"));

  // A map of accepted peers and a signed self forgets the filtered peers and the warning.
  auto ok = testutil::Map(WithSig(MakeNode({.id = 1}), lock.Direct(testutil::Key(1))),
                          {peers[0], peers[4]});
  LKATestPeer::Filter(*b, *ok);
  EXPECT_THAT(IDs(ok->Peers), ElementsAre(2, 6));
  EXPECT_THAT(LKATestPeer::Filtered(*b), IsEmpty());
  EXPECT_EQ(ht->LKAHealth(), nullptr);
}

// Two rotation chains from one wrapping key: the longer one holds it; equal lengths lose both,
// with one line for that key.
TEST_F(LKAStateTest, RotationsSharingAWrappingKey) {
  LKATestPeer::Set(*b, lock.State());
  const types::key::NLPrivate w = types::key::NewNLPrivate();
  const Blob base = lock.Direct(testutil::Key(20), &w);
  const Blob one = Rotate(w, testutil::Key(2), base);
  const Blob two = Rotate(w, testutil::Key(3), Rotate(w, testutil::Key(21), base));
  auto nm = testutil::Map(MakeNode({.id = 1}),
                          {WithSig(MakeNode({.id = 2}), one), WithSig(MakeNode({.id = 3}), two)});
  LKATestPeer::Filter(*b, *nm);
  EXPECT_THAT(IDs(nm->Peers), ElementsAre(3));

  const Blob twin = Rotate(w, testutil::Key(4), base);
  auto tie = testutil::Map(MakeNode({.id = 1}),
                           {WithSig(MakeNode({.id = 2}), one), WithSig(MakeNode({.id = 4}), twin)});
  LKATestPeer::Filter(*b, *tie);
  EXPECT_THAT(IDs(tie->Peers), IsEmpty());
  EXPECT_THAT(logs.Matching("have equally valid rotation signatures"), SizeIs(1));
}

// A node holding its own rotation key can sign a chain naming any node key as a previous one of
// its own; that retires no other peer. An honest rotation still retires the key it came from.
TEST_F(LKAStateTest, OnlyABoundChainSupersedesAKey) {
  LKATestPeer::Set(*b, lock.State());
  const types::key::NLPrivate wA = types::key::NewNLPrivate(), wV = types::key::NewNLPrivate(),
                              wM = types::key::NewNLPrivate();
  const Blob sigA = lock.Direct(testutil::Key(2), &wA);
  const Blob sigV = lock.Direct(testutil::Key(4), &wV);
  // M's chain: its old key, then V's key, then its own, each level signed with M's rotation key.
  const Blob forged = Rotate(wM, testutil::Key(5),
                             Rotate(wM, testutil::Key(4), lock.Direct(testutil::Key(6), &wM)));
  auto nm =
      testutil::Map(MakeNode({.id = 1}),
                    {WithSig(MakeNode({.id = 2}), sigA),
                     WithSig(MakeNode({.id = 3}), Rotate(wA, testutil::Key(3), sigA)),
                     WithSig(MakeNode({.id = 4}), sigV), WithSig(MakeNode({.id = 5}), forged)});
  LKATestPeer::Filter(*b, *nm);
  EXPECT_THAT(IDs(nm->Peers), ElementsAre(3, 4, 5));
  EXPECT_THAT(LKATestPeer::Filtered(*b), ElementsAre(2));
  EXPECT_THAT(logs.Matching("dropping peer nodeid:4"), IsEmpty());
}

// Deltas: rejected upserts become removals and are remembered; a removal forgets the peer; a
// key the last full map found rotated away stays out; an accepted upsert is no longer filtered.
TEST_F(LKAStateTest, DeltasFollowTheLastFullMap) {
  using types::netmap::NodeMutationRemove;
  using types::netmap::NodeMutationUpsert;
  LKATestPeer::Set(*b, lock.State());
  const types::key::NLPrivate w = types::key::NewNLPrivate();
  const Blob sigA = lock.Direct(testutil::Key(5), &w);
  const larkcfg::NodeView a = WithSig(MakeNode({.id = 5}), sigA);
  auto nm = testutil::Map(MakeNode({.id = 1}),
                          {a, WithSig(MakeNode({.id = 6}), Rotate(w, testutil::Key(6), sigA))});
  LKATestPeer::Filter(*b, *nm);
  ASSERT_THAT(LKATestPeer::Filtered(*b), ElementsAre(5));

  auto out = LKATestPeer::Delta(*b, {NodeMutationUpsert{a}, NodeMutationUpsert{MakeNode({.id = 3})},
                                     NodeMutationUpsert{MakeNode({.id = 7, .unsigned_ = true})},
                                     types::netmap::NodeMutationOnline{larkcfg::NodeID(3), true}});
  ASSERT_THAT(out, SizeIs(4));
  ASSERT_TRUE(std::holds_alternative<NodeMutationRemove>(out[0]));
  EXPECT_EQ(std::get<NodeMutationRemove>(out[0]).NodeID.value(), 5);
  ASSERT_TRUE(std::holds_alternative<NodeMutationRemove>(out[1]));
  EXPECT_TRUE(std::holds_alternative<NodeMutationUpsert>(out[2]));
  EXPECT_TRUE(std::holds_alternative<types::netmap::NodeMutationOnline>(out[3]));
  EXPECT_THAT(LKATestPeer::Filtered(*b), ElementsAre(3, 5));
  EXPECT_THAT(logs.Matching("dropping delta-upserted peer nodeid:5(stable5) due to key rotation"),
              SizeIs(1));
  EXPECT_THAT(
      logs.Matching("dropping delta-upserted peer nodeid:3(stable3) due to missing signature"),
      SizeIs(1));

  // Peer 3 comes back signed, peer 5 leaves.
  out = LKATestPeer::Delta(
      *b, {NodeMutationUpsert{WithSig(MakeNode({.id = 3}), lock.Direct(testutil::Key(3)))},
           NodeMutationRemove{larkcfg::NodeID(5)}});
  EXPECT_TRUE(std::holds_alternative<NodeMutationUpsert>(out[0]));
  EXPECT_THAT(LKATestPeer::Filtered(*b), IsEmpty());
}

// A coordination server for the lock's requests: each path answers with a status and a body
// (404 when unset); the paths asked for are recorded in order.
class LKASyncTest : public LKAStateTest {
 protected:
  using Handler = std::function<std::pair<int, std::string>(const std::string& body)>;
  void SetUp() override {
    LKAStateTest::SetUp();
    lkaTestTransport = [this](base::http::Request& r) -> base::Result<base::http::Response> {
      std::string body = *base::io::ReadAll(*r.Body);
      const std::string path = r.URL.Path;
      paths.push_back(path);
      auto it = server.find(path);
      auto [code, out] =
          it == server.end() ? std::pair<int, std::string>{404, "no"} : it->second(body);
      base::http::Response resp;
      resp.StatusCode = code;
      resp.Body = base::http::BodyOf(std::move(out));
      return resp;
    };
  }
  void TearDown() override { lkaTestTransport = nullptr; }
  template <class T>
  static std::string JSON(const T& v) {
    return *base::json::Marshal(v);
  }
  // A map that wants the lock at head.
  static types::netmap::NetworkMap Wants(const lka::AUMHash& head) {
    types::netmap::NetworkMap nm;
    nm.LKAEnabled = true;
    nm.LKAHead = head.Bytes();
    return nm;
  }
  Handler Genesis(const lka::AUM& g) {
    return [g](const std::string&) {
      larkcfg::LKABootstrapResponse r;
      r.GenesisAUM = g.Serialize();
      return std::pair{200, JSON(r)};
    };
  }
  // The server's offer at head, its chain going back to the genesis.
  Handler Offer(const lka::AUMHash& head, std::vector<types::lkatype::MarshaledAUM> miss = {}) {
    return [head, miss, genesis = lock.auth.Head()](const std::string&) {
      larkcfg::LKASyncOfferResponse r;
      r.Head = head.String();
      r.Ancestors = std::vector<std::string>{genesis.String()};
      if (!miss.empty()) r.MissingAUMs = miss;
      return std::pair{200, JSON(r)};
    };
  }

  std::map<std::string, Handler> server;
  std::vector<std::string> paths;
};

// The lock off and wanted: one bootstrap with no head, then one offer even though the heads
// already agree, and no send.
TEST_F(LKASyncTest, BootstrapThenOneOffer) {
  std::string bootstrapBody;
  server["/machine/lka/bootstrap"] = [&](const std::string& body) {
    bootstrapBody = body;
    return Genesis(lock.auth.HeadAUM())(body);
  };
  server["/machine/lka/sync/offer"] = Offer(lock.auth.Head());
  ASSERT_EQ(LKATestPeer::Sync(*b, Wants(lock.auth.Head()), LoggedIn(1)), nullptr);
  EXPECT_THAT(paths, ElementsAre("/machine/lka/bootstrap", "/machine/lka/sync/offer"));
  EXPECT_NE(bootstrapBody.find("\"Head\":\"\""), std::string::npos) << bootstrapBody;
  auto s = LKATestPeer::State(*b);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->authority.Head(), lock.auth.Head());
  EXPECT_TRUE(fs::is_directory(LKATestPeer::Dir(*b)));

  // Heads equal afterwards: no request at all. Without the capability and the lock off: none.
  paths.clear();
  ASSERT_EQ(LKATestPeer::Sync(*b, Wants(lock.auth.Head()), LoggedIn(1)), nullptr);
  EXPECT_THAT(paths, IsEmpty());
  LKATestPeer::ForceOff(*b);
  ASSERT_EQ(LKATestPeer::Sync(*b, Wants(lock.auth.Head()), LoggedIn(1), false), nullptr);
  EXPECT_THAT(paths, IsEmpty());
}

// What the server says that stops a sync, and the error that names it; the lock stays as it was.
TEST_F(LKASyncTest, RefusedAnswers) {
  server["/machine/lka/bootstrap"] = [](const std::string&) { return std::pair{403, "denied"}; };
  EXPECT_EQ(LKATestPeer::Sync(*b, Wants(lock.auth.Head()), LoggedIn(1)).String(),
            "fetching bootstrap: request returned (403): denied");

  // A genesis whose state ID the node refuses.
  lka::Mem mem;
  lka::Authority a;
  lka::AUM g;
  lka::State st = lka::testing::stateOf({lock.key.key()});
  st.StateID1 = 1234;
  st.StateID2 = 5678;
  ASSERT_EQ(lka::Authority::Create(mem, st, lock.key, a, g), nullptr);
  server["/machine/lka/bootstrap"] = Genesis(g);
  auto prefs = LoggedIn(1).AsStruct();
  auto persist = std::make_shared<types::persist::Persist>(*prefs->Persist);
  persist->DisallowedLKAStateIDs = {"1:2", "1234:5678"};
  prefs->Persist = persist;
  EXPECT_EQ(LKATestPeer::Sync(*b, Wants(a.Head()), prefs->View()).String(),
            "bootstrap: LKA with stateID of \"1234:5678\" is disallowed on this node");
  EXPECT_EQ(LKATestPeer::State(*b), nullptr);

  // An undecodable update at position 2 applies nothing.
  LKATestPeer::Set(*b, lock.State());
  auto next = lka::testing::noops(lock.key, lock.auth.Head(), 2);
  server["/machine/lka/sync/offer"] =
      Offer(next.back().Hash(), {next[0].Serialize(), next[1].Serialize(), {0xff, 0x00}});
  base::Error err = LKATestPeer::Sync(*b, Wants(next.back().Hash()), LoggedIn(1));
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err.String().starts_with("lka sync: MissingAUMs[2]: ")) << err.String();
  EXPECT_EQ(LKATestPeer::State(*b)->authority.Head(), lock.auth.Head());

  // No node key in the prefs.
  EXPECT_EQ(LKATestPeer::Sync(*b, Wants(next.back().Hash()), vav::NewPrefs()->View()).String(),
            "lkaSyncIfNeeded: no node key in prefs");
}

// The server's updates are applied and the node's head sent; a server head that still differs
// is logged, not an error.
TEST_F(LKASyncTest, AppliesUpdatesAndReportsDesync) {
  LKATestPeer::Set(*b, lock.State());
  auto next = lka::testing::noops(lock.key, lock.auth.Head(), 2);
  server["/machine/lka/sync/offer"] =
      Offer(next.back().Hash(), {next[0].Serialize(), next[1].Serialize()});
  std::string sendBody;
  server["/machine/lka/sync/send"] = [&](const std::string& body) {
    sendBody = body;
    larkcfg::LKASyncSendResponse r;
    r.Head = lock.auth.Head().String();
    return std::pair{200, JSON(r)};
  };
  ASSERT_EQ(LKATestPeer::Sync(*b, Wants(next.back().Hash()), LoggedIn(1)), nullptr);
  EXPECT_THAT(paths, ElementsAre("/machine/lka/sync/offer", "/machine/lka/sync/send"));
  EXPECT_EQ(LKATestPeer::State(*b)->authority.Head(), next.back().Hash());
  EXPECT_NE(sendBody.find(next.back().Hash().String()), std::string::npos) << sendBody;
  EXPECT_THAT(logs.Matching("LKA desync: expected consensus after sync"), SizeIs(1));
}

// A lock state that vanished while the offer was out ends the sync with an error, sending
// nothing and bringing nothing back.
TEST_F(LKASyncTest, StateGoneDuringRequest) {
  LKATestPeer::Set(*b, lock.State());
  auto next = lka::testing::noops(lock.key, lock.auth.Head(), 1);
  server["/machine/lka/sync/offer"] = [&](const std::string& body) {
    LKATestPeer::ForceOff(*b);
    return Offer(next.back().Hash(), {next[0].Serialize()})(body);
  };
  server["/machine/lka/sync/send"] = Offer(next.back().Hash());
  EXPECT_EQ(LKATestPeer::Sync(*b, Wants(next.back().Hash()), LoggedIn(1)).String(),
            "lka sync: larknet-lock state changed during sync; sync abandoned");
  EXPECT_THAT(paths, ElementsAre("/machine/lka/sync/offer"));
  EXPECT_EQ(LKATestPeer::State(*b), nullptr);
}

// The operations, on a lock that trusts this node's own lock key.
class LKAOpsTest : public LKASyncTest {
 protected:
  void SetUp() override {
    LKASyncTest::SetUp();
    auto prefs = LoggedIn(1).AsStruct();
    auto persist = std::make_shared<types::persist::Persist>(*prefs->Persist);
    persist->NetworkLockKey = nl;
    prefs->Persist = persist;
    b->SetPrefs(prefs->View());
    const auto pub = nl.Public();
    lka::Key k{
        .Kind = 1, .Votes = 1, .Public = Blob(pub.Bytes().begin(), pub.Bytes().end()), .Meta = {}};
    lka::State st = lka::testing::stateOf({k});
    st.StateID1 = 11;
    st.StateID2 = 22;
    const lka::NLSigner signer(nl);
    ASSERT_EQ(lka::Authority::Create(mem, st, signer, auth, genesis), nullptr);
  }
  std::shared_ptr<lkaState> Own() {
    auto s = std::make_shared<lkaState>();
    s->authority = auth;
    auto m = std::make_unique<lka::Mem>();
    std::vector<lka::AUM> all{genesis};
    (void)m->CommitVerifiedAUMs(all);
    s->storage = std::move(m);
    return s;
  }
  types::key::NLPrivate nl = types::key::NewNLPrivate();
  lka::Mem mem;
  lka::Authority auth;
  lka::AUM genesis;
};

TEST_F(LKAOpsTest, StatusSignModifyDisable) {
  auto st = b->LarknetLockStatus();
  EXPECT_FALSE(st.Enabled);
  EXPECT_TRUE(st.NodeKey.has_value());
  EXPECT_EQ(st.PublicKey, nl.Public());
  EXPECT_EQ(b->LarknetLockSign(testutil::Key(9), {}).String(), "larknet-lock is not active");

  LKATestPeer::Set(*b, Own());
  auto nm = testutil::Map(MakeNode({.id = 1}), {MakeNode({.id = 3})});
  LKATestPeer::Filter(*b, *nm);
  st = b->LarknetLockStatus();
  EXPECT_TRUE(st.Enabled);
  ASSERT_TRUE(st.Head);
  EXPECT_EQ(*st.Head, auth.Head().Bytes());
  ASSERT_TRUE(st.TrustedKeys);
  ASSERT_THAT(*st.TrustedKeys, SizeIs(1));
  EXPECT_EQ((*st.TrustedKeys)[0].Kind, "25519");
  EXPECT_EQ((*st.TrustedKeys)[0].Key, nl.Public());
  ASSERT_TRUE(st.FilteredPeers);
  ASSERT_THAT(*st.FilteredPeers, SizeIs(1));
  EXPECT_EQ((*st.FilteredPeers)[0]->ID.value(), 3);
  EXPECT_EQ(st.StateID, 11u);

  // A signature the authority accepts reaches the server.
  std::string signBody;
  server["/machine/lka/sign"] = [&](const std::string& body) {
    signBody = body;
    return std::pair{200, std::string("{}")};
  };
  ASSERT_EQ(b->LarknetLockSign(testutil::Key(9), {}), nullptr);
  larkcfg::LKASubmitSignatureRequest req;
  ASSERT_EQ(base::json::Unmarshal(signBody, req), nullptr);
  ASSERT_TRUE(req.Signature);
  EXPECT_EQ(auth.NodeKeyAuthorized(testutil::Key(9), *req.Signature), nullptr);

  // Nothing to change: no request. A wrong secret: refused before any request.
  paths.clear();
  EXPECT_EQ(b->LarknetLockModify({}, {}), nullptr);
  EXPECT_EQ(b->LarknetLockDisable(Blob(32, 1)).String(), "incorrect disablement secret");
  EXPECT_THAT(paths, IsEmpty());
}

// Turning the lock off here records its state ID, so the server's genesis is refused after.
TEST_F(LKAOpsTest, ForceLocalDisableRefusesTheLockAfter) {
  EXPECT_EQ(b->LarknetLockForceLocalDisable().String(), "larknet-lock is not active");
  LKATestPeer::Set(*b, Own());
  ASSERT_EQ(b->LarknetLockForceLocalDisable(), nullptr);
  EXPECT_EQ(LKATestPeer::State(*b), nullptr);
  auto prefs = LKATestPeer::Prefs(*b);
  ASSERT_TRUE(prefs->Persist);
  EXPECT_THAT(prefs->Persist->DisallowedLKAStateIDs, ElementsAre("11:22"));
  server["/machine/lka/bootstrap"] = Genesis(genesis);
  EXPECT_EQ(LKATestPeer::Sync(*b, Wants(auth.Head()), prefs).String(),
            "bootstrap: LKA with stateID of \"11:22\" is disallowed on this node");
  EXPECT_EQ(LKATestPeer::State(*b), nullptr);
}

// A lock state at auth's head whose store holds stored.
std::shared_ptr<lkaState> stateWith(const lka::Authority& auth, std::vector<lka::AUM> stored) {
  auto s = std::make_shared<lkaState>();
  s->authority = auth;
  auto m = std::make_unique<lka::Mem>();
  (void)m->CommitVerifiedAUMs(stored);
  s->storage = std::move(m);
  return s;
}

// A lock trusting this node's key and a second one, its chain extended by two key additions.
class LKALogTest : public LKAOpsTest {
 protected:
  void SetUp() override {
    LKAOpsTest::SetUp();
    const lka::NLSigner signer(nl);
    lka::UpdateBuilder ub = auth.NewUpdater(&signer);
    ASSERT_EQ(ub.AddKey(other.key()), nullptr);
    ASSERT_EQ(ub.AddKey(third.key()), nullptr);
    ASSERT_EQ(ub.Finalize(mem, chain), nullptr);
    ASSERT_EQ(auth.Inform(mem, chain), nullptr);
    chain.insert(chain.begin(), genesis);
    LKATestPeer::Set(*b, stateWith(auth, chain));
  }
  TestKey other, third;
  std::vector<lka::AUM> chain;  // genesis first
};

// The log walks back from the head, newest first, at most limit entries, each entry's bytes
// hashing to its hash; a purged ancestor ends it quietly.
TEST_F(LKALogTest, LogWalksBackFromTheHead) {
  auto hashes = [](const std::vector<vav::ipnstate::LarknetLockUpdate>& log) {
    std::vector<std::string> out;
    for (const auto& u : log) {
      lka::AUM a;
      EXPECT_EQ(a.Unserialize(*u.Raw), nullptr);
      EXPECT_EQ(a.Hash().Bytes(), u.Hash);
      EXPECT_EQ(u.Change, lka::AUMKindName(a.MessageKind));
      out.push_back(lka::AUMHash(u.Hash).String());
    }
    return out;
  };
  struct Row {
    int limit;
    std::vector<std::string> want;
  };
  const std::string g = chain[0].Hash().String(), a1 = chain[1].Hash().String(),
                    a2 = chain[2].Hash().String();
  for (const Row& row :
       {Row{1, {a2}}, Row{2, {a2, a1}}, Row{50, {a2, a1, g}}, Row{0, {}}, Row{-3, {}}}) {
    auto log = b->LarknetLockLog(row.limit);
    ASSERT_TRUE(log) << log.error().String();
    EXPECT_EQ(hashes(*log), row.want) << "limit " << row.limit;
  }
  auto log = b->LarknetLockLog(1);
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)[0].Change, "add-key");

  // A store holding only the newest update: the walk stops where the chain was purged.
  LKATestPeer::Set(*b, stateWith(auth, {chain.back()}));
  log = b->LarknetLockLog(50);
  ASSERT_TRUE(log) << log.error().String();
  EXPECT_EQ(hashes(*log), std::vector<std::string>{a2});

  LKATestPeer::ForceOff(*b);
  EXPECT_EQ(b->LarknetLockLog(5).error().String(), "larknet-lock is not active");
}

// A recovery update signed here, co-signed once per key and submitted as it is.
TEST_F(LKALogTest, RecoveryGenerateCosignSubmit) {
  auto blob = b->LarknetLockGenerateRecoveryAUM({third.id()}, chain[1].Hash());
  ASSERT_TRUE(blob) << blob.error().String();
  lka::AUM rev;
  ASSERT_EQ(rev.Unserialize(*blob), nullptr);
  EXPECT_EQ(rev.MessageKind, lka::AUMCheckpoint);
  EXPECT_EQ(rev.Parent().first, chain[1].Hash());
  ASSERT_THAT(rev.Signatures, SizeIs(1));
  EXPECT_EQ(rev.Signatures[0].KeyID, nl.KeyID());

  EXPECT_EQ(b->LarknetLockCosignRecoveryAUM(rev).error().String(),
            "this node has already signed this recovery AUM");
  // Another key's signature first: ours is appended after it.
  lka::AUM bare = rev;
  bare.Signatures.clear();
  const lka::AUM theirs = other.sign(bare);
  auto both = b->LarknetLockCosignRecoveryAUM(theirs);
  ASSERT_TRUE(both) << both.error().String();
  ASSERT_THAT(both->Signatures, SizeIs(2));
  EXPECT_EQ(both->Signatures[0].KeyID, other.id());
  EXPECT_EQ(both->Signatures[1].KeyID, nl.KeyID());

  larkcfg::LKASyncSendRequest sent;
  server["/machine/lka/sync/send"] = [&](const std::string& body) {
    EXPECT_EQ(base::json::Unmarshal(body, sent), nullptr);
    return std::pair{200, std::string("{\"Head\":\"\"}")};
  };
  ASSERT_EQ(b->LarknetLockSubmitRecoveryAUM(*both), nullptr);
  EXPECT_EQ(sent.Head, both->Hash().String());
  ASSERT_TRUE(sent.MissingAUMs);
  EXPECT_THAT(*sent.MissingAUMs, ElementsAre(both->Serialize()));
  EXPECT_FALSE(sent.Interactive);
  // The node's own chain waits for the next sync.
  EXPECT_EQ(LKATestPeer::State(*b)->authority.Head(), chain.back().Hash());

  // Without a lock key, or with the lock off.
  auto prefs = LKATestPeer::Prefs(*b).AsStruct();
  auto persist = std::make_shared<types::persist::Persist>(*prefs->Persist);
  persist->NetworkLockKey = types::key::NLPrivate();
  prefs->Persist = persist;
  b->SetPrefs(prefs->View());
  EXPECT_EQ(b->LarknetLockGenerateRecoveryAUM({third.id()}, lka::AUMHash()).error().String(),
            "missing netmap: verify that you are logged in");
  LKATestPeer::ForceOff(*b);
  EXPECT_EQ(b->LarknetLockCosignRecoveryAUM(rev).error().String(), "larknet-lock is not active");
  EXPECT_EQ(b->LarknetLockSubmitRecoveryAUM(rev).String(), "larknet-lock is not active");
  EXPECT_EQ(b->LarknetLockVerifySigningDeeplink("x").Error, "larknet-lock is not active");
}

// The server's signatures for a key are checked one by one: another key's signature, or one the
// authority rejects, fails the whole answer.
TEST_F(LKALogTest, AffectedSigsAreVerified) {
  const types::key::NLPrivate otherNL = types::key::NewNLPrivate();
  auto direct = [](const types::key::NLPrivate& by, const types::key::NodePublic& nk) {
    lka::NodeKeySignature s;
    s.SigKind = lka::SigDirect;
    s.KeyID = by.KeyID();
    s.Pubkey = nk.MarshalBinary();
    s.Signature = *by.SignNKS(lka::SigHash(s));
    return lka::Serialize(s);
  };
  std::vector<Blob> answer;
  std::string asked;
  server["/machine/lka/affected-sigs"] = [&](const std::string& body) {
    asked = body;
    larkcfg::LKASignaturesUsingKeyResponse r;
    r.Signatures = answer;
    return std::pair{200, JSON(r)};
  };
  answer = {direct(nl, testutil::Key(7)), direct(nl, testutil::Key(8))};
  auto sigs = b->LarknetLockAffectedSigs(nl.KeyID());
  ASSERT_TRUE(sigs) << sigs.error().String();
  EXPECT_EQ(*sigs, answer);
  larkcfg::LKASignaturesUsingKeyRequest req;
  ASSERT_EQ(base::json::Unmarshal(asked, req), nullptr);
  EXPECT_EQ(req.KeyID, nl.KeyID());

  answer = {direct(nl, testutil::Key(7)), direct(otherNL, testutil::Key(8))};
  EXPECT_EQ(b->LarknetLockAffectedSigs(nl.KeyID()).error().String(),
            base::Sprintf("got signature with keyID %X from request for %X", otherNL.KeyID(),
                          nl.KeyID()));
  Blob broken = direct(nl, testutil::Key(7));
  lka::NodeKeySignature bad = *lka::Unserialize(broken);
  bad.Signature[0] ^= 1;
  answer = {lka::Serialize(bad)};
  EXPECT_TRUE(b->LarknetLockAffectedSigs(nl.KeyID())
                  .error()
                  .String()
                  .starts_with("signature 0 is not valid: "));
  answer = {{0xff}};
  EXPECT_TRUE(b->LarknetLockAffectedSigs(nl.KeyID())
                  .error()
                  .String()
                  .starts_with("failed decoding signature 0: "));
}

// A wrapped auth key splits back into the plain key and a credential by the given lock key.
TEST_F(LKALogTest, WrapPreauthKey) {
  auto wrapped = b->LarknetLockWrapPreauthKey("lkauth-abc-def", nl);
  ASSERT_TRUE(wrapped) << wrapped.error().String();
  EXPECT_EQ(wrapped->find('='), std::string::npos);
  const lka::WrappedAuthKey w = lka::DecodeWrappedAuthkey(*wrapped, types::logger::Logf());
  ASSERT_EQ(w.err, nullptr);
  EXPECT_TRUE(w.wrapped);
  EXPECT_EQ(w.authKey, "lkauth-abc-def");
  ASSERT_TRUE(w.sig);
  EXPECT_EQ(w.sig->SigKind, lka::SigCredential);
  EXPECT_EQ(w.sig->KeyID, nl.KeyID());
  EXPECT_THAT(w.priv, SizeIs(64));
  EXPECT_THAT(
      logs.Matching("Generated larknet-lock credential signature using " + nl.Public().CLIString()),
      SizeIs(1));
  LKATestPeer::ForceOff(*b);
  EXPECT_EQ(b->LarknetLockWrapPreauthKey("lkauth-abc-def", nl).error().String(),
            "larknet-lock is not active");
}

// A profile switch while the bootstrap request is out: the genesis fetched for one profile never
// becomes the next profile's lock, and nothing is written under its directory.
TEST_F(LKAOpsTest, ProfileSwitchDuringBootstrapAbandonsTheSync) {
  const vav::ProfileID first = b->CurrentProfile().ID();
  ASSERT_EQ(b->NewProfile(), nullptr);
  b->SetPrefs(LoggedIn(2));
  const vav::ProfileID second = b->CurrentProfile().ID();
  const std::string secondDir = LKATestPeer::Dir(*b);
  ASSERT_EQ(b->SwitchProfile(first), nullptr);
  const vav::PrefsView prefs = LKATestPeer::Prefs(*b);
  server["/machine/lka/bootstrap"] = [&](const std::string& body) {
    EXPECT_EQ(b->SwitchProfile(second), nullptr);
    return Genesis(genesis)(body);
  };
  EXPECT_EQ(LKATestPeer::Sync(*b, Wants(auth.Head()), prefs).String(),
            "larknet-lock state changed during sync; sync abandoned");
  EXPECT_EQ(b->CurrentProfile().ID(), second);
  EXPECT_EQ(LKATestPeer::State(*b), nullptr);
  EXPECT_FALSE(fs::exists(secondDir));
}

// Syncs, lock operations, filtering and profile switches at once, over real lock directories:
// built under ThreadSanitizer this finds unguarded state; in any build, every lock state left is
// the current profile's and every lock directory opens at a head of the server's chain.
TEST_F(LKAOpsTest, SyncsOperationsAndProfileSwitchesAtOnce) {
  lkaTestTransport = nullptr;  // paths/server of the fixture are not guarded
  const vav::ProfileID first = b->CurrentProfile().ID();
  auto prefs2 = LoggedIn(2).AsStruct();
  {
    auto persist = std::make_shared<types::persist::Persist>(*prefs2->Persist);
    persist->NetworkLockKey = nl;
    prefs2->Persist = persist;
  }
  ASSERT_EQ(b->NewProfile(), nullptr);
  b->SetPrefs(prefs2->View());
  const vav::ProfileID second = b->CurrentProfile().ID();

  const lka::NLSigner signer(nl);
  std::vector<lka::AUM> updates;
  for (lka::AUMHash parent = genesis.Hash(); updates.size() < 6;) {
    lka::AUM a = lka::testing::noop(parent);
    std::vector<lka::AUMSignature> sigs;
    ASSERT_EQ(signer.SignAUM(a.SigHash(), sigs), nullptr);
    a.Signatures = sigs;
    parent = a.Hash();
    updates.push_back(a);
  }
  std::set<lka::AUMHash> chainHeads{genesis.Hash()};
  for (const auto& u : updates) chainHeads.insert(u.Hash());

  // The server hands out its chain a little at a time, so most syncs have work to do.
  std::mutex serverMu;
  size_t served = 0;  // guarded by serverMu
  lkaTestTransport = [&](base::http::Request& r) -> base::Result<base::http::Response> {
    (void)base::io::ReadAll(*r.Body);
    const std::string path = r.URL.Path;
    std::string out = "{}";
    if (path == "/machine/lka/bootstrap") {
      larkcfg::LKABootstrapResponse resp;
      resp.GenesisAUM = genesis.Serialize();
      out = JSON(resp);
    } else if (path == "/machine/lka/sync/offer") {
      std::lock_guard lk(serverMu);
      served = served % updates.size() + 1;
      larkcfg::LKASyncOfferResponse resp;
      resp.Head = updates[served - 1].Hash().String();
      resp.Ancestors = std::vector<std::string>{genesis.Hash().String()};
      std::vector<types::lkatype::MarshaledAUM> miss;
      for (size_t i = 0; i < served; i++) miss.push_back(updates[i].Serialize());
      resp.MissingAUMs = miss;
      out = JSON(resp);
    } else if (path == "/machine/lka/sync/send") {
      larkcfg::LKASyncSendResponse resp;
      resp.Head = updates.back().Hash().String();
      out = JSON(resp);
    }
    base::http::Response resp;
    resp.StatusCode = 200;
    resp.Body = base::http::BodyOf(std::move(out));
    return resp;
  };

  const Blob selfSig = [&] {
    lka::NodeKeySignature s;
    s.SigKind = lka::SigDirect;
    s.KeyID = nl.KeyID();
    s.Pubkey = testutil::Key(2).MarshalBinary();
    s.Signature = *nl.SignNKS(lka::SigHash(s));
    return lka::Serialize(s);
  }();
  // The syncs set the pace: profiles switch through the first half of them, the operations and
  // filtering go on through all of them, and the lock is turned off here in the last quarter;
  // every loop is bounded.
  constexpr int kSyncs = 24, kMaxRounds = 2000;
  std::atomic<int> synced = 0, syncs = 0;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (; syncs < kSyncs; syncs++) {
      if (!LKATestPeer::Sync(*b, Wants(updates.back().Hash()), LKATestPeer::Prefs(*b))) synced++;
    }
  });
  threads.emplace_back([&] {
    TestKey added;
    bool disabled = false;
    for (int i = 0; i < kMaxRounds && syncs < kSyncs; i++) {
      (void)b->LarknetLockStatus();
      (void)b->LarknetLockLog(10);
      (void)b->LarknetLockSign(testutil::Key(9), {});
      (void)b->LarknetLockModify({added.key()}, {});
      (void)b->LarknetLockAffectedSigs(nl.KeyID());
      if (!disabled && syncs >= kSyncs * 3 / 4) {
        (void)b->LarknetLockForceLocalDisable();
        disabled = true;
      }
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kMaxRounds && syncs < kSyncs; i++) {
      auto nm = testutil::Map(MakeNode({.id = 1}),
                              {WithSig(MakeNode({.id = 2}), selfSig), MakeNode({.id = 3})});
      LKATestPeer::Filter(*b, *nm);
      (void)LKATestPeer::Delta(*b, {types::netmap::NodeMutationUpsert{MakeNode({.id = 4})},
                                    types::netmap::NodeMutationRemove{larkcfg::NodeID(3)}});
      (void)LKATestPeer::Filtered(*b);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kMaxRounds && syncs < kSyncs / 2; i++) {
      EXPECT_EQ(b->SwitchProfile(i % 2 ? first : second), nullptr);
    }
  });
  for (auto& t : threads) t.join();
  lkaTestTransport = nullptr;
  EXPECT_GT(synced, 0);

  if (auto s = LKATestPeer::State(*b)) {
    EXPECT_EQ(s->profile, b->CurrentProfile().ID());
    EXPECT_TRUE(chainHeads.contains(s->authority.Head())) << s->authority.Head().String();
  }
  for (const vav::ProfileID& id : {first, second}) {
    const std::string lockDir = dir.path() + "/lka-profiles/" + id.String();
    if (!fs::exists(lockDir)) continue;
    auto store = lka::ZadedDir(lockDir);
    ASSERT_TRUE(store) << store.error().String();
    lka::Authority opened;
    ASSERT_EQ(lka::Authority::Open(**store, opened), nullptr) << lockDir;
    EXPECT_TRUE(chainHeads.contains(opened.Head())) << lockDir;
  }
}

}  // namespace
}  // namespace statetest
}  // namespace ipnlocal
