/*
 * Limits the machine's traffic to a permitted set through the Windows Filtering Platform.
 * Firewall::New opens a session, registers a provider and a sublayer, and installs the base rules:
 * permits at weights 15 and 12 over a block of everything at weight 0. After that
 * UpdatePermittedRoutes changes only the per-route permits, comparing each new list with
 * permittedRoutes_. RunKillswitchChild ties this together: it finds the interface for a GUID,
 * builds the firewall and hands it the lists that ReadPermittedRoutes decodes from a descriptor,
 * until the input ends or a step fails.
 */
#include "wf/wf.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "base/format.h"
#include "base/json/json.h"
#include "base/rand.h"
#include "base/time.h"
#include "winapi/iphlpapi_netlink.h"

namespace wf {

using base::netip::Addr;
using base::netip::Prefix;

namespace {

// Families and directions of a filter-adding step.
enum : int { kIPv4 = 1, kIPv6 = 2, kBothFamilies = 3 };
enum : int { kInbound = 1, kOutbound = 2, kBothDirections = 3 };

const Prefix& linkLocalRange() {
  static const Prefix p = *base::netip::ParsePrefix("fe80::/10");
  return p;
}
const Addr& linkLocalDHCPMulticast() {
  static const Addr a = base::netip::MustParseAddr("ff02::1:2");
  return a;
}
const Addr& siteLocalDHCPMulticast() {
  static const Addr a = base::netip::MustParseAddr("ff05::1:3");
  return a;
}
const Addr& linkLocalRouterMulticast() {
  static const Addr a = base::netip::MustParseAddr("ff02::2");
  return a;
}
const Prefix& linkLocalMulticastIPv4Range() {
  static const Prefix p = *base::netip::ParsePrefix("224.0.0.0/24");
  return p;
}
const Prefix& linkLocalMulticastIPv6Range() {
  static const Prefix p = *base::netip::ParsePrefix("ff02::/16");
  return p;
}
const Prefix& limitedBroadcast() {
  static const Prefix p = *base::netip::ParsePrefix("255.255.255.255/32");
  return p;
}

// Makes a random GUID with the version and variant bits set. A Windows GUID keeps its third group
// in little-endian order, so the version sits in byte 7 and not in byte 6: 0xAB there becomes
// 0x4B. In byte 8 the top two bits become binary 10, so 0xFF becomes 0xBF.
winapi::GUID newGUID() {
  uint8_t b[16];
  base::CryptoRandom(b);
  b[7] = uint8_t((b[7] & 0x0F) | 0x40);  // version 4
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);
  return winapi::GUID::FromBytes(b);
}

wfp::Match M(const wfp::FieldID& f, wfp::Value v, wfp::MatchType op = wfp::MatchType::Equal) {
  return wfp::Match{f, op, std::move(v)};
}

wfp::Match Proto(wfp::IPProto p) { return M(wfp::FieldIPProtocol, wfp::ValueOf(p)); }
wfp::Match LocalPort(uint16_t p) { return M(wfp::FieldIPLocalPort, p); }
wfp::Match RemotePort(uint16_t p) { return M(wfp::FieldIPRemotePort, p); }

}  // namespace

// Builds the display name from action, direction and family, with the direction and family read
// off the layer. A layer outside the four used by addRules gives an empty name.
std::string ruleName(wfp::Action action, const wfp::LayerID& layer, const std::string& name) {
  const char* format = nullptr;
  if (layer == wfp::LayerALEAuthConnectV4) {
    format = "%s outbound %s (IPv4)";
  } else if (layer == wfp::LayerALEAuthConnectV6) {
    format = "%s outbound %s (IPv6)";
  } else if (layer == wfp::LayerALEAuthRecvAcceptV4) {
    format = "%s inbound %s (IPv4)";
  } else if (layer == wfp::LayerALEAuthRecvAcceptV6) {
    format = "%s inbound %s (IPv6)";
  } else {
    return "";
  }
  return base::Sprintf(format, wfp::String(action), name);
}

base::Result<std::unique_ptr<Firewall>> Firewall::New(uint64_t luid) {
  wfp::SessionOptions opts;
  opts.Name = "Brackwood firewall";
  // The platform deletes a dynamic session's objects when the session ends, so the block can't
  // outlast the process that set it up.
  opts.Dynamic = true;
  auto session = wfp::Session::New(&opts);
  if (!session) return base::Unexpected(session.error());
  wfp::ProviderID providerID = newGUID();
  wfp::Provider provider;
  provider.ID = providerID;
  provider.Name = "Brackwood provider";
  if (auto err = (*session)->AddProvider(provider)) {
    return base::Unexpected(err);
  }
  wfp::SublayerID sublayerID = newGUID();
  wfp::Sublayer sl;
  sl.ID = sublayerID;
  sl.Name = "Brackwood permissive and blocking filters";
  sl.Weight = 0;
  if (auto err = (*session)->AddSublayer(sl)) return base::Unexpected(err);
  std::unique_ptr<Firewall> f(new Firewall());
  // The fields must be filled before enable(): addRules reads the session and both IDs, and
  // permitTunInterface reads luid_.
  f->luid_ = luid;
  f->providerID_ = providerID;
  f->sublayerID_ = sublayerID;
  f->session_ = std::move(*session);
  if (auto err = f->enable()) return base::Unexpected(err);
  return f;
}

// Within a sublayer, filters are tried from the highest weight down, so the permits at 15 and 12
// are met before the block at 0. The block is also added last, so it never stands without the
// permits. The first failure ends the setup, and New then gives up the whole Firewall.
base::Error Firewall::enable() {
  if (auto err = permitLarkspireService(15))
    return base::Errorf("permitLarkspireService failed: %w", err);
  if (auto err = permitTunInterface(15)) return base::Errorf("permitTunInterface failed: %w", err);
  if (auto err = permitDNS(15)) return base::Errorf("permitDNS failed: %w", err);
  if (auto err = permitLoopback(15)) return base::Errorf("permitLoopback failed: %w", err);
  if (auto err = permitDHCPv4(12)) return base::Errorf("permitDHCPv4 failed: %w", err);
  if (auto err = permitDHCPv6(12)) return base::Errorf("permitDHCPv6 failed: %w", err);
  if (auto err = permitNDP(12)) return base::Errorf("permitNDP failed: %w", err);
  if (auto err = blockAll(0)) return base::Errorf("blockAll failed: %w", err);
  return nullptr;
}

// Adds one rule for each layer that fits both masks, two for one family in both directions and
// four for both families. Conditions on different fields must all hold, while several on the same
// field are alternatives; callers rely on this to list two protocols or two addresses. If a rule
// can't be added, those added before it stay in the session and are not returned.
base::Result<std::vector<wfp::Rule>> Firewall::addRules(const std::string& name, uint64_t weight,
                                                        const std::vector<wfp::Match>& conditions,
                                                        wfp::Action action, int family,
                                                        int direction) {
  struct L {
    int dir, fam;
    const wfp::LayerID& layer;
  };
  const L layers[] = {{kInbound, kIPv4, wfp::LayerALEAuthRecvAcceptV4},
                      {kOutbound, kIPv4, wfp::LayerALEAuthConnectV4},
                      {kInbound, kIPv6, wfp::LayerALEAuthRecvAcceptV6},
                      {kOutbound, kIPv6, wfp::LayerALEAuthConnectV6}};
  std::vector<wfp::Rule> out;
  for (const auto& l : layers) {
    // The constants are bit flags: kBothDirections (3) shares a bit with kInbound (1) and with
    // kOutbound (2), so it passes both.
    if (!(l.dir & direction) || !(l.fam & family)) continue;
    wfp::Rule r;
    r.ID = newGUID();
    r.Name = ruleName(action, l.layer, name);
    r.Provider = providerID_;
    r.Sublayer = sublayerID_;
    r.Layer = l.layer;
    r.Weight = weight;
    r.Conditions = conditions;
    r.Action = action;
    if (auto err = session_->AddRule(r)) return base::Unexpected(err);
    out.push_back(std::move(r));
  }
  return out;
}

// Permits the running executable's own traffic by its application ID, whatever the address, port
// or interface.
base::Error Firewall::permitLarkspireService(uint64_t weight) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return base::Errorf("os.Executable: %s", std::strerror(errno));
  // readlink writes no terminating zero, so the length has to come from n.
  std::string exe(buf, size_t(n));
  auto id = wfp::AppID(exe);
  if (!id) return base::Errorf("could not get app id for %q: %w", exe, id.error());
  auto r =
      addRules("unrestricted traffic for Brackwood service", weight, {M(wfp::FieldALEAppID, *id)},
               wfp::Action::Permit, kBothFamilies, kBothDirections);
  return r ? nullptr : r.error();
}

// Matches on the interface's LUID, so traffic through the tunnel passes whatever its address.
base::Error Firewall::permitTunInterface(uint64_t weight) {
  auto r = addRules("on TUN", weight, {M(wfp::FieldIPLocalInterface, luid_)}, wfp::Action::Permit,
                    kBothFamilies, kBothDirections);
  return r ? nullptr : r.error();
}

// The two protocol conditions are on one field and so mean UDP or TCP; together with the port they
// permit both forms of DNS.
base::Error Firewall::permitDNS(uint64_t weight) {
  auto r =
      addRules("DNS", weight, {RemotePort(53), Proto(wfp::IPProto::UDP), Proto(wfp::IPProto::TCP)},
               wfp::Action::Permit, kBothFamilies, kBothDirections);
  return r ? nullptr : r.error();
}

base::Error Firewall::permitLoopback(uint64_t weight) {
  auto r = addRules("on loopback", weight,
                    {M(wfp::FieldFlags, wfp::ValueOf(wfp::ConditionFlag::IsLoopback),
                       wfp::MatchType::FlagsAllSet)},
                    wfp::Action::Permit, kBothFamilies, kBothDirections);
  return r ? nullptr : r.error();
}

// The request goes from port 68 to port 67 at the broadcast address, as a client without an
// address doesn't know its server yet. The response rule leaves the remote address open, because
// the server answers from its own.
base::Error Firewall::permitDHCPv4(uint64_t weight) {
  auto r = addRules("DHCP request", weight,
                    {Proto(wfp::IPProto::UDP), LocalPort(68), RemotePort(67),
                     M(wfp::FieldIPRemoteAddress, base::netip::MustParseAddr("255.255.255.255"))},
                    wfp::Action::Permit, kIPv4, kOutbound);
  if (!r) return r.error();
  r = addRules("DHCP response", weight, {Proto(wfp::IPProto::UDP), LocalPort(68), RemotePort(67)},
               wfp::Action::Permit, kIPv4, kInbound);
  return r ? nullptr : r.error();
}

// A request leaves a link-local address for either of the two DHCP multicast groups, which are
// alternatives as conditions on one field. The response comes from the server's link-local
// address, not from the group, so it needs a rule of its own.
base::Error Firewall::permitDHCPv6(uint64_t weight) {
  auto r = addRules(
      "DHCP request", weight,
      {Proto(wfp::IPProto::UDP), M(wfp::FieldIPLocalAddress, linkLocalRange()), LocalPort(546),
       RemotePort(547), M(wfp::FieldIPRemoteAddress, linkLocalDHCPMulticast()),
       M(wfp::FieldIPRemoteAddress, siteLocalDHCPMulticast())},
      wfp::Action::Permit, kIPv6, kOutbound);
  if (!r) return r.error();
  r = addRules("DHCP response", weight,
               {Proto(wfp::IPProto::UDP), M(wfp::FieldIPLocalAddress, linkLocalRange()),
                LocalPort(546), RemotePort(547), M(wfp::FieldIPRemoteAddress, linkLocalRange())},
               wfp::Action::Permit, kIPv6, kInbound);
  return r ? nullptr : r.error();
}

// Permits the ICMPv6 messages of neighbour discovery, without which IPv6 hosts can't find routers
// or resolve each other's link addresses. For ICMP the platform carries the message type in the
// local port field and the code in the remote port field, hence LocalPort(type) and RemotePort(0).
base::Error Firewall::permitNDP(uint64_t weight) {
  auto icmp = [](uint16_t type) {
    return std::vector<wfp::Match>{Proto(wfp::IPProto::ICMPV6), LocalPort(type), RemotePort(0)};
  };
  auto with = [](std::vector<wfp::Match> v, wfp::Match m) {
    v.push_back(std::move(m));
    return v;
  };
  struct Step {
    uint16_t type;
    int direction;
    std::optional<wfp::Match> remote;
  };
  // Router solicitations (133) go out to the all-routers group. Router advertisements (134) and
  // redirects (137) are accepted from link-local addresses only. Neighbour solicitations and
  // advertisements (135, 136) pass both ways with no address condition.
  const Step steps[] = {
      {133, kOutbound, M(wfp::FieldIPRemoteAddress, linkLocalRouterMulticast())},
      {134, kInbound, M(wfp::FieldIPRemoteAddress, linkLocalRange())},
      {135, kBothDirections, std::nullopt},
      {136, kBothDirections, std::nullopt},
      {137, kInbound, M(wfp::FieldIPRemoteAddress, linkLocalRange())},
  };
  for (const auto& s : steps) {
    auto conds = s.remote ? with(icmp(s.type), *s.remote) : icmp(s.type);
    auto r = addRules(base::Sprintf("NDP type %d", s.type), weight, conds, wfp::Action::Permit,
                      kIPv6, s.direction);
    if (!r) return r.error();
  }
  return nullptr;
}

base::Error Firewall::blockAll(uint64_t weight) {
  // An empty condition list matches all traffic at the four layers.
  auto r = addRules("all", weight, {}, wfp::Action::Block, kBothFamilies, kBothDirections);
  return r ? nullptr : r.error();
}

// Permits UDP from local to remote and the same flow as it arrives at a receiver. Inbound, the
// packet's destination is the local address, so the two prefixes swap places: for multicast, the
// group is then local and the sender's prefix remote. Both rules come back in one list, so the
// caller can delete them together.
base::Result<std::vector<wfp::Rule>> Firewall::addUDPPairRules(const std::string& name,
                                                               const Prefix& local,
                                                               const Prefix& remote, int family) {
  auto out = addRules(name, 12,
                      {Proto(wfp::IPProto::UDP), M(wfp::FieldIPLocalAddress, local),
                       M(wfp::FieldIPRemoteAddress, remote)},
                      wfp::Action::Permit, family, kOutbound);
  if (!out) return out;
  auto in = addRules(name, 12,
                     {Proto(wfp::IPProto::UDP), M(wfp::FieldIPLocalAddress, remote),
                      M(wfp::FieldIPRemoteAddress, local)},
                     wfp::Action::Permit, family, kInbound);
  if (!in) return in;
  out->insert(out->end(), in->begin(), in->end());
  return out;
}

base::Result<std::vector<wfp::Rule>> Firewall::addLinkLocalMulticastRules(const Prefix& p) {
  const Prefix& m = p.Addr().Is4() ? linkLocalMulticastIPv4Range() : linkLocalMulticastIPv6Range();
  return addUDPPairRules("link-local multicast - " + p.String(), p, m,
                         p.Addr().Is4() ? kIPv4 : kIPv6);
}

base::Result<std::vector<wfp::Rule>> Firewall::addLimitedBroadcastRules(const Prefix& p) {
  // IPv6 has no broadcast; the empty list is a success that adds nothing.
  if (p.Addr().Is6()) return std::vector<wfp::Rule>{};
  return addUDPPairRules("broadcast - " + p.String(), p, limitedBroadcast(), kIPv4);
}

// Brings the permitted routes in line with the list, which is the full set and not a change to it:
// a prefix left out is withdrawn, and one already permitted keeps its rules. An error stops the
// work midway, with the earlier deletions and additions in force.
base::Error Firewall::UpdatePermittedRoutes(const std::vector<Prefix>& routes) {
  std::set<Prefix> want(routes.begin(), routes.end());
  std::vector<Prefix> toAdd;
  for (const auto& p : routes) {
    // A prefix repeated within one list is added once.
    if (!permittedRoutes_.contains(p) && std::find(toAdd.begin(), toAdd.end(), p) == toAdd.end()) {
      toAdd.push_back(p);
    }
  }
  // The prefixes are collected first because erasing from permittedRoutes_ inside this loop would
  // invalidate its iterator.
  std::vector<Prefix> toRemove;
  for (const auto& [p, _] : permittedRoutes_) {
    if (!want.contains(p)) toRemove.push_back(p);
  }
  for (const auto& p : toRemove) {
    for (const auto& r : permittedRoutes_[p]) {
      if (auto err = session_->DeleteRule(r.ID)) return err;
    }
    permittedRoutes_.erase(p);
  }
  for (const auto& p : toAdd) {
    int family = p.Addr().Is4() ? kIPv4 : kIPv6;
    auto rules = addRules("local route - " + p.String(), 12, {M(wfp::FieldIPRemoteAddress, p)},
                          wfp::Action::Permit, family, kBothDirections);
    if (!rules) return rules.error();
    auto mc = addLinkLocalMulticastRules(p);
    if (!mc) return mc.error();
    auto bc = addLimitedBroadcastRules(p);
    if (!bc) return bc.error();
    rules->insert(rules->end(), mc->begin(), mc->end());
    rules->insert(rules->end(), bc->begin(), bc->end());
    // The stored list holds each rule that belongs to the prefix, so withdrawing the route later
    // removes its multicast and broadcast rules too. That makes 6 rules for an IPv4 prefix and 4
    // for an IPv6 one.
    permittedRoutes_[p] = std::move(*rules);
  }
  return nullptr;
}

// Runs until the input ends or something fails, and returns 1 in either case, so the exit code
// doesn't tell a requested exit from an error; the log does. The firewall lives in f and is
// released on return.
int RunKillswitchChild(const std::string& guidText, int in, types::logger::Logf logf) {
  logf("killswitch subprocess starting, larkspire GUID is %s", guidText);
  auto guid = winapi::GUID::Parse(guidText);
  if (!guid) {
    logf("invalid GUID %q: %v", guidText, base::Errorf("invalid GUID syntax"));
    return 1;
  }
  auto luid = winapi::ConvertInterfaceGuidToLuid(*guid);
  if (!luid) {
    logf("no interface with GUID %q: %v", guidText, luid.error());
    return 1;
  }
  int64_t start = base::MonoNanos();
  auto fw = Firewall::New(luid->Value);
  if (!fw) {
    logf("failed to enable firewall: %v", fw.error());
    return 1;
  }
  logf("killswitch enabled, took %s", base::Duration(base::MonoNanos() - start));
  std::unique_ptr<Firewall> f = std::move(*fw);
  // ReadPermittedRoutes returns update errors and input errors alike; this flag tells them apart
  // for the log.
  bool updateFailed = false;
  base::Error end = ReadPermittedRoutes(in, [&](const std::vector<Prefix>& routes) {
    base::Error err = f->UpdatePermittedRoutes(routes);
    updateFailed = err != nullptr;
    return err;
  });
  if (updateFailed) {
    logf("failed to update routes (%v)", end);
  } else {
    logf("parent process died or requested exit, exiting (%v)", end);
  }
  return 1;
}

// Decodes one list after another and calls update for each. It returns only with an error: from
// the decoder, from an invalid prefix or from update.
base::Error ReadPermittedRoutes(
    int in, const std::function<base::Error(const std::vector<Prefix>&)>& update) {
  base::json::Decoder dec;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    std::optional<std::vector<Prefix>> routes;
    base::Error err = dec.Decode(routes);
    // Decoding is tried before reading, because one read can bring several lists, or only part of
    // one.
    if (base::Is(err, base::json::ErrNeedMore)) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n > 0) {
        dec.Feed(std::string_view(buf.data(), size_t(n)));
      } else if (n == 0 || errno != EINTR) {
        // End of input and a read error both finish the decoder, while an interrupted read is
        // simply repeated. The loop relies on Decode then reporting something other than
        // ErrNeedMore once the buffered text is used up.
        dec.Finish();
      }
      continue;
    }
    if (err) return err;
    // An empty text decodes as the zero prefix; a list of prefixes has none.
    for (const auto& p : routes.value_or(std::vector<Prefix>{})) {
      if (!p.IsValid()) return base::Errorf("json: invalid IP prefix in %q", "routes");
    }
    // An absent list counts as an empty one, and an empty list withdraws each route permitted so
    // far.
    if (auto uerr = update(routes.value_or(std::vector<Prefix>{}))) return uerr;
  }
}

}  // namespace wf
