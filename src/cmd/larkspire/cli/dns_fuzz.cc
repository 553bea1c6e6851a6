// dns query's decoder and printers over hostile responses: every record body, every answer list,
// the text and JSON forms. An error or text, never an abort.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/json/json.h"
#include "cmd/larkspire/cli/diag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cli = cmd::larkspire::cli;
  auto r = cli::decodeDNSQuery("fuzz.example", "A", std::span<const uint8_t>(data, size), {});
  if (r) {
    (void)cli::formatDNSQueryText(*r);
    (void)base::json::MarshalIndent(*r, "", "  ");
  }
  return 0;
}
