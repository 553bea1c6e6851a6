// The who-is printer and get's setting selection over hostile records: the input is a who-is
// answer, a network, preferences and a status as JSON (split at NUL bytes), the rest the
// arguments of get. Every outcome is printed text or an error, never an abort.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "cmd/larkspire/cli/setget.h"
#include "cmd/larkspire/cli/whois.h"
#include "testing/fuzzargs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cli = cmd::larkspire::cli;
  static base::io::DiscardWriter discard;
  cli::Stdout = &discard;
  std::vector<std::string> parts = testing::fuzzargs::SplitAtNUL(data, size);
  parts.resize(std::max<size_t>(parts.size(), 4));

  client::larkspire::apitype::WhoIsResponse who;
  if (!base::json::Unmarshal(parts[0], who)) {
    auto larknet = std::make_shared<vav::ipnstate::LarknetStatus>();
    const bool withNet = !base::json::Unmarshal(parts[1], *larknet);
    for (bool json : {false, true}) (void)cli::printWhoIs(who, withNet ? larknet : nullptr, json);
  }

  vav::Prefs prefs;
  vav::ipnstate::Status st;
  (void)base::json::Unmarshal(parts[2], prefs);
  (void)base::json::Unmarshal(parts[3], st);
  const std::vector<std::string> args(parts.begin() + 4, parts.end());
  for (const char* goos : {"windows", "linux"}) {
    auto sel = cli::selectSettings(prefs, st, goos, args);
    if (!sel) continue;
    (void)cli::getOutputTable(sel->settings);
    (void)cli::getOutputJSON(sel->settings);
    (void)cli::getOutputSetFlags(sel->settings);
  }
  return 0;
}
