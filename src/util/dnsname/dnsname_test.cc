/*
 * Pins the name helpers by exact results and exact error text, so rewording a message breaks these
 * tests just as changing a rule does. Many of the checks are tables of input and wanted output
 * walked by one loop, which adds the input to the failure output. Because error rows compare the
 * whole string, they also show which of the layered checks refused the input. The tests share no
 * state, so their order does not matter.
 */
#include "util/dnsname/dnsname.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "util/vizerror/vizerror.h"

namespace util::dnsname {
namespace {

TEST(ToFQDN, Accepts) {
  const std::string l63(63, 'a');
  // Three labels of 63 bytes, three dots and 61 more bytes make 63 * 3 + 3 + 61 = 253, the longest
  // name allowed. The table also accepts it with a trailing dot, 254 bytes of input, because the
  // limit leaves that dot out.
  const std::string n253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  ASSERT_EQ(n253.size(), 253u);
  struct {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"..", "."},
      {"foo", "foo."},
      {".foo", "foo."},
      {"foo.", "foo."},
      {"a.b.c", "a.b.c."},
      {"_srv.x-y.Z9", "_srv.x-y.Z9."},
      {"caf\xc3\xa9.example", "caf\xc3\xa9.example."},
      {l63 + ".com", l63 + ".com."},
      {n253, n253 + "."},
      {n253 + ".", n253 + "."},
  };
  for (const auto& c : cases) {
    base::Result<FQDN> got = ToFQDN(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().String();
    EXPECT_EQ(got->String(), c.want) << c.in;
  }
}

// Label errors quote just the bad label, while length and character errors quote the name. The row
// with a dot on each side of n254 expects neither dot in the message. The NUL row passes its
// length explicitly, since a plain C string would end at the NUL.
TEST(ToFQDN, Rejects) {
  const std::string l63(63, 'a'), l64(64, 'a');
  // One byte over the limit: 63 * 3 + 3 + 62 = 254, with no label above 63 bytes, so only the
  // total length can be refused.
  const std::string n254 = l63 + "." + l63 + "." + l63 + "." + std::string(62, 'b');
  struct {
    std::string in, want;
  } cases[] = {
      {"a..b", R"("" is not a valid DNS label)"},
      {"..foo", R"("" is not a valid DNS label)"},
      // A name that cannot be written as a wire name is refused, the last label included.
      {"foo..", R"("" is not a valid DNS label)"},
      {l64 + ".com", "\"" + l64 + "\" is not a valid DNS label"},
      {"com." + l64, "\"" + l64 + "\" is not a valid DNS label"},
      {"com." + l64 + ".", "\"" + l64 + "\" is not a valid DNS label"},
      {n254, "\"" + n254 + "\" is too long to be a DNS name"},
      {"." + n254 + ".", "\"" + n254 + "\" is too long to be a DNS name"},
      {"a b", R"("a b" contains invalid character ' ')"},
      {"a\tb.", R"("a\tb." contains invalid character '\t')"},
      {"a\x7f", R"("a\x7f" contains invalid character '\x7f')"},
      {std::string("a\0b", 3), R"("a\x00b" contains invalid character '\x00')"},
  };
  for (const auto& c : cases) {
    base::Result<FQDN> got = ToFQDN(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().String(), c.want) << c.in;
    EXPECT_TRUE(vizerror::As(got.error()).has_value()) << c.in;
  }
}

TEST(FQDN, Methods) {
  FQDN abc("a.b.c."), bc("b.c."), root(".");
  EXPECT_TRUE(bc.Contains(abc));
  EXPECT_TRUE(bc.Contains(bc));
  // The bytes of "ab.c." do end in "b.c.", so a plain suffix test would accept it; the match has
  // to begin at a label boundary.
  EXPECT_FALSE(bc.Contains(FQDN("ab.c.")));
  EXPECT_FALSE(abc.Contains(bc));
  EXPECT_TRUE(root.Contains(abc));
  EXPECT_EQ(abc.Parent(), bc);
  // The parent of a single label is the empty FQDN, not ".", so code that climbs by Parent must
  // stop on empty text.
  EXPECT_EQ(FQDN("c.").Parent(), FQDN());
  EXPECT_EQ(root.Parent(), FQDN());
  EXPECT_EQ(abc.NumLabels(), 3);
  EXPECT_EQ(root.NumLabels(), 0);
  EXPECT_EQ(abc.WithoutTrailingDot(), "a.b.c");
  EXPECT_EQ(FQDN().WithoutTrailingDot(), "");
  // The third element equals the first, so the hash and the equality have to agree for the set to
  // end up with two.
  std::unordered_set<FQDN> set{abc, bc, FQDN("a.b.c.")};
  EXPECT_EQ(set.size(), 2u);
  FQDN back;
  EXPECT_FALSE(back.UnmarshalText(abc.MarshalText()));
  EXPECT_EQ(back, abc);
}

TEST(ValidLabel, Cases) {
  struct {
    std::string in, want;  // want empty: valid
  } cases[] = {
      {"A1", ""},
      {"a-b-c", ""},
      {"x", ""},
      {"", "empty DNS label"},
      {"-a", R"("-a" is not a valid DNS label: must start with a letter or number)"},
      {"a-", R"("a-" is not a valid DNS label: must end with a letter or number)"},
      {"a_b", R"("a_b" is not a valid DNS label: contains invalid character '_')"},
      {"a.b", R"("a.b" is not a valid DNS label: contains invalid character '.')"},
      {"a b", R"("a b" is not a valid DNS label: contains invalid character ' ')"},
      // A byte above 0x7f is shown as the code point of that value (0xc3 is U+00C3).
      {"a\xc3\xa9"
       "a",
       "\"a\xc3\xa9"
       "a\" is not a valid DNS label: contains invalid character '\xc3\x83'"},
      {std::string(64, 'a'),
       "\"" + std::string(64, 'a') + "\" is too long, max length is 63 bytes"},
  };
  // The non-ASCII row splits its literal before the last letter because the hex escape would
  // otherwise swallow that "a" as another digit.
  for (const auto& c : cases) {
    base::Error err = ValidLabel(c.in);
    EXPECT_EQ(err ? err.String() : "", c.want) << c.in;
    if (err) {
      EXPECT_TRUE(vizerror::As(err).has_value());
    }
  }
  // The limit comes from the argument: 3 refuses four bytes and 100 admits a hundred, so the
  // 63-byte cap belongs to ValidLabel alone.
  EXPECT_EQ(ValidLabelLike("abcd", 3).String(), R"("abcd" is too long, max length is 3 bytes)");
  EXPECT_FALSE(ValidLabelLike(std::string(100, 'a'), 100));
}

TEST(Sanitize, Labels) {
  struct {
    std::string in, want;
  } cases[] = {
      {"--Foo Bar--", "foo-bar"},
      {"a..b", "a--b"},
      {"\xc3\xa9\xc3\xa8", ""},
      {"Bob's Laptop", "bobs-laptop"},
      {"x@y_z", "x-y-z"},
      {std::string(70, 'a'), std::string(63, 'a')},
      // The cut comes first, so a separator at byte 63 is then trimmed.
      {std::string(62, 'a') + "-b", std::string(62, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeLabel(c.in), c.want) << c.in;
  EXPECT_EQ(SanitizeHostname("Bob's Laptop.local"), "bobs-laptop");
  // ".local" goes first, which exposes ".lan" for the later step; in the opposite order ".lan"
  // would survive.
  EXPECT_EQ(SanitizeHostname("host.lan.local"), "host");
  // Suffixes are matched before case is folded, so ".LOCAL" is not recognised and its dot becomes
  // a hyphen.
  EXPECT_EQ(SanitizeHostname("HOST.LOCAL"), "host-local");
  EXPECT_EQ(TrimCommonSuffixes("a.localdomain"), "a");
  EXPECT_EQ(TrimCommonSuffixes("a.local.local"), "a.local");
}

TEST(Suffix, HasAndTrim) {
  EXPECT_TRUE(HasSuffix("a.b.c.", ".b.c."));
  EXPECT_TRUE(HasSuffix("a.b.c", "b.c"));
  EXPECT_FALSE(HasSuffix("a.b.c.", "a.b.c"));
  EXPECT_FALSE(HasSuffix("a.b.c.", ""));
  EXPECT_FALSE(HasSuffix("ab.c", "b.c"));
  EXPECT_EQ(TrimSuffix("a.b.c.", "b.c"), "a");
  // The trailing dot is dropped even when the suffix does not match.
  EXPECT_EQ(TrimSuffix("foo.com.", "org"), "foo.com");
  EXPECT_EQ(TrimSuffix("a.b.c", ".b.c."), "a");
  EXPECT_EQ(FirstLabel("a.b.c"), "a");
  EXPECT_EQ(FirstLabel("abc"), "abc");
}

TEST(ValidHostname, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"my-box.example.", ""},
      {"", "empty DNS label"},
      {"-box", "\"-box\" is not a valid DNS label: must start with a letter or number"},
      {"box-", "\"box-\" is not a valid DNS label: must end with a letter or number"},
      {"my_box", "\"my_box\" is not a valid DNS label: contains invalid character '_'"},
      {std::string(64, 'a'), "\"" + std::string(64, 'a') + "\" is not a valid DNS label"},
      {"my box", "\"my box\" contains invalid character ' '"},
  };
  // The wording tells the two stages apart: 64 letters fail with ToFQDN's message, not
  // ValidLabel's "too long" one, so ToFQDN runs first. The empty name passes ToFQDN as the root
  // and is refused by the label check.
  for (const auto& [name, want] : cases) {
    base::Error err = ValidHostname(name);
    EXPECT_EQ(err ? err.String() : "", want) << name;
  }
}

}  // namespace
}  // namespace util::dnsname
