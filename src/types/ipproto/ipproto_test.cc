/*
 * Exercises Proto's text and JSON conversions in both directions. One table pairs a number with
 * its display name and its short text and parses the short text back; a second lists spellings
 * that must be read or refused. The last test sends names, numbers and digit strings through a
 * record holding a vector of Proto.
 */
#include "types/ipproto/ipproto.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "util/vizerror/vizerror.h"

namespace types::ipproto {
namespace {

TEST(Proto, Texts) {
  struct {
    int n;
    std::string display, shortText;
  } cases[] = {
      {0, "Unknown", "0"},         {1, "ICMPv4", "icmp"},       {2, "IGMP", "igmp"},
      {4, "IPProto-4", "ipv4"},    {6, "TCP", "tcp"},           {8, "IPProto-8", "egp"},
      {9, "IPProto-9", "igp"},     {17, "UDP", "udp"},          {33, "DCCP", "dccp"},
      {47, "GRE", "gre"},          {50, "IPProto-50", "esp"},   {51, "IPProto-51", "ah"},
      {58, "ICMPv6", "ipv6-icmp"}, {99, "LKMP", "99"},          {132, "SCTP", "sctp"},
      {255, "Frag", "255"},        {200, "IPProto-200", "200"},
  };
  for (const auto& c : cases) {
    Proto p(uint8_t(c.n));
    EXPECT_EQ(p.String(), c.display);
    // The two forms fall back separately: 4 has a short name but displays as IPProto-4, while 99
    // displays as LKMP but marshals as its digits.
    EXPECT_EQ(p.MarshalText(), c.shortText);
    // 7 is not in the table, so a parse that reports success without writing anything fails the
    // comparison.
    Proto back(7);
    ASSERT_FALSE(back.UnmarshalText(c.shortText)) << c.shortText;
    EXPECT_EQ(back, p) << c.shortText;
  }
}

TEST(Proto, Reading) {
  struct {
    std::string in;
    int want;  // -1: fails
  } cases[] = {
      {"TCP", 6}, {"tcp", 6}, {"Tcp", 6},   {"ICMPv6", 58},   {"LKMP", 99},    {"lkmp", 99},
      {"99", 99}, {"006", 6}, {"", 0},      {"ip-in-ip", 4},  {"icmpv4", 1},   {"256", -1},
      {"-1", -1}, {"+6", -1}, {"frag", -1}, {"T\u00c7P", -1}, {"unknown", -1},
  };
  for (const auto& c : cases) {
    // No row expects 42, so it shows both that refused input leaves the value alone and that empty
    // text really writes 0.
    Proto p(42);
    base::Error err = p.UnmarshalText(c.in);
    if (c.want < 0) {
      ASSERT_TRUE(err) << c.in;
      EXPECT_EQ(err.String(), "proto name \"" + c.in + "\" not known; use protocol number 0-255");
      EXPECT_TRUE(util::vizerror::As(err).has_value());
      EXPECT_EQ(p, Proto(42));
    } else {
      EXPECT_FALSE(err) << c.in;
      EXPECT_EQ(int(p), c.want) << c.in;
    }
  }
}

struct Rule {
  std::vector<Proto> IPProto;
  LK_RECORD(Rule, LK_FIELD(IPProto));
};

TEST(Proto, JSON) {
  EXPECT_EQ(*base::json::Marshal(Proto(17)), "17");
  Rule r;
  ASSERT_FALSE(base::json::Unmarshal(R"({"IPProto":["udp",17,"6","TCP"]})", r));
  EXPECT_EQ(r.IPProto, (std::vector<Proto>{17, 17, 6, 6}));
  EXPECT_EQ(*base::json::Marshal(r), R"({"IPProto":[17,17,6,6]})");
  EXPECT_TRUE(base::json::Unmarshal(R"({"IPProto":["nope"]})", r));
  EXPECT_TRUE(base::json::Unmarshal(R"({"IPProto":[300]})", r));
  Proto p;
  // A lone quote is an unterminated JSON string and must fail, whereas empty input counts as
  // success.
  EXPECT_TRUE(p.UnmarshalJSON("\""));
  EXPECT_FALSE(p.UnmarshalJSON(""));
}

}  // namespace
}  // namespace types::ipproto
