// Hostile ingress capability keys against the port check, and hostile serve configurations
// through the status trees, the funnel block and warning, and the JSON printer: an error or
// text, never an abort. What the JSON printer writes reads back as the same configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/io/io.h"
#include "base/json/json.h"
#include "cmd/larkspire/cli/serve.h"
#include "cmd/larkspire/cli/serve_testutil.h"
#include "cmd/larkspire/cli/serveedit.h"

namespace {

namespace cli = cmd::larkspire::cli;

// The first line is a capability key, alone and after the ingress prefix; the first two bytes
// are the port asked about.
void checkPorts(std::string_view in) {
  const uint16_t port = in.size() >= 2 ? uint16_t(uint8_t(in[0]) << 8 | uint8_t(in[1])) : 443;
  const std::string line(in.substr(0, in.find('\n')));
  for (const std::string& key : {line, "https://larkspire.com/cap/funnel-ports" + line,
                                 "https://larkspire.com/cap/funnel-ports?ports=" + line}) {
    vav::ipnstate::PeerStatus self;
    self.CapMap[key] = std::nullopt;
    (void)cli::CheckFunnelPort(port, &self);
    self.CapMap["https"] = std::nullopt;
    self.CapMap["funnel"] = std::nullopt;
    (void)cli::CheckFunnelAccess(port, &self);
  }
}

void printConfig(std::string_view in) {
  cli::fakeClient fc;
  if (base::json::Unmarshal(in, fc.config)) return;
  base::io::Buffer out, warn;
  (void)cli::printServeStatusTrees(&out, fc.config, fc.status);
  cli::printFunnelWarning(&warn, fc.config);
  cli::printFunnelStatusWith(&out, base::Background(), fc);
  auto js = base::json::MarshalIndent(fc.config, "", "  ");
  if (!js) return;  // e.g. a raw value the encoder refuses
  vav::ServeConfig back;
  if (base::json::Unmarshal(*js, back)) std::abort();
  auto again = base::json::MarshalIndent(back, "", "  ");
  if (!again || *again != *js) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkPorts(in);
  printConfig(in);
  return 0;
}
