#include "larkcfg/services.h"

#include "util/dnsname/dnsname.h"
#include "util/vizerror/vizerror.h"

namespace larkcfg {

namespace {
constexpr std::string_view kServicePrefix = "svc:";
}  // namespace

base::Error ServiceName::Validate() const {
  if (s_.size() > 3 && s_.starts_with(kServicePrefix)) {
    std::string_view label = std::string_view(s_).substr(kServicePrefix.size());
    if (label.empty()) {
      return util::vizerror::Errorf(
          "%q is not a valid service name: must not be empty after the 'svc:' prefix", s_);
    }
    return util::dnsname::ValidLabelLike(label, 63);
  }
  return util::vizerror::Errorf("%q is not a valid service name: must start with 'svc:'", s_);
}

std::string_view ServiceName::WithoutPrefix() const {
  std::string_view s = s_;
  if (s.starts_with(kServicePrefix)) s.remove_prefix(kServicePrefix.size());
  return s;
}

ServiceName AsServiceName(std::string_view text) {
  ServiceName n{std::string(text)};
  if (n.Validate()) return ServiceName();
  return n;
}

}  // namespace larkcfg
