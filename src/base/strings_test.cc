/*
 * Checks the string helpers against a golden table and then with direct cases. Each table row
 * names a function, its argument in hex and the expected text. The row is decoded, that function
 * is run and its result is rendered as text, so one comparison at the end of the loop serves them
 * all.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace base {
namespace {

// Decodes two hex digits per byte, so "4a4b" gives "JK"; an odd last digit is dropped.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string ToHex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, since where char is signed a byte such as 0xe9 would give a negative index.
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Every case of testdata/format/strings.tsv (printed by Go's strconv and unicode/utf8).
TEST(Strings, GoldenTable) {
  std::ifstream in(LK_TESTDATA "/format/strings.tsv", std::ios::binary);
  ASSERT_TRUE(in) << "missing strings table";
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::stringstream ss(line);
    for (std::string f; std::getline(ss, f, '\t');) cols.push_back(f);
    // std::getline yields no field after a final tab, so a row expecting empty text would
    // otherwise have two columns.
    if (line.back() == '\t') cols.emplace_back();  // an empty last field
    ASSERT_EQ(cols.size(), 3u) << line;
    const std::string& fn = cols[0];
    const std::string& want = cols[2];
    std::string in_s = FromHex(cols[1]);
    // The rune functions take one hex number rather than bytes: 1f600 is read as U+1F600.
    char32_t rune = fn.starts_with("QuoteRune") || fn == "EncodeRune"
                        ? char32_t(std::stoul(cols[1], nullptr, 16))
                        : 0;
    std::string got;
    if (fn == "Quote") {
      // The inner Quote is under test; the outer one escapes its result to the form the table
      // holds.
      got = Quote(Quote(in_s));
    } else if (fn == "QuoteToASCII") {
      got = Quote(QuoteToASCII(in_s));
    } else if (fn == "CanBackquote") {
      got = CanBackquote(in_s) ? "true" : "false";
    } else if (fn == "ValidUTF8") {
      got = ValidUTF8(in_s) ? "true" : "false";
    } else if (fn == "RuneCount") {
      got = std::to_string(RuneCount(in_s));
    } else if (fn == "DecodeRune") {
      std::string_view t = in_s;
      // Lists each rune as hex value and byte length: "A" then U+00E9 gives 41/1,e9/2. Each decode
      // must consume at least one byte or the loop would not end.
      while (!t.empty()) {
        DecodedRune d = DecodeRune(t);
        if (!got.empty()) got += ',';
        std::stringstream h;
        h << std::hex << uint32_t(d.rune) << '/' << std::dec << d.size;
        got += h.str();
        t.remove_prefix(size_t(d.size));
      }
    } else if (fn == "QuoteRune") {
      got = Quote(QuoteRune(rune));
    } else if (fn == "QuoteRuneToASCII") {
      got = Quote(QuoteRuneToASCII(rune));
    } else if (fn == "EncodeRune") {
      std::string enc;
      AppendRune(enc, rune);
      char buf[kUTFMax];
      // The fixed-buffer encoder, the appending one and RuneLen must agree on every rune in the
      // table.
      EXPECT_EQ(std::string_view(buf, size_t(EncodeRune(buf, rune))), enc);
      EXPECT_EQ(RuneLen(rune), int(enc.size()));
      got = ToHex(enc);
    } else if (fn == "Unquote") {
      auto r = Unquote(in_s);
      got = r ? Quote(*r) : "ERR " + r.error().String();
      if (!r) {
        EXPECT_TRUE(r.error() == ErrSyntax);
      }
    } else {
      FAIL() << "unknown function " << fn;
    }
    cases++;
    EXPECT_EQ(got, want) << fn << "(" << Quote(in_s) << ")";
  }
  // Keeps an empty or truncated table from passing unnoticed.
  EXPECT_GT(cases, 100);
}

// Quote and Unquote are inverses for every byte string.
TEST(Strings, QuoteRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; i++) all += char(i);
  // The bytes above 0x7f in all form no valid UTF-8; the second string mixes a four-byte rune, an
  // encoded surrogate and U+2028.
  for (std::string s : {all, std::string("\xf0\x9f\x98\x80\xed\xa0\x80\u2028x")}) {
    auto back = Unquote(Quote(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
    back = Unquote(QuoteToASCII(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
}

TEST(Strings, IsPrint) {
  // Several cases sit on edges: 0x7f follows '~', and 0x110000 is one past the last code point.
  struct Case {
    char32_t r;
    bool print;
  } cases[] = {{' ', true},     {'~', true},       {0x7f, false},     {0x9f, false},
               {0xa0, false},   {0xa1, true},      {0xad, false},     {0x2028, false},
               {0x4e16, true},  {0x1f600, true},   {0xfffd, true},    {0xd800, false},
               {0xe000, false}, {0x10ffff, false}, {0x110000, false}, {0xe0001, false}};
  for (const auto& c : cases) EXPECT_EQ(IsPrint(c.r), c.print) << std::hex << uint32_t(c.r);
}

TEST(Strings, EqualFoldASCII) {
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_TRUE(EqualFoldASCII("Brackwood", "bRACKWOOD"));
  EXPECT_FALSE(EqualFoldASCII("abc", "abcd"));
  EXPECT_FALSE(EqualFoldASCII("a@", "A`"));  // neighbours of the letter ranges stay apart
  EXPECT_FALSE(EqualFoldASCII("\xc3\x89", "\xc3\xa9"));  // only ASCII letters fold
}

}  // namespace
}  // namespace base
