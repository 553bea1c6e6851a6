// The network lock of the current profile: opening its state when the profile is set, and
// dropping every peer (from full maps and from deltas) whose node key carries no signature the
// authority accepts.
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>

#include "envknob/envknob.h"
#include "health/tracker.h"
#include "net/lkaddr/lkaddr.h"
#include "vav/ipnlocal/lka.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/profile_manager.h"

namespace ipnlocal {

namespace {

constexpr std::string_view kLockedOutHelp = "https://larkspire.com/s/locked-out";

std::span<const uint8_t> sigBytes(const larkcfg::NodeView& n) {
  const auto& s = n->KeySignature;
  return {s.data(), s.size()};
}

}  // namespace

vav::ipnstate::LKAPeer lkaStateFromPeer(const larkcfg::NodeView& n) {
  vav::ipnstate::LKAPeer p;
  p.Name = n->Name;
  p.ID = n->ID;
  p.StableID = n->StableID;
  std::vector<base::netip::Addr> ips;
  const auto& addrs = n->Addresses ? *n->Addresses : std::vector<base::netip::Prefix>{};
  ips.reserve(addrs.size());
  for (const auto& pfx : addrs) {
    if (pfx.Bits() == pfx.Addr().BitLen() && net::lkaddr::IsLarkspireIP(pfx.Addr())) {
      ips.push_back(pfx.Addr());
    }
  }
  p.LarkspireIPs = std::move(ips);
  p.NodeKey = n->Key;
  if (auto sig = lka::Unserialize(sigBytes(n))) p.NodeKeySignature = std::move(*sig);
  return p;
}

void rotationTracker::addRotationDetails(const types::key::NodePublic& np,
                                         const lka::RotationDetails& d) {
  obsoleteSet_.insert(d.PrevNodeKeys.begin(), d.PrevNodeKeys.end());
  if (d.InitialSig && d.InitialSig->SigKind == lka::SigDirect) {
    const auto& w = d.InitialSig->WrappingPubkey;
    byWrappingPubkey_[std::string(w.begin(), w.end())].push_back({np, d.PrevNodeKeys.size()});
  }
}

std::set<types::key::NodePublic> rotationTracker::obsoleteKeys() {
  for (auto& [wrapping, list] : byWrappingPubkey_) {
    std::erase_if(list,
                  [this](const sigRotationDetails& r) { return obsoleteSet_.contains(r.np); });
    if (list.empty()) continue;
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.numPrevKeys > b.numPrevKeys; });
    if (list.size() > 1 && list[0].numPrevKeys == list[1].numPrevKeys) {
      logf_(
          "at least two nodes (%s and %s) have equally valid rotation signatures with the same "
          "wrapping pubkey, rejecting",
          list[0].np.String(), list[1].np.String());
      for (const auto& r : list) obsoleteSet_.insert(r.np);
    } else {
      for (size_t i = 1; i < list.size(); i++) obsoleteSet_.insert(list[i].np);
    }
  }
  return obsoleteSet_;
}

std::string LocalBackend::lkaHeadTextLocked() const {
  return lka_ ? lka_->authority.Head().String() : std::string();
}

std::string LocalBackend::zadedPathLocked() {
  return varRoot_ + "/lka-profiles/" + pm_->CurrentProfile().ID().String();
}

base::Error LocalBackend::initLKALocked() {
  mu_.AssertHeld();
  const vav::ProfileID id = pm_->CurrentProfile().ID();
  if (id.IsZero()) {
    lka_.reset();
    return nullptr;
  }
  if (lka_ && lka_->profile == id) return nullptr;
  lka_.reset();
  if (varRoot_.empty()) {
    logf_("cannot fetch existing LKA state; no state directory for larknet-lock");
    return nullptr;
  }
  const std::string dir = zadedPathLocked();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    // Only a missing directory means the lock is off; any other failure hides a lock that may be
    // on, and starting without it would accept every peer.
    if (errno == ENOENT) return nullptr;
    return base::Errorf("opening larkchonk: %v", base::SyscallErr(("stat " + dir).c_str(), errno));
  }
  auto store = lka::ZadedDir(dir);
  if (!store) return base::Errorf("opening larkchonk: %v", store.error());
  auto s = std::make_shared<lkaState>();
  if (base::Error err = lka::Authority::Open(**store, s->authority)) {
    return base::Errorf("initializing lka: %v", err);
  }
  s->profile = id;
  s->storage = std::move(*store);
  logf_("lka initialized at head %s", s->authority.Head().String());
  lka_ = std::move(s);
  return nullptr;
}

bool lkaFilterNetmap(lkaState& st, types::netmap::NetworkMap& nm, const types::logger::Logf& logf) {
  rotationTracker tracker(logf);
  std::vector<bool> drop(nm.Peers.size(), false);
  bool anyDropped = false;
  for (size_t j = 0; j < nm.Peers.size(); j++) {
    const larkcfg::NodeView& p = nm.Peers[j];
    if (!p.Valid() || p->UnsignedPeerAPIOnly) continue;
    if (p->KeySignature.empty()) {
      logf("Larknet lock is dropping peer %v(%v) due to missing signature", p->ID, p->StableID);
      drop[j] = anyDropped = true;
      continue;
    }
    const auto sig = p->KeySignature;  // the authority works on a private copy
    auto details = st.authority.NodeKeyAuthorizedWithDetails(p->Key, sig);
    if (!details) {
      logf("Larknet lock is dropping peer %v(%v) due to failed signature check: %v", p->ID,
           p->StableID, details.error());
      drop[j] = anyDropped = true;
    } else if (*details) {
      tracker.addRotationDetails(p->Key, **details);
    }
  }
  std::set<types::key::NodePublic> obsolete = tracker.obsoleteKeys();
  if (!anyDropped && obsolete.empty()) {
    st.filtered.reset();
  } else {
    std::vector<larkcfg::NodeView> kept;
    kept.reserve(nm.Peers.size());
    std::map<larkcfg::NodeID, vav::ipnstate::LKAPeer> filtered;
    for (size_t j = 0; j < nm.Peers.size(); j++) {
      const larkcfg::NodeView& p = nm.Peers[j];
      const bool rotated = p.Valid() && obsolete.contains(p->Key);
      if (!drop[j] && !rotated) {
        kept.push_back(p);
        continue;
      }
      if (rotated) {
        logf("Larknet lock is dropping peer %v(%v) due to key rotation", p->ID, p->StableID);
      }
      filtered.emplace(p->ID, lkaStateFromPeer(p));
    }
    nm.Peers = std::move(kept);
    st.filtered = std::move(filtered);
  }
  st.obsolete = std::move(obsolete);

  if (!nm.SelfNode.Valid()) return true;
  const auto sig = nm.SelfNode->KeySignature;
  return st.authority.NodeKeyAuthorizedWithDetails(nm.SelfNode->Key, sig).has_value();
}

void LocalBackend::lkaFilterNetmapLocked(types::netmap::NetworkMap& nm) {
  mu_.AssertHeld();
  const bool selfSigned = !lka_ || lkaFilterNetmap(*lka_, nm, logf_);
  if (!health_) return;
  if (selfSigned) {
    health_->SetLKAHealth(nullptr);
    return;
  }
  health_->SetLKAHealth(base::Errorf(
      "this node is locked out; it will not have connectivity until it is signed. For more info, "
      "see %s",
      kLockedOutHelp));
}

std::vector<types::netmap::NodeMutation>& LocalBackend::lkaFilterDeltaMutsLocked(
    std::vector<types::netmap::NodeMutation>& muts) {
  mu_.AssertHeld();
  if (!lka_ || envknob::LKASkipSignatureCheck()) return muts;
  for (auto& m : muts) {
    if (const auto* rem = std::get_if<types::netmap::NodeMutationRemove>(&m)) {
      if (lka_->filtered) lka_->filtered->erase(rem->NodeID);
      continue;
    }
    const auto* up = std::get_if<types::netmap::NodeMutationUpsert>(&m);
    if (!up || !up->Node.Valid() || up->Node->UnsignedPeerAPIOnly) continue;
    const larkcfg::NodeView n = up->Node;
    base::Error reason;
    if (n->KeySignature.empty()) {
      reason = base::NewError("missing signature");
    } else if (lka_->obsolete.contains(n->Key)) {
      // The last full map found this key superseded; a delta cannot bring it back.
      reason = base::NewError("key rotation");
    } else {
      const auto sig = n->KeySignature;
      auto ok = lka_->authority.NodeKeyAuthorizedWithDetails(n->Key, sig);
      if (!ok) reason = base::Errorf("failed signature check: %v", ok.error());
    }
    if (!reason) {
      // An accepted peer is no longer one that filtering removed.
      if (lka_->filtered) lka_->filtered->erase(n->ID);
      continue;
    }
    logf_("Larknet lock is dropping delta-upserted peer %v(%v) due to %v", n->ID, n->StableID,
          reason);
    if (!lka_->filtered) lka_->filtered.emplace();
    (*lka_->filtered)[n->ID] = lkaStateFromPeer(n);
    m = types::netmap::NodeMutationRemove{n->ID};
  }
  return muts;
}

}  // namespace ipnlocal
