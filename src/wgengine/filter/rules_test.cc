/*
 * Feeds JSON rule lists through the compiler and compares the resulting text forms and error
 * texts, then tests the address parser alone. The table test sees only what Match::String prints,
 * so a second test inspects the capability fields and the source predicate. Ranges are checked
 * with seeded random input against the plain definition of a range, address by address. The small
 * helpers at the top turn JSON into rules, and errors and matches into strings.
 */
#include "wgengine/filter/rules.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json/json.h"

namespace wgengine::filter {
namespace {

using base::netip::MustParseAddr;
using filtertype::Match;

// A decoding failure is recorded without stopping the test, so further expectations may fail after
// it; the JSON text is printed to show which input was at fault.
std::vector<larkcfg::FilterRule> Rules(std::string_view json) {
  std::vector<larkcfg::FilterRule> rules;
  base::Error err = base::json::Unmarshal(json, rules);
  EXPECT_EQ(err, nullptr) << json << ": " << err.String();
  return rules;
}

// No error becomes the empty string, so one string column in the table serves both successes and
// failures.
std::string ErrText(const base::Error& err) { return err ? err.String() : ""; }

// The text form leaves out SrcCaps and Caps, so a table case cannot notice a change in them.
std::vector<std::string> Texts(const std::vector<Match>& ms) {
  std::vector<std::string> out;
  for (const Match& m : ms) out.push_back(m.String());
  return out;
}

TEST(MatchesFromFilterRules, Table) {
  // The address parser is asked for its own wording at run time. The cases using it check that the
  // error passes through unchanged, and they survive a change of that wording.
  const std::string badAddr = ErrText(base::netip::ParseAddr("10.0.0.x").error());
  const std::string badPrefix = ErrText(base::netip::ParsePrefix("10.0.0.0/33").error());
  struct Case {
    std::string name, rules;
    std::vector<std::string> want;
    std::string wantErr;
  } cases[] = {
      {"protocols kept in range, in rule order",
       R"([{"SrcIPs":["100.64.0.1"],"DstPorts":[{"IP":"100.64.0.2","Ports":{"First":22,"Last":22}}],
           "IPProto":[6,300,-1,17,0,255]}])",
       {"{[6 17 0 255]}100.64.0.1/32=>100.64.0.2/32:22"},
       ""},
      {"default protocols",
       R"([{"SrcIPs":["100.64.0.1"],"DstPorts":[{"IP":"100.64.0.2","Ports":{"First":0,"Last":65535}}]}])",
       {"{[6 17 1 58]}100.64.0.1/32=>100.64.0.2/32:*"},
       ""},
      {"wildcards on both sides",
       R"([{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":80,"Last":90}}],"IPProto":[6]}])",
       {"{[6]}[0.0.0.0/0,::/0]=>[0.0.0.0/0:80-90,::/0:80-90]"},
       ""},
      {"ranges, prefixes and zoned addresses",
       R"([{"SrcIPs":["10.0.0.1-10.0.0.6","fd7a::/48","fe80::1%eth0"],
           "DstPorts":[{"IP":"0.0.0.0-255.255.255.255","Ports":{"First":1,"Last":1}},
                       {"IP":"::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff","Ports":{"First":2,"Last":2}},
                       {"IP":"10.0.0.9-10.0.0.9","Ports":{"First":3,"Last":3}}],"IPProto":[6]}])",
       {"{[6]}[10.0.0.1/32,10.0.0.2/31,10.0.0.4/31,10.0.0.6/32,fd7a::/48,fe80::1/128]=>"
        "[0.0.0.0/0:1,::/0:2,10.0.0.9/32:3]"},
       ""},
      {"a bad source is skipped, the first error kept",
       R"([{"SrcIPs":["junk","100.64.0.1","10.0.0.1/8"],"DstPorts":[{"IP":"100.64.0.2","Ports":{"First":22,"Last":22}}],"IPProto":[6]},
           {"SrcIPs":["10.0.0.6-10.0.0.1"],"DstPorts":[{"IP":"100.64.0.3","Ports":{"First":22,"Last":22}}],"IPProto":[6]}])",
       {"{[6]}100.64.0.1/32=>100.64.0.2/32:22", "{[6]}[]=>100.64.0.3/32:22"},
       R"(invalid IP address "junk")"},
      {"host bits set",
       R"([{"SrcIPs":["10.0.0.1/8"],"DstPorts":[],"IPProto":[6]}])",
       {"{[6]}[]=>[]"},
       "10.0.0.1/8 contains non-network bits set"},
      {"reversed range",
       R"([{"SrcIPs":["10.0.0.6-10.0.0.1"],"IPProto":[6]}])",
       {"{[6]}[]=>[]"},
       R"(invalid IP range "10.0.0.6-10.0.0.1")"},
      {"mixed-family range",
       R"([{"SrcIPs":["10.0.0.0-fd00::1"],"IPProto":[6]}])",
       {"{[6]}[]=>[]"},
       R"(invalid IP range "10.0.0.0-fd00::1")"},
      {"range side that is no address",
       R"([{"SrcIPs":["10.0.0.x-10.0.0.9"],"IPProto":[6]}])",
       {"{[6]}[]=>[]"},
       badAddr},
      {"two dashes is no range",
       R"([{"SrcIPs":["10.0.0.1-10.0.0.2-10.0.0.3"],"IPProto":[6]}])",
       {"{[6]}[]=>[]"},
       R"(invalid IP address "10.0.0.1-10.0.0.2-10.0.0.3")"},
      {"unparsable prefix",
       R"([{"SrcIPs":["10.0.0.0/33"],"IPProto":[6]}])",
       {"{[6]}[]=>[]"},
       badPrefix},
      {"bad destination skipped",
       R"([{"SrcIPs":["*"],"DstPorts":[{"IP":"nope","Ports":{"First":1,"Last":1}},
           {"IP":"100.64.0.2","Ports":{"First":22,"Last":22}}],"IPProto":[6]}])",
       {"{[6]}[0.0.0.0/0,::/0]=>100.64.0.2/32:22"},
       R"(invalid IP address "nope")"},
      {"capability among destinations replaces an earlier error",
       R"([{"SrcIPs":["bad"],"DstPorts":[{"IP":"cap:x","Ports":{"First":1,"Last":1}},
           {"IP":"100.64.0.2","Ports":{"First":22,"Last":22}}],"IPProto":[6]}])",
       {"{[6]}[]=>100.64.0.2/32:22"},
       R"(unexpected capability "x" in DstPorts)"},
      {"SrcBits refuses the whole list",
       R"([{"SrcIPs":["*"],"IPProto":[6]},{"SrcIPs":["*"],"SrcBits":[32]}])",
       {},
       "unexpected SrcBits; control plane should not send this to this client version"},
      {"DstBits refuses the whole list even after good rules",
       R"([{"SrcIPs":["bad"],"IPProto":[6]},
           {"SrcIPs":["*"],"DstPorts":[{"IP":"10.0.0.0","Bits":8,"Ports":{"First":1,"Last":1}}]}])",
       {},
       "unexpected DstBits; control plane should not send this to this client version"},
      {"no rules", "[]", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rules = Rules(c.rules);
    auto [got, err] = MatchesFromFilterRules(rules);
    EXPECT_EQ(ErrText(err), c.wantErr);
    // Only the two sentinel errors withdraw the list. Under any other error it must still be
    // present, as in the bad source case, where the second rule remains with an empty source list.
    bool fatal = base::Is(err, ErrUnexpectedSrcBits) || base::Is(err, ErrUnexpectedDstBits);
    ASSERT_EQ(got.has_value(), !fatal);
    if (got) {
      // Skipped when the list is withdrawn, so the empty want of a refused case is not compared.
      // The "no rules" case also wants nothing, but there the list is present and must be empty.
      EXPECT_EQ(Texts(*got), c.want);
    }
  }
}

TEST(MatchesFromFilterRules, CapabilitiesAndPredicate) {
  auto rules = Rules(R"([{"SrcIPs":["cap:https://example.com/cap/admin","100.64.0.0/30","fd7a::1"],
    "DstPorts":[{"IP":"100.64.0.9","Ports":{"First":22,"Last":22}}],
    "CapGrant":[{"Dsts":["100.64.0.9/32","fd7a::9/128"],"Caps":["cap-a","cap-b"],
                 "CapMap":{"cap-m":[{"x":1},2],"cap-n":null}}]}])");
  auto [got, err] = MatchesFromFilterRules(rules);
  ASSERT_EQ(err, nullptr) << err.String();
  ASSERT_TRUE(got && got->size() == 1);
  const Match& m = (*got)[0];
  // Only the leading "cap:" is cut off; further colons and slashes belong to the name.
  EXPECT_EQ(m.SrcCaps, std::vector<std::string>{"https://example.com/cap/admin"});
  EXPECT_TRUE(m.SrcsContains(MustParseAddr("100.64.0.3")));
  EXPECT_TRUE(m.SrcsContains(MustParseAddr("fd7a::1")));
  EXPECT_FALSE(m.SrcsContains(MustParseAddr("100.64.0.4")));
  EXPECT_FALSE(m.SrcsContains(MustParseAddr("fd7a::2")));

  std::vector<std::string> caps;
  for (const auto& c : m.Caps) {
    std::string vals;
    // Each value is followed by a semicolon, so an empty pair of brackets means no values at all.
    for (const auto& v : c.Values) vals += std::string(v.bytes()) + ";";
    caps.push_back(base::Sprintf("%v %s [%s]", c.Dst, c.Cap, vals));
  }
  // Two destinations times four capabilities give eight entries. Destinations form the outer loop,
  // and within each the Caps list comes before CapMap. The null value of cap-n ends up as an empty
  // list, just like a plain capability.
  EXPECT_EQ(caps, (std::vector<std::string>{
                      "100.64.0.9/32 cap-a []", "100.64.0.9/32 cap-b []",
                      R"(100.64.0.9/32 cap-m [{"x":1};2;])", "100.64.0.9/32 cap-n []",
                      "fd7a::9/128 cap-a []", "fd7a::9/128 cap-b []",
                      R"(fd7a::9/128 cap-m [{"x":1};2;])", "fd7a::9/128 cap-n []"}));

  // A rule whose only source is a capability keeps no prefixes and contains nothing.
  auto capOnly = Rules(R"([{"SrcIPs":["cap:"]}])");
  auto [m2, err2] = MatchesFromFilterRules(capOnly);
  ASSERT_TRUE(m2 && err2 == nullptr);
  // An empty name still counts as a capability, because the compiler tests whether Cap is present
  // and not whether it has text.
  EXPECT_EQ((*m2)[0].SrcCaps, std::vector<std::string>{""});
  EXPECT_FALSE((*m2)[0].SrcsContains(MustParseAddr("0.0.0.0")));
}

// Ranges come out as ascending prefixes that cover exactly the range, and no two neighbours are
// the halves of one larger prefix (so no shorter list exists).
TEST(ParseIPSet, RangesCoverExactlyWithFewestPrefixes) {
  // The fixed seed makes the same 300 ranges on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; i++) {
    uint32_t a = rng() % 300, b = rng() % 300;
    // The parser refuses a descending range, so the ends are put in order first.
    if (a > b) std::swap(a, b);
    bool v6 = i % 2 == 1;
    auto addr = [&](uint32_t n) {
      // The offset 0xff00 makes IPv6 ranges cross a 16-bit group in the same place: n = 255 prints
      // as fd00::0:ffff and n = 256 as fd00::1:0.
      return v6 ? base::Sprintf("fd00::%x:%x", (n + 0xff00) >> 16, (n + 0xff00) & 0xffff)
                : base::Sprintf("10.0.%d.%d", n / 256, n % 256);
    };
    std::string text = addr(a) + "-" + addr(b);
    auto set = parseIPSet(text);
    ASSERT_TRUE(set.has_value()) << text;
    const auto& ps = set->Prefixes;
    for (size_t j = 1; j < ps.size(); j++) {
      ASSERT_LT(ps[j - 1], ps[j]) << text;
      bool siblings = ps[j - 1].Bits() == ps[j].Bits() &&
                      base::netip::PrefixFrom(ps[j - 1].Addr(), ps[j].Bits() - 1).Masked().Addr() ==
                          ps[j - 1].Addr();
      ASSERT_FALSE(siblings) << text << ": " << ps[j - 1].String() << " " << ps[j].String();
    }
    // Two addresses on either side are probed as well, to notice a cover that spills over. The
    // start is clamped because a - 2 would wrap around for a below 2.
    for (uint32_t n = a >= 2 ? a - 2 : 0; n <= b + 2; n++) {
      auto ip = MustParseAddr(addr(n));
      int hits = 0;
      for (const auto& p : ps) hits += p.Contains(ip);
      // Exactly one hit inside the range also proves that the prefixes do not overlap.
      ASSERT_EQ(hits, n >= a && n <= b ? 1 : 0) << addr(n) << " in " << text;
    }
  }
}

TEST(ParseIPSet, Forms) {
  auto star = parseIPSet("*");
  ASSERT_TRUE(star.has_value());
  EXPECT_EQ(star->Prefixes.size(), 2u);
  EXPECT_FALSE(star->Cap.has_value());
  auto cap = parseIPSet("cap:a/b-c");
  ASSERT_TRUE(cap.has_value());
  EXPECT_EQ(cap->Cap, "a/b-c");
  EXPECT_TRUE(cap->Prefixes.empty());
  auto mapped = parseIPSet("::ffff:1.2.3.4");
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->Prefixes[0].String(), "::ffff:1.2.3.4/128");
  // Empty text matches none of the special forms and is left to the address parser to refuse.
  EXPECT_EQ(ErrText(parseIPSet("").error()), R"(invalid IP address "")");
  // Zones are ignored when the ends are compared, so fe80::1 counts as above fe80:: and the range
  // is refused as reversed.
  EXPECT_EQ(ErrText(parseIPSet("fe80::1%a-fe80::%b").error()),
            R"(invalid IP range "fe80::1%a-fe80::%b")");
}

}  // namespace
}  // namespace wgengine::filter
