// Small helpers around ESAPI's C types: ownership of its answers, and the byte forms of the
// private and public areas that files and JSON carry.
#pragma once

#include <tss2/tss2_esys.h>

#include <cstdint>
#include <span>
#include <vector>

#include "base/errors.h"
#include "feature/tpm/conn.h"

namespace feature::tpm {

// Owns a structure ESAPI allocated for an answer; frees it with Esys_Free.
template <class T>
class EsysPtr {
 public:
  EsysPtr() = default;
  ~EsysPtr() { Esys_Free(p_); }
  EsysPtr(const EsysPtr&) = delete;
  EsysPtr& operator=(const EsysPtr&) = delete;
  T** out() { return &p_; }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Overwrites secret bytes before their memory is given back.
void Scrub(void* p, size_t n);

// The private area's buffer (a TPM2B_PRIVATE without its size).
base::Error ParsePrivate(std::span<const uint8_t> b, TPM2B_PRIVATE* out);
// A marshalled TPMT_PUBLIC that must use every byte.
base::Error ParsePublic(std::span<const uint8_t> b, TPMT_PUBLIC* out);
base::Result<std::vector<uint8_t>> MarshalPublic(const TPMT_PUBLIC& pub);

// TPM2_Create under srk (authorised by session) with the template and sensitive data: the new
// object's areas. Failure: "tpm2.Create: %w".
base::Result<SealedObject> CreateChild(Conn& conn, Handle srk, Handle session,
                                       const TPM2B_PUBLIC& tmpl,
                                       const TPM2B_SENSITIVE_CREATE& sensitive);

}  // namespace feature::tpm
