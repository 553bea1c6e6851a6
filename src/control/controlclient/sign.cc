/*
 * Signs a register request with a certificate from the machine's store, so the server can tie the
 * node to a device certificate. signRegisterRequest reads the wanted subject from policy, and
 * signWithStore opens the store, picks an identity, hashes the request fields and signs the
 * digest. The results go straight into the request, which may be left partly filled on failure, so
 * the caller has to clear the signature fields then. The timestamp must be set before the call, as
 * it is part of the digest.
 */
#include "control/controlclient/sign.h"

#include <memory>

#include "base/crypto/sha.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/syspolicy/policyclient/policyclient.h"

namespace control::controlclient {

// These are compared by identity with base::Is. The errors returned below wrap them with %w, so
// doLogin can still recognise them through the added text.
const base::Error& errMalformedRequest = base::Sentinel("malformed request");
const base::Error& errNoCertSubject = base::Sentinel("no certificate subject configured");
const base::Error& errNoCertStore = base::Sentinel("no certificate store");
const base::Error& errNoMatchingCert = base::Sentinel("no matching certificate");
const base::Error& errUnsupportedSigVersion = base::Sentinel("unsupported signature version");

// A replaceable hook. An empty function is allowed and makes signing end with errNoCertStore.
OpenCertStoreFunc OpenCertStore = [] {
  return certstore::Open(certstore::LocationLocalMachine, {});
};

namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// The server has to hash the same bytes, so the order and text form of each part are fixed: time,
// server URL, certificates, server key, machine key. Nothing separates them. V1 uses the short key
// text and V2 the full one; other versions are refused.
base::Result<std::array<uint8_t, 32>> HashRegisterRequest(
    larkcfg::SignatureType version, base::Time ts, std::string_view serverURL,
    std::span<const uint8_t> deviceCert, const types::key::MachinePublic& serverPubKey,
    const types::key::MachinePublic& machinePubKey) {
  std::string serverText, machineText;
  if (version == larkcfg::SignatureV1) {
    serverText = serverPubKey.ShortString();
    machineText = machinePubKey.ShortString();
  } else if (version == larkcfg::SignatureV2) {
    serverText = serverPubKey.String();
    machineText = machinePubKey.String();
  } else {
    return base::Unexpected(errUnsupportedSigVersion);
  }
  base::crypto::Sha256 h;
  // The fraction is dropped before formatting, so the text always has whole seconds.
  h.Write(bytesOf(base::Time::Unix(ts.Unix(), 0).FormatRFC3339()));
  h.Write(bytesOf(serverURL));
  h.Write(deviceCert);
  h.Write(bytesOf(serverText));
  h.Write(bytesOf(machineText));
  return h.Sum();
}

// The subject may match any certificate in the chain, so policy can name an issuing authority as
// well as the device's own certificate. The match is exact.
bool isSubjectInChain(const std::string& subject,
                      const std::vector<certstore::Certificate>& chain) {
  if (chain.empty()) return false;
  for (const certstore::Certificate& c : chain) {
    if (c.Info.Subject == subject) return true;
  }
  return false;
}

// Returns a pointer into ids, or null if none fits, so ids must outlive the result. chainOut is
// written only on success.
certstore::Identity* selectIdentityFromSlice(
    const std::string& subject, const std::vector<std::unique_ptr<certstore::Identity>>& ids,
    base::Time now, std::vector<certstore::Certificate>* chainOut) {
  certstore::Identity* best = nullptr;
  std::vector<certstore::Certificate> bestChain;
  for (const auto& id : ids) {
    auto chain = id->CertificateChain();
    // An identity whose chain cannot be read is passed over, so one bad entry does not stop the
    // search.
    if (!chain || chain->empty()) continue;
    const certstore::Certificate& leaf = chain->front();
    if (leaf.PublicKey.Type != certstore::KeyType::RSA) continue;
    if (now.Before(leaf.Info.NotBefore) || now.After(leaf.Info.NotAfter)) continue;
    if (!isSubjectInChain(subject, *chain)) continue;
    // The latest NotBefore wins: of leaves valid from January and from March, the March one is
    // taken in either order. On a tie the later entry in the list wins.
    if (best && bestChain.front().Info.NotBefore.After(leaf.Info.NotBefore)) continue;
    best = id.get();
    bestChain = std::move(*chain);
  }
  if (best && chainOut) *chainOut = std::move(bestChain);
  return best;
}

namespace {

base::Error signWithStore(const std::string& subject, larkcfg::RegisterRequest& req,
                          const std::string& serverURL,
                          const types::key::MachinePublic& serverPubKey,
                          const types::key::MachinePublic& machinePubKey) {
  if (!OpenCertStore) return errNoCertStore;
  auto store = OpenCertStore();
  if (!store) return base::Errorf("open cert store: %w", store.error());
  // Closes the store on every return path. It is declared before the identities and the signer, so
  // it runs after they are gone.
  struct Closer {
    certstore::Store* s;
    ~Closer() { s->Close(); }
  } storeCloser{store->get()};

  auto ids = (*store)->Identities();
  if (!ids) return base::Errorf("find identity: %w", ids.error());
  std::vector<certstore::Certificate> chain;
  certstore::Identity* id = selectIdentityFromSlice(subject, *ids, base::Now(), &chain);
  // Only the chosen identity stays open. If none was chosen, id is null and all of them are closed
  // here.
  for (auto& other : *ids) {
    if (other.get() != id) other->Close();
  }
  if (!id) return base::Errorf("find identity: %w", errNoMatchingCert);
  struct IdCloser {
    certstore::Identity* i;
    ~IdCloser() { i->Close(); }
  } idCloser{id};

  auto signer = id->Signer();
  if (!signer) return base::Errorf("create signer: %w", signer.error());
  // The chain is written leaf first as joined raw certificates. It must be complete before
  // hashing, since the digest covers these bytes.
  req.DeviceCert.clear();
  for (const certstore::Certificate& c : chain)
    req.DeviceCert.insert(req.DeviceCert.end(), c.Raw.begin(), c.Raw.end());
  req.SignatureType = larkcfg::SignatureV2;
  auto digest = HashRegisterRequest(req.SignatureType, *req.Timestamp, serverURL, req.DeviceCert,
                                    serverPubKey, machinePubKey);
  if (!digest) return base::Errorf("hash: %w", digest.error());
  // The input is already a digest, so the options name the hash that made it. RSA-PSS is used
  // here, which is why selection admits only RSA keys.
  auto sig = (*signer)->Sign(*digest, {.Hash = certstore::Hash::SHA256,
                                       .PSSSaltLength = certstore::kPSSSaltLengthEqualsHash});
  if (!sig) return base::Errorf("sign: %w", sig.error());
  req.Signature.assign(sig->begin(), sig->end());
  return nullptr;
}

}  // namespace

base::Error signRegisterRequest(util::syspolicy::policyclient::Client& polc,
                                larkcfg::RegisterRequest& req, const std::string& serverURL,
                                const types::key::MachinePublic& serverPubKey,
                                const types::key::MachinePublic& machinePubKey) {
  base::Error err;
  if (!req.Timestamp) {
    err = errMalformedRequest;
  } else {
    auto [subject, polErr] = polc.GetString(util::syspolicy::pkey::MachineCertificateSubject, "");
    // A policy that cannot be read is treated like one that is not set, and doLogin does not log
    // either.
    if (polErr || subject.empty()) {
      err = errNoCertSubject;
    } else {
      err = signWithStore(subject, req, serverURL, serverPubKey, machinePubKey);
    }
  }
  if (err) return base::Errorf("signRegisterRequest: %w", err);
  return nullptr;
}

}  // namespace control::controlclient
