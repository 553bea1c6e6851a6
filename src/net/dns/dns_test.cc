/*
 * Checks the DNS configuration types by value: Config equality, the HostMap that a Builder makes,
 * and the manager that does nothing. The host map tests are tables: Give turns short text steps
 * into Set and Add calls on a builder, Build makes the map, and Texts turns it back into text to
 * compare with the wanted lines. One builder serves a whole table, so the cases also test what a
 * builder carries from one Build to the next, and their order matters.
 */
#include <gtest/gtest.h>

#include "net/dns/config.h"

namespace net::dns {
namespace {

// Equal takes pointers but compares what they point to: b is a separate copy of a and still equal,
// two nulls are equal, and a null differs from a config.
TEST(DNSConfig, EqualOfViews) {
  auto a = std::make_shared<Config>();
  a->SearchDomains = {"example.com."};
  auto b = std::make_shared<Config>(*a);
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(a, nullptr));
  EXPECT_TRUE(Equal(a, b));
  // The empty value still creates the key, so a route without resolvers is enough to make the
  // configs differ.
  b->Routes["corp."] = {};
  EXPECT_FALSE(Equal(a, b));
}

// A host map's entries as text: "name=addr,addr" each, in the map's order.
std::vector<std::string> Texts(const HostMap& m) {
  std::vector<std::string> out;
  for (const auto& [name, addrs] : m) {
    std::string t(name);
    t += '=';
    for (size_t i = 0; i < addrs.size(); i++) t += (i ? "," : "") + addrs[i].String();
    out.push_back(std::move(t));
  }
  return out;
}

// Steps given to b: a name with "=" and addresses sets them, with "+" adds one.
void Give(HostMap::Builder& b, const std::vector<std::string>& steps) {
  for (const std::string& s : steps) {
    // The first "=" or "+" ends the name, so a name in a step can hold neither.
    size_t at = s.find_first_of("=+");
    std::vector<base::netip::Addr> addrs;
    for (size_t from = at + 1; from < s.size();) {
      size_t to = std::min(s.find(',', from), s.size());
      addrs.push_back(*base::netip::ParseAddr(s.substr(from, to - from)));
      from = to + 1;
    }
    if (s[at] == '=') {
      b.Set(s.substr(0, at), addrs);
    } else {
      // An add uses one address; at() throws if the step gave none.
      b.Add(s.substr(0, at), addrs.at(0));
    }
  }
}

TEST(DNSConfig, HostMapBuildsEachNameOnceInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> steps;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"sorted by name",
       {"b.=100.64.0.2", "a.=100.64.0.1,fd7a::1", "c.="},
       {"a.=100.64.0.1,fd7a::1", "b.=100.64.0.2", "c.="}},
      {"a later set replaces", {"a.=10.0.0.1", "a.+10.0.0.2", "a.=10.0.0.3"}, {"a.=10.0.0.3"}},
      {"adds follow the last set in turn",
       {"a.+10.0.0.9", "a.=10.0.0.1", "b.+10.0.0.5", "a.+10.0.0.2", "a.+10.0.0.1"},
       {"a.=10.0.0.1,10.0.0.2,10.0.0.1", "b.=10.0.0.5"}},
      {"a name and its prefix",
       {"ab.=10.0.0.2", "a.=10.0.0.1", "a.b.=10.0.0.3"},
       {"a.=10.0.0.1", "a.b.=10.0.0.3", "ab.=10.0.0.2"}},
      {"names alike in their first 8 and 16 bytes",
       {"host-1000.example.=10.0.0.3", "host-100.example.=10.0.0.2", "host-1000.=10.0.0.1",
        "host-1000.example.b.=10.0.0.5", "host-1000.example.+10.0.0.4",
        "host-1000.example.a.=10.0.0.6"},
       {"host-100.example.=10.0.0.2", "host-1000.=10.0.0.1", "host-1000.example.=10.0.0.3,10.0.0.4",
        "host-1000.example.a.=10.0.0.6", "host-1000.example.b.=10.0.0.5"}},
      {"a name of 16 bytes and longer ones",
       {"abcdefghijklmnop.x.=10.0.0.3", "abcdefghijklmnop=10.0.0.1", "abcdefghijklmnop.=10.0.0.2"},
       {"abcdefghijklmnop=10.0.0.1", "abcdefghijklmnop.=10.0.0.2", "abcdefghijklmnop.x.=10.0.0.3"}},
      {"bytes above 0x7f sort last",
       {"\xc3\xa9.=10.0.0.2", "z.=10.0.0.1"},
       {"z.=10.0.0.1", "\xc3\xa9.=10.0.0.2"}},
  };
  HostMap::Builder b;  // one builder for every case: Build leaves it empty
  for (const Case& c : cases) {
    Give(b, c.steps);
    HostMap m = b.Build();
    EXPECT_EQ(Texts(m), c.want) << c.what;
    for (const auto& [name, addrs] : m) {
      ASSERT_TRUE(m.contains(name)) << c.what;
      // Lookup must reach the same stored addresses as iteration, not merely equal ones, hence the
      // comparison of pointers.
      EXPECT_EQ(m.at(name).data(), addrs.data()) << c.what;
    }
    // "a" is only a prefix of stored names such as "a.", so this catches a lookup that accepts
    // partial matches.
    EXPECT_FALSE(m.contains("a")) << c.what;
    EXPECT_FALSE(m.contains("zz.")) << c.what;
  }
  // A name set to no addresses is still an entry, so the maps below differ by "b." alone.
  b.Set("a.", {});
  HostMap one = b.Build(), same = one;
  EXPECT_EQ(one, same);
  b.Set("a.", {});
  b.Set("b.", {});
  EXPECT_NE(one, b.Build());
  Config x, y;
  x.Hosts = one;
  // Reflection must see into Hosts: y still has an empty map here, and becomes equal once it gets
  // the copy.
  EXPECT_FALSE(base::reflect::Equal(x, y));
  y.Hosts = same;
  EXPECT_TRUE(base::reflect::Equal(x, y));
}

TEST(DNSConfig, HostMapBuilderUsedAgainGivesWhatAFreshOneGives) {
  // One builder for every round, which tries the order its last build sorted to, against the
  // expected map (and a fresh builder's); rounds follow one another.
  struct Round {
    const char* what;
    std::vector<std::string> steps;
    std::vector<std::string> want;
  };
  // The order of the rounds is part of the test. The second repeats b, c, a, so the earlier order
  // (third, first, second) fits again; on z, y, x that order would give x, z, y, which is wrong
  // and must be noticed. Where "a." is added to before it is set, the names alone still fit the
  // earlier order, but the set must win over the add.
  const Round rounds[] = {
      {"out of order",
       {"b.=10.0.0.2", "c.=10.0.0.3", "a.=10.0.0.1"},
       {"a.=10.0.0.1", "b.=10.0.0.2", "c.=10.0.0.3"}},
      {"the same names in the same order",
       {"b.=10.0.1.2", "c.=10.0.1.3", "a.=10.0.1.1"},
       {"a.=10.0.1.1", "b.=10.0.1.2", "c.=10.0.1.3"}},
      {"as many names, others",
       {"z.=10.0.0.1", "y.=10.0.0.2", "x.=10.0.0.3"},
       {"x.=10.0.0.3", "y.=10.0.0.2", "z.=10.0.0.1"}},
      {"as many names, one of them new",
       {"z.=10.0.0.1", "a.=10.0.0.2", "x.=10.0.0.3"},
       {"a.=10.0.0.2", "x.=10.0.0.3", "z.=10.0.0.1"}},
      {"in order, each once",
       {"a.=10.0.0.1", "b.=10.0.0.2,fd7a::2", "c.="},
       {"a.=10.0.0.1", "b.=10.0.0.2,fd7a::2", "c.="}},
      {"in order, each once, again",
       {"a.=10.0.0.4", "b.=", "c.=10.0.0.6"},
       {"a.=10.0.0.4", "b.=", "c.=10.0.0.6"}},
      {"in order, a name twice",
       {"a.=10.0.0.1", "a.+10.0.0.2", "b.=10.0.0.3"},
       {"a.=10.0.0.1,10.0.0.2", "b.=10.0.0.3"}},
      {"the last order with a name twice",
       {"b.=10.0.0.3", "a.=10.0.0.1", "a.+10.0.0.2"},
       {"a.=10.0.0.1,10.0.0.2", "b.=10.0.0.3"}},
      {"the same again: the set before its add",
       {"b.=10.0.0.4", "a.=10.0.0.5", "a.+10.0.0.6"},
       {"a.=10.0.0.5,10.0.0.6", "b.=10.0.0.4"}},
      {"the add before the set now",
       {"b.=10.0.0.4", "a.+10.0.0.6", "a.=10.0.0.5"},
       {"a.=10.0.0.5", "b.=10.0.0.4"}},
      {"a later set replaces",
       {"a.=10.0.0.1", "a.=10.0.0.2", "b.=10.0.0.3"},
       {"a.=10.0.0.2", "b.=10.0.0.3"}},
      {"long names alike in their first 16 bytes",
       {"host-1000.example.b.=10.0.0.2", "host-1000.example.a.=10.0.0.1", "host-1000.exampl="},
       {"host-1000.exampl=", "host-1000.example.a.=10.0.0.1", "host-1000.example.b.=10.0.0.2"}},
      {"the same long names",
       {"host-1000.example.b.=10.0.1.2", "host-1000.example.a.=10.0.1.1", "host-1000.exampl="},
       {"host-1000.exampl=", "host-1000.example.a.=10.0.1.1", "host-1000.example.b.=10.0.1.2"}},
      {"none", {}, {}},
  };
  HostMap::Builder kept;
  for (const Round& r : rounds) {
    Give(kept, r.steps);
    HostMap m = kept.Build();
    EXPECT_EQ(Texts(m), r.want) << r.what;
    // A fresh builder has no earlier order to try, so equality shows that reuse changes nothing in
    // the result.
    HostMap::Builder fresh;
    Give(fresh, r.steps);
    EXPECT_EQ(m, fresh.Build()) << r.what;
    for (const auto& [name, addrs] : m) {
      ASSERT_TRUE(m.contains(name)) << r.what;
      EXPECT_EQ(m.at(name).data(), addrs.data()) << r.what;
    }
    EXPECT_FALSE(m.contains("d.")) << r.what;
  }
}

TEST(DNSManager, NoopConfigurator) {
  auto n = NewNoopManager();
  EXPECT_EQ(n->SetDNS(OSConfig{}), nullptr);
  EXPECT_FALSE(n->SupportsSplitDNS());
  auto b = n->GetBaseConfig();
  // This must stop the test on failure, since error() may be read only when there is no value.
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error() == ErrBaseConfigNotSupported);
  EXPECT_EQ(n->Close(), nullptr);
}

}  // namespace
}  // namespace net::dns
