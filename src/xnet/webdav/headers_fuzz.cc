// Fuzzes the If and Timeout headers and the LOCK, PROPFIND and PROPPATCH bodies: the first byte
// picks the reader; any input gives the reader's error or a value that keeps its invariants.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "xnet/webdav/internal.h"

namespace {

using namespace xnet::webdav;

[[noreturn]] void Die(const char* what, std::string_view in) {
  std::fprintf(stderr, "%s: input %.*s\n", what, int(in.size()), in.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto lists = detail::ParseIfHeader(in);
      // No value is how the parser rejects bad grammar, so it ends the case quietly. An accepted
      // header must have at least one list, and each list at least one condition.
      if (!lists) break;
      if (lists->empty()) Die("If: no list", in);
      for (const auto& l : *lists) {
        if (l.Conditions.empty()) Die("If: empty list", in);
        for (const auto& c : l.Conditions) {
          if (!c.Token.empty() && !c.ETag.empty()) Die("If: token and tag in one condition", in);
        }
      }
      break;
    }
    case 1: {
      auto d = detail::ParseTimeout(in);
      if (!d) {
        if (!base::Is(d.error(), ErrInvalidTimeout)) Die("Timeout: wrong error", in);
      } else if (*d < base::Duration(-1) || *d > base::Second * 4294967295LL) {
        Die("Timeout: out of range", in);
      }
      break;
    }
    case 2: {
      detail::LockInfo li;
      auto se = detail::ReadLockInfo(in, &li);
      if (se.Status != 0 && se.Status != 400 && se.Status != 501) Die("LOCK: status", in);
      // An empty body is a refresh and names no scope or type, so only a non-empty one has to ask
      // for an exclusive write lock.
      if (se.Status == 0 && !li.Empty && (!li.Exclusive || li.Shared || !li.Write)) {
        Die("LOCK: unsupported info accepted", in);
      }
      if (se.Status == 0 && li.OwnerXML.size() > in.size()) Die("LOCK: owner outside body", in);
      break;
    }
    case 3: {
      detail::Propfind pf;
      auto se = detail::ReadPropfind(in, &pf);
      if (se.Status != 0 && se.Status != 400) Die("PROPFIND: status", in);
      // Each flag counts as 0 or 1, so a body read as both allprop and prop would sum to 2.
      // HasInclude is left out because include accompanies allprop.
      if (se.Status == 0 && int(pf.Allprop) + int(pf.Propname) + int(pf.HasProp) != 1) {
        Die("PROPFIND: not exactly one kind", in);
      }
      break;
    }
    case 4: {
      std::vector<Proppatch> pp;
      auto se = detail::ReadProppatch(in, &pp);
      if (se.Status != 0 && se.Status != 400) Die("PROPPATCH: status", in);
      // The loop runs whatever the status, so patches gathered before an error must keep the rule
      // too.
      for (const auto& p : pp) {
        for (const auto& prop : p.Props) {
          if (p.Remove && !prop.InnerXML.empty()) Die("PROPPATCH: remove with content", in);
        }
      }
      break;
    }
  }
  return 0;
}
