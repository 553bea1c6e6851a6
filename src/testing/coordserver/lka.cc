// The eight network-lock requests of the coordination service, over the server's own update
// store, and the lock's part of every map.
#include "testing/coordserver/lka.h"

#include "base/crypto/random.h"
#include "base/format.h"
#include "base/json/json.h"
#include "lka/chain.h"
#include "lka/nks.h"
#include "lka/state.h"
#include "testing/coordserver/control.h"

namespace testing::coordserver {

// The walk goes from h back through parent hashes and is then reversed: for h = U2 over U1 over G
// it collects U2, U1, G and returns G, U1, U2. The pointers lead into updates, so they hold while
// those entries stay in the map.
std::vector<const LKAServerState::Stored*> LKAServerState::PathTo(const lka::AUMHash& h) const {
  std::vector<const Stored*> path;
  std::optional<lka::AUMHash> at = h;
  // Parents are stored before their children, so the walk ends within the store's size.
  while (at && path.size() <= updates.size()) {
    auto it = updates.find(*at);
    // A gap anywhere on the way back gives an empty path, not a partial one, so callers can treat
    // empty as "h cannot be reached from a genesis".
    if (it == updates.end()) return {};
    path.push_back(&it->second);
    auto [parent, has] = it->second.aum.Parent();
    at = has ? std::optional(parent) : std::nullopt;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

namespace {

void lkaJSON(base::http::ResponseWriter& w, const auto& v) {
  // A value that fails to marshal is answered as an empty object. No status is set here, so the
  // reply goes out with the default one.
  auto json = base::json::Marshal(v);
  w.Header().Set("Content-Type", "application/json");
  w.WriteString(json ? *json : "{}");
}

// Content-Type is set before WriteHeader because headers set after the status is written would not
// be sent. The text gets a newline at its end.
void lkaError(base::http::ResponseWriter& w, int code, const std::string& text) {
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(code);
  w.WriteString(text + "\n");
}

// The state after every update from the genesis to h.
base::Error stateAt(const LKAServerState& st, const lka::AUMHash& h, lka::State& out) {
  const auto path = st.PathTo(h);
  // Without this check an unknown h would pass as success with an empty state.
  if (path.empty()) return base::NewError("update not stored");
  lka::State s;
  for (const auto* u : path) {
    // A checkpoint starts afresh from the state it carries, as chain selection does.
    if (u->aum.MessageKind == lka::AUMCheckpoint && u->aum.State) {
      // The genesis comes through here too, since init/begin takes nothing but a checkpoint with a
      // state. Whatever was built up before a later checkpoint is dropped in favour of what it
      // carries.
      s = lka::CloneForUpdate(*u->aum.State, u->aum);
      continue;
    }
    lka::State next;
    // Signatures are not checked in this replay: init/begin and sync/send run AUMVerify on an
    // update before it is stored. out is written after the last step, so an error leaves the
    // caller's state untouched.
    if (base::Error err = lka::ApplyVerifiedAUM(s, u->aum, next)) return err;
    s = std::move(next);
  }
  out = std::move(s);
  return nullptr;
}

// Checks sig for node key k against the keys trusted at the head.
base::Error checkNodeSignature(const types::key::NodePublic& k,
                               const types::lkatype::MarshaledSignature& bytes,
                               const lka::State& trusted) {
  auto sig = lka::Unserialize(bytes);
  if (!sig) return base::Errorf("decoding signature: %v", sig.error());
  if (sig->SigKind == lka::SigCredential) return base::NewError("a credential signs no node");
  // The key ID is read from the signature itself and proves nothing yet. It serves to look the key
  // up among the trusted ones, which fails for an unknown key, and VerifySignature then does the
  // real check with the key found.
  auto id = lka::UnverifiedAuthorizingKeyID(*sig);
  if (!id) return id.error();
  lka::Key key;
  if (base::Error err = lka::GetKey(trusted, *id, key)) return err;
  return lka::VerifySignature(*sig, k, key);
}

// sig with its outermost signature bytes damaged.
types::lkatype::MarshaledSignature damaged(const types::lkatype::MarshaledSignature& bytes) {
  auto sig = lka::Unserialize(bytes);
  // Bytes that do not decode are handed back unchanged.
  if (!sig) return bytes;
  // There must be a byte to flip. An empty signature becomes 64 zero bytes, whose first then turns
  // from 0x00 to 0x80; nested signatures are left alone, so the result still decodes but no longer
  // verifies.
  if (sig->Signature.empty()) sig->Signature.resize(64);
  sig->Signature[0] ^= 0x80;
  return lka::Serialize(*sig);
}

// The node as one of the maps' entries carries it: its signature, as the lies have it.
bool listed(const std::vector<types::key::NodePublic>& keys, const types::key::NodePublic& k) {
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

// Overwrites whatever signature the node entry came with, so maps follow st.sigs and the lies
// alone. A key listed as both Unsigned and BadlySigned goes out unsigned, as that test comes
// first.
void signNode(const LKAServerState& st, larkcfg::Node& n) {
  auto it = st.sigs.find(n.Key);
  if (it == st.sigs.end() || listed(st.lies.Unsigned, n.Key)) {
    n.KeySignature.clear();
  } else {
    n.KeySignature = listed(st.lies.BadlySigned, n.Key) ? damaged(it->second) : it->second;
  }
}

// The one field ServeLKA needs before it knows which request it has; the branch for the path
// decodes the same body again in full.
struct lkaEnvelope {
  types::key::NodePublic NodeKey;
  LK_RECORD(lkaEnvelope, LK_FIELD(NodeKey));
};

template <class Req>
base::Error decode(const std::string& body, Req& req) {
  return base::json::Unmarshal(body, req);
}

}  // namespace

void Control::SetLKALies(LKALies lies) {
  std::lock_guard lock(mu_);
  // The whole set is replaced, so a lie left out of the new value is switched off. The version
  // bump and the wake-up let waiting map streams notice the change.
  lka_.lies = std::move(lies);
  version_++;
  changed_.notify_all();
}

// The head outlives disabling, so a disabled lock still gives its last hash here; the string is
// empty until an init/finish has succeeded.
std::string Control::LKAHead() const {
  std::lock_guard lock(mu_);
  return lka_.head ? lka_.head->String() : std::string();
}

bool Control::LKAEnabled() const {
  std::lock_guard lock(mu_);
  return lka_.Enabled();
}

// Needs mu_ held, and stores the bytes without verifying them; ServeLKA runs checkNodeSignature
// before it calls this. After a rotation from A to B, sigs holds both A and B and replaced[B] is
// A. The entry for A must stay, because ResendLKALocked reads the old signature from it.
void Control::NoteNodeKeySignatureLocked(const types::key::NodePublic& k,
                                         const types::lkatype::MarshaledSignature& bytes) {
  lka_.sigs[k] = bytes;
  // Cleared first, so that a key now signed directly does not keep a link from an earlier rotation
  // signature.
  lka_.replaced.erase(k);
  auto sig = lka::Unserialize(bytes);
  if (!sig) return;
  auto details = lka::RotationDetailsOf(*sig);
  if (details && *details && !(*details)->PrevNodeKeys.empty())
    lka_.replaced[k] = (*details)->PrevNodeKeys.front();
}

void Control::FillLKALocked(larkcfg::MapResponse& resp) const {
  // A disabled lock still has a head, so maps go on carrying LKAInfo with Disabled set, which is
  // how nodes learn of it.
  if (lka_.head) {
    resp.LKAInfo = larkcfg::LKAInfo{.Head = lka_.head->String(), .Disabled = lka_.disabled};
  }
  if (resp.Node) signNode(lka_, *resp.Node);
  if (!resp.Peers) return;
  for (auto& p : *resp.Peers)
    if (p) signNode(lka_, *p);
  // Comes after the signing loop on purpose: the replaced keys added here keep their old
  // signatures and are not run through the Unsigned and BadlySigned lies. resp.Node is needed to
  // tell whose map this is, so that the receiver's own old key is left out.
  if (resp.Node) {
    larkcfg::MapResponse extra;
    ResendLKALocked(resp.Node->Machine, extra);
    if (extra.PeersChanged)
      for (auto& p : *extra.PeersChanged) resp.Peers->push_back(std::move(p));
  }
}

void Control::ResendLKALocked(const types::key::MachinePublic& self,
                              larkcfg::MapResponse& delta) const {
  if (!lka_.lies.ResendRotatedKeys) return;
  for (const auto& [m, rec] : nodes_) {
    if (m == self || !rec.authorized) continue;
    auto old = lka_.replaced.find(rec.node.Key);
    if (old == lka_.replaced.end()) continue;
    auto sig = lka_.sigs.find(old->second);
    // Without a stored signature for the old key there is nothing believable to resend, so the
    // node is passed over.
    if (sig == lka_.sigs.end()) continue;
    // The replaced key as a node of its own, with the signature it had.
    larkcfg::Node n = rec.node;
    n.MachineAuthorized = true;
    // The offset and the suffix set the stale entry apart from the live node in the same map: node
    // 7 with its new key is joined by node 1000007 with the old one.
    n.ID = larkcfg::NodeID(rec.node.ID.value() + 1000000);
    n.StableID = larkcfg::StableNodeID(rec.node.StableID.value() + "-replaced");
    n.Key = old->second;
    n.KeySignature = sig->second;
    if (!delta.PeersChanged) delta.PeersChanged.emplace();
    delta.PeersChanged->push_back(std::move(n));
  }
}

void Control::ServeLKA(base::http::ResponseWriter& w, const types::key::MachinePublic& m,
                       std::string_view path, const std::string& body) {
  // Every request names the node key the machine is registered with now.
  lkaEnvelope env;
  if (auto err = base::json::Unmarshal(body, env))
    return lkaError(w, 400, "decoding request: " + err.String());
  // A unique_lock, because every branch releases it before writing its reply; a slow client then
  // cannot hold up the rest of the server.
  std::unique_lock lock(mu_);
  auto self = nodes_.find(m);
  // The machine must be known, authorized and currently using the node key it names. All three
  // failures get the same 403, and a key the machine has rotated away from fails as well.
  if (self == nodes_.end() || !self->second.authorized || self->second.node.Key != env.NodeKey) {
    lock.unlock();
    return lkaError(w, 403, "node not registered");
  }
  LKAServerState& st = lka_;
  // Call this with the lock still held, after the state has been altered, so that woken waiters
  // see the new state.
  auto changed = [&] {
    version_++;
    changed_.notify_all();
  };
  // Releases the lock, so a caller has to return at once and not touch st again. The text is built
  // before the call, while the lock is still held.
  auto bad = [&](const std::string& text) {
    lock.unlock();
    lkaError(w, 400, text);
  };

  if (path == larkcfg::kLKABootstrapPath) {
    larkcfg::LKABootstrapRequest req;
    if (auto err = decode(body, req)) return bad("decoding request: " + err.String());
    larkcfg::LKABootstrapResponse resp;
    // Three cases: a lock that is on gives its genesis, one that was disabled gives the secret
    // that proves it, and one that never existed gives an empty response.
    if (st.Enabled()) {
      const auto& g = st.updates.at(*st.genesis);
      resp.GenesisAUM = g.bytes;
      if (st.lies.ForgedGenesis) {
        lka::AUM forged = g.aum;
        auto sigs = types::key::NewNLPrivate().SignAUM(forged.SigHash().Bytes());
        forged.Signatures.clear();
        for (const auto& s : *sigs)
          forged.Signatures.push_back({.KeyID = s.KeyID, .Signature = s.Sig});
        resp.GenesisAUM = forged.Serialize();
      }
    } else if (st.disabled) {
      resp.DisablementSecret = st.disablementSecret;
      if (st.lies.WrongDisablementSecret) {
        resp.DisablementSecret.assign(32, 0);
        base::crypto::RandomBytes(resp.DisablementSecret);
      }
    }
    lock.unlock();
    return lkaJSON(w, resp);
  }

  if (path == larkcfg::kLKASyncOfferPath) {
    larkcfg::LKASyncOfferRequest req;
    if (auto err = decode(body, req)) return bad("decoding request: " + err.String());
    // Tests the head and not Enabled, so a disabled lock can still be synced.
    if (!st.head) return bad("network lock not initialized");
    std::vector<lka::AUMHash> theirs(1);
    if (auto err = theirs[0].UnmarshalText(req.Head)) return bad("head: " + err.String());
    for (const auto& a : req.Ancestors.value_or(std::vector<std::string>{})) {
      if (auto err = theirs.emplace_back().UnmarshalText(a))
        return bad("ancestor: " + err.String());
    }
    const auto chain = st.PathTo(*st.head);
    // The node's head, else its newest ancestor, found on the server's chain: the updates
    // after it are what the node lacks.
    std::optional<size_t> from;
    // The node's head sits in slot 0 and its ancestors follow in the order sent; the first one
    // found on the chain wins, so that order decides how much is sent back.
    for (const auto& h : theirs) {
      for (size_t i = 0; i < chain.size() && !from; i++)
        if (chain[i]->aum.Hash() == h) from = i;
      if (from) break;
    }
    larkcfg::LKASyncOfferResponse resp;
    resp.Head = st.head->String();
    resp.Ancestors.emplace();
    // Runs from the newest update down to index 1. Index 0 is the genesis, which is added after
    // the loop so that it is listed once, and last.
    for (size_t i = chain.size(); i-- > 1;)
      if (chain[i]->aum.MessageKind == lka::AUMCheckpoint)
        resp.Ancestors->push_back(chain[i]->aum.Hash().String());
    resp.Ancestors->push_back(st.genesis->String());
    resp.MissingAUMs.emplace();
    if (from) {
      size_t end = chain.size();
      // The min keeps end from falling below from + 1. With 4 updates and from = 0, withholding 1
      // gives end = 3 and sends indices 1 and 2; withholding 10 is cut to 3 and sends nothing.
      end = end - std::min<uint64_t>(st.lies.WithholdUpdates, end - *from - 1);
      for (size_t i = *from + 1; i < end; i++) resp.MissingAUMs->push_back(chain[i]->bytes);
    }
    lock.unlock();
    return lkaJSON(w, resp);
  }

  if (path == larkcfg::kLKASyncSendPath) {
    larkcfg::LKASyncSendRequest req;
    if (auto err = decode(body, req)) return bad("decoding request: " + err.String());
    if (!st.head) return bad("network lock not initialized");
    const auto& sent = req.MissingAUMs.value_or(std::vector<types::lkatype::MarshaledAUM>{});
    // Counted before any update is decoded: with 19999 stored, a send of two is refused, as 20001
    // is over the limit.
    if (st.updates.size() + sent.size() > LKAServerState::kMaxUpdates)
      return bad("too many updates");
    // All or nothing: each update must follow a stored one (or one sent before it) and verify
    // against the state there.
    std::map<lka::AUMHash, LKAServerState::Stored> added;
    for (size_t i = 0; i < sent.size(); i++) {
      LKAServerState::Stored u;
      if (auto err = u.aum.Unserialize(sent[i]))
        return bad(base::Sprintf("MissingAUMs[%d]: %v", i, err));
      u.bytes = u.aum.Serialize();
      auto [parent, has] = u.aum.Parent();
      if (!has) return bad(base::Sprintf("MissingAUMs[%d]: a second genesis", i));
      // Check against the store with the updates so far added to it.
      for (auto& [h, a] : added) st.updates.try_emplace(h, a);
      lka::State s;
      base::Error err = stateAt(st, parent, s);
      if (!err) err = lka::AUMVerify(u.aum, s, false);
      for (auto& [h, _] : added) st.updates.erase(h);
      if (err) return bad(base::Sprintf("MissingAUMs[%d]: %v", i, err));
      added.emplace(u.aum.Hash(), std::move(u));
    }
    for (auto& [h, a] : added) st.updates.try_emplace(h, std::move(a));
    // Updates that extend the server's chain move its head to the last of them, as a node's
    // key change sends the node's old head with the new updates.
    if (!sent.empty()) {
      lka::AUM last;
      if (!last.Unserialize(sent.back())) {
        const lka::AUMHash lastHash = last.Hash();
        bool extends = false;
        // With the head at U1 and U2, U3 sent, the path G, U1, U2, U3 contains U1, so the head
        // moves to U3. A branch that does not pass through the head leaves it alone here.
        for (const auto* u : st.PathTo(lastHash)) extends = extends || u->aum.Hash() == *st.head;
        if (extends && lastHash != *st.head) {
          st.head = lastHash;
          changed();
        }
      }
    }
    lka::AUMHash theirHead;
    // UnmarshalText returns an error, so the negation means it parsed. A head that does not parse
    // or is not stored is ignored without an error, and the reply tells the node which head the
    // server holds.
    if (!theirHead.UnmarshalText(req.Head) && st.updates.contains(theirHead)) {
      // The node's head replaces the server's unless it lies behind it on the same chain.
      bool behind = false;
      // Judged against the head as the step above may have left it. With the server at U2, a node
      // naming U1 is behind and changes nothing, while one naming a stored update on another
      // branch moves the server there.
      for (const auto* u : st.PathTo(*st.head)) behind = behind || u->aum.Hash() == theirHead;
      if (!behind && theirHead != *st.head) {
        st.head = theirHead;
        changed();
      }
    }
    larkcfg::LKASyncSendResponse resp{.Head = st.head->String()};
    lock.unlock();
    return lkaJSON(w, resp);
  }

  if (path == larkcfg::kLKADisablePath) {
    larkcfg::LKADisableRequest req;
    if (auto err = decode(body, req)) return bad("decoding request: " + err.String());
    if (!st.Enabled()) return bad("network lock not enabled");
    lka::State s;
    if (auto err = stateAt(st, *st.head, s)) return bad("state: " + err.String());
    const auto secret = req.DisablementSecret.value_or(std::vector<uint8_t>{});
    // The secret is checked against the state at the head, not the genesis, so a later
    // checkpoint's values count.
    if (!lka::CheckDisablement(s, secret)) return bad("incorrect disablement secret");
    st.disabled = true;
    // Kept so that bootstrap can hand it to nodes, which can check it against their own state.
    // Updates and head stay in place.
    st.disablementSecret = secret;
    changed();
    lock.unlock();
    return lkaJSON(w, larkcfg::LKADisableResponse{});
  }

  if (path == larkcfg::kLKAInitBeginPath) {
    larkcfg::LKAInitBeginRequest req;
    if (auto err = decode(body, req)) return bad("decoding request: " + err.String());
    if (st.Enabled()) return bad("network lock already enabled");
    LKAServerState::Stored g;
    if (auto err = g.aum.Unserialize(req.GenesisAUM.value_or(std::vector<uint8_t>{})))
      return bad("genesis: " + err.String());
    // The state must be present, as the next check and init/finish both dereference it.
    if (g.aum.Parent().second || !g.aum.State) return bad("genesis: not a genesis checkpoint");
    // A genesis has no earlier state to be judged by, so its signatures are checked against the
    // keys it brings itself.
    if (auto err = lka::AUMVerify(g.aum, *g.aum.State, true))
      return bad("genesis: " + err.String());
    g.bytes = g.aum.Serialize();
    // Nothing is switched on yet, so changed() is not called. A second begin replaces the genesis
    // that was waiting.
    st.pendingGenesis = std::move(g);
    larkcfg::LKAInitBeginResponse resp;
    resp.NeedSignatures.emplace();
    for (const auto& [_, rec] : nodes_) {
      if (!rec.authorized) continue;
      resp.NeedSignatures->push_back(
          {.NodeID = rec.node.ID, .NodePublic = rec.node.Key, .RotationPubkey = std::nullopt});
    }
    lock.unlock();
    return lkaJSON(w, resp);
  }

  if (path == larkcfg::kLKAInitFinishPath) {
    larkcfg::LKAInitFinishRequest req;
    if (auto err = decode(body, req)) return bad("decoding request: " + err.String());
    if (!st.pendingGenesis) return bad("no init/begin for this lock");
    const lka::State& trusted = *st.pendingGenesis->aum.State;
    // Signatures are gathered here first, so one bad entry returns before any of the lock's state
    // is altered, and the pending genesis remains for another try.
    std::map<types::key::NodePublic, types::lkatype::MarshaledSignature> sigs;
    for (const auto& [id, sig] :
         req.Signatures.value_or(std::map<larkcfg::NodeID, types::lkatype::MarshaledSignature>{})) {
      const NodeRecord* rec = nullptr;
      for (const auto& [_, r] : nodes_)
        if (r.authorized && r.node.ID == id) rec = &r;
      if (!rec) return bad(base::Sprintf("signature for unknown node %v", id.value()));
      if (auto err = checkNodeSignature(rec->node.Key, sig, trusted))
        return bad(base::Sprintf("signature for node %v: %v", id.value(), err));
      sigs[rec->node.Key] = sig;
    }
    // Taken before the move below empties pendingGenesis; trusted refers into it too and must not
    // be used after that.
    const lka::AUMHash h = st.pendingGenesis->aum.Hash();
    st.updates.clear();
    st.updates.emplace(h, std::move(*st.pendingGenesis));
    st.pendingGenesis.reset();
    st.genesis = st.head = h;
    st.disabled = false;
    st.disablementSecret.clear();
    st.supportDisablement = req.SupportDisablement;
    st.sigs.clear();
    st.replaced.clear();
    // Has to follow the two clears, which drop what a previous, disabled lock left behind.
    for (const auto& [k, sig] : sigs) NoteNodeKeySignatureLocked(k, sig);
    changed();
    lock.unlock();
    return lkaJSON(w, larkcfg::LKAInitFinishResponse{});
  }

  if (path == larkcfg::kLKASignPath) {
    larkcfg::LKASubmitSignatureRequest req;
    if (auto err = decode(body, req)) return bad("decoding request: " + err.String());
    if (!st.Enabled()) return bad("network lock not enabled");
    const auto bytes = req.Signature.value_or(types::lkatype::MarshaledSignature{});
    auto sig = lka::Unserialize(bytes);
    if (!sig) return bad("decoding signature: " + sig.error().String());
    types::key::NodePublic k;
    // The node key comes from the signature, not from the sender, so one node can submit a
    // signature for another.
    if (auto err = k.UnmarshalBinary(sig->Pubkey))
      return bad("signature's node key: " + err.String());
    lka::State s;
    if (auto err = stateAt(st, *st.head, s)) return bad("state: " + err.String());
    // Trust is taken at the current head, so a lock key added since the genesis can sign, and one
    // removed since cannot.
    if (auto err = checkNodeSignature(k, bytes, s)) return bad("signature: " + err.String());
    NoteNodeKeySignatureLocked(k, bytes);
    changed();
    lock.unlock();
    return lkaJSON(w, larkcfg::LKASubmitSignatureResponse{});
  }

  if (path == larkcfg::kLKAAffectedSigsPath) {
    larkcfg::LKASignaturesUsingKeyRequest req;
    if (auto err = decode(body, req)) return bad("decoding request: " + err.String());
    if (!req.KeyID || req.KeyID->empty()) return bad("missing KeyID");
    larkcfg::LKASignaturesUsingKeyResponse resp;
    resp.Signatures.emplace();
    for (const auto& [_, bytes] : st.sigs) {
      auto sig = lka::Unserialize(bytes);
      // An entry that does not decode is skipped, so it cannot fail the whole list.
      if (!sig) continue;
      auto id = lka::UnverifiedAuthorizingKeyID(*sig);
      if (id && *id == *req.KeyID) resp.Signatures->push_back(bytes);
    }
    lock.unlock();
    return lkaJSON(w, resp);
  }

  lock.unlock();
  lkaError(w, 404, "not found");
}

}  // namespace testing::coordserver
