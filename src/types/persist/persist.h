// The part of a login profile that proves the node's identity to the coordination server and to
// the network lock. Stored inside each profile's preferences under "Config".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/reflect.h"
#include "larkcfg/ids.h"
#include "larkcfg/user.h"
#include "types/key/hardware_attestation.h"
#include "types/key/nl.h"
#include "types/key/node.h"

namespace types::persist {

struct Persist {
  // The node's current private node key; zero before the first login.
  key::NodePrivate PrivateNodeKey;
  // The node key in use before the last rotation; zero when there was none.
  key::NodePrivate OldPrivateNodeKey;
  // The user this node is logged in as.
  larkcfg::UserProfile UserProfile;
  // This node's network-lock signing key.
  key::NLPrivate NetworkLockKey;
  // The node's stable ID as the server assigned it.
  larkcfg::StableNodeID NodeID;
  // The platform-held attestation key; left out of JSON when absent or holding no key.
  key::HardwareAttestationKeyPtr AttestationKey;
  // Network-lock states this node refuses to join, each "%d:%d".
  std::vector<std::string> DisallowedLKAStateIDs;

  // Holds private keys: compare with Equals.
  bool operator==(const Persist&) const = delete;

  // The public half of PrivateNodeKey; nullopt before login.
  std::optional<key::NodePublic> PublicNodeKeyOK() const;
  // The public half of PrivateNodeKey; the zero key before login.
  key::NodePublic PublicNodeKey() const { return PublicNodeKeyOK().value_or(key::NodePublic()); }

  // A deep copy; the attestation key becomes a second handle to the same key.
  std::shared_ptr<Persist> Clone() const;
  // Equal keys (constant time), user profiles, node IDs, attestation public keys and refused
  // lock states (an empty list equals none).
  bool Equals(const Persist& other) const;
  // "Persist{o=%v, n=%v u=%#v ak=%s}": short forms of the old and current public node keys,
  // the quoted login name and the attestation public key ("-" when none). No private material.
  std::string Pretty() const;

  LK_RECORD(Persist, LK_FIELD(PrivateNodeKey), LK_FIELD(OldPrivateNodeKey), LK_FIELD(UserProfile),
            LK_FIELD(NetworkLockKey), LK_FIELD(NodeID), LK_FIELD(AttestationKey, ",omitzero"),
            LK_FIELD(DisallowedLKAStateIDs, ",omitempty"));
};

// Equals of two possibly absent records: both absent are equal, one absent is not.
bool Equals(const Persist* a, const Persist* b);
// A deep copy; absent stays absent.
std::shared_ptr<Persist> Clone(const Persist* p);

}  // namespace types::persist
