// LocalAPI routes about peers and identity: who is behind an address, peers and users by ID,
// ID tokens and feature questions for the coordination server, device attributes, and pings.
#include "vav/localapi/routes_peers.h"

#include "vav/localapi/frame.h"

#include <charconv>
#include <memory>
#include <string>

#include "base/http/handler.h"
#include "base/io/io.h"
#include "larkcfg/netlock.h"
#include "larkcfg/services.h"
#include "types/netmap/netmap.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"

namespace localapi {

namespace apitype = client::larkspire::apitype;
using base::http::Error;

// The parse error is dropped on purpose of the lookup: a malformed query is not reported here, and
// a key that was not stored reads as empty, just like an absent one.
std::string QueryParam(const base::http::Request& r, std::string_view key) {
  base::http::Values q;
  (void)base::http::ParseQuery(r.URL.RawQuery, &q);
  return q.Get(key);
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  // A string of white space alone has no first character to keep, so it returns before the length
  // is computed. For " a b " the first kept index is 1 and the last is 3, which gives 3
  // characters, "a b", with the inner space intact.
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

namespace {

// A signed 64-bit decimal greater than zero.
std::optional<int64_t> positiveID(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must be a number. "7" passes, while "0", "-3", "7x", an empty string and a
  // value too large for 64 bits give nullopt, so an absent id parameter is refused by this same
  // test.
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// Sends body as a POST to path over the coordination server's Noise channel and copies the
// server's status and body to w.
void doNoiseRequest(Handler& h, base::http::ResponseWriter& w, const base::Context& ctx,
                    std::string_view path, std::string body, bool jsonType) {
  // The path is appended directly to the host name, so it must begin with a slash. The body is
  // moved into the request and is not usable afterwards.
  auto req = base::http::NewRequestWithString(ctx, "POST", "https://unused" + std::string(path),
                                              std::move(body));
  if (!req) {
    Error(w, req.error().String(), 500);
    return;
  }
  auto res = h.LocalBackend()->DoNoiseRequest(*req);
  // Failing to reach the server is this route's own 500. Once there is a response, the server's
  // status is passed on whatever it is, so an error code may come from either side.
  if (!res) {
    Error(w, res.error().String(), 500);
    return;
  }
  // The type has to be set before WriteHeader, which sends the headers. The server's own headers
  // are not copied.
  if (jsonType) w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(res->StatusCode);
  auto n = base::io::Copy(w, *res->Body);
  // The status has already been sent when copying fails, so the error text can only be added to
  // the end of what was copied. The response body is closed in both cases.
  if (n.err) {
    std::string msg = n.err.String();
    (void)w.Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  }
  (void)res->Body->Close();
}

void serveWhoIs(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitRead) return Error(w, "whois access denied", 403);
  Params p(r);
  const std::string addr = p.Get("addr");
  if (addr.empty()) return Error(w, "missing 'addr' parameter", 400);
  ipnlocal::LocalBackend* b = h.LocalBackend();
  std::optional<std::pair<larkcfg::NodeView, larkcfg::UserProfile>> found;
  // A node key is looked up directly and the proto parameter is then ignored. Other values must be
  // an IP address or an address with a port.
  if (addr.starts_with("nodekey:")) {
    types::key::NodePublic k;
    if (k.UnmarshalText(addr)) return Error(w, "invalid nodekey in 'addr' parameter", 400);
    found = b->WhoIsNodeKey(k);
  } else {
    base::netip::AddrPort ipp;
    // The plain address is tried first and gets port 0. Only when that fails is the text read as
    // address and port.
    if (auto ip = base::netip::ParseAddr(addr)) {
      ipp = base::netip::AddrPortFrom(*ip, 0);
    } else if (auto ap = base::netip::ParseAddrPort(addr)) {
      ipp = *ap;
    } else {
      return Error(w, "invalid 'addr' parameter", 400);
    }
    found = b->WhoIs(p.Get("proto"), ipp);
  }
  if (!found) return Error(w, "no match for IP:port", 404);
  apitype::WhoIsResponse res;
  res.Node = *found->first.AsStruct();
  res.UserProfile = found->second;
  // Capabilities are looked up by the node's first address, even if the caller named another
  // address or a node key. A node without addresses is still answered, with CapMap left unset.
  if (res.Node->Addresses && !res.Node->Addresses->empty()) {
    const base::netip::Addr src = res.Node->Addresses->front().Addr();
    const std::string svc = p.Get("svc_name"), dst = p.Get("dst_ip");
    auto nb = b->currentNode();
    // The service name takes precedence: when svc_name is given, dst_ip is not even parsed. With
    // neither, the lookup uses the source address alone.
    if (!svc.empty()) {
      larkcfg::ServiceName name(svc);
      if (name.Validate()) return Error(w, "invalid svc_name", 400);
      res.CapMap = nb->PeerCapsForService(src, name);
    } else if (!dst.empty()) {
      auto dip = base::netip::ParseAddr(dst);
      if (!dip) return Error(w, "invalid dst_ip", 400);
      res.CapMap = nb->PeerCapsForIP(src, *dip);
    } else {
      res.CapMap = nb->PeerCaps(src);
    }
  }
  auto j = base::json::MarshalIndent(res, "", "\t");
  if (!j) return Error(w, "JSON encoding error", 500);
  w.Header().Set("Content-Type", "application/json");
  (void)w.WriteString(*j);
}

void servePeerByID(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitRead) return Error(w, "peer-by-id access denied", 403);
  auto id = positiveID(Params(r).Get("id"));
  if (!id) return Error(w, "invalid 'id' parameter", 400);
  auto n = h.LocalBackend()->currentNode()->PeerByID(larkcfg::NodeID(*id));
  // The optional is tested before the view inside it, because Valid can be called only when there
  // is a view. Either case is answered with 404.
  if (!n || !n->Valid()) return Error(w, "no peer with that NodeID", 404);
  WriteJSON(w, *n->AsStruct(), true);
}

void serveUserProfile(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitRead) return Error(w, "user-profile access denied", 403);
  auto id = positiveID(Params(r).Get("id"));
  if (!id) return Error(w, "invalid 'id' parameter", 400);
  auto u = h.LocalBackend()->currentNode()->UserByID(larkcfg::UserID(*id));
  if (!u || !u->Valid()) return Error(w, "no user with that UserID", 404);
  WriteJSON(w, *u->AsStruct(), true);
}

void serveIDToken(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitWrite) return Error(w, "id-token access denied", 403);
  // The request must carry this node's key, which comes from the network map. Without a map the
  // answer is 503.
  auto nm = h.LocalBackend()->NetMapNoPeers();
  if (nm == nullptr) return Error(w, "no netmap", 503);
  std::string aud = Params(r).Get("aud");
  // Trimming comes before the empty test, so an audience of spaces alone counts as missing.
  aud = TrimSpace(aud);
  if (aud.empty()) return Error(w, "no audience requested", 400);
  larkcfg::TokenRequest req;
  req.CapVersion = larkcfg::kCurrentCapabilityVersion;
  req.Audience = aud;
  req.NodeKey = nm->NodeKey;
  auto body = base::json::Marshal(req);
  if (!body) return Error(w, body.error().String(), 500);
  // The token outlives the client's interest in it: the request is not tied to r.
  doNoiseRequest(h, w, base::Background(), "/machine/id-token", std::move(*body), false);
}

void serveQueryFeature(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitRead) return Error(w, "access denied", 403);
  if (r.Method != "POST") return Error(w, "use POST", 405);
  const std::string feature = Params(r).Get("feature");
  if (feature.empty()) return Error(w, "missing feature", 500);
  auto nm = h.LocalBackend()->NetMapNoPeers();
  if (nm == nullptr) return Error(w, "no netmap", 503);
  larkcfg::QueryFeatureRequest req;
  req.Feature = feature;
  req.NodeKey = nm->NodeKey;
  auto body = base::json::Marshal(req);
  if (!body) return Error(w, body.error().String(), 500);
  // Unlike the ID token, this request uses the client's context, so cancelling that context also
  // reaches the call to the server. The answer is marked as JSON.
  doNoiseRequest(h, w, r.Context(), "/machine/feature/query", std::move(*body), true);
}

void serveSetDeviceAttrs(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitWrite) return Error(w, "set-device-attrs access denied", 403);
  if (r.Method != "PATCH") return Error(w, "only PATCH allowed", 405);
  larkcfg::AttrUpdate attrs;
  auto body = ReadBody(r);
  if (!body) return Error(w, body.error().String(), 400);
  // Reading and decoding are separate steps, so the client gets the error text of the one that
  // failed. Both are 400, while a failure to apply the attributes is 500.
  if (auto err = base::json::Unmarshal(*body, attrs)) return Error(w, err.String(), 400);
  if (auto err = h.LocalBackend()->SetDeviceAttrs(r.Context(), attrs)) {
    return Error(w, err.String(), 500);
  }
  // Success is an empty JSON object, so that clients can always decode the body.
  WriteJSON(w, base::json::Value(base::json::Value::Object{}), false);
}

void servePing(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.Method != "POST") return Error(w, "want POST", 400);
  Params p(r);
  const std::string ipText = p.Get("ip");
  if (ipText.empty()) return Error(w, "missing 'ip' parameter", 400);
  auto ip = base::netip::ParseAddr(ipText);
  if (!ip) return Error(w, "invalid IP", 400);
  const std::string type = p.Get("type");
  if (type.empty()) return Error(w, "missing 'type' parameter", 400);
  // Zero stands for no size given. An explicit size=0 is therefore accepted with other ping types
  // too.
  int size = 0;
  if (const std::string s = p.Get("size"); !s.empty()) {
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), size);
    if (ec != std::errc() || ptr != s.data() + s.size()) {
      return Error(w, "invalid 'size' parameter", 400);
    }
    // With type=disco, 1948 passes and 1949 is refused by the limit below. With another type, a
    // size of 100 already stops here.
    if (size != 0 && type != "disco") {
      return Error(w, "'size' parameter is only supported with disco pings", 400);
    }
    constexpr int kMaxSize = 1948;  // the largest disco ping that fits one packet
    if (size > kMaxSize)
      return Error(w, base::Sprintf("maximum value for 'size' is %v", kMaxSize), 400);
  }
  auto res = h.LocalBackend()->Ping(r.Context(), *ip, type, size);
  // From here on errors are JSON, while the parameter errors above are plain text.
  if (!res) return WriteErrorJSON(w, res.error());
  WriteJSON(w, *res, false);
}

}  // namespace

void registerPeerRoutes(RouteTable& t) {
  // An empty method list goes with a handler that does not test the method. Where a method is
  // listed, the handler tests for the same one.
  addRoute(t, "whois", serveWhoIs, {Permit::Read, {}});
  addRoute(t, "peer-by-id", servePeerByID, {Permit::Read, {}});
  addRoute(t, "user-profile", serveUserProfile, {Permit::Read, {}});
  addRoute(t, "id-token", serveIDToken, {Permit::Write, {}});
  addRoute(t, "query-feature", serveQueryFeature, {Permit::Read, {"POST"}});
  addRoute(t, "alpha-set-device-attrs", serveSetDeviceAttrs, {Permit::Write, {"PATCH"}});
  addRoute(t, "ping", servePing, {Permit::None, {"POST"}});
  // The other two route groups are added to the same table, so one call to this function registers
  // all three.
  registerPeerDNSRoutes(t);
  registerPeerServeRoutes(t);
}

}  // namespace localapi
