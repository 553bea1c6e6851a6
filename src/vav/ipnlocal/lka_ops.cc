// The network-lock operations the LocalAPI calls: the status, setting the lock up, signing node
// keys, changing the trusted keys, and turning the lock off for the network or for this node.
#include <cstring>

#include "base/rand.h"
#include "larkcfg/capver.h"
#include "larkcfg/netlock.h"
#include "lka/state.h"
#include "vav/ipnlocal/lka.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/profile_manager.h"

namespace ipnlocal {

namespace {

const base::Error& errNoNodeKey = base::Sentinel("no node-key: is larkspire logged in?");
const base::Error& errNoLockKey = base::Sentinel("missing netmap: verify that you are logged in");

// The node key and lock key of the prefs; zero when there is no login.
struct lockKeys {
  types::key::NodePublic node;
  const types::key::NLPrivate* lock = nullptr;  // points into the prefs' Persist
  // Keeps the Persist alive that lock points into, so a lockKeys can be used after mu_ is released
  // and the prefs have been replaced.
  std::shared_ptr<const types::persist::Persist> persist;
};

// Has three outcomes: without a Persist, lock is null and node is zero; with a Persist but no node
// key, lock is set and node is still zero; with a login both are set.
lockKeys keysOf(const vav::PrefsView& prefs) {
  lockKeys k;
  if (!prefs.Valid() || !prefs->Persist) return k;
  k.persist = prefs->Persist;
  k.lock = &k.persist->NetworkLockKey;
  if (auto np = k.persist->PublicNodeKeyOK()) k.node = *np;
  return k;
}

// True implies that k.lock is not null, since keysOf sets node only after lock. Callers rely on
// this by testing loggedIn before they dereference k.lock.
bool loggedIn(const lockKeys& k) { return !k.node.IsZero(); }

// A direct signature of nodeKey by lock, rotatable by rotation when not empty.
base::Result<lka::NodeKeySignature> directSig(const types::key::NodePublic& nodeKey,
                                              std::span<const uint8_t> rotation,
                                              const types::key::NLPrivate& lock) {
  lka::NodeKeySignature s;
  s.SigKind = lka::SigDirect;
  s.KeyID = lock.KeyID();
  s.Pubkey = nodeKey.MarshalBinary();
  s.WrappingPubkey.assign(rotation.begin(), rotation.end());
  // Signs the hash of the fields set above, so they must be complete first; the signature is
  // filled in last.
  auto sig = lock.SignNKS(lka::SigHash(s));
  if (!sig) return base::Unexpected(sig.error());
  s.Signature = std::move(*sig);
  return s;
}

}  // namespace

vav::ipnstate::LarknetLockStatus LocalBackend::LarknetLockStatus() {
  std::lock_guard lk(mu_);
  vav::ipnstate::LarknetLockStatus st;
  const lockKeys k = keysOf(pm_->CurrentPrefs());
  if (loggedIn(k)) st.NodeKey = k.node;
  // Without a login or a lock key, or with the lock off, the status is returned early with Enabled
  // not set. The fields filled up to that point tell the caller how far the setup has come.
  if (!loggedIn(k) || k.lock->IsZero()) return st;
  st.PublicKey = k.lock->Public();
  if (!lka_) return st;

  st.Enabled = true;
  st.Head = lka_->authority.Head().Bytes();
  // Allocated before the map is looked at, so with the lock on it is never null: it stays an empty
  // signature when there is no self node or decoding fails.
  st.NodeKeySignature = std::make_shared<lka::NodeKeySignature>();
  std::shared_ptr<const types::netmap::NetworkMap> nm = currentNode()->NetMap();
  if (nm && nm->SelfNode.Valid()) {
    const auto sig = nm->SelfNode->KeySignature;
    // NodeKeyAuthorized returns an error, so the negation means "no objection". This is decided on
    // the raw bytes, independently of the decoding below, which only serves display.
    st.NodeKeySigned = !lka_->authority.NodeKeyAuthorized(nm->SelfNode->Key, sig);
    auto decoded = lka::Unserialize(sig);
    if (decoded) {
      *st.NodeKeySignature = std::move(*decoded);
    } else {
      logf_("failed to decode self node key signature: %v", decoded.error());
    }
  }
  std::vector<vav::ipnstate::LKAKey> keys;
  for (const lka::Key& key : lka_->authority.Keys()) {
    vav::ipnstate::LKAKey out;
    out.Kind = lka::KeyKindName(key.Kind);
    // The stored key has a variable length; the copy takes at most 32 bytes and leaves zeros where
    // it is shorter or absent.
    std::array<uint8_t, 32> pub{};
    if (key.Public)
      std::memcpy(pub.data(), key.Public->data(), std::min(key.Public->size(), pub.size()));
    out.Key = types::key::NLPublicFromEd25519Unsafe(pub);
    out.Metadata = key.Meta;
    out.Votes = key.Votes;
    keys.push_back(std::move(out));
  }
  st.TrustedKeys = std::move(keys);
  std::vector<std::shared_ptr<vav::ipnstate::LKAPeer>> filtered;
  // Filtered peers come from the record the last filtering left in lka_, as they are no longer in
  // the map; the visible ones are read from the current map. Both lists are set even when empty.
  if (lka_->filtered) {
    for (const auto& [id, p] : *lka_->filtered) {
      filtered.push_back(std::make_shared<vav::ipnstate::LKAPeer>(p));
    }
  }
  st.FilteredPeers = std::move(filtered);
  std::vector<std::shared_ptr<vav::ipnstate::LKAPeer>> visible;
  if (nm) {
    for (const auto& p : nm->Peers) {
      if (p.Valid())
        visible.push_back(std::make_shared<vav::ipnstate::LKAPeer>(lkaStateFromPeer(p)));
    }
  }
  st.VisiblePeers = std::move(visible);
  st.StateID = lka_->authority.StateIDs().first;
  return st;
}

base::Error LocalBackend::LarknetLockInit(const std::vector<lka::Key>& keys,
                                          const std::vector<std::vector<uint8_t>>& disablement,
                                          const std::vector<uint8_t>& supportDisablement) {
  lockKeys k;
  {
    std::lock_guard lk(mu_);
    k = keysOf(pm_->CurrentPrefs());
  }
  // Both a missing login and a missing lock key end here with the same error.
  if (!loggedIn(k) || k.lock->IsZero()) return errNoNodeKey;
  uint8_t ids[16];
  base::CryptoRandom(ids);
  lka::State state;
  state.Keys = keys;
  state.DisablementValues = disablement;
  state.StateID1 = state.StateID2 = 0;
  // Assembles each ID from eight random bytes, lowest index as the least significant. With ids[0]
  // = 1, ids[1] = 2 and the rest zero, StateID1 is 0x0201, or 513. The IDs are new on every call,
  // so a retry creates a different genesis update.
  for (int i = 7; i >= 0; i--) state.StateID1 = (state.StateID1 << 8) | ids[i];
  for (int i = 15; i >= 8; i--) state.StateID2 = (state.StateID2 << 8) | ids[i];
  // The genesis update is built in a temporary in-memory store that is dropped on return. This
  // method does not set lka_.
  lka::Mem mem;
  lka::Authority auth;
  lka::AUM genesis;
  const lka::NLSigner signer(*k.lock);
  if (base::Error err = lka::Authority::Create(mem, state, signer, auth, genesis)) {
    return base::Errorf("lka.Create: %v", err);
  }
  logf_("Generated genesis AUM to initialize larknet lock, trusting the following keys:");
  for (size_t i = 0; i < keys.size(); i++) {
    logf_(" - key[%d] = llpub:%x with %d votes", i, keys[i].Public.value_or(std::vector<uint8_t>{}),
          keys[i].Votes);
  }
  larkcfg::LKAInitBeginRequest begin;
  begin.Version = larkcfg::kCurrentCapabilityVersion;
  begin.NodeKey = k.node;
  begin.GenesisAUM = genesis.Serialize();
  // First of two requests: the server gets the genesis update and answers with the nodes that need
  // a signature. The second request delivers those signatures.
  auto need = lkaRemote::call<larkcfg::LKAInitBeginResponse>(*this, "/machine/lka/init/begin",
                                                             begin, int64_t(536870912));
  if (!need) return base::Errorf("lka init-begin RPC: %w", need.error());
  larkcfg::LKAInitFinishRequest finish;
  finish.Version = larkcfg::kCurrentCapabilityVersion;
  finish.NodeKey = k.node;
  for (const auto& info : need->NeedSignatures.value_or(std::vector<larkcfg::LKASignInfo>{})) {
    auto sig =
        directSig(info.NodePublic, info.RotationPubkey.value_or(std::vector<uint8_t>{}), *k.lock);
    // One failed signature abandons the setup before the finish request is sent.
    if (!sig) return sig.error();
    // The map is created with the first signature, so it stays absent when the server asks for
    // none.
    if (!finish.Signatures) finish.Signatures.emplace();
    (*finish.Signatures)[info.NodeID] = lka::Serialize(*sig);
  }
  finish.SupportDisablement = supportDisablement;
  auto done =
      lkaRemote::call<larkcfg::LKAInitFinishResponse>(*this, "/machine/lka/init/finish", finish);
  return done ? nullptr : done.error();
}

base::Error LocalBackend::LarknetLockSign(const types::key::NodePublic& nodeKey,
                                          const std::vector<uint8_t>& rotationPublic) {
  lka::NodeKeySignature sig;
  types::key::NodePublic self;
  {
    std::lock_guard lk(mu_);
    const lockKeys k = keysOf(pm_->CurrentPrefs());
    // The null test is needed here because loggedIn is not called first: without a login, lock is
    // null.
    if (!k.lock || k.lock->IsZero()) return errNoLockKey;
    if (!lka_) return ErrLarknetLockNotActive;
    const auto id = k.lock->KeyID();
    // Checked locally before anything is signed or sent, because a signature by an untrusted key
    // would not authorize the node.
    if (!lka_->authority.KeyTrusted(id)) {
      return base::NewError("this node is not trusted by Larknet Lock");
    }
    auto s = directSig(nodeKey, rotationPublic, *k.lock);
    if (!s) return s.error();
    sig = std::move(*s);
    // The request is sent in the name of this node, while nodeKey is the node being signed; the
    // two may differ.
    self = k.persist->PrivateNodeKey.Public();
  }
  logf_("Generated larknet-lock signature for %v, submitting to control plane", nodeKey);
  larkcfg::LKASubmitSignatureRequest req;
  req.Version = larkcfg::kCurrentCapabilityVersion;
  req.NodeKey = self;
  req.Signature = lka::Serialize(sig);
  auto r = lkaRemote::call<larkcfg::LKASubmitSignatureResponse>(*this, "/machine/lka/sign", req);
  return r ? nullptr : r.error();
}

base::Error LocalBackend::LarknetLockModify(const std::vector<lka::Key>& addKeys,
                                            const std::vector<lka::Key>& removeKeys) {
  auto wrap = [](base::Error err) { return base::Errorf("modify larknet-lock keys: %w", err); };
  // A unique_lock, since the mutex is released around the request further down.
  std::unique_lock lk(mu_);
  const lockKeys k = keysOf(pm_->CurrentPrefs());
  if (!loggedIn(k)) return wrap(errNoNodeKey);
  if (k.lock->IsZero()) return wrap(errNoLockKey);
  if (!lka_) return wrap(ErrLarknetLockNotActive);
  lka::Key own;
  // GetKey returns an error when the key is not in the current state. Only a node whose own key is
  // trusted can sign the updates built below.
  if (lka::GetKey(lka_->authority.CurrentState(), k.lock->KeyID(), own)) {
    return wrap(base::NewError("this node does not have a trusted larknet lock key"));
  }
  const lka::NLSigner signer(*k.lock);
  // The builder gets the signer's address, and the signer was built from the key inside k.persist,
  // so both must stay alive until Finalize is done.
  lka::UpdateBuilder builder = lka_->authority.NewUpdater(&signer);
  for (const auto& key : addKeys) {
    if (base::Error err = builder.AddKey(key)) return wrap(err);
  }
  for (const auto& key : removeKeys) {
    std::vector<uint8_t> id;
    // Removal goes by key ID, so the ID is derived from the given key first.
    if (base::Error err = lka::KeyIDOf(key, id)) return wrap(err);
    if (base::Error err = builder.RemoveKey(id)) return wrap(err);
  }
  std::vector<lka::AUM> updates;
  if (base::Error err = builder.Finalize(*lka_->storage, updates)) return wrap(err);
  // Nothing to change counts as success, and no request is made. This also makes updates.back()
  // below valid.
  if (updates.empty()) return nullptr;
  larkcfg::LKASyncSendRequest req;
  req.Version = larkcfg::kCurrentCapabilityVersion;
  req.NodeKey = k.node;
  // The head the updates build on, read together with them under the mutex, so both describe the
  // same state of the authority.
  req.Head = lka_->authority.Head().String();
  std::vector<types::lkatype::MarshaledAUM> out;
  for (const auto& u : updates) out.push_back(u.Serialize());
  req.MissingAUMs = std::move(out);
  req.Interactive = true;
  // The request may wait up to its deadline. Everything it needs is in locals by now, and lka_ is
  // not used after this point, as it may have been reset meanwhile.
  lk.unlock();
  auto resp = lkaRemote::call<larkcfg::LKASyncSendResponse>(*this, "/machine/lka/sync/send", req);
  lk.lock();
  if (!resp) return wrap(resp.error());
  lka::AUMHash head;
  if (base::Error err = head.UnmarshalText(resp->Head)) return wrap(err);
  // The change counts as accepted only if the server's head is the last submitted update. If
  // another node's change got in first, the heads differ and the caller has to start again from
  // the new state.
  if (head != updates.back().Hash()) {
    return wrap(base::NewError("central lka head differs from submitted AUM, try again"));
  }
  return nullptr;
}

base::Error LocalBackend::LarknetLockDisable(const std::vector<uint8_t>& secret) {
  types::key::NodePublic node;
  std::string head;
  {
    std::lock_guard lk(mu_);
    node = keysOf(pm_->CurrentPrefs()).node;
    if (!lka_) return ErrLarknetLockNotActive;
    head = lka_->authority.Head().String();
    // Tested against the local authority first, so a wrong secret is refused without being sent to
    // the server.
    if (!lka_->authority.ValidDisablement(secret)) {
      return base::NewError("incorrect disablement secret");
    }
  }
  if (node.IsZero()) return errNoNodeKey;
  larkcfg::LKADisableRequest req;
  req.Version = larkcfg::kCurrentCapabilityVersion;
  req.NodeKey = node;
  req.Head = head;
  req.DisablementSecret = secret;
  // Asks the server to turn the lock off for the whole network. The local lka_ is left as it is
  // here.
  auto r = lkaRemote::call<larkcfg::LKADisableResponse>(*this, "/machine/lka/disable", req);
  return r ? nullptr : r.error();
}

base::Error LocalBackend::LarknetLockForceLocalDisable() {
  std::lock_guard lk(mu_);
  if (!lka_) return ErrLarknetLockNotActive;
  const auto [id1, id2] = lka_->authority.StateIDs();
  auto prefs = pm_->CurrentPrefs().AsStruct();
  // The Persist is shared with the current prefs, so the change is made on a copy; without one, a
  // new Persist is started.
  auto persist = prefs->Persist ? std::make_shared<types::persist::Persist>(*prefs->Persist)
                                : std::make_shared<types::persist::Persist>();
  // Records the lock as refused on this node, in the form "id1:id2"; IDs 5 and 9 give "5:9".
  persist->DisallowedLKAStateIDs.push_back(base::Sprintf("%d:%d", id1, id2));
  prefs->Persist = persist;
  // Saved before the state is deleted. If saving fails, the storage and lka_ are untouched and the
  // lock stays active; in the reverse order a failure could delete the state with no record of the
  // refusal.
  if (base::Error err = pm_->SetPrefs(prefs->View(), pm_->CurrentProfile().NetworkProfile())) {
    return base::Errorf("saving prefs: %w", err);
  }
  if (base::Error err = lka_->storage->RemoveAll()) {
    return base::Errorf("deleting LKA state: %w", err);
  }
  // Reset last, after the storage is emptied through it. From here the other operations report
  // that the lock is not active.
  lka_.reset();
  return nullptr;
}

}  // namespace ipnlocal
