// Feeds netsh command lines (arguments separated by NUL bytes) and stored rule texts to the
// firewall rules' parsers. A parsed rule survives its stored form unchanged, and showing it or
// scripting its enforcement never fails.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "winapi/firewallrules.h"

namespace fw = winapi::firewall;

namespace {

void Check(const fw::Rule& r) {
  auto back = fw::Decode(fw::Encode(r));
  if (!back || *back != r) __builtin_trap();
  (void)fw::Show(r);
  (void)fw::Script({r}, {{.ifindex = 2, .profile = fw::kProfilePublic}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args = {"advfirewall", "firewall"};
  for (size_t at = 0; at <= in.size() && args.size() < 64;) {
    size_t end = in.find('\0', at);
    if (end == std::string_view::npos) end = in.size();
    args.emplace_back(in.substr(at, end - at));
    at = end + 1;
  }
  if (auto c = fw::ParseArgs(args); c && c->verb == fw::Command::Verb::kAdd) Check(c->rule);
  if (auto r = fw::Decode(in)) Check(*r);
  return 0;
}
