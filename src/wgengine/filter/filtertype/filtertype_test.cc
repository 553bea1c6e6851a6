/*
 * Checks the rule records for text forms, port bounds, JSON and copying. Sample builds a match
 * with every field filled, and the JSON and clone tests compare against it or against fresh calls
 * of it, so its values must stay in step with the literals they expect. The tests share no state
 * and can run in any order.
 */
#include "wgengine/filter/filtertype/filtertype.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace wgengine::filter::filtertype {
namespace {

using base::netip::MustParseAddr;
using base::netip::Prefix;

// Text that does not parse becomes the default Prefix without an error here, so a typo in a
// literal shows up only as a mismatch in a later expectation.
Prefix P(std::string_view s) { return base::netip::ParsePrefix(s).value_or(Prefix()); }

Match Sample() {
  Match m;
  m.IPProto = types::views::NewSlice(std::vector<types::ipproto::Proto>{6, 17});
  m.Srcs = {P("100.64.0.1/32"), P("fd7a::/48")};
  // Comes after Srcs is filled, since the predicate is derived from that list.
  m.SrcsContains = net::ipset::NewContainsIPFunc(m.Srcs);
  m.SrcCaps = {"cap-a"};
  m.Dsts = {{P("100.64.0.2/32"), {22, 22}}, {P("::/0"), AllPorts}};
  m.Caps = {{P("100.64.0.2/32"), "cap-x", {base::json::RawMessage(R"({"a":1})")}}};
  return m;
}

TEST(FilterType, TextForms) {
  struct {
    PortRange r;
    std::string want;
  } ports[] = {{{0, 65535}, "*"},
               {{0, 0}, "0"},
               {{80, 80}, "80"},
               {{80, 90}, "80-90"},
               {{1, 65535}, "1-65535"}};
  for (const auto& c : ports) EXPECT_EQ(c.r.String(), c.want);

  EXPECT_EQ((NetPortRange{P("10.0.0.0/8"), {22, 22}}).String(), "10.0.0.0/8:22");
  EXPECT_EQ((NetPortRange{P("100.64.0.1/32"), AllPorts}).String(), "100.64.0.1/32:*");

  Match one;
  one.IPProto = types::views::NewSlice(std::vector<types::ipproto::Proto>{6});
  one.Srcs = {P("100.64.0.1/32")};
  one.Dsts = {{P("100.64.0.2/32"), {22, 22}}};
  EXPECT_EQ(one.String(), "{[6]}100.64.0.1/32=>100.64.0.2/32:22");
  EXPECT_EQ(Sample().String(), "{[6 17]}[100.64.0.1/32,fd7a::/48]=>[100.64.0.2/32:22,::/0:*]");
  // Only a count of one prints bare, so the empty lists of a default Match come out as [].
  EXPECT_EQ(Match().String(), "{[]}[]=>[]");
}

TEST(FilterType, PortRangeContains) {
  PortRange r{80, 90};
  EXPECT_FALSE(r.Contains(79));
  EXPECT_TRUE(r.Contains(80));
  EXPECT_TRUE(r.Contains(90));
  EXPECT_FALSE(r.Contains(91));
  EXPECT_TRUE(AllPorts.Contains(0) && AllPorts.Contains(65535));
}

TEST(FilterType, JSONLeavesOutThePredicate) {
  auto js = base::json::Marshal(Sample());
  ASSERT_TRUE(js.has_value());
  EXPECT_EQ(*js, R"({"IPProto":[6,17],"Srcs":["100.64.0.1/32","fd7a::/48"],"SrcCaps":["cap-a"],)"
                 R"("Dsts":[{"Net":"100.64.0.2/32","Ports":{"First":22,"Last":22}},)"
                 R"({"Net":"::/0","Ports":{"First":0,"Last":65535}}],)"
                 R"("Caps":[{"Dst":"100.64.0.2/32","Cap":"cap-x","Values":[{"a":1}]}]})");
}

TEST(FilterType, ClonesAreIndependent) {
  // The cast picks the overload; a plain nullptr would fit both Clone functions.
  EXPECT_EQ(Clone(static_cast<const Match*>(nullptr)), nullptr);
  EXPECT_EQ(Clone(static_cast<const CapMatch*>(nullptr)), nullptr);

  const Match orig = Sample();
  std::shared_ptr<Match> c = Clone(&orig);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(*c, orig);
  // Equality skips SrcsContains, so the copy's predicate is tried directly.
  EXPECT_TRUE(c->SrcsContains(MustParseAddr("fd7a::9")));
  // The edits reach into nested lists too, so storage shared with orig would show below.
  c->Srcs[0] = P("10.0.0.0/8");
  c->SrcCaps.push_back("cap-b");
  c->Dsts[0].Ports = AllPorts;
  c->Caps[0].Values[0] = base::json::RawMessage("2");
  c->Caps[0].Values.push_back(base::json::RawMessage("3"));
  EXPECT_EQ(orig.String(), Sample().String());
  // String leaves out SrcCaps and Caps, so equality is needed to notice a change there.
  EXPECT_EQ(orig, Sample());
  EXPECT_NE(*c, orig);

  std::shared_ptr<CapMatch> cm = Clone(&orig.Caps[0]);
  cm->Values.clear();
  EXPECT_EQ(orig.Caps[0].Values.size(), 1u);
}

}  // namespace
}  // namespace wgengine::filter::filtertype
