// The network-lock operations for inspection and recovery: reading the chain back from the head,
// checking the signatures a trusted key made, building, co-signing and submitting a recovery
// update, wrapping an auth key with a credential, and checking a signing deep link.
#include <algorithm>
#include <cstring>

#include "base/crypto/ed25519.h"
#include "base/encoding.h"
#include "larkcfg/capver.h"
#include "larkcfg/netlock.h"
#include "lka/deeplink.h"
#include "vav/ipnlocal/lka.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/profile_manager.h"

namespace ipnlocal {

namespace {

// Returned when the current prefs hold no lock key. lka_ops.cc defines its own sentinels with
// these two texts, so a change of wording has to be made in both places.
const base::Error& errNoLockKey = base::Sentinel("missing netmap: verify that you are logged in");
const base::Error& errNoNodeKey = base::Sentinel("no node-key: is larkspire logged in?");

// The current prefs' lock key; zero without a login.
types::key::NLPrivate lockKeyOf(const vav::PrefsView& prefs) {
  if (!prefs.Valid() || !prefs->Persist) return {};
  // Returned by value: callers pass a temporary PrefsView, and the key must outlast it.
  return prefs->Persist->NetworkLockKey;
}

// Gives the zero key both without a login and when the login has no node key yet;
// LarknetLockSubmitRecoveryAUM tests for zero to refuse either case.
types::key::NodePublic nodeKeyOf(const vav::PrefsView& prefs) {
  if (!prefs.Valid() || !prefs->Persist) return {};
  if (auto np = prefs->Persist->PublicNodeKeyOK()) return *np;
  return {};
}

// The update's signatures with lock's signature of its SigHash added.
base::Error appendSignature(lka::AUM& aum, const types::key::NLPrivate& lock) {
  // What is signed is SigHash(), not the Hash() by which the update is named in the chain and in
  // the submit request. The two are not interchangeable.
  const lka::AUMHash h = aum.SigHash();
  auto sigs = lock.SignAUM(h.Bytes());
  if (!sigs) return base::Errorf("signing failed: %w", sigs.error());
  // Appends after any signatures already there, which co-signing relies on. A signing failure
  // returns earlier, so aum is then unchanged.
  for (auto& s : *sigs) aum.Signatures.push_back({std::move(s.KeyID), std::move(s.Sig)});
  return nullptr;
}

}  // namespace

const base::Error& ErrLarknetLockNotActive = base::Sentinel("larknet-lock is not active");

bool LocalBackend::LarknetLockAllowed() {
  std::lock_guard lk(mu_);
  return capLarknetLock_;
}

base::Result<std::vector<vav::ipnstate::LarknetLockUpdate>> LocalBackend::LarknetLockLog(
    int limit) {
  // Held for the whole walk, because LarknetLockForceLocalDisable can wipe the storage and reset
  // lka_ under the same mutex.
  std::lock_guard lk(mu_);
  if (!lka_) return base::Unexpected(ErrLarknetLockNotActive);
  std::vector<vav::ipnstate::LarknetLockUpdate> out;
  lka::AUMHash cursor = lka_->authority.Head();
  // Walks from the head towards the oldest update, so the result is newest first. With a chain G,
  // A, B where B is the head, a limit of 2 gives B, A; a limit of 0 or less gives an empty list.
  for (int i = 0; i < limit; i++) {
    lka::AUM aum;
    if (base::Error err = lka_->storage->AUM(cursor, aum)) {
      // The storage can be compacted, so a parent may be gone. That ends the log with what was
      // read so far; other storage errors fail the call.
      if (base::Is(err, lka::ErrAUMNotFound)) break;
      return base::Unexpected(base::Errorf("reading AUM (%v): %w", cursor, err));
    }
    vav::ipnstate::LarknetLockUpdate u;
    u.Hash = cursor.Bytes();
    u.Change = lka::AUMKindName(aum.MessageKind);
    u.Raw = aum.Serialize();
    out.push_back(std::move(u));
    // An update without a parent is the start of the chain.
    if (!aum.PrevAUMHash || aum.PrevAUMHash->empty()) break;
    // The hash is stored with a variable length. The copy is bounded to 32 bytes and a shorter
    // value is padded with zeros, so the cursor is fully initialized either way.
    std::array<uint8_t, 32> prev{};
    std::memcpy(prev.data(), aum.PrevAUMHash->data(),
                std::min(aum.PrevAUMHash->size(), prev.size()));
    cursor = lka::AUMHash(prev);
  }
  return out;
}

base::Result<std::vector<std::vector<uint8_t>>> LocalBackend::LarknetLockAffectedSigs(
    const std::vector<uint8_t>& keyID) {
  types::key::NodePublic node;
  {
    // The mutex covers only the reading of local state. The request below can take up to its
    // 60-second deadline and must not block other users of mu_ meanwhile.
    std::lock_guard lk(mu_);
    node = nodeKeyOf(pm_->CurrentPrefs());
    if (!lka_) return base::Unexpected(ErrLarknetLockNotActive);
  }
  larkcfg::LKASignaturesUsingKeyRequest req;
  req.Version = larkcfg::kCurrentCapabilityVersion;
  req.NodeKey = node;
  req.KeyID = keyID;
  auto resp = lkaRemote::call<larkcfg::LKASignaturesUsingKeyResponse>(
      *this, larkcfg::kLKAAffectedSigsPath, req, int64_t(536870912));
  if (!resp) return base::Unexpected(resp.error());

  std::lock_guard lk(mu_);
  // The lock may have been turned off locally while the mutex was released, so lka_ has to be
  // tested again before its authority is used.
  if (!lka_) return base::Unexpected(ErrLarknetLockNotActive);
  std::vector<std::vector<uint8_t>> sigs = resp->Signatures.value_or(decltype(sigs){});
  // Each signature the server returned is checked here, and one bad entry fails the whole call, so
  // the caller never gets a partial list.
  for (size_t i = 0; i < sigs.size(); i++) {
    auto sig = lka::Unserialize(sigs[i]);
    if (!sig)
      return base::Unexpected(base::Errorf("failed decoding signature %d: %w", i, sig.error()));
    auto id = lka::UnverifiedAuthorizingKeyID(*sig);
    if (!id) {
      return base::Unexpected(
          base::Errorf("extracting SigID from signature %d: %w", i, id.error()));
    }
    // The key ID was read from the signature without verifying it, so this only shows that the
    // entry answers the question asked. The authority check below does the verification.
    if (*id != keyID) {
      return base::Unexpected(
          base::Errorf("got signature with keyID %X from request for %X", *id, keyID));
    }
    // The node key comes from the signature itself, as the reply does not name the node
    // separately.
    types::key::NodePublic np;
    if (base::Error err = np.UnmarshalBinary(sig->Pubkey)) {
      return base::Unexpected(base::Errorf("failed decoding pubkey for signature %d: %w", i, err));
    }
    if (auto ok = lka_->authority.NodeKeyAuthorizedWithDetails(np, sigs[i]); !ok) {
      return base::Unexpected(base::Errorf("signature %d is not valid: %w", i, ok.error()));
    }
  }
  return sigs;
}

base::Result<std::vector<uint8_t>> LocalBackend::LarknetLockGenerateRecoveryAUM(
    const std::vector<std::vector<uint8_t>>& removeKeys, const lka::AUMHash& forkFrom) {
  std::lock_guard lk(mu_);
  if (!lka_) return base::Unexpected(ErrLarknetLockNotActive);
  const types::key::NLPrivate lock = lockKeyOf(pm_->CurrentPrefs());
  if (lock.IsZero()) return base::Unexpected(errNoLockKey);
  lka::AUM aum;
  // Builds an update that revokes removeKeys, with the chain forked at forkFrom. It is only
  // returned to the caller: it still has to pass through LarknetLockCosignRecoveryAUM on other
  // nodes as needed and then LarknetLockSubmitRecoveryAUM.
  if (base::Error err = lka_->authority.MakeRetroactiveRevocation(*lka_->storage, removeKeys,
                                                                  lock.KeyID(), forkFrom, aum)) {
    return base::Unexpected(err);
  }
  // Leaves this node's signature as the first, so the co-signers start from a known list.
  aum.Signatures.clear();
  if (base::Error err = appendSignature(aum, lock)) return base::Unexpected(err);
  return aum.Serialize();
}

base::Result<lka::AUM> LocalBackend::LarknetLockCosignRecoveryAUM(const lka::AUM& in) {
  std::lock_guard lk(mu_);
  if (!lka_) return base::Unexpected(ErrLarknetLockNotActive);
  const types::key::NLPrivate lock = lockKeyOf(pm_->CurrentPrefs());
  if (lock.IsZero()) return base::Unexpected(errNoLockKey);
  const auto id = lock.KeyID();
  // A node may sign only once. If A created the update and B co-signs, the list is A, B; a second
  // call on B stops here.
  for (const auto& s : in.Signatures) {
    if (s.KeyID == id) {
      return base::Unexpected(base::NewError("this node has already signed this recovery AUM"));
    }
  }
  // Works on a copy, so the caller's update keeps its signature list.
  lka::AUM aum = in;
  if (base::Error err = appendSignature(aum, lock)) return base::Unexpected(err);
  return aum;
}

base::Error LocalBackend::LarknetLockSubmitRecoveryAUM(const lka::AUM& aum) {
  types::key::NodePublic node;
  {
    std::lock_guard lk(mu_);
    if (!lka_) return ErrLarknetLockNotActive;
    node = nodeKeyOf(pm_->CurrentPrefs());
    if (node.IsZero()) return errNoNodeKey;
  }
  larkcfg::LKASyncSendRequest req;
  req.Version = larkcfg::kCurrentCapabilityVersion;
  req.NodeKey = node;
  // Names the submitted update's own hash as head, unlike LarknetLockModify, which sends the head
  // of the local authority. A recovery update forks the chain and need not extend the local head.
  req.Head = aum.Hash().String();
  req.MissingAUMs = std::vector<types::lkatype::MarshaledAUM>{aum.Serialize()};
  req.Interactive = false;
  auto r = lkaRemote::call<larkcfg::LKASyncSendResponse>(*this, larkcfg::kLKASyncSendPath, req);
  return r ? nullptr : r.error();
}

lka::DeeplinkValidationResult LocalBackend::LarknetLockVerifySigningDeeplink(
    const std::string& url) {
  std::lock_guard lk(mu_);
  if (!lka_) {
    // Failure is reported inside the validation result, since this method has no separate error
    // return.
    lka::DeeplinkValidationResult r;
    r.Error = ErrLarknetLockNotActive.String();
    return r;
  }
  return lka::ValidateDeeplink(url, lka_->authority.StateIDs().first);
}

base::Result<std::string> LocalBackend::LarknetLockWrapPreauthKey(
    const std::string& authKey, const types::key::NLPrivate& lockKey) {
  std::lock_guard lk(mu_);
  if (!lka_) return base::Unexpected(ErrLarknetLockNotActive);
  // A fresh key pair is made for each wrapped auth key. The lock key signs the public half as
  // WrappingPubkey, and the private half travels in the returned string, so its holder can prove
  // that the credential is its own.
  const auto fresh = base::crypto::Ed25519PrivateKey::Generate();
  const auto pub = fresh.Public();
  lka::NodeKeySignature sig;
  sig.SigKind = lka::SigCredential;
  sig.KeyID = lockKey.KeyID();
  sig.WrappingPubkey.assign(pub.Bytes().begin(), pub.Bytes().end());
  // The hash is taken over sig as it stands, so the kind, key ID and wrapping key must be set
  // before this line.
  auto signature = lockKey.SignNKS(lka::SigHash(sig));
  if (!signature) return base::Unexpected(signature.error());
  sig.Signature = std::move(*signature);
  logf_("Generated larknet-lock credential signature using %s", lockKey.Public().CLIString());
  // The private half as seed || public key, the form the registering node reads back.
  const auto seed = fresh.Seed();
  std::vector<uint8_t> priv(seed.Bytes().begin(), seed.Bytes().end());
  priv.insert(priv.end(), pub.Bytes().begin(), pub.Bytes().end());
  // The result is authKey, "--LL", the signature, "-" and the private key. Unpadded standard
  // base64 contains no "-", so the last one separates the two parts; the 64 key bytes become 86
  // characters.
  std::string out = authKey + "--LL" + base::Base64::RawStd.Encode(lka::Serialize(sig)) + "-" +
                    base::Base64::RawStd.Encode(priv);
  // Clears the raw buffer only. The returned string still carries the private key and has to be
  // handled as a secret.
  base::crypto::Wipe(priv.data(), priv.size());
  return out;
}

}  // namespace ipnlocal
