// The attestation key's JSON form, loaded and used with TPM answers from the rest of the input.
#include <cstdint>
#include <string_view>

#include "base/json/json.h"
#include "feature/tpm/attestation.h"
#include "feature/tpm/fake_tpm_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t n = std::min<size_t>(size_t(data[0]) << 8 | data[1], size - 2);
  std::string_view json(reinterpret_cast<const char*>(data + 2), n);
  std::span<const uint8_t> rest(data + 2 + n, size - 2 - n);
  feature::tpm::fuzz::UseAnswers(&rest);
  feature::tpm::AttestationKey k;
  if (!k.UnmarshalJSON(json)) {
    uint8_t digest[32] = {1};
    (void)k.Sign(digest, {});
    (void)k.Public();
    std::string out;
    base::json::Writer w(&out);
    (void)k.MarshalJSON(w);
  }
  (void)k.Close();
  (void)k.Close();
  return 0;
}
