// Hostile inputs of the filter and engine configuration: the 4via6 allow-local knob text and
// the self node's "service-host" capability decode or fail with an error, never crash, and
// the address sets built from them list exactly what they contain.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "vav/ipnlocal/engine_config.h"
#include "vav/ipnlocal/packet_filter.h"

namespace {

void checkSet(const ipnlocal::IPSet& s) {
  // Rebuilding the set from its own prefix listing gives the same set.
  ipnlocal::IPSetBuilder b;
  for (const auto& p : s.Prefixes()) {
    if (!s.Contains(p.Addr())) __builtin_trap();
    b.AddPrefix(p);
  }
  if (!(b.Build() == s)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\n');
  const std::string_view knob = in.substr(0, cut);
  const std::string_view capJSON = cut == std::string_view::npos ? "" : in.substr(cut + 1);

  auto [set, err] = ipnlocal::generateViaTargetAdditions(knob);
  if (set) {
    checkSet(*set);
    for (const auto& r : set->Ranges()) {
      if (!r.From.Is4() || !ipnlocal::viaTargetAllowedWith(&*set, r.From)) __builtin_trap();
    }
  }

  larkcfg::Node self;
  self.CapMap["service-host"] =
      std::vector<base::json::RawMessage>{base::json::RawMessage(std::string(capJSON))};
  ipnlocal::IPSetBuilder b;
  if (!ipnlocal::addServiceIPs(b, larkcfg::NodeView(std::make_shared<const larkcfg::Node>(self)))) {
    checkSet(b.Build());
  }
  return 0;
}
