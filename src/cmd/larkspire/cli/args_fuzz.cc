// Any argument vector through the frame ends in an outcome (success, an error, an exit status),
// never an abort. Arguments are the input split at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/larkspire/cli/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cli = cmd::larkspire::cli;
  static base::io::DiscardWriter discard;
  cli::Stdout = &discard;
  cli::Stderr = &discard;
  cli::StartStderr = &discard;
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0)
      args.emplace_back();
    else
      args.back() += char(data[i]);
  }
  (void)cli::RunWithContext(base::Background(), args);
  (void)cli::MaskAuthKeys(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
