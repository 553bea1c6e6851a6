// The debug views' decoders on hostile input: bus events and topology to DOT, metrics text and
// daemon log records fail with an error, never an abort.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

#include "base/json/json.h"
#include "cmd/larkspire/cli/debug.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cmd::larkspire::cli;
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto dot = busGraphDOT(in); dot && !dot->ends_with("}\n")) __builtin_trap();
      break;
    case 1:
      (void)formatBusEvent(in);
      break;
    case 2: {
      std::map<std::string, int64_t> last;
      (void)metricsWatchPass(in, last);
      (void)metricsWatchPass(in, last);
      break;
    }
    case 3: {
      base::Error err;
      std::string line = formatDaemonLogRecord(in, {.verbose = 1, .time = true}, &err);
      if (err && !line.empty()) __builtin_trap();
      break;
    }
  }
  return 0;
}
