// LocalAPI routes about names and services: TLS certificates for the node's names, the DNS
// configuration and queries, the VARU map, the network map's services, the app connector's
// routes and the suggested exit node.
#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "appc/appc.h"
#include "base/http/handler.h"
#include "base/time.h"
#include "lkweb/lkweb.h"
#include "net/dns/config.h"
#include "types/netmap/netmap.h"
#include "vav/ipnlocal/hooks.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/localapi/frame.h"
#include "vav/localapi/routes_peers.h"
#include "vav/state_store.h"

namespace localapi {

using base::http::Error;

namespace {

// Must agree with the path under which the cert/ route is served, since the handler cuts exactly
// this prefix off to get the domain.
constexpr std::string_view kCertPrefix = "/localapi/v0/cert/";

// The DNS query types the dns-query route accepts, by their upper-case names.
std::optional<uint16_t> dnsType(std::string_view s) {
  // Names are compared exactly, so callers must pass them in upper case. A type not in the table
  // gives nullopt, and 255 is known here as ALL, so ANY is not found.
  static constexpr std::pair<std::string_view, uint16_t> kTypes[] = {
      {"A", 1},     {"NS", 2},     {"CNAME", 5},  {"SOA", 6},   {"WKS", 11},
      {"PTR", 12},  {"HINFO", 13}, {"MINFO", 14}, {"MX", 15},   {"TXT", 16},
      {"AAAA", 28}, {"SRV", 33},   {"OPT", 41},   {"ALL", 255},
  };
  for (const auto& [name, t] : kTypes) {
    if (name == s) return t;
  }
  return std::nullopt;
}

void writeBytes(base::http::ResponseWriter& w, const std::vector<uint8_t>& b) {
  (void)w.Write(std::span(b.data(), b.size()));
}

void serveCert(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  // This test passes with either permission, so PermitCert is enough without write access.
  if (!h.PermitWrite && !h.PermitCert) return Error(w, "cert access denied", 403);
  // This also protects the substr below, which would throw if the path were shorter than the
  // prefix.
  if (!r.URL.Path.starts_with(kCertPrefix)) {
    return Error(w, "internal handler config wired wrong", 500);
  }
  // Stays zero when min_validity is absent or empty. A value that is present must parse, or the
  // answer is 400.
  base::Duration minValidity{};
  if (const std::string mv = QueryParam(r, "min_validity"); !mv.empty()) {
    auto d = base::ParseDuration(mv);
    if (!d) return Error(w, base::Sprintf("invalid validity parameter: %v", d.error()), 400);
    minValidity = *d;
  }
  // Whatever follows the prefix is the domain: /localapi/v0/cert/host.example gives host.example.
  // No further check is made here, and the backend gets the text as it stands.
  const std::string domain = r.URL.Path.substr(kCertPrefix.size());
  auto pair = h.LocalBackend()->GetCertPEMWithValidity(r.Context(), domain, minValidity);
  if (!pair) {
    // An error that carries its own HTTP answer decides the code, message and headers. Other
    // errors become 500.
    if (const auto* hs = base::As<lkweb::HTTPStatuser>(pair.error())) {
      lkweb::HTTPError he = hs->HTTPStatus();
      for (const auto& [k, vs] : he.Header) {
        // The headers must be added before Error sends the status. Add keeps several values under
        // one name, where Set would leave only the last.
        for (const auto& v : vs) w.Header().Add(k, v);
      }
      return Error(w, he.Msg, he.Code);
    }
    return Error(w, pair.error().String(), 500);
  }
  const std::string type = QueryParam(r, "type");
  if (!(type.empty() || type == "cert" || type == "crt" || type == "key" || type == "pair")) {
    return Error(w, "invalid type; want \"cert\" (default), \"key\", or \"pair\"", 400);
  }
  w.Header().Set("Content-Type", "text/plain");
  // For pair both parts are written, key first and certificate second. An empty type, cert and crt
  // give the certificate alone, and key gives the key alone.
  if (type == "key" || type == "pair") writeBytes(w, pair->KeyPEM);
  if (type != "key") writeBytes(w, pair->CertPEM);
}

void serveCertDomains(Handler& h, base::http::ResponseWriter& w, base::http::Request&) {
  if (!h.PermitRead) return Error(w, "cert-domains access denied", 403);
  // Stays unset when there is no network map or it has no domain list, which keeps that case apart
  // from a list that is empty.
  std::optional<std::vector<std::string>> domains;
  if (auto nm = h.LocalBackend()->NetMapNoPeers(); nm && nm->DNS.CertDomains) {
    // The list is copied before sorting, so the order in the backend's network map is not
    // disturbed.
    domains = *nm->DNS.CertDomains;
    std::sort(domains->begin(), domains->end());
  }
  WriteJSON(w, domains, false);
}

void serveDNSConfig(Handler& h, base::http::ResponseWriter& w, base::http::Request&) {
  if (!h.PermitRead) return Error(w, "dns-config access denied", 403);
  auto nm = h.LocalBackend()->NetMapNoPeers();
  if (nm == nullptr) return Error(w, "no netmap", 503);
  WriteJSON(w, nm->DNS, true);
}

void serveDNSOSConfig(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.Method != "GET") return Error(w, "only GET allowed", 405);
  if (!h.PermitWrite) return Error(w, "dns-osconfig dump access denied", 403);
  auto cfg = h.LocalBackend()->GetDNSOSConfig();
  if (!cfg) return Error(w, cfg.error().String(), 500);
  auto bare = [](std::string s) {
    // Removes one trailing dot at most: "corp.example." becomes "corp.example", and a name without
    // a dot at its end is unchanged.
    if (s.ends_with('.')) s.pop_back();
    return s;
  };
  client::larkspire::apitype::DNSOSConfig res;
  // The three lists are created even if nothing is added, so the answer holds empty lists and not
  // unset ones.
  res.Nameservers.emplace();
  res.SearchDomains.emplace();
  res.MatchDomains.emplace();
  for (const auto& ns : cfg->Nameservers) res.Nameservers->push_back(ns.String());
  for (const auto& d : cfg->SearchDomains) res.SearchDomains->push_back(bare(d));
  for (const auto& d : cfg->MatchDomains) res.MatchDomains->push_back(bare(d));
  WriteJSON(w, res, false);
}

void serveDNSQuery(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.Method != "GET") return Error(w, "only GET allowed", 405);
  if (!h.PermitWrite) return Error(w, "dns-query access denied", 403);
  // Type A is the default when no type parameter is given.
  uint16_t qtype = 1;
  if (const std::string t = QueryParam(r, "type"); !t.empty()) {
    // The text is trimmed and put in upper case, so " aaaa " is found as AAAA and gives 28. A type
    // of spaces alone becomes empty, matches nothing and is answered with 400, not with the
    // default.
    std::string up = TrimSpace(t);
    // The lambda takes an unsigned char because std::toupper is undefined for negative values,
    // which a plain char may hold.
    std::transform(up.begin(), up.end(), up.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    auto known = dnsType(up);
    if (!known) return Error(w, "unknown DNS message type: " + up, 400);
    qtype = *known;
  }
  auto res = h.LocalBackend()->QueryDNS(r.Context(), QueryParam(r, "name"), qtype);
  if (!res) return Error(w, res.error().String(), 500);
  client::larkspire::apitype::DNSQueryResponse out;
  out.Bytes = std::move(res->first);
  out.Resolvers = std::move(res->second);
  WriteJSON(w, out, false);
}

void serveSetDNS(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitWrite) return Error(w, "access denied", 403);
  if (r.Method != "POST") return Error(w, "want POST", 400);
  Params p(r);
  if (auto err = h.LocalBackend()->SetDNS(r.Context(), p.Get("name"), p.Get("value"))) {
    return WriteErrorJSON(w, err);
  }
  WriteJSON(w, base::json::Value(base::json::Value::Object{}), false);
}

void serveVARUMap(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.Method != "GET") return Error(w, "want GET", 400);
  larkcfg::VARUMapView m = h.LocalBackend()->VARUMap();
  // Having no map is not an error: a null pointer is written in its place. AsStruct is called only
  // on a valid view.
  WriteJSON(w, m.Valid() ? m.AsStruct() : nullptr, true);
}

void serveServices(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.Method != "GET") return Error(w, "only GET allowed", 405);
  auto nm = h.LocalBackend()->NetMapNoPeers();
  if (nm == nullptr) return Error(w, "no netmap", 503);
  // The local nm keeps the network map alive while Services works on the bare pointer.
  WriteJSON(w, types::netmap::Services(nm.get()), false);
}

void serveAppCRouteInfo(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.Method != "GET") return Error(w, "only GET allowed", 405);
  auto ri = h.LocalBackend()->ReadRouteInfo();
  // Nothing stored yet is the empty record.
  if (!ri && !base::Is(ri.error(), vav::ErrStateMissing)) return WriteErrorJSON(w, ri.error());
  WriteJSON(w, ri ? *ri : appc::RouteInfo{}, false);
}

void serveSuggestExitNode(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.Method != "GET" && r.Method != "POST") return Error(w, "want POST", 405);
  if (r.Method == "POST") {
    Params p(r);
    // The hook may be unset. A requested probe is then skipped without an error, and the
    // suggestion is made from what is already known.
    auto refresh = ipnlocal::HookRouteCheckRefresh.GetOk();
    if (ParseBool(p.Get("probe")).value_or(false) && refresh) {
      // An absent or unreadable timeout is negative: the refresh then uses its default.
      base::Duration timeout = -1 * base::Nanosecond;
      if (auto d = base::ParseDuration(p.Get("timeout")); d) timeout = *d;
      // The refresh runs to its end before the suggestion is asked for. If it fails, the client
      // gets that error and no suggestion.
      if (base::Error err = (*refresh)(*h.LocalBackend(), r.Context(), timeout)) {
        return WriteErrorJSON(w, err);
      }
    }
  }
  // Both methods end here. A GET never probes, and a POST without a true probe value gives the
  // same kind of answer.
  auto res = h.LocalBackend()->SuggestExitNode();
  if (!res) return WriteErrorJSON(w, res.error());
  WriteJSON(w, *res, false);
}

}  // namespace

void registerPeerDNSRoutes(RouteTable& t) {
  // The trailing slash belongs to the route, because the domain follows it as the rest of the
  // path.
  addRoute(t, "cert/", serveCert, {Permit::Write, {}});
  addRoute(t, "cert-domains", serveCertDomains, {Permit::Read, {}});
  addRoute(t, "dns-config", serveDNSConfig, {Permit::Read, {}});
  addRoute(t, "dns-osconfig", serveDNSOSConfig, {Permit::Write, {"GET"}});
  addRoute(t, "dns-query", serveDNSQuery, {Permit::Write, {"GET"}});
  addRoute(t, "set-dns", serveSetDNS, {Permit::Write, {"POST"}});
  addRoute(t, "varumap", serveVARUMap, {Permit::None, {"GET"}});
  addRoute(t, "services", serveServices, {Permit::None, {"GET"}});
  addRoute(t, "appc-route-info", serveAppCRouteInfo, {Permit::None, {"GET"}});
  addRoute(t, "suggest-exit-node", serveSuggestExitNode, {Permit::None, {"GET", "POST"}});
}

}  // namespace localapi
