// The network lock's requests against the test coordination server, over HTTP as a node sends
// them, and the lies the server tells when asked.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/http/transport.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/net/net.h"
#include "larkcfg/netlock.h"
#include "lka/chain.h"
#include "lka/nks.h"
#include "lka/state.h"
#include "testing/coordserver/control.h"
#include "types/key/nl.h"

namespace testing::coordserver {
namespace lkatest {

using Bytes = std::vector<uint8_t>;

// The control handler on loopback; each machine's client dials connections of its own, which
// the server maps back to that machine.
struct Server {
  Control ctl;
  base::http::Server srv;
  std::unique_ptr<base::net::Listener> l;
  std::thread t;
  std::mutex mu;  // guards machineOf
  std::map<std::string, types::key::MachinePublic> machineOf;
  std::string authKey;

  Server() {
    auto ln = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(ln);
    l = std::move(*ln);
    ctl.SetPeerOf([this](std::string_view addr) {
      std::lock_guard lk(mu);
      auto it = machineOf.find(std::string(addr));
      return it == machineOf.end() ? types::key::MachinePublic() : it->second;
    });
    // Streams wait at most a second between messages.
    ctl.KeepAliveInterval = base::Second;
    srv.Handler = ctl.Handler();
    t = std::thread([this] { srv.Serve(*l); });
    authKey = ctl.CreateAuthKey();
  }
  ~Server() {
    srv.Close();
    t.join();
  }
};

struct Reply {
  int code = 0;
  std::string body;
};

// One node: its machine, node key, lock key and an HTTP client that speaks as its machine.
struct Node {
  Server& s;
  types::key::MachinePublic machine = types::key::NewMachine().Public();
  types::key::NodePrivate key = types::key::NewNode();
  types::key::NLPrivate nl = types::key::NewNLPrivate();
  base::http::Client client;

  explicit Node(Server& srv) : s(srv) {
    auto tr = std::make_shared<base::http::Transport>();
    tr->Dial = [this](const base::Context& ctx, std::string_view network,
                      std::string_view addr) -> base::Result<std::unique_ptr<base::net::Conn>> {
      auto c = base::net::Dial(ctx, network, addr);
      if (c) {
        std::lock_guard lk(s.mu);
        s.machineOf[(*c)->LocalAddr().String()] = machine;
      }
      return c;
    };
    client.Transport = tr;
  }

  Reply Call(std::string_view method, std::string_view path, const std::string& body) {
    auto req = base::http::NewRequestWithString(
        base::Background(), method, "http://" + s.l->LocalAddr().String() + std::string(path),
        body);
    EXPECT_TRUE(req);
    auto resp = client.Do(*req);
    EXPECT_TRUE(resp) << resp.error().String();
    if (!resp) return {};
    auto b = base::io::ReadAll(*resp->Body, 1 << 24);
    resp->Body->Close();
    return {resp->StatusCode, b ? *b : std::string()};
  }

  // A lock request: a GET with the JSON body, the request's NodeKey filled in.
  template <class Req>
  Reply LKA(std::string_view path, Req req) {
    req.Version = 148;
    req.NodeKey = key.Public();
    return Call("GET", path, *base::json::Marshal(req));
  }
  template <class Resp>
  Resp Decode(const Reply& r) {
    EXPECT_EQ(r.code, 200) << r.body;
    Resp out;
    EXPECT_FALSE(base::json::Unmarshal(r.body, out)) << r.body;
    return out;
  }

  void Register(std::optional<types::lkatype::MarshaledSignature> sig = std::nullopt,
                types::key::NodePublic old = {}) {
    larkcfg::RegisterRequest req;
    req.Version = 148;
    req.NodeKey = key.Public();
    req.OldNodeKey = old;
    req.NodeKeySignature = std::move(sig);
    req.Auth.emplace().AuthKey = s.authKey;
    auto r = Call("POST", "/machine/register", *base::json::Marshal(req));
    ASSERT_EQ(r.code, 200) << r.body;
    ASSERT_NE(r.body.find("\"MachineAuthorized\":true"), std::string::npos) << r.body;
  }

  // One full map (not streamed).
  larkcfg::MapResponse Map() {
    larkcfg::MapRequest req;
    req.Version = 148;
    req.NodeKey = key.Public();
    auto r = Call("POST", "/machine/map", *base::json::Marshal(req));
    EXPECT_EQ(r.code, 200) << r.body;
    larkcfg::MapResponse m;
    if (r.body.size() < 4) return m;
    EXPECT_FALSE(base::json::Unmarshal(r.body.substr(4), m)) << r.body;
    return m;
  }
};

// The peer of m with node key k, or null.
const larkcfg::Node* PeerWithKey(const larkcfg::MapResponse& m, const types::key::NodePublic& k) {
  if (!m.Peers) return nullptr;
  for (const auto& p : *m.Peers)
    if (p && p->Key == k) return &*p;
  return nullptr;
}

// Requests with the fields a test sets; the rest stay as a default request has them.
larkcfg::LKAInitBeginRequest InitBegin(Bytes genesis) {
  larkcfg::LKAInitBeginRequest r;
  r.GenesisAUM = std::move(genesis);
  return r;
}
larkcfg::LKABootstrapRequest Boot(std::string head) {
  larkcfg::LKABootstrapRequest r;
  r.Head = std::move(head);
  return r;
}
larkcfg::LKASyncOfferRequest Offer(std::string head,
                                   std::optional<std::vector<std::string>> ancestors = {}) {
  larkcfg::LKASyncOfferRequest r;
  r.Head = std::move(head);
  r.Ancestors = std::move(ancestors);
  return r;
}
larkcfg::LKASyncSendRequest Send(std::string head,
                                 std::optional<std::vector<lka::MarshaledAUM>> aums = {}) {
  larkcfg::LKASyncSendRequest r;
  r.Head = std::move(head);
  r.MissingAUMs = std::move(aums);
  return r;
}
larkcfg::LKASubmitSignatureRequest SignReq(types::lkatype::MarshaledSignature sig) {
  larkcfg::LKASubmitSignatureRequest r;
  r.Signature = std::move(sig);
  return r;
}
larkcfg::LKASignaturesUsingKeyRequest Affected(types::lkatype::KeyID id) {
  larkcfg::LKASignaturesUsingKeyRequest r;
  r.KeyID = std::move(id);
  return r;
}
larkcfg::LKADisableRequest Disable(std::string head, Bytes secret) {
  larkcfg::LKADisableRequest r;
  r.Head = std::move(head);
  r.DisablementSecret = std::move(secret);
  return r;
}

void SignAUM(const types::key::NLPrivate& k, lka::AUM& a) {
  auto sigs = k.SignAUM(a.SigHash().Bytes());
  for (const auto& s : *sigs) a.Signatures.push_back({.KeyID = s.KeyID, .Signature = s.Sig});
}

lka::Key TrustedKey(const types::key::NLPrivate& k) {
  return lka::Key{.Kind = 1, .Votes = 1, .Public = k.KeyID(), .Meta = {}};
}

// A direct signature of node key n by the lock key, rotatable by rot.
types::lkatype::MarshaledSignature Direct(const types::key::NLPrivate& lock,
                                          const types::key::NodePublic& n,
                                          const types::key::NLPrivate& rot) {
  lka::NodeKeySignature s{.SigKind = lka::SigDirect,
                          .Pubkey = n.MarshalBinary(),
                          .KeyID = lock.KeyID(),
                          .Signature = {},
                          .Nested = nullptr,
                          .WrappingPubkey = rot.KeyID()};
  s.Signature = *lock.SignNKS(lka::SigHash(s));
  return lka::Serialize(s);
}

// A lock set up by node a for the nodes given, with its genesis and the disablement secret.
struct Lock {
  types::key::NLPrivate key = types::key::NewNLPrivate();
  Bytes secret = Bytes(32, 0x42);
  lka::AUM genesis;
  std::map<types::key::NodePublic, types::lkatype::MarshaledSignature> sigs;

  void Init(Node& a, const std::vector<Node*>& nodes) {
    genesis.MessageKind = lka::AUMCheckpoint;
    genesis.State.emplace();
    genesis.State->Keys = std::vector<lka::Key>{TrustedKey(key)};
    genesis.State->DisablementValues = std::vector<Bytes>{lka::DisablementKDF(secret)};
    genesis.State->StateID1 = 1234;
    genesis.State->StateID2 = 5678;
    SignAUM(key, genesis);
    auto begin = a.Decode<larkcfg::LKAInitBeginResponse>(
        a.LKA(larkcfg::kLKAInitBeginPath, InitBegin(genesis.Serialize())));
    ASSERT_TRUE(begin.NeedSignatures);
    EXPECT_EQ(begin.NeedSignatures->size(), nodes.size());
    larkcfg::LKAInitFinishRequest fin;
    fin.Signatures.emplace();
    for (const auto& need : *begin.NeedSignatures) {
      for (Node* n : nodes)
        if (n->key.Public() == need.NodePublic)
          (*fin.Signatures)[need.NodeID] = sigs[need.NodePublic] =
              Direct(key, need.NodePublic, n->nl);
    }
    auto r = a.LKA(larkcfg::kLKAInitFinishPath, fin);
    ASSERT_EQ(r.code, 200) << r.body;
  }

  // An add-key update after parent, signed by the lock key.
  lka::AUM AddKey(const lka::AUMHash& parent, const types::key::NLPrivate& k) const {
    lka::AUM a;
    a.MessageKind = lka::AUMAddKey;
    a.PrevAUMHash = Bytes(parent.Bytes().begin(), parent.Bytes().end());
    a.Key = TrustedKey(k);
    SignAUM(key, a);
    return a;
  }
};

// Setting up, syncing, signing and disabling a lock: what each request answers, and what maps
// carry after it.
TEST(LKAServer, InitSyncSignDisable) {
  Server s;
  Node a(s), b(s);
  a.Register();
  b.Register();
  Lock lock;
  // Before set-up there is nothing to bootstrap from and no lock state in maps.
  auto none = a.Decode<larkcfg::LKABootstrapResponse>(
      a.LKA(larkcfg::kLKABootstrapPath, larkcfg::LKABootstrapRequest{}));
  EXPECT_TRUE(none.GenesisAUM.empty());
  EXPECT_FALSE(a.Map().LKAInfo);
  ASSERT_NO_FATAL_FAILURE(lock.Init(a, {&a, &b}));
  const lka::AUMHash g = lock.genesis.Hash();
  EXPECT_EQ(s.ctl.LKAHead(), g.String());
  EXPECT_TRUE(s.ctl.LKAEnabled());

  auto m = a.Map();
  ASSERT_TRUE(m.LKAInfo);
  EXPECT_EQ(m.LKAInfo->Head, g.String());
  EXPECT_FALSE(m.LKAInfo->Disabled);
  const larkcfg::Node* pb = PeerWithKey(m, b.key.Public());
  ASSERT_TRUE(pb);
  EXPECT_EQ(pb->KeySignature, lock.sigs[b.key.Public()]);
  ASSERT_TRUE(m.Node);
  EXPECT_EQ(m.Node->KeySignature, lock.sigs[a.key.Public()]);

  // A machine that is refused cannot replace another node's signature by registering its key.
  {
    Node thief(s);
    larkcfg::RegisterRequest req;
    req.Version = 148;
    req.NodeKey = b.key.Public();
    req.NodeKeySignature = Bytes{0xa1, 0x01, 0x01};
    req.Auth.emplace().AuthKey = "lkauth-wrong";
    auto r = thief.Call("POST", "/machine/register", *base::json::Marshal(req));
    EXPECT_NE(r.body.find("invalid auth key"), std::string::npos) << r.body;
    EXPECT_EQ(PeerWithKey(a.Map(), b.key.Public())->KeySignature, lock.sigs[b.key.Public()]);
  }

  auto boot = b.Decode<larkcfg::LKABootstrapResponse>(
      b.LKA(larkcfg::kLKABootstrapPath, larkcfg::LKABootstrapRequest{}));
  EXPECT_EQ(boot.GenesisAUM, lock.genesis.Serialize());
  EXPECT_TRUE(boot.DisablementSecret.empty());

  // a sends an update; b's offer at the genesis gets it back.
  const lka::AUM u1 = lock.AddKey(g, types::key::NewNLPrivate());
  auto sent = a.Decode<larkcfg::LKASyncSendResponse>(
      a.LKA(larkcfg::kLKASyncSendPath,
            Send(u1.Hash().String(), std::vector<lka::MarshaledAUM>{u1.Serialize()})));
  EXPECT_EQ(sent.Head, u1.Hash().String());
  EXPECT_EQ(a.Map().LKAInfo->Head, u1.Hash().String());
  auto offer = b.Decode<larkcfg::LKASyncOfferResponse>(
      b.LKA(larkcfg::kLKASyncOfferPath, Offer(g.String(), std::vector{g.String()})));
  EXPECT_EQ(offer.Head, u1.Hash().String());
  EXPECT_EQ(offer.Ancestors, std::vector{g.String()});
  ASSERT_TRUE(offer.MissingAUMs);
  EXPECT_EQ(*offer.MissingAUMs, std::vector<lka::MarshaledAUM>{u1.Serialize()});
  // An offer at the head gets nothing; a send of an older head leaves the head where it is.
  auto upToDate = a.Decode<larkcfg::LKASyncOfferResponse>(
      a.LKA(larkcfg::kLKASyncOfferPath, Offer(u1.Hash().String())));
  EXPECT_TRUE(upToDate.MissingAUMs->empty());
  EXPECT_EQ(
      b.Decode<larkcfg::LKASyncSendResponse>(b.LKA(larkcfg::kLKASyncSendPath, Send(g.String())))
          .Head,
      u1.Hash().String());

  // Updates that do not verify, or follow nothing stored, are refused whole.
  lka::AUM forged = lock.AddKey(u1.Hash(), types::key::NewNLPrivate());
  forged.Signatures.clear();
  SignAUM(types::key::NewNLPrivate(), forged);
  const lka::AUM orphan = lock.AddKey(forged.Hash(), types::key::NewNLPrivate());
  const lka::AUM u2 = lock.AddKey(u1.Hash(), types::key::NewNLPrivate());
  struct Bad {
    std::vector<lka::MarshaledAUM> aums;
    std::string err;
  } bad[] = {
      {{u2.Serialize(), forged.Serialize()}, "MissingAUMs[1]: bad keyID on signature 0"},
      {{orphan.Serialize()}, "MissingAUMs[0]: update not stored"},
      {{Bytes{0xa1, 0x01}}, "MissingAUMs[0]: "},
      {{lock.genesis.Serialize()}, "MissingAUMs[0]: a second genesis"},
  };
  for (const auto& c : bad) {
    auto r = a.LKA(larkcfg::kLKASyncSendPath, Send(u2.Hash().String(), c.aums));
    EXPECT_EQ(r.code, 400) << c.err;
    EXPECT_TRUE(r.body.starts_with(c.err)) << r.body;
  }
  EXPECT_EQ(s.ctl.LKAHead(), u1.Hash().String()) << "a refused send stores nothing";

  // Signatures: a new node's key signed by the lock key shows in maps; one by an untrusted key
  // is refused; the affected-signatures list names what each key signed.
  Node c(s);
  c.Register();
  const auto cSig = Direct(lock.key, c.key.Public(), c.nl);
  EXPECT_EQ(a.LKA(larkcfg::kLKASignPath, SignReq(cSig)).code, 200);
  EXPECT_EQ(PeerWithKey(a.Map(), c.key.Public())->KeySignature, cSig);
  auto untrusted = a.LKA(larkcfg::kLKASignPath,
                         SignReq(Direct(types::key::NewNLPrivate(), c.key.Public(), c.nl)));
  EXPECT_EQ(untrusted.code, 400);
  EXPECT_EQ(untrusted.body, "signature: key not found\n");
  auto affected = a.Decode<larkcfg::LKASignaturesUsingKeyResponse>(
      a.LKA(larkcfg::kLKAAffectedSigsPath, Affected(lock.key.KeyID())));
  EXPECT_EQ(affected.Signatures->size(), 3u);
  auto other = a.Decode<larkcfg::LKASignaturesUsingKeyResponse>(
      a.LKA(larkcfg::kLKAAffectedSigsPath, Affected(types::key::NewNLPrivate().KeyID())));
  EXPECT_TRUE(other.Signatures->empty());

  // Disabling takes only the secret whose value the state holds; then bootstrap hands it out.
  auto wrong = a.LKA(larkcfg::kLKADisablePath, Disable(u1.Hash().String(), Bytes(32, 1)));
  EXPECT_EQ(wrong.code, 400);
  EXPECT_EQ(wrong.body, "incorrect disablement secret\n");
  EXPECT_TRUE(s.ctl.LKAEnabled());
  EXPECT_EQ(a.LKA(larkcfg::kLKADisablePath, Disable(u1.Hash().String(), lock.secret)).code, 200);
  EXPECT_FALSE(s.ctl.LKAEnabled());
  EXPECT_TRUE(b.Map().LKAInfo->Disabled);
  auto off = b.Decode<larkcfg::LKABootstrapResponse>(
      b.LKA(larkcfg::kLKABootstrapPath, Boot(u1.Hash().String())));
  EXPECT_TRUE(off.GenesisAUM.empty());
  EXPECT_EQ(off.DisablementSecret, lock.secret);
}

// Requests the server refuses: an unregistered machine, a node key the machine does not hold, a
// body that is no JSON, an unknown lock path, and a second genesis while the lock is on.
TEST(LKAServer, Refusals) {
  Server s;
  Node a(s), stranger(s);
  a.Register();
  EXPECT_EQ(stranger.LKA(larkcfg::kLKABootstrapPath, larkcfg::LKABootstrapRequest{}).code, 403);
  Node imposter(s);
  imposter.machine = a.machine;  // a's machine, another node key
  EXPECT_EQ(imposter.LKA(larkcfg::kLKABootstrapPath, larkcfg::LKABootstrapRequest{}).code, 403);
  EXPECT_EQ(a.Call("GET", "/machine/lka/bootstrap", "{").code, 400);
  EXPECT_EQ(a.LKA("/machine/lka/nope", larkcfg::LKABootstrapRequest{}).code, 404);
  EXPECT_EQ(a.LKA(larkcfg::kLKASyncOfferPath, larkcfg::LKASyncOfferRequest{}).body,
            "network lock not initialized\n");
  EXPECT_EQ(a.Call("GET", "/machine/register", "{}").code, 405) << "only lock requests are GETs";
  Lock lock;
  ASSERT_NO_FATAL_FAILURE(lock.Init(a, {&a}));
  auto again = a.LKA(larkcfg::kLKAInitBeginPath, InitBegin(lock.genesis.Serialize()));
  EXPECT_EQ(again.code, 400);
  EXPECT_EQ(again.body, "network lock already enabled\n");
  // A signature in init/finish that does not verify is refused.
  Server s2;
  Node x(s2);
  x.Register();
  Lock l2;
  l2.genesis.MessageKind = lka::AUMCheckpoint;
  l2.genesis.State.emplace();
  l2.genesis.State->Keys = std::vector<lka::Key>{TrustedKey(l2.key)};
  l2.genesis.State->DisablementValues = std::vector<Bytes>{Bytes(32, 7)};
  SignAUM(l2.key, l2.genesis);
  auto begin = x.Decode<larkcfg::LKAInitBeginResponse>(
      x.LKA(larkcfg::kLKAInitBeginPath, InitBegin(l2.genesis.Serialize())));
  ASSERT_EQ(begin.NeedSignatures->size(), 1u);
  larkcfg::LKAInitFinishRequest fin;
  fin.Signatures.emplace();
  (*fin.Signatures)[(*begin.NeedSignatures)[0].NodeID] =
      Direct(types::key::NewNLPrivate(), x.key.Public(), x.nl);
  auto r = x.LKA(larkcfg::kLKAInitFinishPath, fin);
  EXPECT_EQ(r.code, 400);
  EXPECT_NE(r.body.find("key not found"), std::string::npos) << r.body;
  EXPECT_FALSE(s2.ctl.LKAEnabled());
}

// Each lie the server can be told, seen the way a node sees it.
TEST(LKAServer, Lies) {
  Server s;
  Node a(s), b(s);
  a.Register();
  b.Register();
  Lock lock;
  ASSERT_NO_FATAL_FAILURE(lock.Init(a, {&a, &b}));
  const lka::AUM u1 = lock.AddKey(lock.genesis.Hash(), types::key::NewNLPrivate());
  ASSERT_EQ(a.LKA(larkcfg::kLKASyncSendPath,
                  Send(u1.Hash().String(), std::vector<lka::MarshaledAUM>{u1.Serialize()}))
                .code,
            200);
  const lka::Key trusted = TrustedKey(lock.key);
  auto verifies = [&](const larkcfg::Node* n) {
    if (!n || n->KeySignature.empty()) return false;
    auto sig = lka::Unserialize(n->KeySignature);
    return sig && !lka::VerifySignature(*sig, n->Key, trusted);
  };
  ASSERT_TRUE(verifies(PeerWithKey(a.Map(), b.key.Public())));

  // Forged genesis: its signature is by a key its own state does not hold.
  s.ctl.SetLKALies({.ForgedGenesis = true});
  auto boot = b.Decode<larkcfg::LKABootstrapResponse>(
      b.LKA(larkcfg::kLKABootstrapPath, larkcfg::LKABootstrapRequest{}));
  lka::AUM got;
  ASSERT_FALSE(got.Unserialize(boot.GenesisAUM));
  EXPECT_NE(got.Hash(), lock.genesis.Hash());
  EXPECT_TRUE(lka::AUMVerify(got, *got.State, true));
  EXPECT_FALSE(lka::AUMVerify(lock.genesis, *lock.genesis.State, true));

  // Unsigned and badly signed nodes.
  s.ctl.SetLKALies({.Unsigned = {b.key.Public()}});
  EXPECT_TRUE(PeerWithKey(a.Map(), b.key.Public())->KeySignature.empty());
  s.ctl.SetLKALies({.BadlySigned = {b.key.Public()}});
  const auto badMap = a.Map();
  const larkcfg::Node* badly = PeerWithKey(badMap, b.key.Public());
  ASSERT_TRUE(badly);
  EXPECT_FALSE(badly->KeySignature.empty());
  EXPECT_FALSE(verifies(badly));

  // Withheld updates: the offer names the head but leaves out the update that makes it.
  s.ctl.SetLKALies({.WithholdUpdates = 1});
  auto offer = b.Decode<larkcfg::LKASyncOfferResponse>(
      b.LKA(larkcfg::kLKASyncOfferPath, Offer(lock.genesis.Hash().String())));
  EXPECT_EQ(offer.Head, u1.Hash().String());
  EXPECT_TRUE(offer.MissingAUMs->empty());

  // A rotated-away key: b rotates to a new node key, re-signed by its rotation key. Full maps
  // carry the old key as a peer of its own, and every delta sends it again.
  s.ctl.SetLKALies({.ResendRotatedKeys = true});
  const types::key::NodePublic oldKey = b.key.Public();
  b.key = types::key::NewNode();
  auto rotated = lka::ResignNKS(b.nl, b.key.Public(), lock.sigs[oldKey]);
  ASSERT_TRUE(rotated);
  b.Register(*rotated, oldKey);
  auto full = a.Map();
  const larkcfg::Node* now = PeerWithKey(full, b.key.Public());
  const larkcfg::Node* stale = PeerWithKey(full, oldKey);
  ASSERT_TRUE(now && stale);
  EXPECT_NE(now->ID, stale->ID);
  EXPECT_TRUE(verifies(now));
  EXPECT_TRUE(verifies(stale)) << "the old key's signature is the valid one it had";
  {
    larkcfg::MapRequest req;
    req.Version = 148;
    req.NodeKey = a.key.Public();
    req.Stream = true;
    auto hreq = base::http::NewRequestWithString(
        base::Background(), "POST", "http://" + s.l->LocalAddr().String() + "/machine/map",
        *base::json::Marshal(req));
    ASSERT_TRUE(hreq);
    auto resp = a.client.Do(*hreq);
    ASSERT_TRUE(resp && resp->StatusCode == 200);
    auto frame = [&]() {
      uint8_t len[4];
      EXPECT_FALSE(base::io::ReadFull(*resp->Body, len).err);
      std::string js(size_t(len[0] | len[1] << 8 | len[2] << 16 | len[3] << 24), '\0');
      EXPECT_FALSE(base::io::ReadFull(*resp->Body,
                                      std::span(reinterpret_cast<uint8_t*>(js.data()), js.size()))
                       .err);
      larkcfg::MapResponse m;
      EXPECT_FALSE(base::json::Unmarshal(js, m)) << js;
      return m;
    };
    EXPECT_TRUE(PeerWithKey(frame(), oldKey));
    s.ctl.SetPacketFilter({});
    larkcfg::MapResponse delta;
    for (int i = 0; i < 5; i++) {
      delta = frame();
      if (!delta.KeepAlive) break;
    }
    ASSERT_TRUE(delta.PeersChanged);
    bool resent = false;
    for (const auto& p : *delta.PeersChanged) resent = resent || (p && p->Key == oldKey);
    EXPECT_TRUE(resent);
    resp->Body->Close();
  }

  // A wrong disablement secret once the lock is off.
  s.ctl.SetLKALies({.WrongDisablementSecret = true});
  ASSERT_EQ(a.LKA(larkcfg::kLKADisablePath, Disable(u1.Hash().String(), lock.secret)).code, 200);
  auto off = b.Decode<larkcfg::LKABootstrapResponse>(
      b.LKA(larkcfg::kLKABootstrapPath, larkcfg::LKABootstrapRequest{}));
  EXPECT_EQ(off.DisablementSecret.size(), 32u);
  EXPECT_NE(off.DisablementSecret, lock.secret);
  EXPECT_FALSE(lka::CheckDisablement(*lock.genesis.State, off.DisablementSecret));
}

}  // namespace lkatest
}  // namespace testing::coordserver
