/*
 * Converts the private and public areas between stored bytes and ESAPI's structures, and wipes
 * secrets; the parsers check lengths before LoadObject uses the result.
 */
#include "feature/tpm/esys_util.h"

#include <openssl/crypto.h>
#include <tss2/tss2_mu.h>

#include <cstring>

#include "feature/tpm/conn.h"

namespace feature::tpm {

// A plain memset just before a free may be optimised away; OPENSSL_cleanse is not.
void Scrub(void* p, size_t n) { OPENSSL_cleanse(p, n); }

base::Error ParsePrivate(std::span<const uint8_t> b, TPM2B_PRIVATE* out) {
  // Guards both the copy and the narrowing to uint16_t.
  if (b.size() > sizeof out->buffer) {
    return base::Errorf("private area of %d bytes is too long", b.size());
  }
  out->size = uint16_t(b.size());
  if (!b.empty()) std::memcpy(out->buffer, b.data(), b.size());
  return nullptr;
}

base::Error ParsePublic(std::span<const uint8_t> b, TPMT_PUBLIC* out) {
  size_t off = 0;
  *out = TPMT_PUBLIC{};
  TSS2_RC rc = Tss2_MU_TPMT_PUBLIC_Unmarshal(b.data(), b.size(), &off, out);
  if (rc != TSS2_RC_SUCCESS) return TPMError("decoding public area", rc);
  // If 90 bytes come in and decoding uses 88, this reports 2.
  if (off != b.size()) return base::Errorf("public area has %d trailing bytes", b.size() - off);
  return nullptr;
}

base::Result<std::vector<uint8_t>> MarshalPublic(const TPMT_PUBLIC& pub) {
  // Starts at the structure's size as working room, then shrinks to the bytes written.
  std::vector<uint8_t> out(sizeof(TPMT_PUBLIC));
  size_t off = 0;
  TSS2_RC rc = Tss2_MU_TPMT_PUBLIC_Marshal(&pub, out.data(), out.size(), &off);
  if (rc != TSS2_RC_SUCCESS) return base::Unexpected(TPMError("encoding public area", rc));
  out.resize(off);
  return out;
}

}  // namespace feature::tpm
