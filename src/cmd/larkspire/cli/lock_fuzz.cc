// Hostile bytes through the lock commands' offline pieces: the argument grammar (arguments split
// at NUL bytes, each switch pair tried) and one log entry's description and JSON document (the
// bytes as the entry's serialized update, with its hash both right and wrong). Errors, never an
// abort.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/larkspire/cli/lock.h"
#include "cmd/larkspire/lklockjsonv1/lklockjsonv1.h"
#include "testing/fuzzargs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cli = cmd::larkspire::cli;
  std::vector<std::string> args = testing::fuzzargs::SplitAtNUL(data, size);
  for (int sw = 0; sw < 4; sw++) (void)cli::parseNLArgs(args, sw & 1, sw & 2);

  vav::ipnstate::LarknetLockUpdate u;
  u.Raw = std::vector<uint8_t>(data, data + size);
  u.Change = "checkpoint";
  lka::AUM a;
  if (!a.Unserialize(*u.Raw)) u.Hash = a.Hash().Bytes();
  for (const char* change : {"add-key", "remove-key", "update-key", "checkpoint", "no-op"}) {
    u.Change = change;
    (void)cli::nlDescribeUpdate(u, true);
  }
  (void)cmd::larkspire::lklockjsonv1::MakeLogResponse({u, u});
  return 0;
}
