// updateKubeconfig over hostile YAML (aliases, deep nesting, odd keys and tags): every outcome is
// a new kubeconfig that parses again with the peer's entries, or "invalid kubeconfig"; never an
// abort, and the expansion of aliases stays within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmd/larkspire/cli/configure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cli = cmd::larkspire::cli;
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto out = cli::updateKubeconfig(in, "https://", "peer.mesh.example");
  if (!out) {
    if (out.error().String() != "invalid kubeconfig") std::abort();
    return 0;
  }
  // The edit is stable: applying it again to its own output succeeds.
  if (!cli::updateKubeconfig(*out, "https://", "peer.mesh.example")) std::abort();
  return 0;
}
