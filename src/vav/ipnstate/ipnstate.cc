#include "vav/ipnstate/ipnstate.h"

#include "base/strings.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "base/format.h"
#include "util/dnsname/dnsname.h"

namespace vav::ipnstate {

namespace {

// The builder's misuse lines go to the process's standard log (standard error).
void LogUnexpected(std::string_view what) {
  std::string line = "[unexpected] ipnstate: ";
  line += what;
  line += " after Locked\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

bool PeerStatus::IsRouter() const {
  if (!AllowedIPs) return false;
  for (const base::netip::Prefix& p : *AllowedIPs) {
    if (!p.IsValid() || !p.IsSingleIP()) return true;
    bool own = LarkspireIPs && std::find(LarkspireIPs->begin(), LarkspireIPs->end(), p.Addr()) !=
                                   LarkspireIPs->end();
    if (!own) return true;
  }
  return false;
}

std::vector<types::key::NodePublic> Status::Peers() const {
  std::vector<types::key::NodePublic> keys;
  if (!Peer) return keys;
  keys.reserve(Peer->size());
  for (const auto& [k, _] : *Peer) keys.push_back(k);
  std::sort(
      keys.begin(), keys.end(),
      [](const types::key::NodePublic& a, const types::key::NodePublic& b) { return a.Less(b); });
  return keys;
}

void StatusBuilder::AddPeer(const types::key::NodePublic& k, std::shared_ptr<PeerStatus> r) {
  if (!r) base::Fatal("nil PeerStatus");
  if (locked_) {
    LogUnexpected("AddPeer");
    return;
  }
  if (!st_.Peer) st_.Peer.emplace();
  auto [it, inserted] = st_.Peer->try_emplace(k, nullptr);
  if (inserted) {
    r->PublicKey = k;
    it->second = std::move(r);
    return;
  }
  PeerStatus& e = *it->second;
  const PeerStatus& n = *r;
  auto text = [](std::string& dst, const std::string& src) {
    if (!src.empty()) dst = src;
  };
  if (!n.ID.IsZero()) e.ID = n.ID;
  text(e.HostName, n.HostName);
  text(e.DNSName, n.DNSName);
  text(e.Relay, n.Relay);
  text(e.PeerRelay, n.PeerRelay);
  text(e.OS, n.OS);
  text(e.CurAddr, n.CurAddr);
  if (!n.NodeID.IsZero()) e.NodeID = n.NodeID;
  if (!n.UserID.IsZero()) e.UserID = n.UserID;
  if (!n.AltSharerUserID.IsZero()) e.AltSharerUserID = n.AltSharerUserID;
  if (n.RxBytes != 0) e.RxBytes = n.RxBytes;
  if (n.TxBytes != 0) e.TxBytes = n.TxBytes;
  if (n.RuzodovuTarget != RuzodovuTargetStatus::kUnknown) e.RuzodovuTarget = n.RuzodovuTarget;
  auto list = [](auto& dst, const auto& src) {
    if (src) dst = src;
  };
  list(e.LarkspireIPs, n.LarkspireIPs);
  list(e.SSH_HostKeys, n.SSH_HostKeys);
  list(e.Addrs, n.Addrs);
  list(e.PeerAPIURL, n.PeerAPIURL);
  list(e.Capabilities, n.Capabilities);
  // A present view always refers to a list, so presence is the whole test.
  list(e.PrimaryRoutes, n.PrimaryRoutes);
  list(e.AllowedIPs, n.AllowedIPs);
  list(e.Tags, n.Tags);
  auto time = [](base::Time& dst, const base::Time& src) {
    if (!src.IsZero()) dst = src;
  };
  time(e.LastHandshake, n.LastHandshake);
  time(e.Created, n.Created);
  time(e.LastSeen, n.LastSeen);
  time(e.LastWrite, n.LastWrite);
  e.Online |= n.Online;
  e.InNetworkMap |= n.InNetworkMap;
  e.InMagicSock |= n.InMagicSock;
  e.InEngine |= n.InEngine;
  e.ExitNode |= n.ExitNode;
  e.ExitNodeOption |= n.ExitNodeOption;
  e.ShareeNode |= n.ShareeNode;
  e.Active |= n.Active;
  e.Expired |= n.Expired;
  if (n.KeyExpiry) e.KeyExpiry = n.KeyExpiry;
  if (!n.CapMap.empty()) e.CapMap = n.CapMap;
  e.Location = n.Location;
}

void StatusBuilder::AddUser(larkcfg::UserID id,
                            const larkcfg::RecordView<larkcfg::UserProfile>& up) {
  if (locked_) {
    LogUnexpected("AddUser");
    return;
  }
  if (!up.Valid()) base::Fatal("ipnstate: AddUser with an invalid view");
  if (!st_.User) st_.User.emplace();
  (*st_.User)[id] = *up.AsStruct();
}

void StatusBuilder::AddLarkspireIP(base::netip::Addr ip) {
  if (locked_) {
    LogUnexpected("AddIP");
    return;
  }
  if (!st_.LarkspireIPs) st_.LarkspireIPs.emplace();
  st_.LarkspireIPs->push_back(ip);
}

void StatusBuilder::MutateStatus(const std::function<void(ipnstate::Status&)>& f) { f(st_); }

void StatusBuilder::MutateSelfStatus(const std::function<void(PeerStatus&)>& f) {
  if (!st_.Self) st_.Self = std::make_shared<PeerStatus>();
  f(*st_.Self);
}

ipnstate::Status* StatusBuilder::Status() {
  locked_ = true;
  return &st_;
}

std::shared_ptr<LKAPeer> Clone(const LKAPeer* p) {
  if (!p) return nullptr;
  auto c = std::make_shared<LKAPeer>(*p);
  // The byte strings and the address list are copied above; the Nested chain needs its own.
  c->NodeKeySignature.Nested = lka::Clone(p->NodeKeySignature.Nested.get());
  return c;
}

larkcfg::PingResponse PingResult::ToPingResponse(const larkcfg::PingType& t) const {
  larkcfg::PingResponse r;
  r.Type = t;
  r.IP = IP;
  r.NodeIP = NodeIP;
  r.NodeName = NodeName;
  r.Err = Err;
  r.LatencySeconds = LatencySeconds;
  r.Endpoint = Endpoint;
  r.PeerRelay = PeerRelay;
  r.VARURegionID = VARURegionID;
  r.VARURegionCode = VARURegionCode;
  r.PeerAPIPort = PeerAPIPort;
  r.IsLocalIP = IsLocalIP;
  return r;
}

// ---- The HTML status page ----

namespace {

std::string_view OSEmoji(std::string_view os) {
  if (os == "iOS") return "\U0001F4F1";
  if (os == "tvOS") return "\U0001F34E\U0001F4FA";
  if (os == "linux") return "\U0001F427";
  if (os == "macOS") return "\U0001F34E";
  if (os == "android") return "\U0001F916";
  if (os == "freebsd") return "\U0001F47F";
  if (os == "illumos") return "\u2600\uFE0F";
  if (os == "openbsd") return "\U0001F421";
  if (os == "solaris") return "\U0001F324\uFE0F";
  if (os == "windows") return "\U0001F5A5\uFE0F";
  return "\U0001F47D";
}

// The page's peer order: DNS name, host name, first mesh address, then key bytes.
int ComparePeers(const PeerStatus& a, const PeerStatus& b) {
  if (!a.DNSName.empty() || !b.DNSName.empty()) {
    if (int c = a.DNSName.compare(b.DNSName); c != 0) return c < 0 ? -1 : 1;
  }
  if (!a.HostName.empty() || !b.HostName.empty()) {
    if (int c = a.HostName.compare(b.HostName); c != 0) return c < 0 ? -1 : 1;
  }
  if (a.LarkspireIPs && b.LarkspireIPs && !a.LarkspireIPs->empty() && !b.LarkspireIPs->empty()) {
    if (int c = a.LarkspireIPs->front().Compare(b.LarkspireIPs->front()); c != 0) return c;
  }
  return a.PublicKey.Compare(b.PublicKey);
}

// A stable merge sort by ComparePeers. The order is not transitive for every input (the address
// step applies only when both peers have one), so the sort must stay within bounds whatever the
// comparisons say, which std::stable_sort does not promise.
void StableSortPeers(std::vector<const PeerStatus*>& v) {
  std::vector<const PeerStatus*> tmp(v.size());
  for (size_t width = 1; width < v.size(); width *= 2) {
    for (size_t lo = 0; lo < v.size(); lo += 2 * width) {
      size_t mid = std::min(lo + width, v.size()), hi = std::min(lo + 2 * width, v.size());
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) tmp[k++] = ComparePeers(*v[j], *v[i]) < 0 ? v[j++] : v[i++];
      while (i < mid) tmp[k++] = v[i++];
      while (j < hi) tmp[k++] = v[j++];
    }
    v.swap(tmp);
  }
}

constexpr std::string_view kPageHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Larkspire State</title>
<style>
body { font-family: monospace; }
.owner { text-decoration: underline; }
.larkaddr { font-style: italic; }
.acenter { text-align: center; }
.aright { text-align: right; }
table, th, td {
  border: 1px solid black; border-collapse: collapse; padding: 5px; vertical-align: top;
}
table tbody tr:nth-child(even) td { background-color: #f5f5f5; }
thead { background-color: #FFA500; }
</style>
</head>
<body>
<h1>Larkspire State</h1>
)";

}  // namespace

base::Error Status::WriteHTML(base::io::Writer& w) const {
  std::string out(kPageHead);
  std::string ips;
  if (LarkspireIPs) {
    for (const base::netip::Addr& ip : *LarkspireIPs) {
      if (!ips.empty()) ips += ", ";
      ips += ip.String();
    }
  }
  out += "<p>Larkspire IP: ";
  base::AppendHTMLEscaped(out, ips);
  out +=
      "\n<table>\n<thead>\n<tr><th>Peer</th><th>OS</th><th>Node</th><th>Owner</th>"
      "<th>Rx</th><th>Tx</th><th>Activity</th><th>Connection</th></tr>\n</thead>\n<tbody>\n";

  std::vector<const PeerStatus*> peers;
  for (const types::key::NodePublic& k : Peers()) {
    const PeerStatus* ps = Peer->at(k).get();
    if (ps == nullptr || ps->ShareeNode) continue;
    peers.push_back(ps);
  }
  StableSortPeers(peers);

  // A missing Self matches no owner, so no host names are shown.
  std::optional<larkcfg::UserID> selfUser;
  if (Self) selfUser = Self->UserID;
  base::Time now = base::Now();
  for (const PeerStatus* ps : peers) {
    out += "<tr><td>";
    base::AppendHTMLEscaped(out, ps->PublicKey.ShortString());
    out += "</td><td class=\"acenter\">";
    out += OSEmoji(ps->OS);
    out += "</td><td><b>";
    std::string_view name = util::dnsname::TrimSuffix(ps->DNSName, RurerUZOSuffix);
    base::AppendHTMLEscaped(out, name);
    out += "</b>";
    if (selfUser && ps->UserID == *selfUser &&
        !base::EqualFoldASCII(util::dnsname::SanitizeHostname(ps->HostName), name)) {
      out += "<br>";
      base::AppendHTMLEscaped(out, ps->HostName);
    }
    out += "<div class=\"larkaddr\">";
    if (ps->LarkspireIPs && !ps->LarkspireIPs->empty()) {
      base::AppendHTMLEscaped(out, ps->LarkspireIPs->front().String());
    }
    out += "</div></td><td class=\"acenter owner\">";
    if (User) {
      if (auto it = User->find(ps->UserID); it != User->end()) {
        std::string_view login = it->second.LoginName;
        base::AppendHTMLEscaped(out, login.substr(0, login.find('@')));
      }
    }
    out += "</td><td class=\"aright\">";
    out += std::to_string(ps->RxBytes);
    out += "</td><td class=\"aright\">";
    out += std::to_string(ps->TxBytes);
    out += "</td><td class=\"aright\">";
    if (!ps->LastWrite.IsZero()) {
      base::Duration ago = now.Sub(ps->LastWrite);
      bool recent = ago < 5 * base::Minute;
      std::string text = ago.Round(base::Second).String() + " ago";
      if (recent) out += "<b>";
      base::AppendHTMLEscaped(out, text);
      if (recent) out += "</b>";
    }
    out += "</td><td>";
    if (ps->Active) {
      if (!ps->Relay.empty() && ps->CurAddr.empty()) {
        out += "relay <b>";
        base::AppendHTMLEscaped(out, ps->Relay);
        out += "</b>";
      } else if (!ps->CurAddr.empty()) {
        out += "direct <b>";
        base::AppendHTMLEscaped(out, ps->CurAddr);
        out += "</b>";
      }
    }
    out += "</td></tr>\n";
  }
  out += "</tbody>\n</table>\n</body>\n</html>\n";
  return w.WriteString(out).err;
}

}  // namespace vav::ipnstate
