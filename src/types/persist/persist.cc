/*
 * Compares, copies and prints the identity record, reaching the attestation key only through its
 * handle or its public half.
 */
#include "types/persist/persist.h"

#include "base/format.h"

namespace types::persist {

namespace {

key::HardwareAttestationPublic AttestationPublic(const key::HardwareAttestationKeyPtr& k) {
  // No handle and a handle without a key both end here, so they compare equal and get() is not
  // passed on for them.
  if (k.IsZero()) return {};
  return key::HardwareAttestationPublicFromPlatformKey(k.get());
}

}  // namespace

std::optional<key::NodePublic> Persist::PublicNodeKeyOK() const {
  if (PrivateNodeKey.IsZero()) return std::nullopt;
  return PrivateNodeKey.Public();
}

std::shared_ptr<Persist> Persist::Clone() const {
  auto c = std::make_shared<Persist>(*this);
  // The member-wise copy above brought a handle along; it is replaced by an explicit clone, so the
  // copy has its own.
  c->AttestationKey = AttestationKey.Clone();
  return c;
}

bool Persist::Equals(const Persist& other) const {
  return PrivateNodeKey.Equal(other.PrivateNodeKey) &&
         OldPrivateNodeKey.Equal(other.OldPrivateNodeKey) && UserProfile.Equal(other.UserProfile) &&
         NetworkLockKey.Equal(other.NetworkLockKey) && NodeID == other.NodeID &&
         AttestationPublic(AttestationKey).Equal(AttestationPublic(other.AttestationKey)) &&
         DisallowedLKAStateIDs == other.DisallowedLKAStateIDs;
}

std::string Persist::Pretty() const {
  std::string o;
  if (!OldPrivateNodeKey.IsZero()) o = OldPrivateNodeKey.Public().ShortString();
  std::string ak = AttestationKey.IsZero() ? "-" : AttestationPublic(AttestationKey).String();
  return base::Sprintf("Persist{o=%v, n=%v u=%q ak=%s}", o, PublicNodeKey().ShortString(),
                       UserProfile.LoginName, ak);
}

bool Equals(const Persist* a, const Persist* b) {
  // Once either pointer is null, a == b holds only if both are, and neither gets dereferenced.
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equals(*b);
}

std::shared_ptr<Persist> Clone(const Persist* p) { return p ? p->Clone() : nullptr; }

}  // namespace types::persist
