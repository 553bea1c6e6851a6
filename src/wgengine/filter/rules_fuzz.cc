// Compiles filter rules decoded from the input, and parses the input as one address text:
// hostile rules must fail cleanly, and a compiled source predicate must answer as testing each
// source prefix would.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/json.h"
#include "wgengine/filter/rules.h"

namespace {

using base::netip::Addr;

void CheckPredicate(const wgengine::filter::filtertype::Match& m) {
  for (const auto& src : m.Srcs) {
    Addr a = src.Addr();
    for (const Addr& probe : {a, a.Prev(), a.Next()}) {
      bool want = false;
      for (const auto& p : m.Srcs) want = want || p.Contains(probe);
      if (m.SrcsContains(probe) != want) base::Fatal("source predicate disagrees with prefixes");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto set = wgengine::filter::parseIPSet(in)) {
    for (const auto& p : set->Prefixes) {
      if (!p.IsValid() || p != p.Masked()) base::Fatal("parseIPSet gave an unusable prefix");
    }
  }

  std::vector<larkcfg::FilterRule> rules;
  if (base::json::Unmarshal(in, rules)) return 0;
  auto [matches, err] = wgengine::filter::MatchesFromFilterRules(rules);
  if (!matches) return 0;
  if (matches->size() != rules.size()) base::Fatal("a rule was lost");
  for (const auto& m : *matches) {
    CheckPredicate(m);
    (void)m.String();
  }
  return 0;
}
