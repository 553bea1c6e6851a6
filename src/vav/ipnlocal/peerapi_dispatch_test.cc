// The peer API's dispatch on the backend's fixture: request checks, browser headers, the order of
// handlers, debug access and the built-in pages (read by jq, promtool and xmllint), the greeting
// page, and "/dns-query" with its access rules, query forms and JSON form.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <mutex>

#include "base/encoding.h"
#include "base/format.h"
#include "base/http/request.h"
#include "larkcfg/nodecap/nodecap.h"
#include "larkcfg/peercap/peercap.h"
#include "net/dns/dnsmessage/dnsmessage.h"
#include "net/netmon/state.h"
#include "tempfork/httprec/httprec.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "util/clientmetric/clientmetric.h"
#include "vav/ipnlocal/core_fixture_test.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/node_backend_test_util.h"
#include "vav/ipnlocal/peerapi.h"
#include "vav/ipnlocal/peerapi_handlers.h"
#include "wgengine/filter/filter.h"
#include "wgengine/filter/rules.h"

namespace ipnlocal {
namespace {

namespace dm = net::dns::dnsmessage;
using base::netip::MustParseAddr;
using testing::nettest::Shell;
using testutil::MakeNode;
using testutil::Map;
using testutil::P;

int64_t Metric(std::string_view name) {
  auto m = util::clientmetric::GetOrNew(name, util::clientmetric::Type::Counter);
  return m ? (*m)->Value() : -1;
}

// Writes s to a fresh file under the temporary directory and returns its path; removed by the
// caller.
std::string TempFile(const std::string& s) {
  ::testing::TmpName tmpl("peerapi-page-XXXXXX");
  const int fd = mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(tmpl, std::ios::binary) << s;
  return tmpl;
}

// A query for name and type built by hand, and a reply to it with the given code and answers.
struct Answer {
  uint16_t type, cls = dm::kClassINET;
  std::string data;  // A/AAAA: address text; TXT: strings split at '|'; else raw
};
std::string Reply(std::string_view name, uint16_t qtype, uint8_t rcode,
                  const std::vector<Answer>& answers) {
  dm::Header h;
  h.ID = 1;
  h.Response = true;
  h.RCode = rcode;
  std::string buf;
  dm::Builder b(buf, h, false);
  auto n = dm::Name::FromText(name);
  EXPECT_TRUE(n);
  EXPECT_EQ(b.StartQuestions(), nullptr);
  EXPECT_EQ(b.AddQuestion({*n, qtype, dm::kClassINET}), nullptr);
  EXPECT_EQ(b.StartAnswers(), nullptr);
  for (const auto& a : answers) {
    dm::ResourceHeader rh{*n, a.type, a.cls, 60, 0};
    if (a.type == dm::kTypeA) {
      EXPECT_EQ(b.AResource(rh, MustParseAddr(a.data).As4()), nullptr);
    } else if (a.type == dm::kTypeAAAA) {
      EXPECT_EQ(b.AAAAResource(rh, MustParseAddr(a.data).As16()), nullptr);
    } else if (a.type == dm::kTypeTXT) {
      std::vector<std::string> parts;
      for (size_t s = 0;;) {
        size_t e = a.data.find('|', s);
        parts.push_back(a.data.substr(s, e == std::string::npos ? e : e - s));
        if (e == std::string::npos) break;
        s = e + 1;
      }
      std::vector<std::string_view> views(parts.begin(), parts.end());
      EXPECT_EQ(b.TXTResource(rh, views), nullptr);
    } else {
      EXPECT_EQ(b.CNAMEResource(rh, *dm::Name::FromText(a.data)), nullptr);
    }
  }
  EXPECT_EQ(b.Finish(), nullptr);
  return buf;
}

// The question name of a query.
std::string QName(std::span<const uint8_t> q) {
  dm::Parser p;
  dm::Header h;
  dm::Question qq;
  if (p.Start(q, h) || p.NextQuestion(qq)) return "<bad>";
  return qq.Name.String();
}

// Stands in for the exit-node DNS service and for the upstream name servers: refuses what the
// filter rejects (as both do), else answers from a table (upstream: from its own); records the
// names each was asked.
class fakeDNS final : public peerDNSQueryHandler {
 public:
  std::map<std::string, std::string> replies;  // question name -> reply
  std::map<std::string, std::string> upstreamReplies;
  base::Error err;
  std::vector<std::string> asked, forwarded;
  std::vector<std::string> refused;

  base::Result<std::string> ForwardPeerDNSQuery(
      const base::Context&, std::span<const uint8_t> query, const base::netip::AddrPort&,
      const std::function<bool(std::string_view)>& allowName) override {
    const std::string name = QName(query);
    forwarded.push_back(name);
    if (allowName && !allowName(name)) {
      refused.push_back(name);
      return Reply(name, dm::kTypeA, dm::kRCodeRefused, {});
    }
    auto it = upstreamReplies.find(name);
    if (it == upstreamReplies.end()) return Reply(name, dm::kTypeA, dm::kRCodeNameError, {});
    return it->second;
  }

  base::Result<std::string> HandlePeerDNSQuery(
      const base::Context& ctx, std::span<const uint8_t> query, const base::netip::AddrPort&,
      const std::function<bool(std::string_view)>& allowName) override {
    const std::string name = QName(query);
    asked.push_back(name);
    if (auto e = ctx.Err()) return base::Unexpected(e);
    if (err) return base::Unexpected(err);
    if (allowName && !allowName(name)) {
      refused.push_back(name);
      return Reply(name, dm::kTypeA, dm::kRCodeRefused, {});
    }
    auto it = replies.find(name);
    if (it == replies.end()) return Reply(name, dm::kTypeA, dm::kRCodeNameError, {});
    return it->second;
  }
};

struct Resp {
  int code = 0;
  base::http::Header header;
  std::string body;
};

// A backend with a map of this node (1, with or without the debug capability) and its peers: 2
// of the same user, 3 of another user, 4 tagged, 5 unsigned, 6 with masquerade addresses.
struct Fixture {
  coretest::Node node;
  std::shared_ptr<peerAPIServer> ps;
  std::shared_ptr<fakeDNS> dns = std::make_shared<fakeDNS>();
  larkcfg::NodeView self;
  std::map<int, larkcfg::NodeView> peers;

  explicit Fixture(bool selfDebug = true) {
    EXPECT_EQ(node.Build(), nullptr);
    auto s = std::make_shared<larkcfg::Node>(*MakeNode({.id = 1}).get());
    if (selfDebug) s->CapMap.emplace(std::string(larkcfg::nodecap::kCapDebug), std::nullopt);
    self = larkcfg::NodeView(s);
    auto mk = [](int id, auto edit) {
      auto n = std::make_shared<larkcfg::Node>(*MakeNode({.id = id}).get());
      n->ComputedName = base::Sprintf("peer%d", id);
      edit(*n);
      return larkcfg::NodeView(n);
    };
    peers[2] = mk(2, [](larkcfg::Node&) {});
    peers[3] = mk(3, [](larkcfg::Node& n) { n.User = larkcfg::UserID(8); });
    peers[4] = mk(4, [](larkcfg::Node& n) { n.Tags = {"tag:srv"}; });
    peers[5] = mk(5, [](larkcfg::Node& n) { n.UnsignedPeerAPIOnly = true; });
    peers[6] = mk(6, [](larkcfg::Node& n) {
      n.SelfNodeV4MasqAddrForThisPeer = MustParseAddr("10.9.0.1");
    });
    std::vector<larkcfg::NodeView> list;
    for (auto& [_, p] : peers) list.push_back(p);
    auto nm = Map(self, list);
    nm->DNS.ExitNodeFilteredSet = std::vector<std::string>{".corp.example", "blocked.app.example."};
    node.b->SetNetMap(nm);
    ps = std::make_shared<peerAPIServer>(*node.b);
    ps->resolver = dns;
  }

  // Installs a packet filter: grants[src] are capabilities toward 100.64.0.1; accept[src] lets
  // src open TCP connections to dst:port.
  void Filter(const std::vector<std::pair<std::string, std::string>>& grants,
              const std::vector<std::tuple<std::string, std::string, uint16_t>>& accept = {}) {
    std::vector<larkcfg::FilterRule> rules;
    for (const auto& [src, cap] : grants) {
      larkcfg::FilterRule r;
      r.SrcIPs = std::vector<std::string>{src};
      larkcfg::CapGrant g;
      g.Dsts = std::vector<base::netip::Prefix>{P("100.64.0.1/32")};
      g.Caps = {cap};
      r.CapGrant.push_back(g);
      rules.push_back(r);
    }
    for (const auto& [src, dst, port] : accept) {
      larkcfg::FilterRule r;
      r.SrcIPs = std::vector<std::string>{src};
      r.DstPorts.push_back({dst, std::nullopt, {port, port}});
      rules.push_back(r);
    }
    auto [ms, err] = wgengine::filter::MatchesFromFilterRules(rules);
    ASSERT_FALSE(err) << err.String();
    // An exit node's own destinations take in the whole internet.
    const std::vector<base::netip::Prefix> local = {P("0.0.0.0/0"), P("::/0")};
    node.b->currentNode()->setFilter(
        wgengine::filter::Filter::New(*ms, nullptr, local, {}, nullptr, {}));
  }

  // Serves one request from peer id (port 5000 of its first address, or of from when set).
  Resp Do(int peer, const std::string& method, const std::string& target,
          const base::http::Header& h = {}, std::string body = "",
          const std::string& from = "", const base::Context& ctx = base::Background()) {
    const larkcfg::NodeView& pn = peers.at(peer);
    const auto addr = from.empty() ? (*pn->Addresses)[0].Addr() : MustParseAddr(from);
    larkcfg::UserProfile u;
    u.DisplayName = "Ann <&> \"O'Neil\"";
    peerAPIHandler ph(ps.get(), base::netip::AddrPortFrom(addr, 5000), pn->User == self->User,
                      self, pn, u);
    auto req = base::http::NewRequest(ctx, method, "http://peer" + target,
                                      base::http::BodyOf(std::move(body)));
    EXPECT_TRUE(req) << target;
    for (const auto& [k, vs] : h) {
      for (const auto& v : vs) req->Header.Add(k, v);
    }
    if (h.Has("Host")) req->Host = h.Get("Host");
    auto rec = tempfork::httprec::NewRecorder();
    ph.ServeHTTP(rec, *req);
    Resp out;
    out.code = rec.Code ? rec.Code : 200;
    out.header = rec.HeaderMap.value_or(base::http::Header{});
    out.body = rec.Body.value_or("");
    return out;
  }
};

TEST(PeerAPIDispatch, RequestChecksRefuseWebPagesAndForeignHosts) {
  Fixture f;
  struct Case {
    int peer;
    base::http::Header h;
    std::string reason;  // "" = passes
  } cases[] = {
      {2, {{"Host", "peer"}}, ""},
      {2, {{"Host", "peer:80"}}, "ParseAddr(\"peer\"): unable to parse IP"},
      {2, {{"Host", "100.64.0.1:1234"}}, ""},
      {2, {{"Host", "[fd7a:115c:a1e0::1]:80"}}, ""},
      {2, {{"Host", "[fd7a:115c:a1e0::1%eth0]:80"}}, ""},
      {2, {{"Host", "100.64.0.1"}}, "not an ip:port"},
      {2, {{"Host", "100.64.0.9:80"}}, "100.64.0.9 not found in self addresses"},
      {2, {{"Host", ""}}, "not an ip:port"},
      {2, {{"Host", "peer"}, {"Referer", "http://peer/"}}, "unexpected Referer"},
      {2, {{"Host", "peer"}, {"Origin", "http://evil.example"}}, "unexpected Origin"},
      // A peer that sees this node under a masquerade address: only that IPv4 address passes.
      {6, {{"Host", "100.64.0.1:80"}}, "100.64.0.1 not found in self addresses"},
      {6, {{"Host", "10.9.0.1:80"}}, ""},
      {6, {{"Host", "[fd7a:115c:a1e0::1]:80"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.h.Get("Host") + " " + c.h.Get("Referer") + c.h.Get("Origin"));
    const int64_t before = Metric("peerapi_invalid_requests");
    Resp r = f.Do(c.peer, "GET", "/", c.h);
    if (c.reason.empty()) {
      EXPECT_EQ(r.code, 200);
      EXPECT_TRUE(r.body.starts_with("<html>")) << r.body;
      EXPECT_EQ(Metric("peerapi_invalid_requests"), before);
      continue;
    }
    EXPECT_EQ(r.code, 403);
    EXPECT_EQ(r.body, "invalid peerapi request\n");  // the reason stays in the log
    EXPECT_EQ(Metric("peerapi_invalid_requests"), before + 1);
    const std::string line = base::Sprintf("peerapi: invalid request from %s:5000: ",
                                           (*f.peers[c.peer]->Addresses)[0].Addr().String());
    bool logged = false;
    {
      std::lock_guard lk(f.node.logs.mu);
      for (const auto& l : f.node.logs.lines) {
        if (l.starts_with(line) && l.find(c.reason) != std::string::npos) logged = true;
      }
    }
    EXPECT_TRUE(logged) << line << c.reason << "\n" << f.node.logs.All();
  }
}

TEST(PeerAPIDispatch, SecurityHeadersWhenABrowserSeemsToAskOnEveryAnswer) {
  Fixture f;
  struct Case {
    base::http::Header h;
    bool want;
  } cases[] = {
      {{{"User-Agent", "curl/8.0"}}, false},
      {{{"User-Agent", "Mozilla/5.0"}}, true},
      {{{"User-Agent", "a b c"}}, false},
      {{{"User-Agent", "a b c d"}}, true},
      {{{"Accept-Encoding", "gzip, br"}}, false},
      {{{"Accept-Encoding", "gzip , DEFLATE"}}, true},
      {{{"Accept-Encoding", "deflate;q=0.5"}}, false},
      {{{"Accept-Encoding", "gzip"}, {"Accept-Encoding", "br,deflate"}}, true},
      {{{"Accept-Language", "en"}}, true},
  };
  for (const auto& c : cases) {
    base::http::Header h = c.h;
    h.Set("Host", "peer");
    // The unknown path's 404 and the refused debug page's 403 carry them too.
    for (const char* path : {"/", "/nope", "/v0/env"}) {
      Resp r = f.Do(3, "GET", path, h);
      SCOPED_TRACE(testing::PrintToString(c.h.Values("User-Agent")) +
                   testing::PrintToString(c.h.Values("Accept-Encoding")) + path);
      EXPECT_EQ(r.header.Get("X-Frame-Options"), c.want ? "DENY" : "");
      EXPECT_EQ(r.header.Get("Content-Security-Policy"),
                c.want ? "default-src 'none'; frame-ancestors 'none'; script-src 'none'; "
                         "script-src-elem 'none'; script-src-attr 'none'; style-src "
                         "'unsafe-inline'"
                       : "");
      // Error answers set nosniff themselves; the page does only for a browser.
      if (std::string(path) == "/") {
        EXPECT_EQ(r.header.Get("X-Content-Type-Options"), c.want ? "nosniff" : "");
      }
    }
  }
}

TEST(PeerAPIDispatch, HandlerOrderPrefixesDNSBuiltInsExactGreeting) {
  static std::once_flag once;
  std::call_once(once, [] {
    auto answer = [](std::string text) {
      return [text](PeerAPIHandler&, base::http::ResponseWriter& w, base::http::Request& r) {
        w.WriteString(text + " " + r.URL.Path);
      };
    };
    registerPeerAPIPrefix("/t/pdrive", answer("prefix"));
    RegisterPeerAPIHandler("/v0/env", answer("exact-env"));
    RegisterPeerAPIHandler("/t/pexact", answer("exact"));
  });
  Fixture f(/*selfDebug=*/false);
  f.ps->resolver = nullptr;
  struct Case {
    std::string path;
    int code;
    std::string body;
  } cases[] = {
      {"/t/pdrive", 200, "prefix /t/pdrive"},
      {"/t/pdrive/a/b", 200, "prefix /t/pdrive/a/b"},
      {"/t/pdriveXYZ/a", 404, "unsupported peerapi path\n"},  // not the same segment
      {"/t/pdriveX", 404, "unsupported peerapi path\n"},
      {"/dns-query", 501, "DNS not wired up\n"},
      {"/dns-query/more/segments", 501, "DNS not wired up\n"},
      {"/v0/env", 403, "denied; no debug access\n"},  // the exact registration never runs
      {"/v0/env/", 404, "unsupported peerapi path\n"},
      {"/t/pexact", 200, "exact /t/pexact"},
      {"/t/pexact/", 404, "unsupported peerapi path\n"},
      {"/nope", 404, "unsupported peerapi path\n"},
  };
  const int64_t dns = Metric("peerapi_dns");
  for (const auto& c : cases) {
    Resp r = f.Do(2, "GET", c.path, {{"Host", "peer"}});
    EXPECT_EQ(r.code, c.code) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  EXPECT_EQ(Metric("peerapi_dns"), dns + 2);
}

TEST(PeerAPIDispatch, GreetingPageEscapesNamesAndKnowsTheOwner) {
  Fixture f(/*selfDebug=*/false);
  const std::string head =
      "<html>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<body>\n<h1>Hello, Ann &lt;&amp;&gt; &#34;O&#39;Neil&#34; (%s)</h1>\nThis is my Larkspire "
      "device. Your device is %s.\n";
  EXPECT_EQ(f.Do(2, "GET", "/", {{"Host", "peer"}}).body,
            base::Sprintf(head, "100.64.0.2", "peer2") + "<p>You are the owner of this node.\n");
  EXPECT_EQ(f.Do(3, "POST", "/", {{"Host", "peer"}}).body,
            base::Sprintf(head, "100.64.0.3", "peer3"));
}

TEST(PeerAPIDispatch, DebugPagesNeedTheCapabilityAndTheRightPeer) {
  const std::string kDebugPeer(larkcfg::peercap::kDebugPeer);
  struct Case {
    bool selfDebug;
    int peer;
    bool grantDebugPeer;
    bool want;
  } cases[] = {
      {false, 2, false, false},  // same user, but this node lacks the capability
      {true, 2, false, true},    // same user
      {true, 3, false, false},   // another user without the peer capability
      {true, 3, true, true},     // another user with it
      {true, 5, true, false},    // limited to the unsigned peer API
  };
  const char* pages[] = {"/v0/env",        "/v0/metrics",    "/v0/magicsock", "/v0/sockstats",
                         "/v0/goroutines", "/v0/interfaces", "/v0/dnsfwd"};
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("self debug %v peer %d grant %v", c.selfDebug, c.peer,
                               c.grantDebugPeer));
    Fixture f(c.selfDebug);
    if (c.grantDebugPeer) f.Filter({{testutil::Addr4(c.peer) + "/32", kDebugPeer}});
    for (const char* p : pages) {
      Resp r = f.Do(c.peer, "GET", p, {{"Host", "peer"}});
      if (c.want) {
        EXPECT_EQ(r.code, 200) << p << ": " << r.body.substr(0, 200);
      } else {
        EXPECT_EQ(r.code, 403) << p;
        EXPECT_EQ(r.body, "denied; no debug access\n") << p;
      }
    }
    EXPECT_EQ(f.Do(c.peer, "GET", "/", {{"Host", "peer"}}).code, 200);
  }
}

TEST(PeerAPIDebugPages, EnvHidesSecretsMetricsSockstatsGoroutinesAndDNSForwards) {
  struct SetEnv {
    std::vector<std::string> names;
    void Set(const std::string& n, const std::string& v) {
      setenv(n.c_str(), v.c_str(), 1);
      names.push_back(n);
    }
    ~SetEnv() {
      for (const auto& n : names) unsetenv(n.c_str());
    }
  } env;
  env.Set("LK_PEERAPI_TEST_AUTH_KEY", "lkey-secret-1");
  env.Set("lk_peerapi_test_password", "pw-secret-2");
  env.Set("LK_PEERAPI_TEST_PROXY", "http://user:pw-secret-3@proxy.example:3128/p");
  env.Set("LK_PEERAPI_TEST_LIST", "https://a:pw-secret-4@h1, socks5://b:pw/secret-5@h2:1080");
  env.Set("LK_PEERAPI_TEST_PLAIN", "http://proxy.example:3128/p?u=a");
  Fixture f;
  Resp r = f.Do(2, "GET", "/v0/env", {{"Host", "peer"}});
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  EXPECT_TRUE(r.body.ends_with("}\n"));
  EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
  const std::string file = TempFile(r.body);
  auto [rc, out] = Shell(
      "jq -c '[keys_unsorted, .Uid, (.Args|length > 0), (.Hostinfo.OS != null), "
      "(.Env[]|select(startswith(\"LK_PEERAPI_TEST_\") or startswith(\"lk_peerapi_test_\")))]' " +
      file);
  unlink(file.c_str());
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find(R"(["Hostinfo","Uid","Args","Env"],-1,true,true,)"), std::string::npos)
      << out;
  for (const char* want :
       {"LK_PEERAPI_TEST_AUTH_KEY=[redacted]", "lk_peerapi_test_password=[redacted]",
        "LK_PEERAPI_TEST_PROXY=http://user:xxxxx@proxy.example:3128/p",
        "LK_PEERAPI_TEST_LIST=https://a:xxxxx@h1, socks5://b:xxxxx@h2:1080",
        "LK_PEERAPI_TEST_PLAIN=http://proxy.example:3128/p?u=a"}) {
    EXPECT_NE(out.find(std::string("\"") + want + "\""), std::string::npos) << want << "\n" << out;
  }

  r = f.Do(2, "GET", "/v0/metrics", {{"Host", "peer"}});
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain");
  EXPECT_NE(r.body.find("peerapi_invalid_requests"), std::string::npos) << r.body;
  const std::string mfile = TempFile(r.body);
  // Exit 3 is lint findings only (client metric names carry no "_total" and no help); a text
  // that does not parse exits 1 with "error while linting".
  auto [mrc, mout] = Shell("timeout 60 promtool check metrics < " + mfile);
  unlink(mfile.c_str());
  EXPECT_TRUE(mrc == 0 || mrc == 3) << mout;
  EXPECT_EQ(mout.find("error while linting"), std::string::npos) << mout;

  r = f.Do(2, "GET", "/v0/sockstats", {{"Host", "peer"}});
  EXPECT_EQ(r.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body,
            "<!DOCTYPE html><h1>Socket Stats</h1>\nSocket stats are not available for this "
            "client\n");

  r = f.Do(2, "GET", "/v0/goroutines", {{"Host", "peer"}});
  EXPECT_LE(r.body.size(), size_t(2 << 20));
  EXPECT_NE(r.body.find("PeerAPIDebugPages"), std::string::npos) << r.body.substr(0, 2000);

  r = f.Do(2, "GET", "/v0/dnsfwd?n=5", {{"Host", "peer"}});
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(r.body.starts_with("<html><h1>DNS forwards</h1>")) << r.body;
}

TEST(PeerAPIDebugPages, InterfacesPageIsEscapedHTML) {
  auto& src = net::netmon::DefaultStateSources();
  struct Restore {
    net::netmon::StateSources saved = net::netmon::DefaultStateSources();
    ~Restore() { net::netmon::DefaultStateSources() = saved; }
  } restore;
  Fixture f;
  // The real host first: a page xmllint reads as HTML without complaint.
  Resp r = f.Do(2, "GET", "/v0/interfaces", {{"Host", "peer"}});
  EXPECT_EQ(r.header.Get("Content-Type"), "text/html; charset=utf-8");
  std::string file = TempFile(r.body);
  auto [rc, out] = Shell("xmllint --html --noout " + file + " 2>&1");
  EXPECT_EQ(rc, 0) << out << r.body;
  auto [rc2, out2] = Shell("xmllint --html --xpath 'count(//table/tr[td[2]=\"lo\"])' " + file);
  EXPECT_EQ(out2, "1\n") << r.body;
  unlink(file.c_str());

  // Names and errors with markup in them come out escaped.
  src.DefaultRoute = [] {
    return base::Result<net::netmon::DefaultRouteDetails>(
        net::netmon::DefaultRouteDetails{"eth<0>", "", 7});
  };
  net::netmon::OSInterface os;
  os.Index = 3;
  os.MTU = 1280;
  os.Name = "x<script>&";
  os.Flags = net::netmon::FlagUp | net::netmon::FlagRunning;
  os.Addrs = {{net::netmon::NetAddr::Kind::IPNet, MustParseAddr("192.0.2.5"), 24, "", ""},
              {net::netmon::NetAddr::Kind::IPAddr, MustParseAddr("2001:db8::5"), -1, "", ""}};
  src.Interfaces = [os] {
    return base::Result<net::netmon::InterfaceList>(
        net::netmon::InterfaceList{{os, std::nullopt, ""}});
  };
  r = f.Do(2, "GET", "/v0/interfaces", {{"Host", "peer"}});
  EXPECT_NE(r.body.find("<h3>Default route is \"eth&lt;0&gt;\"(7)</h3>\n"), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("<tr><th>Index</th> <th>Name</th> <th>MTU</th> <th>Flags</th> "
                        "<th>Addrs</th> <th>Extra</th> </tr>\n"
                        "<tr><td>3</td> <td>x&lt;script&gt;&amp;</td> <td>1280</td> "
                        "<td>up|running</td> <td>[192.0.2.5/24 2001:db8::5/128]</td> </tr>\n"
                        "</table>\n"),
            std::string::npos)
      << r.body;

  src.DefaultRoute = [] {
    return base::Result<net::netmon::DefaultRouteDetails>(
        base::Unexpected(base::NewError("no <route>")));
  };
  src.Interfaces = [] {
    return base::Result<net::netmon::InterfaceList>(
        base::Unexpected(base::NewError("list & fail")));
  };
  r = f.Do(2, "GET", "/v0/interfaces", {{"Host", "peer"}});
  EXPECT_NE(r.body.find("<h1>Interfaces</h1>\n<h3>Could not get the default route: no "
                        "&lt;route&gt;</h3>\n"),
            std::string::npos)
      << r.body;
  EXPECT_TRUE(r.body.ends_with("Could not get interfaces: list &amp; fail\n")) << r.body;
  file = TempFile(r.body);
  auto [rc3, out3] = Shell("xmllint --html --noout " + file + " 2>&1");
  EXPECT_EQ(rc3, 0) << out3;
  unlink(file.c_str());
}

// ---- DNS ----

std::string B64(const std::string& s) { return base::Base64::RawURL.Encode(s); }

TEST(PeerAPIDNS, DohQueryForms) {
  const std::string q = *dnsQueryForName("example.com", "");
  const std::string big(kMaxDNSQuerySize, 'x');
  auto body = [](std::string s, base::Error err = nullptr) {
    return tempfork::httprec::NewBytesBody(std::move(s), err);
  };
  struct Case {
    std::string method, target, contentType;
    std::unique_ptr<base::io::ReadCloser> body;
    std::string want, err;
  };
  std::vector<Case> cases;
  auto add = [&](std::string m, std::string t, std::string ct,
                 std::unique_ptr<base::io::ReadCloser> b, std::string want, std::string err) {
    cases.push_back({std::move(m), std::move(t), std::move(ct), std::move(b), std::move(want),
                     std::move(err)});
  };
  add("GET", "/dns-query?dns=" + B64(q), "", nullptr, q, "");
  add("GET", "/dns-query?q=x", "", nullptr, "",
      "missing \u2018dns\u2019 parameter; try '?dns=' (DoH standard) or use '?q=<name>' for JSON "
      "debug mode");
  add("GET", "/dns-query?dns=" + base::Base64::URL.Encode(std::string("ab")), "", nullptr, "",
      "invalid 'dns' base64 encoding");
  add("GET", "/dns-query?dns=" + base::Base64::Std.Encode(std::string("\xfb\xff")), "", nullptr,
      "", "invalid 'dns' base64 encoding");
  // The size limit is judged from the encoded length: 349526 characters decode to 262144 bytes.
  add("GET", "/dns-query?dns=" + std::string(349526, 'A'), "", nullptr, std::string(262144, '\0'),
      "");
  add("GET", "/dns-query?dns=" + std::string(349527, 'A'), "", nullptr, "", "query too large");
  add("POST", "/dns-query", "application/dns-message", body(q), q, "");
  add("POST", "/dns-query", "application/dns-message", body(big), big, "");
  add("POST", "/dns-query", "application/dns-message", body(big + "y"), "", "query too large");
  add("POST", "/dns-query", "application/dns-message; charset=utf-8", body(q), "",
      "unexpected Content-Type");
  add("POST", "/dns-query", "", body(q), "", "unexpected Content-Type");
  add("POST", "/dns-query", "application/dns-message",
      body("part", base::NewError("connection reset")), "",
      "error reading post body with DNS query");
  add("PUT", "/dns-query", "application/dns-message", body(q), "", "bad HTTP method");
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 60) + " " + c.contentType);
    auto req = base::http::NewRequest(base::Background(), c.method, "http://peer" + c.target,
                                      std::move(c.body));
    ASSERT_TRUE(req);
    if (!c.contentType.empty()) req->Header.Set("Content-Type", c.contentType);
    auto got = dohQuery(*req);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().String();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().String(), c.err);
    }
  }
}

TEST(PeerAPIDNS, QueryForNameHeaderQuestionAndLimits) {
  struct Case {
    std::string name, typ, digType, digName;
  } cases[] = {
      {"Example.COM", "", "A", "Example.COM."},
      {"example.com.", "aaaa", "AAAA", "example.com."},
      {"a.example", "TxT", "TXT", "a.example."},
      {"x.example", "mx", "A", "x.example."},
  };
  for (const auto& c : cases) {
    auto q = dnsQueryForName(c.name, c.typ);
    ASSERT_TRUE(q) << c.name;
    dm::Parser p;
    dm::Header h;
    ASSERT_EQ(p.Start(std::span(reinterpret_cast<const uint8_t*>(q->data()), q->size()), h),
              nullptr);
    EXPECT_EQ(h.ID, 1);
    EXPECT_TRUE(h.RecursionDesired);
    EXPECT_FALSE(h.Response);
    EXPECT_EQ(h.OpCode, 0);
    dm::Question qq;
    ASSERT_EQ(p.NextQuestion(qq), nullptr);
    EXPECT_EQ(qq.Name.String(), c.digName);
    const uint16_t want = c.digType == "AAAA"  ? dm::kTypeAAAA
                          : c.digType == "TXT" ? dm::kTypeTXT
                                               : dm::kTypeA;
    EXPECT_EQ(qq.Type, want) << c.name;
    EXPECT_EQ(qq.Class, dm::kClassINET);
    EXPECT_EQ(p.NextQuestion(qq), dm::ErrSectionDone);
    EXPECT_EQ(q->size(), 12 + c.digName.size() + 1 + 4) << "nothing after the question";
  }
  EXPECT_EQ(QName(std::span(reinterpret_cast<const uint8_t*>(dnsQueryForName("", "")->data()),
                            17)),
            ".");
  const std::string l63(63, 'a');
  // The longest name the wire form holds: 254 characters with the final dot.
  const std::string longest = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b') + ".";
  ASSERT_EQ(longest.size(), 254u);
  EXPECT_TRUE(dnsQueryForName(longest, ""));
  EXPECT_TRUE(dnsQueryForName(longest.substr(0, 253), ""));  // the dot is added
  EXPECT_FALSE(dnsQueryForName(l63 + "." + l63 + "." + l63 + "." + std::string(62, 'b'), ""));
  for (const std::string& bad : {std::string(64, 'a') + ".example", std::string("a..b"),
                                std::string(300, 'a')}) {
    EXPECT_FALSE(dnsQueryForName(bad, "")) << bad;
  }
}

TEST(PeerAPIDNS, PrettyReplyJSON) {
  struct Case {
    std::string reply, want;
  } cases[] = {
      {Reply("a.example.", dm::kTypeA, 0,
             {{dm::kTypeA, dm::kClassINET, "192.0.2.1"},
              {dm::kTypeAAAA, dm::kClassINET, "2001:db8::1"},
              {dm::kTypeAAAA, dm::kClassINET, "::ffff:198.51.100.7"},
              {dm::kTypeCNAME, dm::kClassINET, "b.example."},
              {dm::kTypeA, 3, "192.0.2.9"},  // class CH
              {dm::kTypeTXT, dm::kClassINET, "one|two <&>"}}),
       "[\"192.0.2.1\",\"2001:db8::1\",\"198.51.100.7\",\"one\",\"two \\u003c\\u0026\\u003e\"]\n"},
      {Reply("a.example.", dm::kTypeA, 0, {{dm::kTypeCNAME, dm::kClassINET, "b.example."}}),
       "null\n"},
      {Reply("a.example.", dm::kTypeA, dm::kRCodeNameError, {}),
       "{\"Error\":\"DNS RCode = RCodeNameError\"}\n"},
      {Reply("a.example.", dm::kTypeA, dm::kRCodeRefused, {}),
       "{\"Error\":\"DNS RCode = RCodeRefused\"}\n"},
      {"\x01\x02", ""},
  };
  for (const auto& c : cases) {
    base::io::Buffer out;
    EXPECT_EQ(writePrettyDNSReply(
                  out, std::span(reinterpret_cast<const uint8_t*>(c.reply.data()), c.reply.size())),
              nullptr);
    if (c.want.empty()) {
      EXPECT_TRUE(out.String().starts_with("{\"Error\":\"")) << out.String();
      EXPECT_TRUE(out.String().ends_with("\"}\n")) << out.String();
    } else {
      EXPECT_EQ(out.String(), c.want);
    }
  }
}

TEST(PeerAPIDNS, EndpointFormsCodesAndTheAppConnectorObserver) {
  Fixture f;
  const std::string q = *dnsQueryForName("www.example", "");
  const std::string reply = Reply("www.example.", dm::kTypeA, 0,
                                  {{dm::kTypeA, dm::kClassINET, "192.0.2.80"}});
  f.dns->replies["www.example."] = reply;
  f.dns->replies["v6.example."] =
      Reply("v6.example.", dm::kTypeAAAA, 0,
            {{dm::kTypeAAAA, dm::kClassINET, "2001:db8::80"},
             {dm::kTypeAAAA, dm::kClassINET, "2001:db8::81"}});
  const base::http::Header host{{"Host", "peer"}};
  base::http::Header post = host;
  post.Set("Content-Type", "application/dns-message");

  Resp r = f.Do(2, "GET", "/dns-query?dns=" + B64(q), host);
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/dns-message");
  EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(reply.size()));
  EXPECT_EQ(r.body, reply);
  r = f.Do(2, "POST", "/dns-query", post, q);
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, reply);

  struct Case {
    std::string target;
    int code;
    std::string body, contentType;
  } cases[] = {
      {"/dns-query?q=v6.example&t=AAAA", 200, "[\"2001:db8::80\",\"2001:db8::81\"]\n",
       "application/json"},
      {"/dns-query?q=nx.example", 200, "{\"Error\":\"DNS RCode = RCodeNameError\"}\n",
       "application/json"},
      // "dns" wins over "q"; a bad "dns" falls back to the JSON form.
      {"/dns-query?dns=" + B64(q) + "&q=v6.example", 200, reply, "application/dns-message"},
      {"/dns-query?dns=%%%&q=www.example", 200, "[\"192.0.2.80\"]\n", "application/json"},
      {"/dns-query?q=" + std::string(64, 'a') + ".example", 400,
       "invalid name in \u2018q\u2019 parameter\n", "text/plain; charset=utf-8"},
      {"/dns-query", 400,
       "missing \u2018dns\u2019 parameter; try '?dns=' (DoH standard) or use '?q=<name>' for JSON "
       "debug mode\n",
       "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    r = f.Do(2, "GET", c.target, host);
    EXPECT_EQ(r.code, c.code) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header.Get("Content-Type"), c.contentType) << c.target;
  }

  // Failures: a cancelled request reports its context's error, others a fixed text.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  r = f.Do(2, "GET", "/dns-query?dns=" + B64(q), host, "", "", ctx);
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.body, "context canceled\n");
  f.dns->err = base::NewError("upstream down");
  r = f.Do(2, "GET", "/dns-query?dns=" + B64(q), host);
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.body, "DNS forwarding error\n");
  EXPECT_TRUE(f.node.logs.Has("peerapi: handleDNS fwd error: upstream down"));
}

// A feature's hook: grants peer 4's second address (100.64.9.4) the names of one app.
void RegisterAppHook() {
  static std::once_flag once;
  std::call_once(once, [] {
    AddPeerAPIDNSQueryHook([](PeerAPIHandler& h, base::http::Request&) -> PeerAPIDNSAccess {
      if (h.RemoteAddr().Addr() != MustParseAddr("100.64.9.4")) return {};
      return {true, [](std::string_view n) {
                return n.ends_with("app.example.") || n == "App2.example.";
              }};
    });
  });
}

TEST(PeerAPIDNS, AccessByOwnerExitNodeFilterAndFeatureHooks) {
  RegisterAppHook();
  const base::http::Header host{{"Host", "peer"}};
  auto ask = [&](Fixture& f, int peer, const std::string& name, const std::string& from = "") {
    return f.Do(peer, "GET", "/dns-query?dns=" + B64(*dnsQueryForName(name, "")), host, "",
                from);
  };
  auto rcode = [](const Resp& r) {
    return r.body.size() >= 4 ? int(uint8_t(r.body[3]) & 0xf) : -1;
  };
  {
    // The owner's other node may ask without an exit node; a tagged or foreign one may not.
    Fixture f;
    EXPECT_EQ(rcode(ask(f, 2, "www.example")), dm::kRCodeNameError);
    EXPECT_EQ(rcode(ask(f, 2, "db.corp.example")), dm::kRCodeRefused);  // the exit-node filter
    for (int peer : {3, 4}) {
      Resp r = ask(f, peer, "www.example");
      EXPECT_EQ(r.code, 403) << peer;
      EXPECT_EQ(r.body, "DNS access denied\n");
    }
    // An invalid source address is denied before any hook.
    EXPECT_EQ(f.Do(4, "GET", "/dns-query?q=x", host, "", "0.0.0.0").code, 403);
  }
  {
    // An exit node admits peers its filter lets reach the internet (TCP to 0.0.0.0:53 or
    // 2000::53), in their own address family.
    Fixture f;
    auto p = vav::NewPrefs();
    p->AdvertiseRoutes = std::vector<base::netip::Prefix>{P("0.0.0.0/0"), P("::/0")};
    f.node.b->SetPrefs(p->View());
    ASSERT_TRUE(f.node.b->OfferingExitNode());
    EXPECT_EQ(ask(f, 4, "www.example").code, 403);  // no filter yet
    f.Filter({}, {{"100.64.0.4/32", "0.0.0.0/0", 53}, {"100.64.0.3/32", "10.0.0.0/8", 53}});
    EXPECT_EQ(rcode(ask(f, 4, "www.example")), dm::kRCodeNameError);
    EXPECT_EQ(ask(f, 3, "www.example").code, 403);
    EXPECT_EQ(ask(f, 4, "www.example", "fd7a:115c:a1e0::4").code, 403);
    f.Filter({}, {{"fd7a:115c:a1e0::4/128", "2000::/3", 53}});
    EXPECT_EQ(ask(f, 4, "www.example", "fd7a:115c:a1e0::4").code, 200);
    EXPECT_EQ(ask(f, 4, "www.example").code, 403);
  }
  {
    // Not an exit node: only the feature's hook admits, for its names; others are refused in
    // the DNS answer (code 5) with status 200.
    Fixture f;
    Resp r = ask(f, 4, "app.example", "100.64.9.4");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(rcode(r), dm::kRCodeNameError);
    EXPECT_EQ(rcode(ask(f, 4, "App2.example", "100.64.9.4")), dm::kRCodeNameError);
    r = ask(f, 4, "other.example", "100.64.9.4");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(rcode(r), dm::kRCodeRefused);
    EXPECT_EQ(f.dns->refused, std::vector<std::string>{"other.example."});
    // The feature's names still pass the exit-node filter first.
    EXPECT_EQ(rcode(ask(f, 4, "blocked.app.example", "100.64.9.4")), dm::kRCodeRefused);
    EXPECT_EQ(ask(f, 4, "app.example").code, 403);  // the hook's condition is the address
  }
}

// A hook asking for upstream answers: grants peer 4's address 100.64.9.5 the names under
// up.example and corp.example, answered from the upstream name servers.
void RegisterUpstreamHook() {
  static std::once_flag once;
  std::call_once(once, [] {
    AddPeerAPIDNSQueryHook([](PeerAPIHandler& h, base::http::Request&) -> PeerAPIDNSAccess {
      if (h.RemoteAddr().Addr() != MustParseAddr("100.64.9.5")) return {};
      return {.Allow = true,
              .Filter =
                  [](std::string_view n) {
                    return n.ends_with("up.example.") || n.ends_with(".corp.example.");
                  },
              .Upstream = true};
    });
  });
}

TEST(PeerAPIDNS, UpstreamHookNamesGetTheUpstreamReplyAsItIs) {
  RegisterUpstreamHook();
  const base::http::Header host{{"Host", "peer"}};
  const std::string from = "100.64.9.5";
  auto ask = [&](Fixture& f, const std::string& name) {
    return f.Do(4, "GET", "/dns-query?dns=" + B64(*dnsQueryForName(name, "")), host, "", from);
  };
  auto rcode = [](const Resp& r) {
    return r.body.size() >= 4 ? int(uint8_t(r.body[3]) & 0xf) : -1;
  };
  // What the upstream says (its own TTLs, an HTTPS record, anything) comes back byte for byte.
  const std::string upstream =
      Reply("www.up.example.", dm::kTypeA, 0,
            {{dm::kTypeA, dm::kClassINET, "192.0.2.7"}, {dm::kTypeTXT, dm::kClassINET, "v=1"}});
  for (bool exitNode : {false, true}) {
    Fixture f;
    f.dns->upstreamReplies["www.up.example."] = upstream;
    f.dns->replies["www.example."] =
        Reply("www.example.", dm::kTypeA, 0, {{dm::kTypeA, dm::kClassINET, "192.0.2.80"}});
    if (exitNode) {
      // The first hook opens every name to the peer; the upstream hook's names still go
      // upstream, the rest to the exit-node service.
      auto p = vav::NewPrefs();
      p->AdvertiseRoutes = std::vector<base::netip::Prefix>{P("0.0.0.0/0"), P("::/0")};
      f.node.b->SetPrefs(p->View());
      f.Filter({}, {{from + "/32", "0.0.0.0/0", 53}});
    }
    Resp r = ask(f, "www.up.example");
    EXPECT_EQ(r.code, 200) << exitNode;
    EXPECT_EQ(r.body, upstream) << exitNode;
    EXPECT_EQ(f.dns->forwarded, std::vector<std::string>{"www.up.example."}) << exitNode;
    EXPECT_TRUE(f.dns->asked.empty()) << exitNode;
    // Other names never go upstream: the exit-node service answers or refuses them, as it
    // does the hook's names that the exit-node filter excludes.
    EXPECT_EQ(rcode(ask(f, "www.example")), exitNode ? 0 : dm::kRCodeRefused) << exitNode;
    EXPECT_EQ(rcode(ask(f, "db.corp.example")), dm::kRCodeRefused) << exitNode;
    EXPECT_EQ(f.dns->forwarded, std::vector<std::string>{"www.up.example."}) << exitNode;
    EXPECT_EQ(f.dns->asked, (std::vector<std::string>{"www.example.", "db.corp.example."}))
        << exitNode;
  }
}

}  // namespace
}  // namespace ipnlocal
