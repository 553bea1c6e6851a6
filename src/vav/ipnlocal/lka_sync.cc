// Synchronisation of the network lock with the coordination server: turning the lock on from
// the server's genesis or off with its disablement secret, and exchanging the updates each side
// lacks. Syncs run one at a time under lkaSyncLock_; mu_ is released around every request.
#include "base/context.h"
#include "base/defer.h"
#include "base/http/client.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "health/tracker.h"
#include "larkcfg/capver.h"
#include "larkcfg/netlock.h"
#include "util/httpbody/httpbody.h"
#include "vav/ipnlocal/lka.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/packet_filter.h"
#include "vav/ipnlocal/profile_manager.h"

namespace ipnlocal {

namespace {

const health::Warnable* const noLKAStateDirWarnable = registerFixedTextWarnable(
    "no-larknet-lock-state-dir", "No statedir for Larknet Lock",
    "Larknet Lock state is only being stored in-memory. Set --statedir to store state on disk, "
    "which is more secure. See https://larkspire.com/s/larknet-lock-state",
    health::kSeverityMedium);

// Limit of 512 * 1024 * 1024 = 536870912 passed with the sync offer alone, whose reply can carry a
// long run of updates. The other requests leave this argument at its default.
constexpr int64_t kLargeBody = 536870912;

// Releases the lock for the scope.
struct unlocked {
  // The caller must already hold the mutex. The destructor takes it again on every way out of the
  // scope, so results that outlive the request are declared outside the block, and state read
  // before it must be checked again after it.
  explicit unlocked(base::Mutex& m) : m_(m) { m_.Unlock(); }
  ~unlocked() { m_.Lock(); }
  base::Mutex& m_;
};

std::vector<types::lkatype::MarshaledAUM> serializeAll(const std::vector<lka::AUM>& aums) {
  std::vector<types::lkatype::MarshaledAUM> out;
  out.reserve(aums.size());
  for (const auto& a : aums) out.push_back(a.Serialize());
  return out;
}

// Nothing may go on with a lock state other than the one the sync began with: a forced local
// disablement or a profile switch may have replaced it while mu_ was released.
const base::Error& errLKAChanged =
    base::Sentinel("larknet-lock state changed during sync; sync abandoned");

}  // namespace

std::function<base::Result<base::http::Response>(base::http::Request&)> lkaTestTransport;

// Compares whether the lock is on here with what the network map asks for, settles a difference
// through a bootstrap request, then syncs if the heads differ. A null map counts as "off", but
// that alone can't disable anything: the server must still supply a valid secret.
base::Error LocalBackend::lkaSyncIfNeeded(const types::netmap::NetworkMap* nm,
                                          const vav::PrefsView& prefs) {
  if (testHookLKASync_) testHookLKASync_();
  // Taken before mu_ and held across the requests, when mu_ is dropped, so a second sync can't
  // slip into that gap.
  std::lock_guard syncLk(lkaSyncLock_);
  std::lock_guard lk(mu_);
  if (!lka_ && !capLarknetLock_) return nullptr;
  bool isEnabled = lka_ != nullptr;
  const bool wantEnabled = nm && nm->LKAEnabled;
  const lka::AUMHash netmapHead(nm ? nm->LKAHead : std::array<uint8_t, 32>{});
  if (isEnabled || wantEnabled) {
    logf_("lkaSyncIfNeeded: isEnabled=%t, wantEnabled=%t, nodeHead=%v, netmapHead=%v", isEnabled,
          wantEnabled, lka_ ? lka_->authority.Head().String() : std::string("<not-enabled>"),
          netmapHead.String());
  }
  const types::persist::Persist* persist =
      prefs.Valid() && prefs->Persist ? prefs->Persist.get() : nullptr;
  std::optional<types::key::NodePublic> nodeKey;
  if (persist) nodeKey = persist->PublicNodeKeyOK();
  // A missing key is an error even when both sides agree and no request would be needed.
  if (!nodeKey) return base::NewError("lkaSyncIfNeeded: no node key in prefs");

  bool justEnabled = false;
  if (isEnabled != wantEnabled) {
    // With the lock off, lka_ stays empty across a profile switch: the profile tells them apart.
    const std::shared_ptr<lkaState> before = lka_;
    // Both values are captured before mu_ is released. Holding the shared_ptr also keeps the old
    // state alive, so a replacement can't reuse its address and pass the comparison below.
    const vav::ProfileID profile = pm_->CurrentProfile().ID();
    larkcfg::LKABootstrapRequest req;
    req.Version = larkcfg::kCurrentCapabilityVersion;
    req.NodeKey = *nodeKey;
    // Head stays unset when the lock is off, as there is no local chain to report.
    if (lka_ && !lka_->authority.Head().IsZero()) req.Head = lka_->authority.Head().String();
    base::Result<larkcfg::LKABootstrapResponse> resp;
    {
      unlocked u(mu_);
      resp = lkaRemote::call<larkcfg::LKABootstrapResponse>(*this, "/machine/lka/bootstrap", req);
    }
    if (!resp) return base::Errorf("fetching bootstrap: %w", resp.error());
    if (lka_ != before || pm_->CurrentProfile().ID() != profile) return errLKAChanged;
    if (wantEnabled) {
      if (base::Error err = lkaBootstrapFromGenesisLocked(resp->GenesisAUM, persist)) {
        return base::Errorf("bootstrap: %w", err);
      }
      // Genesis is only the start of the chain, so justEnabled forces a sync below even if the
      // genesis head already equals the one in the map.
      isEnabled = justEnabled = true;
    } else if (base::Error err = lkaApplyDisablementLocked(resp->DisablementSecret)) {
      // A refused secret is logged rather than returned. isEnabled stays true, so this node keeps
      // enforcing its state and can still sync below.
      logf_("Disablement failed, leaving LKA enabled. Error: %v", err);
    } else {
      if (health_) health_->SetLKAHealth(nullptr);
      isEnabled = false;
    }
  }
  if (isEnabled && (justEnabled || lka_->authority.Head() != netmapHead)) {
    if (base::Error err = lkaSyncLocked(*nodeKey)) return base::Errorf("lka sync: %w", err);
    // Reached only after a successful sync, which returns with mu_ held and lka_ unchanged, so the
    // pointer is still valid here. The age limit works out at 14 * 24 = 336 hours.
    if (base::Error err = lka_->authority.Compact(
            *lka_->storage,
            lka::CompactionLimits{.MinChain = 24, .MinAge = 14 * 24 * base::Hour})) {
      return base::Errorf("lka compact: %w", err);
    }
  }
  return nullptr;
}

// Runs in two round trips: swap offers to learn what each side lacks, then apply the server's
// updates and send ours. Call with mu_ held and lka_ set; mu_ is released during both requests,
// and st pins the state this sync belongs to.
base::Error LocalBackend::lkaSyncLocked(const types::key::NodePublic& nodeKey) {
  const std::shared_ptr<lkaState> st = lka_;
  lka::SyncOffer ours;
  if (base::Error err = st->authority.SyncOffer(*st->storage, ours)) {
    return base::Errorf("offer: %w", err);
  }
  larkcfg::LKASyncOfferRequest offerReq;
  offerReq.Version = larkcfg::kCurrentCapabilityVersion;
  offerReq.NodeKey = nodeKey;
  auto [head, ancestors] = lka::FromSyncOffer(ours);
  offerReq.Head = std::move(head);
  offerReq.Ancestors = std::move(ancestors);
  base::Result<larkcfg::LKASyncOfferResponse> offer;
  {
    unlocked u(mu_);
    offer = lkaRemote::call<larkcfg::LKASyncOfferResponse>(*this, "/machine/lka/sync/offer",
                                                           offerReq, kLargeBody);
  }
  if (!offer) return base::Errorf("offer RPC: %w", offer.error());
  if (lka_ != st) return errLKAChanged;

  lka::SyncOffer theirs;
  // An absent ancestor list is treated as an empty one.
  if (base::Error err = lka::ToSyncOffer(
          offer->Head, offer->Ancestors.value_or(std::vector<std::string>{}), theirs)) {
    return base::Errorf("control offer: %v", err);
  }
  // Equal heads mean there is nothing to exchange, so the second request is skipped.
  if (theirs.Head == st->authority.Head()) return nullptr;

  std::vector<lka::AUM> toSend;
  // Must be worked out before the server's updates are applied below; afterwards the authority
  // would also hold those, and they could be counted as ones to send back.
  if (base::Error err = st->authority.MissingAUMs(*st->storage, theirs, toSend)) {
    return base::Errorf("computing missing AUMs: %w", err);
  }
  if (offer->MissingAUMs && !offer->MissingAUMs->empty()) {
    // Every update is decoded before any is applied, so one malformed entry rejects the batch with
    // the authority untouched.
    std::vector<lka::AUM> got(offer->MissingAUMs->size());
    for (size_t i = 0; i < got.size(); i++) {
      if (base::Error err = got[i].Unserialize((*offer->MissingAUMs)[i])) {
        return base::Errorf("MissingAUMs[%d]: %v", i, err);
      }
    }
    // The result is built in a separate object and moved in only on success, so a failed inform
    // leaves the current authority in place.
    lka::Authority next;
    if (base::Error err = st->authority.InformIdempotent(*st->storage, got, next)) {
      return base::Errorf("inform failed: %v", err);
    }
    st->authority = std::move(next);
  }

  larkcfg::LKASyncSendRequest sendReq;
  sendReq.Version = larkcfg::kCurrentCapabilityVersion;
  sendReq.NodeKey = nodeKey;
  // Read after the inform step, so it reports the new head. The request goes out even when toSend
  // is empty, which still tells the server where this node ended up.
  sendReq.Head = st->authority.Head().String();
  sendReq.MissingAUMs = serializeAll(toSend);
  base::Result<larkcfg::LKASyncSendResponse> sent;
  {
    unlocked u(mu_);
    sent = lkaRemote::call<larkcfg::LKASyncSendResponse>(*this, "/machine/lka/sync/send", sendReq);
  }
  if (!sent) return base::Errorf("send RPC: %v", sent.error());
  if (lka_ != st) return errLKAChanged;
  lka::AUMHash serverHead;
  if (base::Error err = serverHead.UnmarshalText(sent->Head)) {
    return base::Errorf("head unmarshal: %v", err);
  }
  // Differing heads after the exchange are only logged, and the sync still counts as successful.
  if (serverHead != st->authority.Head()) {
    logf_(
        "LKA desync: expected consensus after sync but our head is %v and the control plane's is "
        "%v",
        st->authority.Head().String(), serverHead.String());
  }
  return nullptr;
}

// Turns the lock off only if the current authority accepts the secret. Storage is cleared before
// lka_ is dropped, so if removal fails the error is returned and the lock stays on in memory.
base::Error LocalBackend::lkaApplyDisablementLocked(std::span<const uint8_t> secret) {
  if (!lka_) return base::NewError("larknet-lock is not active");
  if (!lka_->authority.ValidDisablement(secret)) {
    return base::NewError("incorrect disablement secret");
  }
  if (base::Error err = lka_->storage->RemoveAll()) return err;
  lka_.reset();
  return nullptr;
}

// Builds a complete state from the genesis update and publishes it in lka_ as the last step, so
// any failure leaves lka_ as it was. Call with mu_ held.
base::Error LocalBackend::lkaBootstrapFromGenesisLocked(std::span<const uint8_t> genesisBytes,
                                                        const types::persist::Persist* persist) {
  lka::AUM genesis;
  if (base::Error err = genesis.Unserialize(genesisBytes)) {
    return base::Errorf("reading genesis: %v", err);
  }
  // Checked before storage is opened, so a disallowed genesis writes nothing. IDs are compared as
  // text: StateID1 = 12 and StateID2 = 34 give "12:34". A genesis without State is rejected here
  // only when the list has entries, since it could not be matched against them.
  if (persist && !persist->DisallowedLKAStateIDs.empty()) {
    if (!genesis.State) return base::NewError("invalid genesis: missing State");
    const std::string id = base::Sprintf("%d:%d", genesis.State->StateID1, genesis.State->StateID2);
    for (const auto& d : persist->DisallowedLKAStateIDs) {
      if (d == id) return base::Errorf("LKA with stateID of %q is disallowed on this node", id);
    }
  }
  std::unique_ptr<lka::CompactableZaded> store;
  if (!varRoot_.empty()) {
    auto fs = lka::ZadedDir(zadedPathLocked());
    if (!fs) return base::Errorf("zaded: %v", fs.error());
    store = std::move(*fs);
  } else {
    // Without a state directory the lock still works, but its state is lost when the process ends,
    // hence the health warning.
    if (health_) health_->SetUnhealthy(noLKAStateDirWarnable, std::nullopt);
    logf_("larknet-lock using in-memory storage; no state directory");
    store = std::make_unique<lka::Mem>();
  }
  auto s = std::make_shared<lkaState>();
  if (base::Error err = lka::Authority::Bootstrap(*store, genesis, s->authority)) {
    return base::Errorf("lka bootstrap: %v", err);
  }
  // Records which profile this state belongs to, read under the same hold of mu_ that publishes
  // it.
  s->profile = pm_->CurrentProfile().ID();
  s->storage = std::move(store);
  lka_ = std::move(s);
  return nullptr;
}

}  // namespace ipnlocal
