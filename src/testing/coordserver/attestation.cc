/*
 * Rebuilds the signed text from the request, imports the raw key into OpenSSL and checks the
 * signature with it. The first step that fails decides the returned text. Each OpenSSL object sits
 * in a unique_ptr with its own free function, so early returns release it.
 */
#include "testing/coordserver/attestation.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "base/format.h"

namespace testing::coordserver {

std::string VerifyAttestation(const larkcfg::MapRequest& req) {
  if (req.HardwareAttestationKey.IsZero()) return "";
  if (req.HardwareAttestationKeySignature.empty()) return "bad: no signature";
  const std::string msg = base::Sprintf(
      "%d|%s", req.HardwareAttestationKeySignatureTimestamp.Unix(), req.NodeKey.String());
  // The builder keeps only a pointer to these bytes until OSSL_PARAM_BLD_to_param, so they must
  // stay in a local.
  auto pt = req.HardwareAttestationKey.Bytes();
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size());
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!params || !kctx || EVP_PKEY_fromdata_init(kctx.get()) != 1 ||
      EVP_PKEY_fromdata(kctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return "bad: attestation key is not a P-256 point";
  }
  // The import succeeded, so raw is set and owned from here on.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const auto& sig = req.HardwareAttestationKeySignature;
  // OpenSSL returns 1 only for a valid signature, and 0 or a negative value otherwise, so a test
  // for nonzero would take errors as valid.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
      EVP_DigestVerify(md.get(), sig.data(), sig.size(),
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1) {
    return "bad: signature does not verify";
  }
  return "verified";
}

}  // namespace testing::coordserver
