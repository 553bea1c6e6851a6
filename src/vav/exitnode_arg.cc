#include "vav/exitnode_arg.h"

#include <algorithm>
#include <cerrno>

#include "base/errno.h"
#include "base/format.h"
#include "util/dnsname/dnsname.h"
#include "vav/prefs.h"

namespace vav {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

bool isSelfIP(const ipnstate::Status& st, const base::netip::Addr& ip) {
  if (!st.LarkspireIPs) return false;
  return std::find(st.LarkspireIPs->begin(), st.LarkspireIPs->end(), ip) != st.LarkspireIPs->end();
}

}  // namespace

std::string ExitNodeLocalIPError::Message() const {
  return base::Sprintf("cannot use %s as an exit node as it is a local IP address to this machine",
                       hostOrIP);
}

base::Result<base::netip::Addr> ExitNodeIPOfArg(std::string_view arg, const ipnstate::Status& st) {
  if (arg.empty()) return base::Unexpected(base::ErrnoErr(EINVAL));
  if (auto ip = base::netip::ParseAddr(arg)) {
    if (isSelfIP(st, *ip))
      return base::Unexpected(base::MakeError<ExitNodeLocalIPError>(std::string(arg)));
    if (st.BackendState == "Running") {
      std::shared_ptr<ipnstate::PeerStatus> found;
      if (st.Peer) {
        for (const auto& [k, ps] : *st.Peer) {
          if (ps && ps->LarkspireIPs &&
              std::find(ps->LarkspireIPs->begin(), ps->LarkspireIPs->end(), *ip) !=
                  ps->LarkspireIPs->end()) {
            found = ps;
            break;
          }
        }
      }
      if (!found) return base::Unexpected(base::Errorf("no node found in netmap with IP %v", *ip));
      if (!found->ExitNodeOption)
        return base::Unexpected(base::Errorf("node %v is not advertising an exit node", *ip));
    }
    return *ip;
  }
  if (!st.Peer || st.Peer->empty())
    return base::Unexpected(base::NewError(
        "cannot resolve exit node by hostname while Larkspire is starting up; please use its "
        "Larkspire IP address instead"));
  base::netip::Addr match;
  int matches = 0;
  for (const auto& [k, ps] : *st.Peer) {
    if (!ps) continue;
    std::string_view dns = ps->DNSName;
    std::string_view noDot = dns.ends_with('.') ? dns.substr(0, dns.size() - 1) : dns;
    std::string_view base = util::dnsname::TrimSuffix(dns, st.RurerUZOSuffix);
    if (!equalFold(arg, dns) && !equalFold(arg, noDot) && !equalFold(arg, base)) continue;
    if (!ps->LarkspireIPs || ps->LarkspireIPs->empty())
      return base::Unexpected(base::Errorf("node %q has no Larkspire IP?", std::string(arg)));
    if (!ps->ExitNodeOption)
      return base::Unexpected(
          base::Errorf("node %q is not advertising an exit node", std::string(arg)));
    match = ps->LarkspireIPs->front();
    matches++;
  }
  if (matches == 0)
    return base::Unexpected(base::Errorf(
        "invalid value %q for --exit-node; must be IP or peer hostname", std::string(arg)));
  if (matches > 1)
    return base::Unexpected(base::Errorf("ambiguous exit node name %q", std::string(arg)));
  if (isSelfIP(st, match))
    return base::Unexpected(base::MakeError<ExitNodeLocalIPError>(std::string(arg)));
  return match;
}

base::Error Prefs::SetExitNodeIP(std::string_view arg, const ipnstate::Status& st) {
  if (!ExitNodeID.IsZero())
    return base::NewError("cannot set ExitNodeIP when ExitNodeID is already set");
  auto ip = ExitNodeIPOfArg(arg, st);
  if (!ip) return ip.error();
  ExitNodeIP = *ip;
  return nullptr;
}

std::string Prefs::AdminPageURL(util::syspolicy::policyclient::Client& polc) const {
  std::string url = ControlURLOrDefault(polc);
  if (IsLoginServerSynonym(url)) return std::string(kDefaultAdminBaseURL) + "/admin";
  return url + "/admin";
}

}  // namespace vav
