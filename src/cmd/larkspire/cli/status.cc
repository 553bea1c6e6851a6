// The status and ip commands, and the helpers they share with other commands.
#include "cmd/larkspire/cli/status.h"

#include <idn2.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "base/format.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "base/http/url.h"
#include "base/json/json.h"
#include "base/net/limit_listener.h"
#include "base/net/lookup.h"
#include "base/net/net.h"
#include "base/strings.h"
#include "client/local/connect_error.h"
#include "cmd/larkspire/cli/cli.h"
#include "net/lkaddr/lkaddr.h"
#include "net/netmon/state.h"
#include "util/dnsname/dnsname.h"

// Builds the text, JSON and web forms of the status report, and resolves names to mesh addresses,
// all from Status records fetched through localClient(). statusCmd and ipCmd bind flags to the
// globals statusArgs and ipArgs, which runStatus and runIP read back, so parsing has to come
// before execution. runStatus chooses one output form: JSON wins over web, and web over the table,
// which formatStatusTable assembles from the cell helpers. runIP sends its argument through
// ipFromStatus and then searches peers, this node and services for the owner of the resulting
// address. The formatting and matching helpers take the record, and where needed the clock or
// resolver, as arguments, so they run without a daemon.
extern char** environ;

namespace cmd::larkspire::cli {

using vav::ipnstate::PeerStatus;
using vav::ipnstate::Status;

namespace {

// The DNS-name suffix under which the coordination service names the location-based exit nodes
// of a partner service.
constexpr std::string_view kLocationExitNodeSuffix = ".exit.partner-loc.net.";

// Runs xdg-open directly, with no shell between, so the URL arrives as one argument whatever
// characters it holds. The call blocks until the program exits, which is why runStatus makes it on
// a thread of its own.
base::Error openWithXdg(const std::string& url) {
  char prog[] = "xdg-open";
  // posix_spawnp takes argv as non-const char pointers, hence the local array for the program name
  // and a mutable copy of the URL.
  std::string arg = url;
  char* argv[] = {prog, arg.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number itself rather than setting errno, so rc is what goes to
  // strerror.
  if (int rc = posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ); rc != 0)
    return base::Errorf("xdg-open: %s", std::string(strerror(rc)));
  int st = 0;
  // A signal arriving during the wait interrupts waitpid with EINTR; repeating the call still
  // collects the child's status and leaves no zombie.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return base::NewError("xdg-open failed");
  return nullptr;
}

// The peer ordering of status: DNS name, host name, first mesh address, node key.
bool peerLess(const PeerStatus& a, const PeerStatus& b) {
  // A key is skipped only when it is empty on both sides. If one peer alone has a DNS name, the
  // comparison still happens and the empty string sorts first, so nameless peers precede named
  // ones.
  if (!a.DNSName.empty() || !b.DNSName.empty()) {
    if (a.DNSName != b.DNSName) return a.DNSName < b.DNSName;
  }
  if (!a.HostName.empty() || !b.HostName.empty()) {
    if (a.HostName != b.HostName) return a.HostName < b.HostName;
  }
  bool ha = a.LarkspireIPs && !a.LarkspireIPs->empty(),
       hb = b.LarkspireIPs && !b.LarkspireIPs->empty();
  // LarkspireIPs is optional and may also be empty, so both cases are ruled out before front() is
  // called.
  if (ha && hb && a.LarkspireIPs->front() != b.LarkspireIPs->front())
    return a.LarkspireIPs->front() < b.LarkspireIPs->front();
  return a.PublicKey < b.PublicKey;
}

// Gives an empty string for a node without addresses, which leaves the IP column blank but keeps
// the row's column count.
std::string firstIP(const PeerStatus& ps) {
  return ps.LarkspireIPs && !ps.LarkspireIPs->empty() ? ps.LarkspireIPs->front().String() : "";
}

// IDNA ToUnicode of an ASCII name; nullopt when it does not decode.
std::optional<std::string> idnaToUnicode(const std::string& name) {
  char* out = nullptr;
  // The output buffer belongs to libidn2 and has to be released with idn2_free on both paths,
  // after its text has been copied into a std::string.
  if (idn2_to_unicode_8z8z(name.c_str(), &out, 0) != IDN2_OK || out == nullptr) {
    idn2_free(out);
    return std::nullopt;
  }
  std::string s(out);
  idn2_free(out);
  return s;
}

std::string addrList(const std::vector<base::netip::Addr>& as) {
  std::string s = "[";
  for (size_t i = 0; i < as.size(); i++) s += (i ? " " : "") + as[i].String();
  return s + "]";
}

}  // namespace

// Callers go through these variables rather than the functions, so the behaviour can be replaced.
// Both may also be emptied: runStatus tests each one before using it.
std::function<base::Error(const std::string& url)> HookOpenURL = openWithXdg;
std::function<void(const base::Context&)> HookPrintFunnelStatus = printFunnelStatus;

// The flag decides whether runStatus prints the table; the text is what it prints instead. A state
// not listed here, \"NoState\" among them, ends as \"unexpected state: NoState\" with false.
std::pair<std::string, bool> isRunningOrStarting(const Status& st) {
  const std::string& s = st.BackendState;
  if (s == "Stopped") return {"Larkspire is stopped.", false};
  if (s == "NeedsLogin") {
    std::string d = "Logged out.";
    if (!st.AuthURL.empty()) d += base::Sprintf("\nLog in at: %s", st.AuthURL);
    return {d, false};
  }
  if (s == "NeedsMachineAuth") return {"Machine is not yet approved by larknet admin.", false};
  if (s == "Running" || s == "Starting") return {s, true};
  return {base::Sprintf("unexpected state: %s", s), false};
}

// Name shown for a node, and also the form ipFromStatus compares user input with, so a change to
// this text changes which names resolve. The parentheses and quotes mark a host name used because
// no DNS name was left after trimming.
std::string dnsOrQuoteHostname(const Status& st, const PeerStatus& ps) {
  std::string base(util::dnsname::TrimSuffix(ps.DNSName, st.RurerUZOSuffix));
  if (base.empty()) return "(" + base::Quote(util::dnsname::SanitizeHostname(ps.HostName)) + ")";
  if (base.size() >= 3 && base.starts_with("xn-")) {
    if (auto u = idnaToUnicode(base)) return base::Sprintf("%s (%s)", base, *u);
  }
  return base;
}

std::string ownerLogin(const Status& st, const PeerStatus& ps) {
  larkcfg::UserID id = ps.AltSharerUserID.IsZero() ? ps.UserID : ps.AltSharerUserID;
  if (id.IsZero()) return "-";
  if (st.User) {
    if (auto it = st.User->find(id); it != st.User->end()) {
      const std::string& login = it->second.LoginName;
      size_t at = login.find('@');
      return at == std::string::npos ? login : login.substr(0, at + 1);
    }
  }
  return base::Sprintf("userid:%d", id.value());
}

// Returns a fragment that starts with a comma, to be appended to \"offline\"; a zero time gives
// nothing at all. Units are truncated, not rounded: 90 minutes gives \"1h\", and 49 hours gives 49
// / 24 = \"2d\".
std::string lastSeenFmt(base::Time t, base::Time now) {
  if (t.IsZero()) return "";
  base::Duration d = now.Sub(t);
  // Raises short ages to one minute, so \"0m ago\" never appears; a last-seen time later than now,
  // whose difference is negative, also reads \"1m ago\".
  if (d < base::Minute) d = base::Minute;
  int64_t mins = d.Nanoseconds() / base::Minute.Nanoseconds();
  int64_t hours = d.Nanoseconds() / base::Hour.Nanoseconds();
  if (d < base::Hour) return base::Sprintf(", last seen %dm ago", mins);
  if (hours < 24) return base::Sprintf(", last seen %dh ago", hours);
  return base::Sprintf(", last seen %dd ago", hours / 24);
}

std::string HTTPOfListener(const base::net::Addr& a,
                           const std::vector<base::netip::Addr>& ifaceAddrs) {
  if (!a.Network.starts_with("tcp") || !a.IP.Addr().IsUnspecified())
    return base::Sprintf("http://%s/", a.String());
  // An IPv4 listener is not reachable at an IPv6 address: offer only addresses it serves.
  const bool v4Only = a.IP.Addr().Is4();
  std::optional<base::netip::Addr> priv, pub;
  for (const auto& ip : ifaceAddrs) {
    if (v4Only && !ip.Is4()) continue;
    if (ip.IsPrivate()) {
      if (!priv) priv = ip;
    } else {
      pub = ip;
    }
  }
  std::optional<base::netip::Addr> host = priv ? priv : pub;
  if (!host) return base::Sprintf("http://localhost:%d/", int(a.IP.Port()));
  // The zone is dropped because it names an interface of this machine and does not belong in the
  // URL's host. AddrPortFrom supplies the brackets an IPv6 address needs before the port.
  return base::Sprintf("http://%s/",
                       base::netip::AddrPortFrom(host->WithZone(""), a.IP.Port()).String());
}

// An enumeration error is ignored on purpose: with no addresses collected, the overload above
// still yields a localhost URL for an unspecified listener.
std::string HTTPOfListener(const base::net::Addr& a) {
  std::vector<base::netip::Addr> ips;
  (void)net::netmon::ForeachInterfaceAddress(
      [&](const net::netmon::Interface&, const base::netip::Prefix& p) {
        ips.push_back(p.Addr());
      });
  return HTTPOfListener(a, ips);
}

// The branch order matters: an active session outranks exit node roles, those outrank past
// traffic, and only a peer with none of these shows \"-\" or \"offline\". An online peer with
// earlier traffic and no session gives \"idle, tx 10 rx 20\".
std::string statusCell(const PeerStatus& ps, base::Time now) {
  // Prepared once because four of the branches append it; it stays empty for an online peer. The
  // last branch builds its own text, as there \"offline\" is the whole state and takes no leading
  // semicolon.
  std::string offline = ps.Online ? "" : "; offline" + lastSeenFmt(ps.LastSeen, now);
  bool traffic = ps.TxBytes != 0 || ps.RxBytes != 0;
  std::string f;
  if (ps.Active) {
    f = "active; ";
    if (ps.ExitNode)
      f += "exit node; ";
    else if (ps.ExitNodeOption)
      f += "offers exit node; ";
    // CurAddr wins whenever it is set, then PeerRelay; Relay is named only when both are empty.
    // With Relay set to nyc and nothing else the cell reads active; relay \"nyc\", and adding a
    // CurAddr changes it to \"direct\" plus that address.
    if (!ps.Relay.empty() && ps.CurAddr.empty() && ps.PeerRelay.empty())
      f += "relay " + base::Quote(ps.Relay);
    else if (!ps.CurAddr.empty())
      f += "direct " + ps.CurAddr;
    else if (!ps.PeerRelay.empty())
      f += "peer-relay " + ps.PeerRelay;
    f += offline;
  } else if (ps.ExitNode) {
    f = "idle; exit node" + offline;
  } else if (ps.ExitNodeOption) {
    f = "idle; offers exit node" + offline;
  } else if (traffic) {
    f = "idle" + offline;
  } else if (ps.Online) {
    f = "-";
  } else {
    f = "offline" + lastSeenFmt(ps.LastSeen, now);
  }
  if (traffic) f += base::Sprintf(", tx %d rx %d", ps.TxBytes, ps.RxBytes);
  return f;
}

std::string formatStatusTable(const Status& st, const statusTableOpts& o, base::Time now) {
  std::string rows;
  // Every row has five cells, each ended by a tab, matching the header's layout; TabAlign gets
  // header and rows as one text so that they share column widths.
  auto row = [&](const PeerStatus& ps) {
    rows += firstIP(ps) + "\t" + dnsOrQuoteHostname(st, ps) + "\t" + ownerLogin(st, ps) + "\t" +
            ps.OS + "\t" + statusCell(ps, now) + "\t\n";
  };
  if (o.header) rows += "IP\tHostname\tOwner\tOS\tStatus\t\n--\t--------\t-----\t--\t------\t\n";
  if (o.self && st.Self) row(*st.Self);
  bool locationSkipped = false;
  if (o.peers && st.Peer) {
    std::vector<const PeerStatus*> peers;
    // Peers() supplies the keys in its own order and the map the values, which may be null and are
    // skipped. Sharee nodes are left out of the table entirely.
    for (const auto& k : st.Peers()) {
      const auto& ps = st.Peer->at(k);
      if (!ps || ps->ShareeNode) continue;
      // A location-based exit node is hidden only while it is not the one in use, so the current
      // exit node still shows. Hiding any sets the flag for the hint below, and this happens
      // before the active filter, so the hint can appear with --active too.
      if (ps->ExitNodeOption && !ps->ExitNode && ps->DNSName.ends_with(kLocationExitNodeSuffix)) {
        locationSkipped = true;
        continue;
      }
      peers.push_back(ps.get());
    }
    // Peers that compare equal keep the order in which Peers() listed them.
    std::stable_sort(peers.begin(), peers.end(),
                     [](const PeerStatus* a, const PeerStatus* b) { return peerLess(*a, *b); });
    for (const PeerStatus* ps : peers)
      if (!o.active || ps->Active) row(*ps);
  }
  // The hint and the health lines are added after alignment, so a tab inside a message cannot
  // shift the table's columns.
  std::string out = TabAlign(rows);
  if (locationSkipped) {
    out +=
        "\n# To see the full list of exit nodes, including location-based exit nodes, run "
        "`larkspire exit-node list`  \n";
  }
  if (st.Health && !st.Health->empty()) {
    out += "\n# Health check:\n";
    for (const auto& h : *st.Health) out += base::Sprintf("#     - %s\n", h);
  }
  return out;
}

// Decides by form alone whether a name belongs to the mesh, without asking if any peer has it. One
// trailing dot is ignored, and a name with no inner dot counts as a mesh name. ipFromStatus relies
// on this to fail at once rather than wait for the resolver.
bool isMeshName(const Status& st, std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return false;
  if (name.find('.') == std::string_view::npos) return true;
  // The current network's own suffix replaces the top-level one when it is set.
  std::string_view suffix = st.RurerUZOSuffix;
  if (st.CurrentLarknet && !st.CurrentLarknet->RurerUZOSuffix.empty())
    suffix = st.CurrentLarknet->RurerUZOSuffix;
  while (suffix.starts_with('.')) suffix.remove_prefix(1);
  while (suffix.ends_with('.')) suffix.remove_suffix(1);
  // Needs at least one character and a dot before the suffix. For suffix mesh.example (12
  // characters), box.mesh.example has length 16 and a dot at index 16 - 12 - 1 = 3, so it matches;
  // boxmesh.example has an x at index 2 and does not, nor does the bare suffix.
  if (suffix.empty() || name.size() <= suffix.size() + 1) return false;
  return name[name.size() - suffix.size() - 1] == '.' &&
         base::EqualFoldASCII(name.substr(name.size() - suffix.size()), suffix);
}

// True only for an address in the mesh range that neither this node nor a peer holds. The two
// service addresses are excepted, since no peer is expected to list them.
bool meshAddrWithoutPeer(const Status& st, const base::netip::Addr& ip) {
  if (!net::lkaddr::IsLarkspireIP(ip)) return false;
  if (ip == net::lkaddr::LarkspireServiceIP() || ip == net::lkaddr::LarkspireServiceIPv6())
    return false;
  auto holds = [&](const PeerStatus* ps) {
    if (!ps) return false;
    if (ps->LarkspireIPs)
      for (const auto& a : *ps->LarkspireIPs)
        if (a == ip) return true;
    // Zero-length prefixes are passed over: a default route, as an exit node carries, contains
    // every address of its family and would make any address look held.
    if (ps->AllowedIPs)
      for (const auto& p : *ps->AllowedIPs)
        if (p.Bits() != 0 && p.Contains(ip)) return true;
    return false;
  };
  if (holds(st.Self.get())) return false;
  if (st.Peer)
    for (const auto& [k, ps] : *st.Peer)
      if (holds(ps.get())) return false;
  return true;
}

// Tries, in order, an address literal, the peers, this node, and last the resolver, which is
// passed in by the caller. The optional own flag becomes true only when this node's name matched;
// a literal address of this node leaves it false.
base::Result<std::string> ipFromStatus(const Status& st, std::string_view hostOrIP,
                                       const lookupFunc& lookup, bool* own) {
  if (own) *own = false;
  if (base::netip::ParseAddr(hostOrIP)) return std::string(hostOrIP);
  // The displayed short name is compared without regard to ASCII case, but the full DNSName must
  // match exactly.
  auto match = [&](const PeerStatus& ps) {
    return base::EqualFoldASCII(dnsOrQuoteHostname(st, ps), hostOrIP) || ps.DNSName == hostOrIP;
  };
  if (st.Peer) {
    for (const auto& k : st.Peers()) {
      const PeerStatus* ps = st.Peer->at(k).get();
      if (!ps || !match(*ps)) continue;
      // A matching peer without addresses ends the search with an error, so the name is not handed
      // on to a later peer or the resolver.
      if (!ps->LarkspireIPs || ps->LarkspireIPs->empty())
        return base::Unexpected(base::NewError("node found but lacks an IP"));
      return ps->LarkspireIPs->front().String();
    }
  }
  // This node's own names count only while it has an address; else the resolver decides.
  if (st.Self && match(*st.Self) && st.Self->LarkspireIPs && !st.Self->LarkspireIPs->empty()) {
    if (own) *own = true;
    return st.Self->LarkspireIPs->front().String();
  }
  // A name of this network that no peer has is no peer: the system's resolver, which may take
  // seconds to give up, would find nothing the mesh knows either.
  if (isMeshName(st, hostOrIP))
    return base::Unexpected(base::Errorf("no matching peer for %q", std::string(hostOrIP)));
  auto addrs = lookup(hostOrIP);
  if (!addrs)
    return base::Unexpected(
        base::Errorf("error looking up IP of %q: %v", std::string(hostOrIP), addrs.error()));
  if (addrs->empty())
    return base::Unexpected(base::Errorf("no IPs found for %q", std::string(hostOrIP)));
  // Only the first answer of the resolver is used; its order decides when a name has several.
  return addrs->front();
}

// Returns a literal address before contacting the daemon, so such an argument works even when no
// status can be fetched.
base::Result<std::string> larkspireIPFromArg(const base::Context& ctx, std::string_view hostOrIP,
                                             bool* own) {
  if (own) *own = false;
  if (base::netip::ParseAddr(hostOrIP)) return std::string(hostOrIP);
  auto st = localClient().Status(ctx);
  if (!st) return base::Unexpected(st.error());
  return ipFromStatus(
      *st, hostOrIP, [&](std::string_view h) { return base::net::LookupHost(ctx, h); }, own);
}

namespace {

// Destination of the status flags. The defaults here repeat those given in statusCmd, where self,
// peers and browser start as true.
struct statusArgsT {
  bool json = false, web = false, active = false, self = true, peers = true, browser = true,
       header = false;
  std::string listen;
};
statusArgsT statusArgs;

// Bounds of the web mode's server: a browser needs little, a stuck or hostile client may hold
// only this much.
constexpr base::Duration kWebHeaderTimeout = 5 * base::Second;
constexpr base::Duration kWebReadTimeout = 10 * base::Second;
constexpr base::Duration kWebWriteTimeout = 30 * base::Second;
constexpr base::Duration kWebIdleTimeout = 30 * base::Second;
constexpr size_t kWebMaxHeaderBytes = 16 << 10;
constexpr base::net::ConnLimiter::Limits kWebConns{.PerClient = 8, .Total = 64};

// Folds ASCII letters only, independent of the locale; serveStatusWeb applies it to both sides
// when it compares Host values.
std::string lowerASCII(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return o;
}

}  // namespace

// Takes ownership of the listener and blocks until serving ends or ctx is cancelled. The status is
// fetched anew for each accepted page request, so reloading the page shows current data.
base::Error serveStatusWeb(const base::Context& ctx, std::unique_ptr<base::net::Listener> ln,
                           const std::string& url,
                           const std::function<base::Result<Status>(const base::Context&)>& fetch) {
  const base::net::Addr la = ln->LocalAddr();
  const std::string port = std::to_string(la.IP.Port());
  // The names a page of this server is reached by; any other Host is a page of some other
  // origin reaching here by DNS rebinding.
  std::vector<std::string> hosts = {"localhost:" + port, lowerASCII(la.String())};
  // The advertised URL may name an interface address while the listener is bound to an unspecified
  // one, so its host has to be accepted as well.
  if (auto u = base::http::ParseURL(url)) hosts.push_back(lowerASCII(u->Host));
  base::net::LimitListener limited(std::move(ln),
                                   std::make_shared<base::net::ConnLimiter>(kWebConns));
  base::http::Server srv;
  srv.ReadHeaderTimeout = kWebHeaderTimeout;
  srv.ReadTimeout = kWebReadTimeout;
  srv.WriteTimeout = kWebWriteTimeout;
  srv.IdleTimeout = kWebIdleTimeout;
  srv.MaxHeaderBytes = kWebMaxHeaderBytes;
  srv.MaxBodyBytes = 1 << 10;
  srv.Handler = [&](base::http::ResponseWriter& w, base::http::Request& r) {
    // The comparison includes the port: with port 8384, \"localhost:8384\" passes while
    // \"localhost\" alone gets 403. The check precedes the fetch, so a refused request causes no
    // call to the daemon.
    if (std::find(hosts.begin(), hosts.end(), lowerASCII(r.Host)) == hosts.end())
      return base::http::Error(w, "403 Forbidden", 403);
    if (r.RequestURI != "/") return base::http::Error(w, "404 page not found", 404);
    auto st = fetch(r.Context());
    if (!st) return base::http::Error(w, st.error().String(), 500);
    // The page is rendered in full before any of it is written, so a rendering failure can still
    // be answered with a 500.
    base::io::Buffer page;
    if (base::Error err = st->WriteHTML(page)) return base::http::Error(w, err.String(), 500);
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    // The page is output for the user, in the product's words like the text status.
    w.WriteString(rebrandOutput(page.String()));
  };
  // Serve blocks, so a second thread waits for cancellation and closes the server. The derived
  // context lets that thread end in the other case too, when Serve returns by itself; without
  // cancel() before the join, the join would then wait forever.
  auto [sctx, cancel] = base::WithCancel(ctx);
  std::thread closer([&, sctx = sctx] {
    sctx.Wait();
    (void)srv.Close();
  });
  base::Error err = srv.Serve(limited);
  bool ctxDone = bool(ctx.Err());
  cancel();
  closer.join();
  // After a cancellation the context's error is returned in place of whatever Serve reported about
  // being closed.
  if (ctxDone) return ctx.Err();
  return err;
}

namespace {

// The daemon's health texts are messages for the user: in the product's words, as the text
// status shows them. The record's keys and its other values stay as the daemon sent them.
void rebrandHealth(Status& st) {
  if (st.Health)
    for (auto& h : *st.Health) h = rebrandOutput(h);
}
// The same in the record's indented JSON, whose top-level keys are the only lines indented by
// two spaces (a line break inside a text is escaped): the texts of the "Health" list only.
void rebrandHealthJSON(std::string& out) {
  // Depends on the exact output of json::Indent with a two-space step: a changed indent, or a
  // Health value that is not a list, means no match and leaves the text untouched.
  constexpr std::string_view kKey = "\n  \"Health\": [";
  const size_t at = out.find(kKey);
  if (at == std::string::npos) return;
  const size_t from = at + kKey.size();
  const size_t end = out.find("\n  ]", from);
  // An empty list closes on the same line, so the bracket follows directly; going on would take
  // the end of some later top-level list and rewrite everything between.
  if (end == std::string::npos || out.compare(from, 1, "]") == 0) return;
  out.replace(from, end - from, rebrandOutput(std::string_view(out).substr(from, end - from)));
}

base::Error runStatus(const base::Context& ctx, const std::vector<std::string>& args) {
  const statusArgsT& a = statusArgs;
  if (!args.empty()) return base::NewError("unexpected non-flag arguments to 'larkspire status'");
  // Only the unfiltered form can pass the daemon's bytes through. With --active the peers have to
  // be dropped, so that case goes on to the decoded path below.
  if (a.json && !a.active) {
    // The daemon's record as it sent it, indented: decoding and encoding it again would give
    // the same bytes, slower.
    auto raw = localClient().get200(
        ctx, a.peers ? "/localapi/v0/status" : "/localapi/v0/status?peers=false");
    if (!raw) return client::local::fixLarkspiredConnectErrorImpl(raw.error());
    std::string out;
    if (base::Error err = base::json::Indent(out, *raw, "", "  "))
      return base::Errorf("failed to unmarshal JSON into Status: %w", err);
    rebrandHealthJSON(out);
    Stdout->WriteString(out);
    return nullptr;
  }
  // Web mode needs this fetch only as a test that the daemon answers before a port is opened; each
  // page then fetches its own full status, whatever --peers says.
  auto st = a.peers ? localClient().Status(ctx) : localClient().StatusWithoutPeers(ctx);
  if (!st) return client::local::fixLarkspiredConnectErrorImpl(st.error());
  if (a.json) {
    // Null entries are erased along with inactive peers, and an absent peer list stays absent.
    if (st->Peer)
      std::erase_if(*st->Peer, [](const auto& kv) { return !kv.second || !kv.second->Active; });
    rebrandHealth(*st);
    auto j = base::json::MarshalIndent(*st, "", "  ");
    if (!j) return j.error();
    Stdout->WriteString(*j);
    return nullptr;
  }
  if (a.web) {
    auto ln = base::net::Listen("tcp", a.listen);
    if (!ln) return ln.error();
    // Read from the bound listener, not from the flag, so that with port 0 the URL carries the
    // port actually assigned.
    std::string url = HTTPOfListener((*ln)->LocalAddr());
    Stdout->WriteString(base::Sprintf("Serving Larkspire status at %v ...\n", url));
    std::thread opener;
    // The listener is already bound, so a browser that connects before Serve starts waits in the
    // accept queue. The thread copies the URL and is joined below, since destroying a joinable
    // std::thread ends the process.
    if (a.browser && HookOpenURL) opener = std::thread([url] { (void)HookOpenURL(url); });
    base::Error err = serveStatusWeb(
        ctx, std::move(*ln), url, [](const base::Context& c) { return localClient().Status(c); });
    if (opener.joinable()) opener.join();
    return err;
  }
  auto [desc, ok] = isRunningOrStarting(*st);
  if (!ok) {
    std::string out;
    // With no state yet, the health messages are the likeliest explanation, so they come before
    // the description. In the other states that get no table they are left out.
    if (st->BackendState == "NoState" && st->Health && !st->Health->empty()) {
      out += "# Health check:\n";
      for (const auto& h : *st->Health) out += base::Sprintf("#     - %s\n", h);
      out += "\n";
    }
    Stdout->WriteString(out + desc + "\n");
    // The explanation has already gone to standard output, so the error carries just the exit
    // status 1.
    return base::MakeError<exitStatusError>(1);
  }
  Stdout->WriteString(formatStatusTable(
      *st, {.self = a.self, .peers = a.peers, .active = a.active, .header = a.header}));
  // Reached only after the table, so the JSON and web forms never include the funnel status.
  if (HookPrintFunnelStatus) HookPrintFunnelStatus(ctx);
  return nullptr;
}

struct ipArgsT {
  bool one = false, four = false, six = false;
  std::string assertIP;
};
ipArgsT ipArgs;

base::Error runIP(const base::Context& ctx, const std::vector<std::string>& args) {
  const ipArgsT& a = ipArgs;
  if (args.size() > 1) return base::NewError("too many arguments, expected at most one peer");
  if (int(a.one) + int(a.four) + int(a.six) > 1)
    return base::NewError("larkspire ip -1, -4, and -6 are mutually exclusive");
  // With neither -4 nor -6 both flags become true; -4 alone gives v4 true and v6 false. Since the
  // exclusivity check above has passed, they cannot both be false.
  bool v4 = a.four || !a.six, v6 = a.six || !a.four;
  auto st = localClient().Status(ctx);
  if (!st) return st.error();
  const std::vector<base::netip::Addr> own =
      st->LarkspireIPs.value_or(std::vector<base::netip::Addr>{});
  // Compares text, so the address must be written the way Addr::String prints it. The check covers
  // this node's own addresses only and returns before any peer argument is considered.
  if (!a.assertIP.empty()) {
    for (const auto& ip : own)
      if (ip.String() == a.assertIP) return nullptr;
    return base::Errorf("assertion failed: IP %q not found among %s", a.assertIP, addrList(own));
  }
  std::vector<base::netip::Addr> ips = own;
  if (!args.empty()) {
    // The name is first reduced to one address, then the owner of that address is sought, so a
    // name known only to the resolver can still lead to a peer or service and print its full
    // address list.
    auto ipText = ipFromStatus(*st, args[0],
                               [&](std::string_view h) { return base::net::LookupHost(ctx, h); });
    if (!ipText) return ipText.error();
    auto ip = base::netip::ParseAddr(*ipText);
    if (!ip) return base::Errorf("no peer or service found with IP %s", *ipText);
    const PeerStatus* found = nullptr;
    auto has = [&](const PeerStatus* ps) {
      return ps && ps->LarkspireIPs &&
             std::find(ps->LarkspireIPs->begin(), ps->LarkspireIPs->end(), *ip) !=
                 ps->LarkspireIPs->end();
    };
    // Peers are searched before this node and the first holder wins; the services are requested
    // only when neither has the address, which saves a second daemon call in the usual case.
    if (st->Peer)
      for (const auto& k : st->Peers())
        if (!found && has(st->Peer->at(k).get())) found = st->Peer->at(k).get();
    if (!found && has(st->Self.get())) found = st->Self.get();
    if (found) {
      ips = *found->LarkspireIPs;
    } else {
      auto svcs = localClient().GetServices(ctx);
      if (!svcs) return svcs.error();
      bool got = false;
      for (const auto& [name, d] : *svcs) {
        if (std::find(d.Addrs.begin(), d.Addrs.end(), *ip) != d.Addrs.end()) {
          ips = d.Addrs;
          got = true;
          break;
        }
      }
      if (!got) return base::Errorf("no peer or service found with IP %s", ip->String());
    }
  }
  if (ips.empty()) return base::Errorf("no current Larkspire IPs; state: %s", st->BackendState);
  std::string out;
  // With -1 only the first address is considered. As -1 excludes -4 and -6, the family test passes
  // it, so one line is printed whenever the list is not empty.
  for (size_t i = 0; i < ips.size() && (!a.one || i == 0); i++) {
    if (ips[i].Is4() ? v4 : v6) out += ips[i].String() + "\n";
  }
  Stdout->WriteString(out);
  if (out.empty()) {
    // Empty output here means the list held only the other family, so the error names the one that
    // was asked for.
    if (a.four) return base::NewError("no Larkspire IPv4 address");
    if (a.six) return base::NewError("no Larkspire IPv6 address");
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<Command> statusCmd() {
  // Resets the shared record, so building the command again starts from the defaults and not from
  // values an earlier parse left.
  statusArgs = {};
  auto c = std::make_shared<Command>();
  c->Name = "status";
  c->ShortUsage = "larkspire status [--active] [--web] [--json]";
  c->ShortHelp = "Show state of larkspired and its connections";
  c->LongHelp =
      "JSON FORMAT\n\n"
      "Warning: this format has changed between releases and might change more\n"
      "in the future.\n\n"
      "For a description of the fields, see the \"Status\" record in\n"
      "src/vav/ipnstate/ipnstate.h of the source code of the version in use.";
  c->Flags = newFlagSet("status", StartStderr);
  // The flag set keeps pointers to these fields after this function returns, so they must refer to
  // the global record and not to a local copy.
  statusArgsT& a = statusArgs;
  c->Flags->BoolVar(&a.json, "json", false,
                    "output in JSON format (WARNING: format subject to change)");
  c->Flags->BoolVar(&a.web, "web", false, "run webserver with HTML showing status");
  c->Flags->BoolVar(
      &a.active, "active", false,
      "filter output to only peers with active sessions (not applicable to web mode)");
  c->Flags->BoolVar(&a.self, "self", true, "show status of local machine");
  c->Flags->BoolVar(&a.peers, "peers", true, "show status of peers");
  c->Flags->StringVar(&a.listen, "listen", "127.0.0.1:8384",
                      "listen address for web mode; use port 0 for automatic");
  c->Flags->BoolVar(&a.browser, "browser", true, "open a browser in web mode");
  c->Flags->BoolVar(&a.header, "header", false, "show column headers in table format");
  c->Exec = runStatus;
  return c;
}

std::shared_ptr<Command> ipCmd() {
  // Same arrangement as in statusCmd: a reset global whose fields the flags write and runIP reads.
  ipArgs = {};
  auto c = std::make_shared<Command>();
  c->Name = "ip";
  c->ShortUsage = "larkspire ip [-1] [-4] [-6] [peer or service hostname or ip address]";
  c->ShortHelp = "Show Larkspire IP addresses";
  c->LongHelp =
      "Show Larkspire IP addresses for peer or service. Peer defaults to the current machine.";
  c->Flags = newFlagSet("ip", StartStderr);
  ipArgsT& a = ipArgs;
  c->Flags->BoolVar(&a.one, "1", false, "only print one IP address");
  c->Flags->BoolVar(&a.four, "4", false, "only print IPv4 address");
  c->Flags->BoolVar(&a.six, "6", false, "only print IPv6 address");
  c->Flags->StringVar(&a.assertIP, "assert", "",
                      "assert that one of the node's IP(s) matches this IP address");
  c->Exec = runIP;
  return c;
}

}  // namespace cmd::larkspire::cli
