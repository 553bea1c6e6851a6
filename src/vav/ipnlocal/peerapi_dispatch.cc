// The peer API's dispatch: the request checks, the browser-hardening headers, the order in which
// handlers are tried, and the built-in debug pages and greeting page.

#include <algorithm>
#include <cctype>
#include <unistd.h>

#include "base/format.h"
#include "base/http/handler.h"
#include "base/http/status.h"
#include "base/json/json.h"
#include "base/reflect.h"
#include "base/stack.h"
#include "base/strings.h"
#include "envknob/envknob.h"
#include "health/tracker.h"
#include "hostinfo/hostinfo.h"
#include "larkcfg/hostinfo.h"
#include "larkcfg/peercap/peercap.h"
#include "lkd/lkd.h"
#include "net/netmon/netmon.h"
#include "net/netmon/state.h"
#include "util/clientmetric/clientmetric.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/peerapi.h"
#include "vav/ipnlocal/peerapi_handlers.h"
#include "wgengine/magicsock/conn.h"

extern char** environ;

namespace ipnlocal {

namespace {

using base::netip::Addr;

auto* metricInvalidRequests = util::clientmetric::NewCounter("peerapi_invalid_requests");
auto* metricDNSCalls = util::clientmetric::NewCounter("peerapi_dns");

constexpr std::string_view kNoDebug = "denied; no debug access";
constexpr size_t kMaxGoroutineDump = 2 << 20;

void setSecurityHeaders(base::http::Header& h) {
  h.Set("Content-Security-Policy",
        "default-src 'none'; frame-ancestors 'none'; script-src 'none'; script-src-elem 'none'; "
        "script-src-attr 'none'; style-src 'unsafe-inline'");
  h.Set("X-Frame-Options", "DENY");
  h.Set("X-Content-Type-Options", "nosniff");
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether some line of the header lists token as a bare item of its comma-separated list.
bool headerHasToken(const base::http::Header& h, std::string_view key, std::string_view token) {
  for (const std::string& line : h.Values(key)) {
    std::string_view rest = line;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view item = trimBlanks(rest.substr(0, comma));
      if (equalFold(item, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The process's command line, one entry per argument.
std::vector<std::string> processArgs() {
  std::vector<std::string> out;
  std::string raw;
  if (FILE* f = fopen("/proc/self/cmdline", "rbe")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) raw.append(buf, n);
    fclose(f);
  }
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

struct envPage {
  larkcfg::Hostinfo Hostinfo;
  int Uid = -1;
  std::vector<std::string> Args;
  std::vector<std::string> Env;
  LK_RECORD(envPage, LK_FIELD(Hostinfo), LK_FIELD(Uid), LK_FIELD(Args), LK_FIELD(Env));
};

bool nameIsSecret(std::string_view name) {
  std::string up(name);
  for (char& c : up) c = char(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view w : {"KEY", "TOKEN", "SECRET", "PASS", "AUTH"}) {
    if (up.find(w) != std::string::npos) return true;
  }
  return false;
}

// v with the password of every "scheme://user:password@host" replaced by "xxxxx".
std::string redactURLPasswords(std::string v) {
  static constexpr std::string_view kRedacted = "xxxxx";
  for (size_t pos = 0; (pos = v.find("://", pos)) != std::string::npos;) {
    const size_t start = pos + 3;
    // The user info ends at the last '@' before the value's next list separator, so that a
    // password holding an unescaped '/' or '?' is covered too.
    size_t end = v.find_first_of(", \t;", start);
    if (end == std::string::npos) end = v.size();
    const size_t at = end > start ? v.rfind('@', end - 1) : std::string::npos;
    if (at == std::string::npos || at < start) {
      pos = start;
      continue;
    }
    const size_t colon = v.find(':', start);
    if (colon != std::string::npos && colon < at) {
      v.replace(colon + 1, at - colon - 1, kRedacted);
      pos = colon + 1 + kRedacted.size() + 1;
    } else {
      pos = at + 1;
    }
  }
  return v;
}

}  // namespace

std::vector<std::string> redactEnv(std::vector<std::string> env) {
  for (std::string& e : env) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    if (nameIsSecret(std::string_view(e).substr(0, eq))) {
      e.replace(eq + 1, std::string::npos, "[redacted]");
    } else {
      e = e.substr(0, eq + 1) + redactURLPasswords(e.substr(eq + 1));
    }
  }
  return env;
}

bool isAddressValid(const Addr& addr, const larkcfg::NodeView& self,
                    const larkcfg::NodeView& peer) {
  if (!addr.IsValid()) return false;
  const Addr a = addr.WithZone("");
  if (peer.Valid()) {
    if (peer->SelfNodeV4MasqAddrForThisPeer && a.Is4()) {
      return a == *peer->SelfNodeV4MasqAddrForThisPeer;
    }
    if (peer->SelfNodeV6MasqAddrForThisPeer && a.Is6()) {
      return a == *peer->SelfNodeV6MasqAddrForThisPeer;
    }
  }
  if (!self.Valid() || !self->Addresses) return false;
  const auto want = base::netip::PrefixFrom(a, a.BitLen());
  return std::find(self->Addresses->begin(), self->Addresses->end(), want) !=
         self->Addresses->end();
}

base::Error validateHost(std::string_view host, const larkcfg::NodeView& self,
                         const larkcfg::NodeView& peer) {
  if (host == "peer") return nullptr;
  auto ap = base::netip::ParseAddrPort(host);
  if (!ap) return ap.error();
  if (!isAddressValid(ap->Addr(), self, peer)) {
    return base::Errorf("%v not found in self addresses", ap->Addr());
  }
  return nullptr;
}

base::Error validatePeerAPIRequest(const base::http::Request& r, const larkcfg::NodeView& self,
                                   const larkcfg::NodeView& peer) {
  if (!r.Header.Get("Referer").empty()) return base::NewError("unexpected Referer");
  if (!r.Header.Get("Origin").empty()) return base::NewError("unexpected Origin");
  return validateHost(r.Host, self, peer);
}

bool peerAPIRequestShouldGetSecurityHeaders(const base::http::Request& r) {
  if (headerHasToken(r.Header, "Accept-Encoding", "deflate")) return true;
  const std::string ua = r.Header.Get("User-Agent");
  if (ua.starts_with("Mozilla/")) return true;
  if (std::count(ua.begin(), ua.end(), ' ') > 2) return true;
  return !r.Header.Get("Accept-Language").empty();
}

bool peerAPIHandler::peerHasCap(std::string_view cap) const {
  return larkcfg::HasCapability(PeerCaps(), cap);
}

bool peerAPIHandler::canIngress() const {
  static const envknob::Knob<bool> allowSelf = envknob::RegisterBool("LK_ALLOW_SELF_INGRESS");
  return peerHasCap(larkcfg::peercap::kIngress) || (allowSelf() && isSelf);
}

namespace {

// The built-in pages other than DNS, each behind the debug check.
void handleServeEnv(base::http::ResponseWriter& w) {
  envPage page;
  page.Hostinfo = hostinfo::New();
  page.Args = processArgs();
  for (char** e = environ; e && *e; ++e) page.Env.emplace_back(*e);
  page.Env = redactEnv(std::move(page.Env));
  auto out = base::json::Marshal(page);
  if (!out) {
    base::http::Error(w, out.error().String(), base::http::StatusInternalServerError);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  *out += '\n';
  w.WriteString(*out);
}

void handleServeMetrics(base::http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain");
  util::clientmetric::WritePrometheusExpositionFormat(w);
}

void handleServeSockStats(base::http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteString(
      "<!DOCTYPE html><h1>Socket Stats</h1>\nSocket stats are not available for this client\n");
}

void handleServeGoroutines(base::http::ResponseWriter& w) {
  std::string dump = base::AllStacks();
  if (dump.size() > kMaxGoroutineDump) dump.resize(kMaxGoroutineDump);
  w.WriteString(dump);
}

void handleServeInterfaces(base::http::ResponseWriter& w, LocalBackend& b) {
  using base::HTMLEscape;
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string out = "<h1>Interfaces</h1>\n";
  auto& src = net::netmon::DefaultStateSources();
  auto dr = src.DefaultRoute ? src.DefaultRoute() : net::netmon::DefaultRoute();
  if (!dr) {
    out += base::Sprintf("<h3>Could not get the default route: %s</h3>\n",
                         HTMLEscape(dr.error().String()));
  } else {
    out += base::Sprintf("<h3>Default route is %q(%d)</h3>\n", HTMLEscape(dr->InterfaceName),
                         dr->InterfaceIndex);
  }
  std::shared_ptr<net::netmon::Monitor> mon;
  if (b.Sys()) {
    if (auto m = b.Sys()->NetMon.GetOK()) mon = *m;
  }
  if (mon) {
    auto cg = mon->HasCGNATInterface();
    if (!cg) {
      out += base::Sprintf("<p>Could not check for CGNAT interfaces: %s</p>\n",
                           HTMLEscape(cg.error().String()));
    } else if (*cg) {
      out += "<p>There is another interface using the CGNAT range.</p>\n";
    }
  }
  auto ifs = src.Interfaces ? src.Interfaces() : net::netmon::GetInterfaceList();
  if (!ifs) {
    out += base::Sprintf("Could not get interfaces: %s\n", HTMLEscape(ifs.error().String()));
    w.WriteString(out);
    return;
  }
  out += "<table style='border-collapse: collapse' border=1 cellspacing=0 cellpadding=2>\n<tr>";
  for (const char* h : {"Index", "Name", "MTU", "Flags", "Addrs", "Extra"}) {
    out += base::Sprintf("<th>%v</th> ", h);
  }
  out += "</tr>\n";
  net::netmon::ForeachInterface(
      *ifs, [&](const net::netmon::Interface& iface, const std::vector<base::netip::Prefix>& ps) {
        const net::netmon::OSInterface os = iface.OS.value_or(net::netmon::OSInterface{});
        std::string addrs = "[";
        for (size_t i = 0; i < ps.size(); ++i) addrs += (i ? " " : "") + ps[i].String();
        addrs += "]";
        out += "<tr>";
        for (const std::string& cell :
             {std::to_string(os.Index), os.Name, std::to_string(os.MTU),
              net::netmon::FlagsString(os.Flags), addrs}) {
          out += "<td>" + HTMLEscape(cell) + "</td> ";
        }
        out += "</tr>\n";
      });
  out += "</table>\n";
  w.WriteString(out);
}

}  // namespace

void peerAPIHandler::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) {
  if (base::Error err = validatePeerAPIRequest(r, selfNode, peerNode)) {
    metricInvalidRequests->Add(1);
    Logf()("invalid request from %v: %v", remoteAddr, err);
    base::http::Error(w, "invalid peerapi request", base::http::StatusForbidden);
    return;
  }
  if (peerAPIRequestShouldGetSecurityHeaders(r)) setSecurityHeaders(w.Header());
  boundBody(r);
  const std::string& path = r.URL.Path;
  if (const PeerAPIHandlerFunc* h = peerAPIHandlerPrefixFor(path)) {
    (*h)(*this, w, r);
    return;
  }
  if (path.starts_with("/dns-query")) {
    metricDNSCalls->Add(1);
    handleDNSQuery(w, r);
    return;
  }
  // The debug pages; "/v0/dnsfwd" checks access itself.
  using Page = void (*)(peerAPIHandler&, base::http::ResponseWriter&, base::http::Request&);
  static const std::pair<std::string_view, Page> kBuiltIn[] = {
      {"/v0/env", [](peerAPIHandler&, base::http::ResponseWriter& w,
                     base::http::Request&) { handleServeEnv(w); }},
      {"/v0/dnsfwd", nullptr},
      {"/v0/metrics", [](peerAPIHandler&, base::http::ResponseWriter& w,
                         base::http::Request&) { handleServeMetrics(w); }},
      {"/v0/magicsock",
       [](peerAPIHandler& h, base::http::ResponseWriter& w, base::http::Request& r) {
         std::shared_ptr<wgengine::magicsock::Conn> ms;
         if (h.ps->b.Sys()) {
           if (auto m = h.ps->b.Sys()->MagicSock.GetOK()) ms = *m;
         }
         if (!ms) {
           base::http::Error(w, "not wired up", base::http::StatusInternalServerError);
           return;
         }
         ms->ServeHTTPDebug(w, r);
       }},
      {"/v0/sockstats", [](peerAPIHandler&, base::http::ResponseWriter& w,
                           base::http::Request&) { handleServeSockStats(w); }},
      {"/v0/goroutines", [](peerAPIHandler&, base::http::ResponseWriter& w,
                            base::http::Request&) { handleServeGoroutines(w); }},
      {"/v0/interfaces", [](peerAPIHandler& h, base::http::ResponseWriter& w,
                            base::http::Request&) { handleServeInterfaces(w, h.ps->b); }},
  };
  for (const auto& [p, page] : kBuiltIn) {
    if (path != p) continue;
    if (!page) {
      handleServeDNSFwd(w, r);
    } else if (!CanDebug()) {
      base::http::Error(w, kNoDebug, base::http::StatusForbidden);
    } else {
      page(*this, w, r);
    }
    return;
  }
  if (const PeerAPIHandlerFunc* h = peerAPIHandlerFor(path)) {
    (*h)(*this, w, r);
    return;
  }
  if (path == "/") {
    std::string page = base::Sprintf(
        "<html>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<body>\n<h1>Hello, %s (%v)</h1>\nThis is my Larkspire device. Your device is %v.\n",
        base::HTMLEscape(peerUser.DisplayName), remoteAddr.Addr(),
        base::HTMLEscape(peerNode.Valid() ? peerNode->ComputedName : std::string()));
    if (isSelf) page += "<p>You are the owner of this node.\n";
    w.WriteString(page);
    return;
  }
  base::http::Error(w, "unsupported peerapi path", base::http::StatusNotFound);
}

void peerAPIHandler::handleServeDNSFwd(base::http::ResponseWriter& w, base::http::Request& r) {
  if (!CanDebug()) {
    base::http::Error(w, kNoDebug, base::http::StatusForbidden);
    return;
  }
  base::http::Handler h = health::DebugHandler("dnsfwd");
  if (!h) {
    base::http::Error(w, "not wired up", base::http::StatusInternalServerError);
    return;
  }
  h(w, r);
}

}  // namespace ipnlocal
