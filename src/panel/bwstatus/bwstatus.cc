/*
 * Turns a daemon status into the flat records the tray shows. Build copies the simple values,
 * finds the signed-in member through Self's user id, runs Self and the peers through DeviceOf, and
 * derives Services from the extra DNS records. Absent optional parts and null peers are skipped,
 * so an empty status still gives a summary. The current time is passed in, and results depend on
 * the arguments alone.
 */
#include "panel/bwstatus/bwstatus.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "base/netip/netip.h"

namespace panel::bwstatus {
namespace {

// The block the Panel gives TCP Services their addresses from.
const base::netip::Prefix& tcpServices() {
  static const base::netip::Prefix p = *base::netip::ParsePrefix("100.96.0.0/12");
  return p;
}

std::string_view trimDot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

// Without a dot, find gives npos and the whole string is returned; a leading dot gives an empty
// label.
std::string_view firstLabel(std::string_view s) { return s.substr(0, s.find('.')); }

// A peer written to within this long counts as recently active.
constexpr base::Duration kRecent = 120 * base::Second;

}  // namespace

Device DeviceOf(const vav::ipnstate::PeerStatus& ps, base::Time now) {
  Device d;
  const std::string_view dns = trimDot(ps.DNSName);
  d.DNSName = std::string(dns);
  d.Name = std::string(firstLabel(dns));
  if (d.Name.empty()) d.Name = ps.HostName;
  if (ps.LarkspireIPs && !ps.LarkspireIPs->empty()) {
    const auto& ips = *ps.LarkspireIPs;
    // The first IPv4 address wins wherever it stands in the list; with none, the first address is
    // used.
    auto v4 = std::find_if(ips.begin(), ips.end(), [](const auto& a) { return a.Is4(); });
    d.Address = (v4 != ips.end() ? *v4 : ips.front()).String();
  }
  d.ID = ps.ID.value();
  d.OS = ps.OS;
  d.Online = ps.Online;
  d.ExitNodeOption = ps.ExitNodeOption;
  d.ExitNode = ps.ExitNode;
  d.TxBytes = ps.TxBytes;
  d.RxBytes = ps.RxBytes;
  // The limit is exclusive: a write 119 s ago counts, one 120 s ago does not. A zero LastWrite
  // means never written.
  const bool recent = ps.Active || (!ps.LastWrite.IsZero() && now.Sub(ps.LastWrite) < kRecent);
  if (ps.Online && recent) {
    // A current address outranks a relay when both are set. With neither, Connection stays empty
    // even though the device is active.
    if (!ps.CurAddr.empty()) {
      d.Connection = "direct";
    } else if (!ps.Relay.empty()) {
      d.Connection = "relayed";
      d.Relay = ps.Relay;
    }
  }
  return d;
}

StatusSummary Build(const vav::ipnstate::Status& st, bool signedIn, bool allowIncoming,
                    base::Time now) {
  StatusSummary s;
  s.BackendState = st.BackendState;
  s.SignedIn = signedIn;
  s.AllowIncoming = allowIncoming;
  s.NetworkDomain = std::string(trimDot(st.RurerUZOSuffix));
  if (st.Self) {
    if (st.User) {
      auto it = st.User->find(st.Self->UserID);
      if (it != st.User->end() && !it->second.LoginName.empty()) {
        const auto& u = it->second;
        bwstatus::Member m;
        m.Name = u.DisplayName.empty() ? u.LoginName : u.DisplayName;
        m.Email = u.LoginName;
        m.Picture = u.ProfilePicURL;
        s.Member = std::move(m);
      }
    }
    // Self is left out until it has an address.
    if (st.Self->LarkspireIPs && !st.Self->LarkspireIPs->empty()) {
      Device self = DeviceOf(*st.Self, now);
      self.Connection.clear();
      self.Relay.clear();
      s.Self = std::move(self);
    }
  }
  if (st.Peer) {
    s.Devices.reserve(st.Peer->size());
    for (const auto& [k, ps] : *st.Peer)
      if (ps) s.Devices.push_back(DeviceOf(*ps, now));
  }
  // Names compare by byte value, so capitals sort before lowercase.
  std::sort(s.Devices.begin(), s.Devices.end(), [](const Device& a, const Device& b) {
    if (a.Online != b.Online) return a.Online;
    return a.Name < b.Name;
  });
  if (st.ExtraRecords) {
    std::set<std::string, std::less<>> taken;
    for (const auto& r : *st.ExtraRecords) {
      if (!r.Type.empty() && r.Type != "A") continue;
      auto ip = base::netip::ParseAddr(r.Value);
      if (!ip) continue;
      const std::string_view dns = trimDot(r.Name);
      const std::string_view name = firstLabel(dns);
      // The first usable record takes the short name. The name is claimed only after its address
      // has parsed, so a malformed record does not block a later good one.
      if (name.empty() || taken.contains(name)) continue;
      taken.emplace(name);
      Service svc;
      svc.Name = std::string(name);
      svc.DNSName = std::string(dns);
      svc.Address = ip->String();
      svc.Kind = "web";
      svc.URL = "http://" + std::string(name);
      if (tcpServices().Contains(*ip)) {
        svc.Kind = "tcp";
        svc.URL.clear();
      }
      s.Services.push_back(std::move(svc));
    }
  }
  std::stable_sort(s.Services.begin(), s.Services.end(),
                   [](const Service& a, const Service& b) { return a.Name < b.Name; });
  return s;
}

}  // namespace panel::bwstatus
