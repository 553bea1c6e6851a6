// The network-lock operations a registration needs: unwrapping an auth key that carries a
// credential, signing a new node key with that credential, and re-signing a rotated node key.
// The lock's signature codec belongs to the network lock; until it is part of the build, wrapped
// auth keys are sent as their plain part without a node-key signature, and no signature is
// produced.
#pragma once

#include <string>
#include <vector>

#include "base/errors.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/lkatype/lkatype.h"
#include "types/logger/logger.h"

namespace control::controlclient {

// An auth key as the user gave it, split into the key to send and its credential.
struct wrappedAuthKey {
  std::string authKey;  // the plain key, the only part ever sent
  bool wrapped = false;
  types::lkatype::MarshaledSignature sig{};// the credential signature when wrapped
  std::vector<uint8_t> wrappingKey{};      // its Ed25519 private key when wrapped
};

// Splits "key--LLsig-priv"; a key that does not decode is logged and sent whole, unwrapped.
wrappedAuthKey DecodeWrappedAuthkey(const std::string& authKey, const types::logger::Logf& logf);
// A rotation signature of nodeKey made with the credential's private key.
base::Result<types::lkatype::MarshaledSignature> SignByCredential(
    const std::vector<uint8_t>& priv, const types::lkatype::MarshaledSignature& credential,
    const types::key::NodePublic& nodeKey);
// The old signature re-signed for a new node key with the lock key.
base::Result<types::lkatype::MarshaledSignature> ResignNKS(
    const types::key::NLPrivate& priv, const types::key::NodePublic& nodeKey,
    const types::lkatype::MarshaledSignature& oldNKS);

}  // namespace control::controlclient
