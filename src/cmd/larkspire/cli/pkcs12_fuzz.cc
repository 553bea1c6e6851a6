// convertToPKCS12 over hostile PEM pairs: the input is a certificate PEM and a key PEM split at
// the first NUL byte. Every outcome is an archive or an error, never an abort.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/larkspire/cli/cert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view cert = in.substr(0, nul);
  std::string_view key = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  (void)cmd::larkspire::cli::convertToPKCS12(cert, key);
  return 0;
}
