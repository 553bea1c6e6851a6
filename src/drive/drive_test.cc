// Share names and the permissions that peers' grants carry.
#include "drive/drive.h"

#include <gtest/gtest.h>

namespace drive {
namespace {

// The refused cases fail at different steps: "a\xff" while decoding, the blank ones after
// trimming, and "a-b" or the u-umlaut at the character test.
TEST(NormalizeShareName, LowerCasesTrimsAndRefusesOtherCharacters) {
  struct Case {
    std::string in, want;  // want "" = refused
  } cases[] = {
      {"  Photos (2019) ", "photos (2019)"},
      {"My_Docs", "my_docs"},
      {"docs2", "docs2"},
      {"", ""},
      {"   ", ""},
      {"a-b", ""},
      {"a.b", ""},
      {"a/b", ""},
      {"a\\b", ""},
      {"gr\xc3\xbcn", ""},
      {"GR\xc3\x9cN", ""},
      {"\xe2\x84\xaa" "2", "k2"},  // the Kelvin sign lower-cases to k
      {"a\xff", ""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeShareName(c.in);
    // An accepted name is never empty, so an empty want can stand for refusal without ambiguity.
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error(), ErrInvalidShareName) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ParsePermissions, HighestGrantWinsAndABadValueFailsTheList) {
  auto raw = [](std::vector<std::string> vs) {
    std::vector<base::json::RawMessage> out;
    for (auto& v : vs) out.emplace_back(std::move(v));
    return out;
  };
  // The keys are "shares" here and "Shares" in the next grant; both spellings must fill the same
  // fields.
  const std::string ro = R"({"shares":["docs"],"access":"ro"})";
  const std::string rwAll = R"({"Shares":["docs","*"],"Access":"rw"})";
  // Both orders are tried because a parser that kept the last grant would pass with only the
  // first.
  for (const auto& order : {raw({ro, rwAll}), raw({rwAll, ro})}) {
    auto p = ParsePermissions(order);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->m.at("docs"), Permission::ReadWrite);
    EXPECT_EQ(p->m.at("*"), Permission::ReadWrite);
  }
  // The access match is exact, so "RW" gives read-only, and so does a grant with no access value
  // at all.
  auto caps =
      ParsePermissions(raw({R"({"shares":["docs"],"access":"RW"})", R"({"shares":["*"]})"}));
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->For("docs"), Permission::ReadOnly);
  EXPECT_EQ(caps->For("other"), Permission::ReadOnly);

  // A named grant above the "*" level raises that name alone: "docs" becomes read-write while
  // other names stay read-only.
  auto mixed = ParsePermissions(
      raw({R"({"shares":["*"],"access":"ro"})", R"({"shares":["docs"],"access":"rw"})"}));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->For("docs"), Permission::ReadWrite);
  EXPECT_EQ(mixed->For("else"), Permission::ReadOnly);

  // The valid first grant does not survive the bad second one; the caller gets an error and no
  // partial map.
  auto bad = ParsePermissions(raw({ro, "[1]"}));
  ASSERT_FALSE(bad);
  // Only the start of the message is compared, since the decoder's own text follows it.
  EXPECT_TRUE(bad.error().String().starts_with("unmarshal raw grants [1]: "))
      << bad.error().String();

  // An empty list is not an error: it gives an empty map, in which a lookup yields None.
  auto none = ParsePermissions({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->For("docs"), Permission::None);
}

TEST(Shares, EqualityCoversBookmarkBytesAndOrderIsByName) {
  Share a{.Name = "a", .Path = "/p", .As = "", .BookmarkData = {1}};
  Share a2 = a;
  EXPECT_TRUE(ShareViewsEqual(&a, &a2));
  // Name, path and user still match, so only the bookmark bytes can make the shares differ.
  a2.BookmarkData = {2};
  EXPECT_FALSE(ShareViewsEqual(&a, &a2));
  EXPECT_TRUE(ShareViewsEqual(nullptr, nullptr));
  EXPECT_FALSE(ShareViewsEqual(&a, nullptr));
  Share b{.Name = "b", .Path = "", .As = "", .BookmarkData = {}};
  EXPECT_LT(CompareShares(&a, &b), 0);
  EXPECT_GT(CompareShares(&b, &a), 0);
  EXPECT_LT(CompareShares(nullptr, &a), 0);
  EXPECT_EQ(CompareShares(nullptr, nullptr), 0);
}

// The cases sit on the edges of the format. Port 65535 passes and 65536 does not. With a
// 63-character token the byte at index 64 is "1", and with 65 it is "f", so neither has the bar
// where it is required. An empty port leaves the line at exactly 75 bytes, one too short.
TEST(ValidFileServerAddr, OnlyATokenAndALoopbackPort) {
  const std::string tok(64, 'f');
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {tok + "|127.0.0.1:8080", true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef|127.0.0.1:1", true},
      {tok + "|127.0.0.1:65535", true},
      {tok + "|127.0.0.1:65536", false},
      {tok + "|127.0.0.1:0", false},
      {tok + "|127.0.0.1:080", false},
      {tok + "|127.0.0.1:", false},
      {tok + "|127.0.0.1:80\n", false},
      {tok + "|127.0.0.1:80 ", false},
      {tok + "|10.0.0.1:80", false},
      {tok + "|localhost:80", false},
      {tok + "|[::1]:80", false},
      {tok + "|\\\\.\\pipe\\ostreld", false},  // a local pipe, the LocalAPI's included
      {tok + "|/run/ostreld.sock", false},
      {std::string(64, 'F') + "|127.0.0.1:80", false},
      {std::string(63, 'f') + "|127.0.0.1:80", false},
      {tok + "f|127.0.0.1:80", false},
      {tok + "|127.0.0.1:80|x", false},
      {"", false},
  };
  // The line is printed on failure because the table's cases carry no names.
  for (const auto& c : cases) EXPECT_EQ(ValidFileServerAddr(c.line), c.ok) << c.line;
}

}  // namespace
}  // namespace drive
