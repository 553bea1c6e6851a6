// The sealed state file: parsing, then unsealing with TPM answers from the rest of the input.
#include <cstdint>
#include <string_view>

#include "feature/tpm/fake_tpm_fuzz.h"
#include "feature/tpm/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t n = std::min<size_t>(size_t(data[0]) << 8 | data[1], size - 2);
  std::string_view file(reinterpret_cast<const char*>(data + 2), n);
  std::span<const uint8_t> rest(data + 2 + n, size - 2 - n);
  feature::tpm::fuzz::UseAnswers(&rest);
  auto f = feature::tpm::ParseStateFile("state", file);
  if (f) (void)feature::tpm::UnsealState(types::logger::Discard, *f);
  return 0;
}
