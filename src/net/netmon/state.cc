/*
 * Takes snapshots of the machine's network interfaces, addresses, default route and proxy
 * settings, and compares or prints them. GetState pulls raw data through the callbacks in
 * DefaultStateSources, and StateFrom folds it into one State. Address lists are sorted on the way
 * in, so the comparison code can match them position by position. StatesEqual answers whether two
 * snapshots differ, while InterfaceDiff spells out how. The proxy hook, probe URL and PAC detector
 * are process-wide settings behind two mutexes; they are copied out under the lock and called
 * after it is released.
 */
#include "net/netmon/state.h"

#include <linux/if.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "base/demangle.h"
#include "base/format.h"
#include "base/http/request.h"
#include "base/http/url.h"
#include "hostinfo/hostinfo.h"
#include "net/lkaddr/lkaddr.h"
#include "winapi/errors.h"

namespace net::netmon {

namespace {

// Parsed once, on first use. The range covers addresses whose top three bits are 001, so 2000:: up
// to 3fff:ffff and so on.
const Prefix& GlobalUnicastV6() {
  static const Prefix p = [] {
    auto r = base::netip::ParsePrefix("2000::/3");
    if (!r) base::Fatal("netmon: parsing 2000::/3 failed");
    return *r;
  }();
  return p;
}

std::mutex proxyMu;  // guards probeURL and proxyHook
// The coordination server's default URL (the default of the control URL preference).
std::string probeURL = "https://controlplane.larkspire.invalid";
std::function<base::Result<std::string>(const std::string&)> proxyHook;

// Yields nothing for an invalid address, an out-of-range prefix length or a kind that carries no
// IP, so callers skip such entries instead of failing.
std::optional<Prefix> PrefixOf(const NetAddr& a) {
  if (!a.ip.IsValid()) return std::nullopt;
  Addr ip = a.ip.Unmap();
  switch (a.kind) {
    case NetAddr::Kind::IPNet: {
      if (a.bits < 0 || a.bits > ip.BitLen()) return std::nullopt;
      return base::netip::PrefixFrom(ip, a.bits);
    }
    case NetAddr::Kind::IPAddr:
      return base::netip::PrefixFrom(ip, ip.BitLen());
    default:
      return std::nullopt;
  }
}

bool PrefixLess(const Prefix& a, const Prefix& b) {
  int c = a.Addr().Compare(b.Addr());
  return c != 0 ? c < 0 : a.Bits() < b.Bits();
}

std::string PrefixList(const std::vector<Prefix>& ps) {
  std::string s = "[";
  for (size_t i = 0; i < ps.size(); i++) {
    if (i) s += ' ';
    s += ps[i].String();
  }
  return s + "]";
}

// Two lowercase hex digits per byte, so the bytes 2 and 10 give "02:0a". An empty address gives an
// empty string.
std::string HwAddr(const std::vector<uint8_t>& hw) {
  std::string s;
  for (size_t i = 0; i < hw.size(); i++) {
    if (i) s += ':';
    s += base::Sprintf("%02x", hw[i]);
  }
  return s;
}

// Compares by position, so the same prefixes in a different order count as unequal.
// InterfacePrefixes sorts its result for this reason.
bool PrefixListsEqual(const std::vector<Prefix>& a, const std::vector<Prefix>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].Addr() != b[i].Addr() || a[i].Bits() != b[i].Bits()) return false;
  }
  return true;
}

// An unknown name reads as an empty list. The reference points into s or to a static, so it must
// not outlive s.
const std::vector<Prefix>& IPsOf(const State& s, const std::string& name) {
  static const std::vector<Prefix> empty;
  auto it = s.InterfaceIPs.find(name);
  return it == s.InterfaceIPs.end() ? empty : it->second;
}

// Decides which interfaces State::String prints. The default-route interface is kept even with no
// addresses. Others need an address that is neither link-local nor loopback, and a down interface
// needs that address to be global unicast or private as well. An up interface holding just fe80::1
// is therefore left out.
bool keepInterfaceInStringSummary(const State& s, const std::string& name) {
  auto it = s.Interface.find(name);
  if (it == s.Interface.end() || !it->second.OS) return false;
  if (name == s.DefaultRouteInterface) return true;
  bool up = it->second.IsUp();
  for (const Prefix& p : IPsOf(s, name)) {
    Addr a = p.Addr();
    if (a.IsLinkLocalUnicast() || a.IsLoopback()) continue;
    if (up || a.IsGlobalUnicast() || a.IsPrivate()) return true;
  }
  return false;
}

}  // namespace

// Bit i selects names[i], so the array order is part of the contract. For example 0x13 has bits 0,
// 1 and 4 set and gives "up|broadcast|multicast". Bits above the sixth are ignored, and "0" is
// returned when none of the six is set.
std::string FlagsString(uint32_t flags) {
  static const char* const names[] = {"up",           "broadcast", "loopback",
                                      "pointtopoint", "multicast", "running"};
  std::string s;
  for (int i = 0; i < 6; i++) {
    if (!(flags & (1u << i))) continue;
    if (!s.empty()) s += '|';
    s += names[i];
  }
  return s.empty() ? "0" : s;
}

std::string NetAddr::Network() const {
  switch (kind) {
    case Kind::IPNet:
      return "ip+net";
    case Kind::IPAddr:
      return "ip";
    default:
      return net;
  }
}

std::string NetAddr::String() const {
  switch (kind) {
    case Kind::IPNet:
      return base::Sprintf("%s/%d", ip.String(), bits);
    case Kind::IPAddr:
      return ip.String();
    default:
      return text;
  }
}

// AltAddrs, once set, replaces the OS addresses entirely, even when it is an empty list.
std::vector<NetAddr> Interface::Addrs() const {
  if (AltAddrs) return *AltAddrs;
  if (OS) return OS->Addrs;
  return {};
}

// Without OS data the name is empty; the static gives the returned reference something lasting to
// point to.
const std::string& Interface::Name() const {
  static const std::string empty;
  return OS ? OS->Name : empty;
}

// OS->Addrs is not compared here; StatesEqual covers addresses through InterfaceIPs. AltAddrs are
// matched in order, by their network and text forms.
bool Interface::Equal(const Interface& o) const {
  if (OS.has_value() != o.OS.has_value()) return false;
  if (Desc != o.Desc) return false;
  if (AltAddrs.has_value() != o.AltAddrs.has_value()) return false;
  if (AltAddrs) {
    if (AltAddrs->size() != o.AltAddrs->size()) return false;
    for (size_t i = 0; i < AltAddrs->size(); i++) {
      if ((*AltAddrs)[i].Network() != (*o.AltAddrs)[i].Network() ||
          (*AltAddrs)[i].String() != (*o.AltAddrs)[i].String()) {
        return false;
      }
    }
  }
  // Both sides are known to have OS data at this point, because the first check returned when just
  // one had it.
  if (OS) {
    if (OS->Index != o.OS->Index || OS->MTU != o.OS->MTU || OS->Name != o.OS->Name ||
        OS->Flags != o.OS->Flags || OS->HardwareAddr != o.OS->HardwareAddr) {
      return false;
    }
  }
  return true;
}

std::vector<Prefix> InterfacePrefixes(const Interface& iface) {
  std::vector<Prefix> out;
  for (const NetAddr& a : iface.Addrs()) {
    if (auto p = PrefixOf(a)) out.push_back(*p);
  }
  // The order in which the system reports addresses may vary; sorting keeps that from looking like
  // a change.
  std::sort(out.begin(), out.end(), PrefixLess);
  return out;
}

void ForeachInterface(const InterfaceList& ifs,
                      const std::function<void(const Interface&, const std::vector<Prefix>&)>& fn) {
  for (const Interface& iface : ifs) fn(iface, InterfacePrefixes(iface));
}

// Reads a fresh list through the shared sources. If that fails, fn is not called and the error is
// returned.
base::Error ForeachInterface(
    const std::function<void(const Interface&, const std::vector<Prefix>&)>& fn) {
  auto ifs = DefaultStateSources().Interfaces();
  if (!ifs) return ifs.error();
  ForeachInterface(*ifs, fn);
  return {};
}

// Visits addresses in the interface's own order, unlike ForeachInterface, which hands over a
// sorted list.
void ForeachInterfaceAddress(const InterfaceList& ifs,
                             const std::function<void(const Interface&, const Prefix&)>& fn) {
  for (const Interface& iface : ifs) {
    for (const NetAddr& a : iface.Addrs()) {
      if (auto p = PrefixOf(a)) fn(iface, *p);
    }
  }
}

base::Error ForeachInterfaceAddress(
    const std::function<void(const Interface&, const Prefix&)>& fn) {
  auto ifs = DefaultStateSources().Interfaces();
  if (!ifs) return ifs.error();
  ForeachInterfaceAddress(*ifs, fn);
  return {};
}

// Fails as a whole if the adapter query fails; otherwise there is one entry per adapter, including
// those that are down.
base::Result<InterfaceList> GetInterfaceList() {
  auto adapters =
      winapi::GetAdaptersAddresses(winapi::AF_UNSPEC_WIN, winapi::GAA_FLAG_INCLUDE_ALL_INTERFACES);
  if (!adapters) return base::Unexpected(adapters.error());
  InterfaceList out;
  out.reserve(adapters->size());
  for (const auto& a : *adapters) {
    OSInterface os;
    os.Index = int(a.IfIndex);
    os.MTU = int(a.Mtu);
    // DefaultRoute also reports FriendlyName, and StateFrom looks up the route's interface by it.
    // Both must use the same field or the description is never attached.
    os.Name = a.FriendlyName;
    os.HardwareAddr = a.PhysicalAddress;
    // Operational status is the one source for both up and running, so the two flags are set
    // together.
    if (a.OperStatus == winapi::IfOperStatusUp) os.Flags |= FlagUp | FlagRunning;
    if (a.IfType == winapi::IF_TYPE_SOFTWARE_LOOPBACK) os.Flags |= FlagLoopback;
    if (a.LinuxFlags & IFF_BROADCAST) os.Flags |= FlagBroadcast;
    if (a.LinuxFlags & IFF_MULTICAST) os.Flags |= FlagMulticast;
    if (a.LinuxFlags & IFF_POINTOPOINT) os.Flags |= FlagPointToPoint;
    for (const auto& u : a.UnicastAddresses) {
      os.Addrs.push_back(NetAddr{NetAddr::Kind::IPNet, u.Address, u.OnLinkPrefixLength, "", ""});
    }
    out.push_back(Interface{std::move(os), std::nullopt, ""});
  }
  return out;
}

bool State::HasIP(const Addr& a) const {
  for (const auto& [name, ps] : InterfaceIPs) {
    for (const Prefix& p : ps) {
      if (p.Addr() == a) return true;
    }
  }
  return false;
}

std::string State::String() const {
  std::string s = base::Sprintf("interfaces.State{defaultRoute=%v ", DefaultRouteInterface);
  if (auto it = Interface.find(DefaultRouteInterface);
      it != Interface.end() && !it->second.Desc.empty()) {
    s += base::Sprintf("(%s) ", it->second.Desc);
  }
  s += "ifs={";
  std::vector<std::string> names;
  for (const auto& [name, iface] : Interface) {
    if (keepInterfaceInStringSummary(*this, name)) names.push_back(name);
  }
  // at() cannot throw here, because the names were collected from this same map.
  auto up = [&](const std::string& n) { return Interface.at(n).IsUp(); };
  // Up interfaces come first, then by name, so the text does not depend on the map's iteration
  // order.
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    if (up(a) != up(b)) return up(a);
    return a < b;
  });
  for (size_t i = 0; i < names.size(); i++) {
    if (i) s += ' ';
    const std::string& n = names[i];
    if (!up(n)) {
      s += n + ":down";
      continue;
    }
    s += n + ":[";
    bool first = true;
    for (const Prefix& p : IPsOf(*this, n)) {
      Addr a = p.Addr();
      if (a.IsMulticast()) continue;
      // A flag is used rather than the loop index because skipped multicast entries would
      // otherwise leave stray spaces.
      if (!first) s += ' ';
      first = false;
      const char* fam = a.Is4() ? "4" : "6";
      if (a.IsLoopback()) {
        s += base::Sprintf("lo%s", fam);
      } else if (a.IsLinkLocalUnicast()) {
        s += base::Sprintf("llu%s", fam);
      } else {
        s += p.String();
      }
    }
    s += "]";
  }
  s += "}";
  if (IsExpensive) s += " expensive";
  if (!HTTPProxy.empty()) s += base::Sprintf(" httpproxy=%s", HTTPProxy);
  if (!PAC.empty()) s += base::Sprintf(" pac=%s", PAC);
  s += base::Sprintf(" v4=%v v6=%v}", HaveV4, HaveV6);
  return s;
}

std::string StateString(const State* s) { return s ? s->String() : "<nil>"; }

bool StatesEqual(const State* a, const State* b) {
  // With at least one null, pointer equality is true just when both are null.
  if (!a || !b) return a == b;
  if (a->HaveV6 != b->HaveV6 || a->HaveV4 != b->HaveV4 || a->IsExpensive != b->IsExpensive ||
      a->DefaultRouteInterface != b->DefaultRouteInterface || a->HTTPProxy != b->HTTPProxy ||
      a->PAC != b->PAC) {
    return false;
  }
  // With equal sizes, finding each of a's interfaces in b also proves that b has no extra ones, so
  // one pass is enough.
  if (a->Interface.size() != b->Interface.size() ||
      a->InterfaceIPs.size() != b->InterfaceIPs.size()) {
    return false;
  }
  for (const auto& [name, iface] : a->Interface) {
    auto it = b->Interface.find(name);
    if (it == b->Interface.end() || !iface.Equal(it->second)) return false;
  }
  for (const auto& [name, ips] : a->InterfaceIPs) {
    if (!PrefixListsEqual(ips, IPsOf(*b, name))) return false;
  }
  return true;
}

// Gives a "; "-separated list such as "if eth0 MTU: 1500->1400". Two nulls give an empty string,
// and one null gives a fixed marker since there is nothing to compare field by field.
std::string InterfaceDiff(const State* o, const State* n) {
  if (!o && !n) return "";
  if (!o) return "old=nil";
  if (!n) return "new=nil";
  std::vector<std::string> d;
  if (o->HaveV6 != n->HaveV6) d.push_back(base::Sprintf("HaveV6: %v->%v", o->HaveV6, n->HaveV6));
  if (o->HaveV4 != n->HaveV4) d.push_back(base::Sprintf("HaveV4: %v->%v", o->HaveV4, n->HaveV4));
  if (o->IsExpensive != n->IsExpensive) {
    d.push_back(base::Sprintf("IsExpensive: %v->%v", o->IsExpensive, n->IsExpensive));
  }
  if (o->DefaultRouteInterface != n->DefaultRouteInterface) {
    d.push_back(
        base::Sprintf("DefaultRoute: %q->%q", o->DefaultRouteInterface, n->DefaultRouteInterface));
  }
  if (o->HTTPProxy != n->HTTPProxy) {
    d.push_back(base::Sprintf("HTTPProxy: %q->%q", o->HTTPProxy, n->HTTPProxy));
  }
  if (o->PAC != n->PAC) d.push_back(base::Sprintf("PAC: %q->%q", o->PAC, n->PAC));
  if (o->Interface.size() != n->Interface.size()) {
    d.push_back(base::Sprintf("numInterfaces: %d->%d", o->Interface.size(), n->Interface.size()));
  }
  if (o->InterfaceIPs.size() != n->InterfaceIPs.size()) {
    d.push_back(
        base::Sprintf("numInterfaceIPs: %d->%d", o->InterfaceIPs.size(), n->InterfaceIPs.size()));
  }
  for (const auto& [name, oi] : o->Interface) {
    auto it = n->Interface.find(name);
    if (it == n->Interface.end()) {
      d.push_back(base::Sprintf("if %s: removed", name));
      continue;
    }
    const Interface& ni = it->second;
    // Equal interfaces are skipped before the field-by-field checks, which serve to name the
    // difference.
    if (oi.Equal(ni)) continue;
    if (oi.OS && ni.OS) {
      if (oi.OS->Flags != ni.OS->Flags) {
        d.push_back(base::Sprintf("if %s flags: %v->%v", name, FlagsString(oi.OS->Flags),
                                  FlagsString(ni.OS->Flags)));
      }
      if (oi.OS->MTU != ni.OS->MTU) {
        d.push_back(base::Sprintf("if %s MTU: %d->%d", name, oi.OS->MTU, ni.OS->MTU));
      }
      if (oi.OS->Index != ni.OS->Index) {
        d.push_back(base::Sprintf("if %s index: %d->%d", name, oi.OS->Index, ni.OS->Index));
      }
      if (oi.OS->HardwareAddr != ni.OS->HardwareAddr) {
        d.push_back(base::Sprintf("if %s hwaddr: %v->%v", name, HwAddr(oi.OS->HardwareAddr),
                                  HwAddr(ni.OS->HardwareAddr)));
      }
    }
    if (oi.Desc != ni.Desc) {
      d.push_back(base::Sprintf("if %s desc: %q->%q", name, oi.Desc, ni.Desc));
    }
  }
  // The loop above walked the old names, so this one has to look just for names that are new.
  for (const auto& [name, ni] : n->Interface) {
    if (!o->Interface.contains(name)) d.push_back(base::Sprintf("if %s: added", name));
  }
  for (const auto& [name, ips] : o->InterfaceIPs) {
    // A name missing from the new state reads as an empty list, so a removal shows up as a change
    // to [].
    const auto& nips = IPsOf(*n, name);
    if (!PrefixListsEqual(ips, nips)) {
      d.push_back(base::Sprintf("ips %s: %v->%v", name, PrefixList(ips), PrefixList(nips)));
    }
  }
  // Names present in both states were handled above; reporting just absent ones avoids listing a
  // change twice.
  for (const auto& [name, ips] : n->InterfaceIPs) {
    if (!o->InterfaceIPs.contains(name)) {
      d.push_back(base::Sprintf("ips %s: added %v", name, PrefixList(ips)));
    }
  }
  std::string out;
  for (size_t i = 0; i < d.size(); i++) {
    if (i) out += "; ";
    out += d[i];
  }
  return out;
}

// Loopback never counts. Link-local 169.254.x.x addresses count just when the host environment
// type is "az" or "lm".
bool isUsableV4(const Addr& a) {
  if (!a.Is4() || a.IsLoopback()) return false;
  if (!a.IsLinkLocalUnicast()) return true;
  auto env = hostinfo::GetEnvType();
  return env == "az" || env == "lm";
}

// Accepts global unicast addresses, and unique local ones outside the range from lkaddr.
// Link-local addresses pass neither test.
bool isUsableV6(const Addr& a) {
  if (GlobalUnicastV6().Contains(a)) return true;
  if (!a.Is6() || a.Is4In6()) return false;
  auto b = a.As16();
  // Masking off the lowest bit matches fc00::/7: 0xfd & 0xfe is 0xfc and passes, while the 0xfe of
  // fe80:: stays 0xfe and fails.
  bool ula = (b[0] & 0xfe) == 0xfc;
  return ula && !lkaddr::LarkspireULARange().Contains(a);
}

// Case-sensitive: "larkspire0" matches by prefix, whereas the capitalised names must match in
// full. StateFrom does not let matching interfaces set HaveV4 or HaveV6.
bool isLarkspireInterface(std::string_view name) {
  return name == "Larkspire" || name == "Brackwood" || name.starts_with("larkspire") ||
         name.starts_with("ostrel") || name.starts_with("brackwood");
}

// True means the adapter may be chosen as the default route. The description is examined just for
// the proprietary virtual type; adapters of other types pass at once.
bool notLarkspireInterface(const winapi::IpAdapterAddresses& a) {
  if (a.IfType != winapi::IF_TYPE_PROP_VIRTUAL) return true;
  return a.Description.find("Brackwood Tunnel") == std::string::npos &&
         a.Description.find("Wintun Userspace Tunnel") == std::string::npos;
}

// Picks the adapter behind the cheapest default route of one family. Adapters are filtered first,
// then routes are matched to the survivors. Nothing is returned when no default route leads to a
// surviving adapter.
std::optional<winapi::IpAdapterAddresses> pickWindowsDefault(
    uint32_t family, const std::vector<winapi::IpAdapterAddresses>& adapters,
    const std::vector<winapi::MibIpForwardRow2>& routes) {
  // Keyed by LUID, which routes carry too. The pointers refer into adapters, so the winner is
  // returned as a copy.
  std::map<uint64_t, const winapi::IpAdapterAddresses*> kept;
  for (const auto& a : adapters) {
    if (a.IfType == winapi::IF_TYPE_SOFTWARE_LOOPBACK) continue;
    if (family == winapi::AF_INET_WIN && !(a.Flags & winapi::IP_ADAPTER_IPV4_ENABLED)) continue;
    if (family == winapi::AF_INET6_WIN && !(a.Flags & winapi::IP_ADAPTER_IPV6_ENABLED)) continue;
    if (a.OperStatus != winapi::IfOperStatusUp) continue;
    if (!notLarkspireInterface(a)) continue;
    kept[a.Luid.Value] = &a;
  }
  uint32_t best = 0xFFFFFFFF;
  const winapi::IpAdapterAddresses* bestAdapter = nullptr;
  for (const auto& r : routes) {
    // A zero-length destination prefix matches every address, which is what makes a route a
    // default route.
    if (r.DestinationPrefix.Bits() != 0) continue;
    auto it = kept.find(r.InterfaceLuid.Value);
    if (it == kept.end()) continue;
    // Windows ranks routes by route metric plus interface metric. A route metric of 0 on an
    // interface of 50 totals 50 and loses to 10 plus 25, which totals 35.
    uint32_t ifMetric =
        family == winapi::AF_INET_WIN ? it->second->Ipv4Metric : it->second->Ipv6Metric;
    uint32_t metric = r.Metric + ifMetric;  // 32-bit unsigned, as the platform adds them
    // Strictly smaller: the first of equal routes wins, and 0xFFFFFFFF is never chosen.
    if (metric < best) {
      best = metric;
      bestAdapter = it->second;
    }
  }
  if (!bestAdapter) return std::nullopt;
  return *bestAdapter;
}

// An error means a system query failed; success with an empty optional means there is no suitable
// default route. Callers have to test both levels.
base::Result<std::optional<winapi::IpAdapterAddresses>> GetWindowsDefault(uint32_t family) {
  auto adapters = winapi::GetAdaptersAddresses(family, winapi::GAA_FLAG_INCLUDE_ALL_INTERFACES);
  if (!adapters) return base::Unexpected(adapters.error());
  auto routes = winapi::GetIpForwardTable2(family);
  if (!routes) return base::Unexpected(routes.error());
  return pickWindowsDefault(family, *adapters, *routes);
}

// Considers IPv4 routes alone. Having no default route is not an error and yields empty details.
base::Result<DefaultRouteDetails> DefaultRoute() {
  auto a = GetWindowsDefault(winapi::AF_INET_WIN);
  if (!a) return base::Unexpected(a.error());
  if (!*a) return DefaultRouteDetails{};
  return DefaultRouteDetails{(*a)->FriendlyName, (*a)->Description, (*a)->IfIndex};
}

namespace {

// The dynamic type of an error's implementation, as "*winapi::Errno" (what %T shows of an
// error value in the log formats of the platform).
std::string ErrorTypeName(const base::Error& err) {
  const base::ErrorBase* impl = err.Impl();
  if (!impl) return "<nil>";
  return base::DynamicTypeName(*impl);
}

}  // namespace

// Returns a trimmed PAC URL, or an empty string in every other case. Failures other than a plain
// "nothing detected" are logged, so callers need no error path.
std::string getPACWith(const PACDetector& detect,
                       const std::function<void(const std::string& line)>& log) {
  if (!detect) return "";
  // Combines the WinHTTP detection flags for DHCP (1) and DNS A records (2).
  constexpr uint32_t kDetectDHCPAndDNSA = 3;
  constexpr uint32_t kAutodetectionFailed = 12180;  // ERROR_WINHTTP_AUTODETECTION_FAILED
  auto r = detect(kDetectDHCPAndDNSA);
  if (!r) {
    auto code = winapi::ErrnoOf(r.error());
    // The ordinary outcome on a network without a PAC file, so it stays out of the log.
    if (code && *code == kAutodetectionFailed) return "";
    log(base::Sprintf("getPACWindows: %s=%v", ErrorTypeName(r.error()), r.error()));
    return "";
  }
  if (!*r) {
    log("getPACWindows: unexpected success with nil result");
    return "";
  }
  // A view into r's string, trimmed without copying; r must stay alive until the final copy is
  // returned. The casts below are needed because isspace is undefined for negative char values.
  std::string_view u = **r;
  while (!u.empty() && std::isspace(static_cast<unsigned char>(u.front()))) u.remove_prefix(1);
  while (!u.empty() && std::isspace(static_cast<unsigned char>(u.back()))) u.remove_suffix(1);
  if (u.empty()) return "";
  if (!base::http::ParseURL(u)) {
    log(base::Sprintf("getPACWindows: invalid URL %q from winhttp; ignoring", u));
    return "";
  }
  return std::string(u);
}

namespace {
std::mutex pacMu;  // guards pacDetector
PACDetector pacDetector;
}  // namespace

// Takes effect from the next getPACWindows call. An empty detector turns PAC detection off.
void SetPACDetector(PACDetector d) {
  std::lock_guard lk(pacMu);
  pacDetector = std::move(d);
}

std::string getPACWindows() {
  PACDetector d;
  {
    std::lock_guard lk(pacMu);
    // Copying lets detection run without the lock, so a slow detector does not block
    // SetPACDetector.
    d = pacDetector;
  }
  return getPACWith(d, [](const std::string& line) {
    std::string l = line + "\n";
    fwrite(l.data(), 1, l.size(), stderr);
  });
}

base::Result<std::string> LarkspireInterfaceName() {
  return base::Unexpected(base::Errorf("Larkspire interface name not set"));
}

base::Result<uint32_t> LarkspireInterfaceIndex() {
  return base::Unexpected(base::Errorf("Larkspire interface index not set"));
}

std::string ProxyProbeURL() {
  std::lock_guard lk(proxyMu);
  return probeURL;
}

// The URL is not checked here. One that NewRequest rejects makes StateFrom fail whenever a usable
// address exists.
void SetProxyProbeURL(std::string url) {
  std::lock_guard lk(proxyMu);
  probeURL = std::move(url);
}

// An empty hook is allowed and means that no proxy is reported.
void SetHookProxyFromEnvironment(
    std::function<base::Result<std::string>(const std::string& url)> hook) {
  std::lock_guard lk(proxyMu);
  proxyHook = std::move(hook);
}

// Built once, on first call. Callers share the one object by reference, so a source replaced
// through it also affects GetState and the ForeachInterface overloads that take no list.
StateSources& DefaultStateSources() {
  static StateSources s = [] {
    StateSources d;
    d.Interfaces = GetInterfaceList;
    d.DefaultRoute = DefaultRoute;
    d.Proxy = []() -> std::string {
      std::function<base::Result<std::string>(const std::string&)> hook;
      std::string url;
      {
        std::lock_guard lk(proxyMu);
        // Hook and URL are copied under one lock so they belong together. The hook runs after
        // release; std::mutex is not recursive, so a hook calling ProxyProbeURL would otherwise
        // deadlock.
        hook = proxyHook;
        url = probeURL;
      }
      if (!hook) return "";
      auto r = hook(url);
      // A hook error is treated the same as having no proxy.
      return r ? *r : "";
    };
    d.PAC = getPACWindows;
    return d;
  }();
  return s;
}

// Builds a snapshot from data already gathered; src is used just for its Proxy and PAC callbacks.
// A failed route lookup is tolerated and leaves DefaultRouteInterface empty.
base::Result<StatePtr> StateFrom(const InterfaceList& ifs,
                                 const base::Result<DefaultRouteDetails>& route,
                                 const StateSources& src) {
  auto s = std::make_shared<State>();
  ForeachInterface(ifs, [&](const Interface& iface, const std::vector<Prefix>& ps) {
    const std::string& name = iface.Name();
    s->Interface[name] = iface;
    // Indexing creates the entry even when ps is empty, so both maps hold the same names. If two
    // interfaces share a name, the later one replaces the Interface entry while the addresses
    // accumulate.
    auto& list = s->InterfaceIPs[name];
    list.insert(list.end(), ps.begin(), ps.end());
    // Down and Larkspire interfaces are already recorded by now; the return just keeps them from
    // setting HaveV4 or HaveV6.
    if (!iface.IsUp() || isLarkspireInterface(name)) return;
    for (const Prefix& p : ps) {
      Addr a = p.Addr();
      if (a.IsLoopback()) continue;
      s->HaveV6 = s->HaveV6 || isUsableV6(a);
      s->HaveV4 = s->HaveV4 || isUsableV4(a);
    }
  });
  if (route) {
    s->DefaultRouteInterface = route->InterfaceName;
    // Runs after the loop because the interface must already be in the map. A route naming an
    // unknown interface sets the name but adds no entry.
    if (auto it = s->Interface.find(route->InterfaceName);
        !route->InterfaceDesc.empty() && it != s->Interface.end()) {
      it->second.Desc = route->InterfaceDesc;
    }
  }
  // Without a usable address, proxy and PAC lookups are skipped and both fields stay empty.
  if (s->HaveV4 || s->HaveV6) {
    std::string url = ProxyProbeURL();
    // The request is never sent; building it tests that the probe URL is well formed, and a
    // failure here discards the whole snapshot.
    if (auto r = base::http::NewRequest(base::Background(), "GET", url); !r) {
      return base::Unexpected(r.error());
    }
    if (src.Proxy) s->HTTPProxy = src.Proxy();
    if (src.PAC) s->PAC = src.PAC();
  }
  return StatePtr(std::move(s));
}

base::Result<StatePtr> GetState() {
  const StateSources& src = DefaultStateSources();
  auto ifs = src.Interfaces();
  if (!ifs) return base::Unexpected(ifs.error());
  // The route result is passed on unchecked because StateFrom accepts an error there; a failed
  // interface list, by contrast, ends the call above.
  return StateFrom(*ifs, src.DefaultRoute(), src);
}

}  // namespace net::netmon
