/*
 * Tests the base64, base32 and hex codecs from three sides: rows of a tab-separated golden file,
 * round trips of generated data at lengths 0 to 300, and the append forms that add to a buffer
 * already in use. Each golden row picks a codec by kind and variant. Its input travels as hex, so
 * that arbitrary bytes fit in a text column.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace base {
namespace {

// Bad hex records a failure but does not stop the caller, which carries on with an empty string.
std::string Unhex(std::string_view h) {
  auto r = HexDecode(h);
  EXPECT_TRUE(r.has_value()) << h;
  return r ? std::string(r->begin(), r->end()) : std::string();
}

std::string ToHex(const std::vector<uint8_t>& b) { return HexEncode(b); }

// The span borrows s, so one made from a temporary string is valid only until the end of the full
// call expression.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Cases printed by src/base/json/testdata/gen (Go's encoding packages as the oracle):
// kind, variant, hex of the input, expected output ("ok:<hex>" or "err:<text>" for decoding).
TEST(Encoding, MatchesGoGolden) {
  // The golden file sits with the JSON module's generator; LK_TESTDATA is src/base/testdata.
  std::string dir = LK_TESTDATA;
  dir.resize(dir.size() - std::string_view("testdata").size());
  std::ifstream in(dir + "json/testdata/encoding.tsv");
  ASSERT_TRUE(in) << "missing golden file";
  const std::map<std::string, Base64> b64 = {
      {"std", Base64::Std},
      {"url", Base64::URL},
      {"rawstd", Base64::RawStd},
      {"rawurl", Base64::RawURL},
      {"std-strict", Base64::Std.Strict()},
      {"raw-strict", Base64::RawStd.Strict()},
  };
  const std::map<std::string, Base32> b32 = {{"std", Base32::Std}, {"rawstd", Base32::RawStd}};
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> col;
    std::stringstream ss(line);
    std::string c;
    while (std::getline(ss, c, '\t')) col.push_back(c);
    // getline yields no field after a trailing tab, so a row whose expected output is empty, such
    // as the encoding of an empty input, splits into three columns.
    if (col.size() == 3) col.push_back("");
    ASSERT_EQ(col.size(), 4u) << line;
    const std::string& kind = col[0];
    std::string input = Unhex(col[2]);
    const std::string& want = col[3];
    auto result = [](const Result<std::vector<uint8_t>>& r) {
      return r ? "ok:" + ToHex(*r) : "err:" + r.error().String();
    };
    SCOPED_TRACE(line);
    if (kind == "b64enc") {
      EXPECT_EQ(b64.at(col[1]).Encode(input), want);
      // The length must be exact, padding included, not just an upper bound.
      EXPECT_EQ(b64.at(col[1]).EncodedLen(input.size()), want.size());
    } else if (kind == "b32enc") {
      EXPECT_EQ(b32.at(col[1]).Encode(input), want);
      EXPECT_EQ(b32.at(col[1]).EncodedLen(input.size()), want.size());
    } else if (kind == "b64dec") {
      EXPECT_EQ(result(b64.at(col[1]).Decode(input)), want);
    } else if (kind == "b32dec") {
      EXPECT_EQ(result(b32.at(col[1]).Decode(input)), want);
    } else if (kind == "hexdec") {
      EXPECT_EQ(result(HexDecode(input)), want);
    } else {
      FAIL() << "unknown kind " << kind;
    }
    n++;
  }
  // Keeps a truncated or empty golden file from passing because the loop had little to check.
  EXPECT_GT(n, 300);
}

TEST(Encoding, RoundTripsAllLengthsAndBytes) {
  std::string data;
  // 7 is odd, so the first 256 values of i * 7 + 3 modulo 256 hit each byte value once, zero
  // included.
  for (int i = 0; i < 300; i++) data.push_back(char(i * 7 + 3));
  for (size_t len = 0; len <= data.size(); len += 1) {
    std::string s = data.substr(0, len);
    for (const Base64* e : {&Base64::Std, &Base64::URL, &Base64::RawStd, &Base64::RawURL}) {
      auto d = e->Strict().Decode(e->Encode(s));
      ASSERT_TRUE(d) << len;
      EXPECT_EQ(std::string(d->begin(), d->end()), s);
    }
    for (const Base32* e : {&Base32::Std, &Base32::RawStd}) {
      auto d = e->Decode(e->Encode(s));
      ASSERT_TRUE(d) << len << " " << d.error().String();
      EXPECT_EQ(std::string(d->begin(), d->end()), s);
    }
    auto h = HexDecode(HexEncode(s));
    ASSERT_TRUE(h);
    EXPECT_EQ(std::string(h->begin(), h->end()), s);
  }
}

TEST(Encoding, AppendFormsKeepPrefixAndRestoreOnError) {
  std::string out = "key:";
  Base64::Std.AppendEncode(out, Bytes("hi"));
  AppendHexEncode(out, Bytes("\x01\xab"));
  EXPECT_EQ(out, "key:aGk=01ab");

  std::vector<uint8_t> buf = {9};
  EXPECT_FALSE(Base64::Std.AppendDecode(buf, "aGk="));
  // A true result means failure. The part before '!' decodes to "hi" by itself, so those bytes
  // must not stay in buf after the error.
  EXPECT_TRUE(Base64::Std.AppendDecode(buf, "aGk=!"));
  EXPECT_FALSE(AppendHexDecode(buf, "FF"));
  EXPECT_TRUE(AppendHexDecode(buf, "F"));
  EXPECT_EQ(buf, (std::vector<uint8_t>{9, 'h', 'i', 0xff}));
}

}  // namespace
}  // namespace base
