// Hostile peer API requests through the dispatch: the input picks the method, the path, the Host
// and the fields that the request checks and the browser test read, the query string and the
// body, and which peer asks (same user, another user, tagged, with a masquerade address). Every
// request ends in an HTTP answer with a status from 200 to 599, never an abort; a request that
// fails the checks gets exactly 403 "invalid peerapi request".
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"
#include "larkcfg/nodecap/nodecap.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend_test_util.h"
#include "vav/ipnlocal/peerapi.h"
#include "vav/ipnlocal/peerapi_handlers.h"

namespace {

using namespace ipnlocal;

struct recorder final : base::http::ResponseWriter {
  base::http::Header h;
  int code = 0;
  std::string body;
  base::http::Header& Header() override { return h; }
  void WriteHeader(int c) override {
    if (code == 0) code = c;
  }
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    if (code == 0) code = 200;
    if (body.size() < 4096) body.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), nullptr};
  }
  base::Error Flush() override { return nullptr; }
};

// Answers every query, forwarded or not, with a fixed reply, or fails for a query that is too
// short.
struct fixedDNS final : peerDNSQueryHandler {
  base::Result<std::string> HandlePeerDNSQuery(
      const base::Context&, std::span<const uint8_t> q, const base::netip::AddrPort&,
      const std::function<bool(std::string_view)>& allow) override {
    if (q.size() < 12) return base::Unexpected(base::NewError("bad query"));
    if (allow) (void)allow("x.example.");
    return std::string(reinterpret_cast<const char*>(q.data()), q.size());
  }
  base::Result<std::string> ForwardPeerDNSQuery(
      const base::Context& ctx, std::span<const uint8_t> q, const base::netip::AddrPort& from,
      const std::function<bool(std::string_view)>& allow) override {
    return HandlePeerDNSQuery(ctx, q, from, allow);
  }
};

// Takes a field of the input up to the next 0xff byte.
std::string take(std::string_view& in) {
  const size_t end = in.find('\xff');
  std::string out(in.substr(0, end));
  in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
  return out;
}

constexpr std::string_view kPaths[] = {
    "/",           "/dns-query",     "/dns-query/x", "/v0/env",        "/v0/dnsfwd",
    "/v0/metrics", "/v0/magicsock",  "/v0/sockstats", "/v0/interfaces", "/v0/ingress",
    "/v0/put/x",   "/v0/drive/a/b",  "/nope",         "/v0/env/"};
constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "HEAD", "DELETE"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using testutil::MakeNode;
  static std::vector<larkcfg::NodeView> peers;
  static LocalBackend* b = [] {
    auto* lb = new LocalBackend({});
    auto self = std::make_shared<larkcfg::Node>(*MakeNode({.id = 1}).get());
    self->CapMap.emplace(std::string(larkcfg::nodecap::kCapDebug), std::nullopt);
    peers.push_back(MakeNode({.id = 2}));
    auto other = std::make_shared<larkcfg::Node>(*MakeNode({.id = 3}).get());
    other->User = larkcfg::UserID(8);
    other->Tags = {"tag:x"};
    other->SelfNodeV4MasqAddrForThisPeer = base::netip::MustParseAddr("10.1.2.3");
    peers.push_back(larkcfg::NodeView(other));
    lb->SetNetMap(testutil::Map(larkcfg::NodeView(self), peers));
    return lb;
  }();
  static std::shared_ptr<peerAPIServer> ps = [] {
    auto s = std::make_shared<peerAPIServer>(*b);
    s->resolver = std::make_shared<fixedDNS>();
    return s;
  }();
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const uint8_t sel = uint8_t(in[0]), peerSel = uint8_t(in[1]);
  in.remove_prefix(2);
  const std::string_view path = kPaths[sel % std::size(kPaths)];
  const std::string_view method = kMethods[(sel >> 4) % std::size(kMethods)];
  const std::string query = take(in), host = take(in), referer = take(in), origin = take(in),
                    ua = take(in), enc = take(in), lang = take(in), ctype = take(in);
  const std::string body(in);

  auto nm = b->NetMapNoPeers();
  const larkcfg::NodeView& peer = peers[peerSel & 1];
  const bool v6 = peerSel & 2;
  const auto addr = (*peer->Addresses)[v6 ? 1 : 0].Addr();
  peerAPIHandler h(ps.get(), base::netip::AddrPortFrom(addr, 4000), !(peerSel & 1), nm->SelfNode,
                   peer, larkcfg::UserProfile{});

  base::http::Request r;
  r.Method = std::string(method);
  r.URL.Path = std::string(path);
  r.URL.RawQuery = query;
  r.Host = host;
  auto set = [&](std::string_view k, const std::string& v) {
    if (!v.empty()) r.Header.Add(k, v);
  };
  set("Referer", referer);
  set("Origin", origin);
  set("User-Agent", ua);
  set("Accept-Encoding", enc);
  set("Accept-Language", lang);
  set("Content-Type", ctype);
  r.Body = base::http::BodyOf(body);
  r.ContentLength = int64_t(body.size());

  const bool valid = !validatePeerAPIRequest(r, nm->SelfNode, peer);
  recorder w;
  h.ServeHTTP(w, r);
  if (w.code < 200 || w.code > 599) __builtin_trap();
  if (!valid && (w.code != 403 || w.body != "invalid peerapi request\n")) __builtin_trap();
  return 0;
}
