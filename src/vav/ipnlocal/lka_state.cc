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

void rotationTracker::addPeer(const types::key::NodePublic& np,
                              std::span<const uint8_t> rotationKey,
                              const std::optional<lka::RotationDetails>& d) {
  ownRotationKey_[np].assign(rotationKey.begin(), rotationKey.end());
  if (!d) return;
  for (size_t i = 0; i < d->PrevNodeKeys.size() && i < d->PrevRotationKeys.size(); i++) {
    claims_.emplace_back(d->PrevNodeKeys[i], d->PrevRotationKeys[i]);
  }
  if (d->InitialSig && d->InitialSig->SigKind == lka::SigDirect) {
    const auto& w = d->InitialSig->WrappingPubkey;
    byWrappingPubkey_[std::string(w.begin(), w.end())].push_back({np, d->PrevNodeKeys.size()});
  }
}

std::set<types::key::NodePublic> rotationTracker::obsoleteKeys() {
  // A chain may name any node key among its previous ones; it retires only a key whose own
  // signature hands on the rotation key the chain was signed with. Any node holding its own
  // rotation key could otherwise retire every other peer.
  for (const auto& [prev, rot] : claims_) {
    auto own = ownRotationKey_.find(prev);
    if (!rot.empty() && own != ownRotationKey_.end() && own->second == rot) {
      obsoleteSet_.insert(prev);
    }
  }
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
  if (!id.IsZero() && lka_ && lka_->profile == id) {
    lkaOpenErr_ = nullptr;
    return nullptr;
  }
  lka_.reset();
  lkaOpenErr_ = openLKALocked(id);
  return lkaOpenErr_;
}

base::Error LocalBackend::openLKALocked(const vav::ProfileID& id) {
  if (id.IsZero()) return nullptr;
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
    err = base::Errorf("initializing lka: %v", err);
    // A directory holding no update at all (a bootstrap that failed after making it) holds no
    // lock either: the lock stays off, and a later bootstrap may fill it.
    std::vector<lka::AUMHash> stored;
    if (!(*store)->AllAUMs(stored) && stored.empty()) {
      logf_("%v", err);
      return nullptr;
    }
    return err;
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
    } else {
      auto decoded = lka::Unserialize(sig);
      tracker.addPeer(
          p->Key, decoded ? lka::UnverifiedWrappingPublic(*decoded) : std::span<const uint8_t>(),
          *details);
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
  if (!lka_ && lkaOpenErr_) {
    // The lock may be on but its state cannot be read: no signature can be checked, so only the
    // peers the lock never asks a signature of stay.
    std::erase_if(nm.Peers, [this](const larkcfg::NodeView& p) {
      if (!p.Valid() || p->UnsignedPeerAPIOnly) return false;
      logf_("Larknet lock is dropping peer %v(%v): %v", p->ID, p->StableID, lkaUnreadable());
      return true;
    });
    if (health_) health_->SetLKAHealth(lkaUnreadable());
    return;
  }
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

base::Error LocalBackend::lkaUnreadable() const {
  return base::Errorf("larknet lock state cannot be read; no peer is trusted until it can: %v",
                      lkaOpenErr_);
}

std::vector<types::netmap::NodeMutation>& LocalBackend::lkaFilterDeltaMutsLocked(
    std::vector<types::netmap::NodeMutation>& muts) {
  mu_.AssertHeld();
  if (!lkaFilteringLocked() || envknob::LKASkipSignatureCheck()) return muts;
  for (auto& m : muts) {
    if (const auto* rem = std::get_if<types::netmap::NodeMutationRemove>(&m)) {
      if (lka_ && lka_->filtered) lka_->filtered->erase(rem->NodeID);
      continue;
    }
    const auto* up = std::get_if<types::netmap::NodeMutationUpsert>(&m);
    if (!up || !up->Node.Valid() || up->Node->UnsignedPeerAPIOnly) continue;
    const larkcfg::NodeView n = up->Node;
    base::Error reason;
    if (!lka_) {
      reason = lkaUnreadable();
    } else if (n->KeySignature.empty()) {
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
    if (lka_) {
      if (!lka_->filtered) lka_->filtered.emplace();
      (*lka_->filtered)[n->ID] = lkaStateFromPeer(n);
    }
    m = types::netmap::NodeMutationRemove{n->ID};
  }
  return muts;
}

}  // namespace ipnlocal
