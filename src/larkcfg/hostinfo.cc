#include "larkcfg/hostinfo.h"

#include "base/format.h"

namespace larkcfg {

namespace {

// Whether b is unset in either form ("" or the "unset" that JSON null leaves).
bool Unset(const types::opt::Bool& b) { return b.Normalized().String().empty(); }

// One letter of the port-map summary for an optional boolean.
void AppendPortMapPart(std::string& out, const types::opt::Bool& b, char letter) {
  if (Unset(b)) {
    out.push_back('_');
    return;
  }
  std::optional<bool> v = b.Get();
  if (!v) {
    out.push_back('x');
  } else if (*v) {
    out.push_back(letter);
  }
}

}  // namespace

std::string PortMapSummary(const NetInfo& ni) {
  if (!ni.HavePortMap && Unset(ni.UPnP) && Unset(ni.PMP) && Unset(ni.PCP)) {
    return "?";
  }
  std::string out;
  if (ni.HavePortMap) out += "active-";
  AppendPortMapPart(out, ni.UPnP, 'U');
  AppendPortMapPart(out, ni.PMP, 'M');
  AppendPortMapPart(out, ni.PCP, 'C');
  return out;
}

std::string NetInfo::String() const {
  return base::Sprintf(
      "NetInfo{varies=%v ipv6=%v ipv6os=%v udp=%v icmpv4=%v varu=#%v portmap=%v link=%q "
      "firewallmode=%q}",
      MappingVariesByDestIP, WorkingIPv6, OSHasIPv6, WorkingUDP, WorkingICMPv4, PreferredVARU,
      PortMapSummary(*this), LinkType, FirewallMode);
}

std::string String(const NetInfo* ni) { return ni ? ni->String() : "NetInfo(nil)"; }

bool NetInfo::BasicallyEqual(const NetInfo& o) const {
  return MappingVariesByDestIP == o.MappingVariesByDestIP && WorkingIPv6 == o.WorkingIPv6 &&
         OSHasIPv6 == o.OSHasIPv6 && WorkingUDP == o.WorkingUDP &&
         WorkingICMPv4 == o.WorkingICMPv4 && HavePortMap == o.HavePortMap && UPnP == o.UPnP &&
         PMP == o.PMP && PCP == o.PCP && PreferredVARU == o.PreferredVARU &&
         LinkType == o.LinkType && FirewallMode == o.FirewallMode;
}

bool BasicallyEqual(const NetInfo* a, const NetInfo* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->BasicallyEqual(*b);
}

bool Hostinfo::Equal(const Hostinfo& other) const { return base::reflect::Equal(*this, other); }

bool Equal(const Hostinfo* a, const Hostinfo* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a == b || a->Equal(*b);
}

std::string EndpointType::String() const {
  switch (v_) {
    case 0:
      return "?";
    case 1:
      return "local";
    case 2:
      return "stun";
    case 3:
      return "portmap";
    case 4:
      return "stun4localport";
    case 5:
      return "explicitconf";
    default:
      return "other";
  }
}

base::Error EndpointType::UnmarshalJSON(std::string_view raw) {
  if (raw == "null") return nullptr;
  int v = 0;
  if (base::Error err = base::json::Unmarshal(raw, v)) return err;
  v_ = v;
  return nullptr;
}

}  // namespace larkcfg
