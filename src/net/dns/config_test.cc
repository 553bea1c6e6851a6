/*
 * Checks the DNS configuration records, their log and JSON forms, the questions answered from
 * routes and hosts, and the text helpers. Small builders make resolvers, host maps and two
 * filled-in records that several tests share. Most tests walk a table of cases and print the
 * case's label on failure. Two of them change process-wide state, an environment knob and the
 * DoH-only hook, and put it back at the end.
 */
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "control/controlknobs/controlknobs.h"
#include "envknob/envknob.h"
#include "net/dns/config.h"

namespace net::dns {
namespace {

using base::netip::Addr;
using types::dnstype::Resolver;

// Dereferences the parse result unchecked, so it is meant for well-formed literals only.
Addr A(std::string_view s) { return *base::netip::ParseAddr(s); }

Resolver Res(std::string addr, std::vector<Addr> boot = {}) {
  Resolver r;
  r.Addr = std::move(addr);
  r.BootstrapResolution = std::move(boot);
  return r;
}

// Goes through Set, so a name listed with no addresses still becomes an entry.
HostMap Hosts(const std::vector<std::pair<std::string, std::vector<Addr>>>& entries) {
  HostMap::Builder b;
  for (const auto& [name, addrs] : entries) b.Set(name, addrs);
  return b.Build();
}

// Holds a case for each branch of the log form: a resolver with and without bootstrap addresses, a
// route with and without resolvers, and two reverse lookup suffixes that are counted, not listed.
Config Sample() {
  Config c;
  c.AcceptDNS = true;
  c.DefaultResolvers = {Res("8.8.8.8"), Res("https://dns.example/dns-query", {A("192.0.2.1"), A("2001:db8::1")})};
  c.Routes["corp.example."] = {Res("10.0.0.53:5353")};
  c.Routes["local.mesh."] = {};
  c.Routes["64.100.in-addr.arpa."] = {};
  c.Routes["0.e.1.a.c.5.1.1.a.7.d.f.ip6.arpa."] = {};
  c.SearchDomains = {"mesh.example.", "corp.example."};
  // The second host has no addresses on purpose; the JSON test looks for its empty list.
  c.Hosts = Hosts({{"a.mesh.example.", {A("100.64.0.1"), A("fd7a:115c:a1e0::1")}},
                   {"b.mesh.example.", {}}});
  c.SubdomainHosts = util::set::Set<std::string>::Of("a.mesh.example.");
  c.OnlyIPv6 = true;
  return c;
}

TEST(DNSConfig, CloneIsDeepAndEqual) {
  EXPECT_EQ(Clone(nullptr), nullptr);
  const Config c = Sample();
  std::shared_ptr<Config> cp = c.Clone();
  EXPECT_TRUE(base::reflect::Equal(c, *cp));
  // Changes a string nested inside the map and the vector, then the set, so a copy that shared
  // either would show up in the original.
  cp->Routes["corp.example."][0].Addr = "10.0.0.54";
  cp->SubdomainHosts.Add("x.");
  EXPECT_EQ(c.Routes.at("corp.example.")[0].Addr, "10.0.0.53:5353");
  EXPECT_EQ(c.SubdomainHosts.Len(), 1u);
  EXPECT_FALSE(base::reflect::Equal(c, *cp));
}

TEST(DNSConfig, ViewJSONRoundTripAndDecodeRules) {
  const ConfigView v = Sample().View();
  auto js = v.MarshalJSON();
  ASSERT_TRUE(js) << js.error().String();
  // A flag that is false is still written out, not left off.
  EXPECT_NE(js->find("\"RurerUZOHostsUnrouted\":false"), std::string::npos) << *js;
  EXPECT_NE(js->find("\"b.mesh.example.\":[]"), std::string::npos) << *js;

  ConfigView back;
  ASSERT_EQ(back.UnmarshalJSON(*js), nullptr);
  EXPECT_TRUE(Equal(v, back));
  EXPECT_EQ(back.Hosts().at("a.mesh.example.").size(), 2u);
  // A view that already holds a record refuses a second decode.
  EXPECT_EQ(back.UnmarshalJSON(*js).String(), "already initialized");

  ConfigView empty;
  // Empty input is no error and leaves the view absent, which the comparisons below then use as
  // the absent side.
  EXPECT_EQ(empty.UnmarshalJSON(""), nullptr);
  EXPECT_FALSE(empty);
  EXPECT_TRUE(Equal(nullptr, empty));
  EXPECT_FALSE(Equal(v, empty));
}

TEST(DNSConfig, LogForm) {
  std::string w;
  Sample().WriteToBufioWriter(w);
  // The routes come out in byte order without the two reverse suffixes, which leave only "+2arpa";
  // hosts appear as a number.
  EXPECT_EQ(w,
            "{DefaultResolvers:[8.8.8.8 https://dns.example/dns-query(192.0.2.1 2001:db8::1)] "
            "Routes:{corp.example.:[10.0.0.53:5353] local.mesh.:[]}+2arpa "
            "SearchDomains:[mesh.example. corp.example.] Hosts:2}");
  w.clear();
  Config{}.WriteToBufioWriter(w);
  EXPECT_EQ(w, "{DefaultResolvers:[] Routes:{} SearchDomains:[] Hosts:0}");
}

TEST(DNSConfig, ServiceIPs) {
  const Addr v4 = A("100.100.100.100"), v6 = A("fd7a:115c:a1e0::53");
  control::controlknobs::Knobs on, off;
  on.ForceRegisterRurerUZOIPv4Only = true;
  struct Case {
    const char* what;
    bool onlyV6;
    const control::controlknobs::Knobs* knobs;
    bool dualStackEnv;
    std::vector<Addr> want;
  };
  // The IPv4-only knob matters only in a configuration that is not IPv6-only, and the environment
  // knob overrides it. The knob is registered just once inside serviceIPs, so the last case also
  // shows that its value is read afresh on each call.
  const Case cases[] = {
      {"IPv6 only wins over the IPv4-only knob", true, &on, false, {v6}},
      {"no knobs", false, nullptr, false, {v4, v6}},
      {"knob off", false, &off, false, {v4, v6}},
      {"knob on", false, &on, false, {v4}},
      {"dual stack forced", false, &on, true, {v4, v6}},
  };
  for (const Case& c : cases) {
    envknob::Setenv("LK_DEBUG_MAGIC_DNS_DUAL_STACK", c.dualStackEnv ? "true" : "");
    Config cfg;
    cfg.OnlyIPv6 = c.onlyV6;
    EXPECT_EQ(cfg.serviceIPs(c.knobs), c.want) << c.what;
  }
  // The setting belongs to the whole process and would otherwise carry over into tests that run
  // later.
  envknob::Setenv("LK_DEBUG_MAGIC_DNS_DUAL_STACK", "");
}

TEST(DNSConfig, HasDefaultIPResolversOnly) {
  // The plus turns the captureless lambda into a plain function pointer.
  auto dohOnly = +[](const Addr& a) { return a == *base::netip::ParseAddr("45.90.28.1"); };
  struct Case {
    const char* what;
    std::vector<Resolver> defaults;
    bool withRoute;
    bool want;
  };
  const Case cases[] = {
      {"bare IPv4", {Res("8.8.8.8")}, false, true},
      {"IPv6 with port 53", {Res("[2001:db8::53]:53"), Res("1.1.1.1:53")}, false, true},
      {"port 5353", {Res("8.8.8.8:5353")}, false, false},
      {"any route", {Res("8.8.8.8")}, true, false},
      {"none", {}, false, false},
      {"DoH URL", {Res("8.8.8.8"), Res("https://dns.example/dns-query")}, false, false},
      {"DoH-only address", {Res("45.90.28.1")}, false, false},
  };
  // Installed for the whole loop, so the other addresses also pass through the hook and must come
  // back as not DoH-only.
  ipIsDoHOnlyServer = dohOnly;
  for (const Case& c : cases) {
    Config cfg;
    cfg.DefaultResolvers = c.defaults;
    if (c.withRoute) cfg.Routes["corp.example."] = {Res("10.0.0.1")};
    EXPECT_EQ(cfg.hasDefaultIPResolversOnly(), c.want) << c.what;
  }
  // The hook is global. The loop uses EXPECT, which does not return on failure, so this reset is
  // reached even when a case fails.
  ipIsDoHOnlyServer = nullptr;
}

TEST(DNSConfig, HostsWithoutSplitDNSRoutes) {
  struct Case {
    const char* what;
    std::vector<std::string> routes;
    std::vector<std::string> hosts;
    bool unrouted;
    bool want;
  };
  // "xb.c." ends in the bytes of "b.c." but not at a dot, so it counts as uncovered. The flag case
  // has a root route and no hosts, which leaves the flag as the only reason for true.
  const Case cases[] = {
      {"suffix itself and below it", {"b.c."}, {"b.c.", "a.b.c."}, false, false},
      {"not across a label boundary", {"b.c."}, {"xb.c."}, false, true},
      {"root covers all", {"."}, {"x.y."}, false, false},
      {"one host uncovered", {"b.c."}, {"a.b.c.", "d.e."}, false, true},
      {"no hosts", {}, {}, false, false},
      {"flag set", {"."}, {}, true, true},
  };
  for (const Case& c : cases) {
    Config cfg;
    // The routes get empty resolver lists: coverage depends on the suffix alone.
    for (const auto& r : c.routes) cfg.Routes[r] = {};
    HostMap::Builder b;
    // Each host goes in through Add with no Set before it, which is enough to create the name.
    for (const auto& h : c.hosts) b.Add(h, A("100.64.0.1"));
    cfg.Hosts = b.Build();
    cfg.RurerUZOHostsUnrouted = c.unrouted;
    EXPECT_EQ(cfg.hasHostsWithoutSplitDNSRoutes(), c.want) << c.what;
  }
}

TEST(DNSConfig, MatchDomainsAreAllRouteKeysInByteOrder) {
  // Digits sort before letters, so the reverse suffixes come first. They are listed here in full,
  // unlike in the log form.
  EXPECT_EQ(Sample().matchDomains(),
            (std::vector<std::string>{"0.e.1.a.c.5.1.1.a.7.d.f.ip6.arpa.", "64.100.in-addr.arpa.",
                                      "corp.example.", "local.mesh."}));
}

OSConfig FullOS() {
  OSConfig c;
  c.Hosts = {{A("100.64.0.1"), {"a.mesh.", "a"}}};
  c.Nameservers = {A("100.100.100.100"), A("fd7a:115c:a1e0::53")};
  c.SearchDomains = {"mesh.example."};
  // The reverse suffix sits between two ordinary ones, so the log tests would notice a doubled
  // blank where it is skipped.
  c.MatchDomains = {"mesh.example.", "64.100.in-addr.arpa.", "corp."};
  return c;
}

TEST(DNSOSConfig, LogForms) {
  std::string w;
  WriteToBufioWriter(w, nullptr);
  EXPECT_EQ(w, "<nil>");

  struct Case {
    const char* what;
    OSConfig cfg;
    std::string want;
  };
  OSConfig matchOnly;
  matchOnly.MatchDomains = FullOS().MatchDomains;
  // Resolvers is the one list the log form leaves out, so this record prints like an empty one.
  OSConfig withResolvers;
  withResolvers.Resolvers = {Res("8.8.8.8")};
  const Case cases[] = {
      {"empty", {}, "{}"},
      {"resolvers not printed", withResolvers, "{}"},
      {"three match domains, one reverse", matchOnly, "{MatchDomains:[mesh.example. corp.]+1arpa}"},
      {"full", FullOS(),
       "{Hosts:[{100.64.0.1 [a.mesh. a]}] Nameservers:[100.100.100.100 fd7a:115c:a1e0::53] "
       "SearchDomains:[mesh.example.] MatchDomains:[mesh.example. corp.]+1arpa}"},
  };
  for (const Case& c : cases) {
    w.clear();
    c.cfg.WriteToBufioWriter(w);
    EXPECT_EQ(w, c.want) << c.what;
  }

  // The formatted print differs from the log form: it puts Hosts last, shows field names and lists
  // the reverse suffix instead of counting it.
  EXPECT_EQ(base::Sprintf("%v", FullOS()),
            "{Nameservers:[100.100.100.100 fd7a:115c:a1e0::53] SearchDomains:[mesh.example.] "
            "MatchDomains:[mesh.example. 64.100.in-addr.arpa. corp.] "
            "Hosts:[{Addr:100.64.0.1 Hosts:[a.mesh. a]}]}");
}

TEST(DNSOSConfig, EqualZeroAndJSON) {
  OSConfig a = FullOS(), b = FullOS();
  b.Resolvers = {Res("8.8.8.8")};
  EXPECT_TRUE(a.Equal(b)) << "Resolvers are not compared";
  // The same two names in the other order make the records unequal.
  b.Hosts[0].Hosts = {"a", "a.mesh."};
  EXPECT_FALSE(a.Equal(b)) << "host names compare in order";
  b = FullOS();
  b.MatchDomains.pop_back();
  EXPECT_FALSE(a.Equal(b));

  EXPECT_TRUE(OSConfig{}.IsZero());
  OSConfig r;
  // IsZero does look at Resolvers, though Equal passes over it.
  r.Resolvers = {Res("8.8.8.8")};
  EXPECT_FALSE(r.IsZero());

  auto js = base::json::Marshal(OSConfig{});
  ASSERT_TRUE(js);
  // Four empty lists are written as [], while an empty Resolvers is omitted altogether.
  EXPECT_EQ(*js, R"({"Hosts":[],"Nameservers":[],"SearchDomains":[],"MatchDomains":[]})");
  js = base::json::Marshal(r);
  ASSERT_TRUE(js);
  EXPECT_NE(js->find(R"("Resolvers":[{"Addr":"8.8.8.8"}])"), std::string::npos) << *js;
}

TEST(DNSConfig, NoopManager) {
  auto m = NewNoopManager();
  EXPECT_EQ(m->SetDNS(FullOS()), nullptr);
  EXPECT_FALSE(m->SupportsSplitDNS());
  auto base = m->GetBaseConfig();
  // An ASSERT, because reading the error from a result that holds a value would not be valid.
  ASSERT_FALSE(base);
  EXPECT_TRUE(base::Is(base.error(), ErrBaseConfigNotSupported));
  EXPECT_EQ(m->Close(), nullptr);
}

TEST(DNSText, ParseIni) {
  using Ini = std::map<std::string, std::map<std::string, std::string>>;
  struct Case {
    const char* what;
    std::string text;
    Ini want;
  };
  // The CRLF case relies on the carriage return being trimmed from the value. An indented "[y]" is
  // no header, since the bracket must be the line's first byte, and only the outer blanks of "v w"
  // go.
  const Case cases[] = {
      {"comment after value", "[network]\ngenerateResolvConf = false # keep ours\n",
       {{"network", {{"generateResolvConf", "false"}}}}},
      {"CRLF lines, tight key", "[boot]\r\nsystemd=true\r\n", {{"boot", {{"systemd", "true"}}}}},
      {"key before any section is dropped", "orphan = 1\n[a]\nk = v\n", {{"a", {{"k", "v"}}}}},
      {"repeated header empties the section", "[a]\nx = 1\n[b]\n[a]\ny = 2\n",
       {{"a", {{"y", "2"}}}, {"b", {}}}},
      {"no key word, empty name, stray text", "[]\n = v\nk-v = 1\n# [x]\n  [y]\n", {}},
      {"header text after the bracket", "[net] trailing\n\tk\t=\t v w \n",
       {{"net", {{"k", "v w"}}}}},
      {"value empty", "[a]\nk =\n", {{"a", {{"k", ""}}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseIni(c.text), c.want) << c.what;
}

TEST(DNSText, MaybeUnUTF16) {
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  };
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes, at which a plain literal would be cut short. Some literals
  // are split in two because a hex escape would otherwise swallow the "a" after it. In the 20-byte
  // case the first zero sits at index 20, just outside the range searched, so the text stays as it
  // is.
  const Case cases[] = {
      {"little-endian", "h\0i\0"s, "hi"},
      {"big-endian", "\0h\0i"s, "hi"},
      {"no zero byte", "plain text", "plain text"},
      {"odd length", "h\0i"s, "h\0i"s},
      {"zero only after 20 bytes", "0123456789abcdefghij\0k"s, "0123456789abcdefghij\0k"s},
      {"surrogate pair", "a\0\x3d\xd8\x00\xde"s, "a\xf0\x9f\x98\x80"},
      {"unpaired surrogate", "\x3d\xd8" "a\0"s, "\xef\xbf\xbd" "a"},
      {"lone low surrogate at the end", "a\0\x00\xdc"s, "a\xef\xbf\xbd"},
      {"byte-order mark kept", "\xff\xfeh\0"s, "\xef\xbb\xbfh"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(maybeUnUTF16(c.in), c.want) << c.what;
}

}  // namespace
}  // namespace net::dns
