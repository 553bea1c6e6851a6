/*
 * Makes, loads and uses a P-256 signing key whose private half is readable only by the TPM. A key
 * starts either in NewAttestationKey, which has the TPM create it, or in UnmarshalJSON, which
 * takes the two stored areas; both then go through LoadLocked, which loads the areas under the
 * storage root key and fills handle_ and pub_. Sign needs that loaded state, while MarshalJSON
 * needs only the areas and so works after Close. Functions ending in Locked expect the caller to
 * hold tpmMu_.
 */
#include "feature/tpm/attestation.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <tss2/tss2_esys.h>

#include <cstring>

#include "base/format.h"
#include "base/json/json.h"
#include "feature/tpm/esys_util.h"

namespace feature::tpm {

namespace {

// The hierarchy of the empty validation ticket TPM2_Sign takes for an unrestricted key: the TPM
// refuses any other value than TPM_RH_NULL there (hierarchy 0 is out of range).
constexpr TPMI_RH_HIERARCHY kSignTicketHierarchy = TPM2_RH_NULL;

// Describes a signing key that cannot be moved to another TPM or parent. It is not marked
// restricted, so the TPM signs digests computed outside it. NODA keeps failed authorizations from
// counting toward the TPM's dictionary attack lockout.
TPM2B_PUBLIC AttestationTemplate() {
  TPM2B_PUBLIC p{};
  TPMT_PUBLIC& t = p.publicArea;
  t.type = TPM2_ALG_ECC;
  t.nameAlg = TPM2_ALG_SHA256;
  t.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                       TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                       TPMA_OBJECT_ADMINWITHPOLICY | TPMA_OBJECT_NODA | TPMA_OBJECT_SIGN_ENCRYPT;
  // A key that only signs has no symmetric cipher and no key derivation; both must be the null
  // algorithm or the TPM rejects the template.
  t.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
  t.parameters.eccDetail.scheme.scheme = TPM2_ALG_ECDSA;
  t.parameters.eccDetail.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
  t.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  t.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  return p;
}

// The P-256 public key of an ECC public area; the point must lie on the curve.
base::Result<types::key::PlatformPublicKey> PublicFromArea(std::span<const uint8_t> area) {
  TPMT_PUBLIC pub;
  if (base::Error err = ParsePublic(area, &pub)) return base::Unexpected(err);
  // The parameters are a union, so the type has to be checked before the ECC member means
  // anything.
  if (pub.type != TPM2_ALG_ECC || pub.parameters.eccDetail.curveID != TPM2_ECC_NIST_P256) {
    return base::Unexpected(base::NewError("public area is not a NIST P-256 key"));
  }
  const TPMS_ECC_POINT& pt = pub.unique.ecc;
  // The upper bound also protects the padding below, where 32 minus a larger size would turn into
  // a huge count.
  if (pt.x.size == 0 || pt.x.size > 32 || pt.y.size == 0 || pt.y.size > 32) {
    return base::Unexpected(base::NewError("public area holds no P-256 point"));
  }
  types::key::PlatformPublicKey k;
  k.algorithm = types::key::PlatformPublicKey::Algorithm::kECDSA;
  k.curve = "P-256";
  // The TPM may drop leading zero bytes, so each coordinate is padded in front to 32 bytes: a
  // 31-byte x gets one zero. The fixed-size copies below rely on this.
  k.x.assign(32 - pt.x.size, 0);
  k.x.insert(k.x.end(), pt.x.buffer, pt.x.buffer + pt.x.size);
  k.y.assign(32 - pt.y.size, 0);
  k.y.insert(k.y.end(), pt.y.buffer, pt.y.buffer + pt.y.size);
  uint8_t oct[65];
  // The uncompressed point form: the byte 4, then x at offset 1 and y at offset 33, 65 bytes in
  // all.
  oct[0] = 4;
  std::memcpy(oct + 1, k.x.data(), 32);
  std::memcpy(oct + 33, k.y.data(), 32);
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  EC_POINT* p = g ? EC_POINT_new(g) : nullptr;
  // A failed allocation leaves p null and ends the test early; both free functions accept null, so
  // there is one cleanup path.
  bool ok = p && EC_POINT_oct2point(g, p, oct, sizeof oct, nullptr) == 1 &&
            EC_POINT_is_on_curve(g, p, nullptr) == 1;
  EC_POINT_free(p);
  EC_GROUP_free(g);
  if (!ok) return base::Unexpected(base::NewError("public area's point is not on P-256"));
  return k;
}

// A DER length: the short form below 128, else the long form (0x80 | count, then big-endian
// bytes). The lengths here stay far below 2^16.
void AppendDERLength(std::vector<uint8_t>& out, size_t n) {
  // For example, 70 is written as 46, 138 as 81 8A and 300 as 82 01 2C, in hex.
  if (n < 0x80) {
    out.push_back(uint8_t(n));
  } else if (n <= 0xff) {
    out.push_back(0x81);
    out.push_back(uint8_t(n));
  } else {
    out.push_back(0x82);
    out.push_back(uint8_t(n >> 8));
    out.push_back(uint8_t(n));
  }
}

// Writes v, a big-endian unsigned number, as a DER INTEGER. It must hold a non-zero byte, since
// v[0] is read once the leading zeros are gone; EncodeECDSASignature checks that first. The bytes
// 00 00 05 become 02 01 05.
void AppendDERInteger(std::vector<uint8_t>& out, std::span<const uint8_t> v) {
  size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  v = v.subspan(i);
  // DER integers are signed, so a set top bit would read as negative: 80 01 becomes 02 03 00 80
  // 01.
  bool pad = (v[0] & 0x80) != 0;
  out.push_back(0x02);
  AppendDERLength(out, v.size() + (pad ? 1 : 0));
  if (pad) out.push_back(0);
  out.insert(out.end(), v.begin(), v.end());
}

// An empty span counts as all zero, which is how a missing integer gets refused.
bool AllZero(std::span<const uint8_t> v) {
  for (uint8_t b : v) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

base::Result<std::vector<uint8_t>> EncodeECDSASignature(std::span<const uint8_t> r,
                                                        std::span<const uint8_t> s) {
  if (AllZero(r) || AllZero(s)) return base::Unexpected(base::NewError("invalid integer"));
  // Each integer is at most 66 bytes (a TPM's largest curve, P-521); the sequence of two such
  // integers is longer than 127 bytes and takes the long form of its length.
  if (r.size() > 66 || s.size() > 66) return base::Unexpected(base::NewError("invalid integer"));
  // The body is built first because its length goes in front of it. For P-256 it is at most 2 * (2
  // + 33) = 70 bytes, so the length takes one byte.
  std::vector<uint8_t> body;
  AppendDERInteger(body, r);
  AppendDERInteger(body, s);
  std::vector<uint8_t> out{0x30};
  AppendDERLength(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

AttestationKey::~AttestationKey() { Close(); }

// The caller holds tpmMu_ and has set tpm_. On failure handle_ and pub_ are left as they were, and
// the callers drop the connection.
base::Error AttestationKey::LoadLocked() {
  if (LoadedLocked()) return nullptr;
  if (tpmPrivate_.empty() || tpmPublic_.empty()) {
    return base::NewError("attestationKey.load called without tpmPrivate or tpmPublic");
  }
  std::optional<Handle> loaded;
  base::Error err = WithSRK(StdLogf(), *tpm_, [&](Handle srk, Handle session) -> base::Error {
    auto h = LoadObject(*tpm_, srk, session, tpmPrivate_, tpmPublic_);
    if (!h) return base::Errorf("tpm2.Load: %w", h.error());
    loaded = *h;
    return nullptr;
  });
  if (err) return err;
  auto pub = PublicFromArea(tpmPublic_);
  if (!pub) {
    // handle_ does not know this object yet, so Close would not flush it; it has to go here.
    Esys_FlushContext(tpm_->esys(), *loaded);
    return pub.error();
  }
  handle_ = loaded;
  pub_ = std::move(*pub);
  return nullptr;
}

base::Result<std::shared_ptr<types::key::HardwareAttestationKey>> NewAttestationKey() {
  auto conn = OpenTPM();
  if (!conn) return base::Unexpected(types::key::ErrHardwareAttestationUnsupported);
  auto k = std::make_shared<AttestationKey>();
  // Declared after k, the lock is released before k can be destroyed on an error return; the
  // destructor calls Close, which takes the same mutex.
  std::lock_guard lock(k->tpmMu_);
  k->tpm_ = std::move(*conn);
  base::Error err = WithSRK(StdLogf(), *k->tpm_, [&](Handle srk, Handle session) -> base::Error {
    // The sensitive part stays empty, so the key has an empty authorization value, which Sign
    // relies on.
    TPM2B_SENSITIVE_CREATE sens{};
    TPM2B_PUBLIC tmpl = AttestationTemplate();
    auto made = CreateChild(*k->tpm_, srk, session, tmpl, sens);
    if (!made) return made.error();
    k->tpmPrivate_ = std::move(made->Private);
    k->tpmPublic_ = std::move(made->Public);
    return nullptr;
  });
  // Creating a key only returns its two areas; a separate load is needed before it can sign.
  if (!err) err = k->LoadLocked();
  if (err) {
    k->tpm_.reset();
    return base::Unexpected(err);
  }
  return std::shared_ptr<types::key::HardwareAttestationKey>(k);
}

// Tells whether the key is loaded, not whether it has areas: a closed key is zero but can still be
// written as JSON.
bool AttestationKey::IsZero() const {
  std::lock_guard lock(tpmMu_);
  return !LoadedLocked();
}

// Close leaves pub_ in place, so a closed key still reports its public half; a key that was never
// loaded gives an empty one.
types::key::PlatformPublicKey AttestationKey::Public() const {
  std::lock_guard lock(tpmMu_);
  return pub_.value_or(types::key::PlatformPublicKey{});
}

base::Result<std::vector<uint8_t>> AttestationKey::Sign(std::span<const uint8_t> digest,
                                                        const types::key::SignerOpts& opts) {
  std::lock_guard lock(tpmMu_);
  if (!LoadedLocked()) {
    return base::Unexpected(base::NewError("tpm2 attestation key is not loaded during Sign"));
  }
  if (opts.hash != "SHA-256") {
    return base::Unexpected(base::Errorf("tpm2 key is restricted to SHA256, have %q", opts.hash));
  }
  TPM2B_DIGEST d{};
  // Bounds the copy into the fixed buffer.
  if (digest.size() > sizeof d.buffer) {
    return base::Unexpected(base::Errorf("tpm2.Sign: digest of %d bytes", digest.size()));
  }
  d.size = uint16_t(digest.size());
  if (!digest.empty()) std::memcpy(d.buffer, digest.data(), digest.size());
  TPMT_SIG_SCHEME scheme{};
  scheme.scheme = TPM2_ALG_ECDSA;
  scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
  TPMT_TK_HASHCHECK ticket{};
  ticket.tag = TPM2_ST_HASHCHECK;
  ticket.hierarchy = kSignTicketHierarchy;
  EsysPtr<TPMT_SIGNATURE> sig;
  // The password session carries no password, matching the empty authorization the key was created
  // with.
  TSS2_RC rc = Esys_Sign(tpm_->esys(), *handle_, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &d,
                         &scheme, &ticket, sig.out());
  if (rc != TSS2_RC_SUCCESS)
    return base::Unexpected(base::Errorf("tpm2.Sign: %w", TPMError("", rc)));
  // The signature is a union too; r and s are valid only under this algorithm.
  if (sig->sigAlg != TPM2_ALG_ECDSA) {
    return base::Unexpected(
        base::Errorf("tpm2.Sign: unexpected signature algorithm 0x%04X", sig->sigAlg));
  }
  const TPMS_SIGNATURE_ECC& e = sig->signature.ecdsa;
  return EncodeECDSASignature({e.signatureR.buffer, e.signatureR.size},
                              {e.signatureS.buffer, e.signatureS.size});
}

base::Error AttestationKey::MarshalJSON(base::json::Writer& w) const {
  if (tpmPrivate_.empty() || tpmPublic_.empty()) {
    w.Null();
    return nullptr;
  }
  std::string out;
  if (base::Error err =
          base::json::AppendMarshal(out, AttestationKeySerialized{tpmPrivate_, tpmPublic_})) {
    return err;
  }
  w.Raw(out);
  return w.error();
}

// Text that does not decode leaves the key untouched. Once decoded, the new areas replace the old
// ones even if opening the TPM or loading fails, and the key is then not loaded.
base::Error AttestationKey::UnmarshalJSON(std::string_view raw) {
  AttestationKeySerialized s;
  if (base::Error err = base::json::Unmarshal(raw, s)) return err;
  tpmPrivate_ = std::move(s.tpmPrivate);
  tpmPublic_ = std::move(s.tpmPublic);
  std::lock_guard lock(tpmMu_);
  if (tpm_) {
    // Without a resource manager between us and the TPM, an object left loaded would outlive
    // its connection.
    if (handle_) Esys_FlushContext(tpm_->esys(), *handle_);
    tpm_.reset();
  }
  // Both must be cleared before LoadLocked: with a new connection and the old handle and public
  // key, it would take the key for loaded and return at once.
  handle_.reset();
  pub_.reset();
  auto conn = OpenTPM();
  if (!conn) return types::key::ErrHardwareAttestationUnsupported;
  tpm_ = std::move(*conn);
  base::Error err = LoadLocked();
  if (err) tpm_.reset();
  return err;
}

// Gives a second loaded key from the same areas on its own connection, so closing one does not
// affect the other. The result is null if this key is not loaded or the copy cannot be.
std::shared_ptr<types::key::HardwareAttestationKey> AttestationKey::Clone() const {
  if (IsZero()) return nullptr;
  auto conn = OpenTPM();
  if (!conn) {
    StdLogf()(
        "[unexpected] failed to open a TPM connection in feature/tpm.attestationKey.Clone: %v",
        conn.error());
    return nullptr;
  }
  auto k = std::make_shared<AttestationKey>();
  std::lock_guard lock(k->tpmMu_);
  k->tpm_ = std::move(*conn);
  k->tpmPrivate_ = tpmPrivate_;
  k->tpmPublic_ = tpmPublic_;
  if (base::Error err = k->LoadLocked()) {
    StdLogf()("[unexpected] failed to load TPM key in feature/tpm.attestationKey.Clone: %v", err);
    k->tpm_.reset();
    return nullptr;
  }
  return k;
}

base::Error AttestationKey::Close() {
  std::lock_guard lock(tpmMu_);
  base::Error flush_err, close_err;
  if (tpm_ && handle_) {
    // A failed flush is kept and the connection is closed all the same; the caller gets both
    // errors joined.
    if (TSS2_RC rc = Esys_FlushContext(tpm_->esys(), *handle_); rc != TSS2_RC_SUCCESS) {
      flush_err = base::Errorf("tpm2.FlushContext: %w", TPMError("", rc));
    }
  }
  if (tpm_) close_err = tpm_->Close();
  // The handle and the connection are gone: Sign, IsZero and a second Close must see that.
  handle_.reset();
  tpm_.reset();
  return base::Join(flush_err, close_err);
}

}  // namespace feature::tpm
