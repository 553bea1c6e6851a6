// Every TPM operation of the feature with arbitrary answers: errors, never an abort.
#include <cstdint>

#include "feature/tpm/attestation.h"
#include "feature/tpm/fake_tpm_fuzz.h"
#include "feature/tpm/info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> rest(data, size);
  feature::tpm::fuzz::UseAnswers(&rest);
  if (auto conn = feature::tpm::OpenTPM()) (void)feature::tpm::ReadInfo(**conn, {});
  uint8_t key[32] = {7};
  if (auto sealed = feature::tpm::SealKey({}, key)) (void)feature::tpm::UnsealKey({}, *sealed);
  if (auto k = feature::tpm::NewAttestationKey()) {
    uint8_t digest[32] = {2};
    (void)(*k)->Sign(digest, {});
    (void)(*k)->Close();
  }
  return 0;
}
