#include "base/wgstring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"

namespace base {
namespace {

using Key = std::array<uint8_t, 32>;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Key bytes all set from seed.
Key PatternKey(int seed) {
  Key k;
  for (int i = 0; i < 32; i++) k[i] = uint8_t(seed * 37 + i * 101 + (seed >> 3));
  return k;
}

// The log form cut from the key's full base64 text.
std::string FormFromBase64(const Key& k) {
  const std::string b = Base64::Std.Encode(std::span<const uint8_t>(k));
  return "peer(" + b.substr(0, 4) + "\u2026" + b.substr(39, 4) + ")";
}

// Each byte the form shows takes every value (the other bytes varying with it); the form is
// the one cut from the full base64 text and parses back to the key's bits.
TEST(WireGuardString, MatchesTheKeysBase64) {
  std::array<char, 24> buf;
  std::vector<Key> keys = {Key{}, PatternKey(7)};
  keys.push_back(Key{});
  keys.back().fill(0xff);
  for (int at : {0, 1, 2, 29, 30, 31}) {
    for (int v = 0; v < 256; v++) {
      Key k = PatternKey(v + at);
      k[at] = uint8_t(v);
      keys.push_back(k);
    }
  }
  for (const Key& k : keys) {
    const std::string want = FormFromBase64(k);
    ASSERT_EQ(WireGuardString(k, buf), want);
    EXPECT_EQ(ParseWireGuardStringBits(want), WireGuardStringBits(k)) << want;
  }
  EXPECT_EQ(WireGuardString(Key{}, buf), "peer(AAAA\u2026AAAA)");
  EXPECT_EQ(WireGuardStringBits(keys[2]), (uint64_t(1) << 46) - 1);
}

// Two keys have one form exactly when they have the same bits: flipping any one key bit
// changes the bits exactly when it changes the base64 form, which happens for 46 of the 256.
// A twin differing in every unshown bit at once still has the same form.
TEST(WireGuardString, BitsChangeExactlyWithTheForm) {
  std::array<char, 24> buf;
  const Key k = PatternKey(11);
  const uint64_t bits = WireGuardStringBits(k);
  const std::string form = FormFromBase64(k);
  int shown = 0;
  Key twin = k;
  for (int bit = 0; bit < 256; bit++) {
    Key t = k;
    t[bit / 8] ^= uint8_t(1 << (bit % 8));
    const bool changes = FormFromBase64(t) != form;
    EXPECT_EQ(WireGuardStringBits(t) != bits, changes) << bit;
    if (changes) {
      shown++;
    } else {
      twin[bit / 8] ^= uint8_t(1 << (bit % 8));
    }
  }
  EXPECT_EQ(shown, 46);
  ASSERT_NE(twin, k);
  EXPECT_EQ(WireGuardStringBits(twin), bits);
  EXPECT_EQ(WireGuardString(twin, buf), form);
}

// Every base64 character parses at every place of the form, except that the last one must
// leave its two padding bits zero; whatever parses is written back as the same text.
TEST(WireGuardString, EveryTextOfAKeyParsesBack) {
  const std::string good = FormFromBase64(PatternKey(7));
  std::array<char, 24> buf;
  for (size_t at : {5, 6, 7, 8, 12, 13, 14, 15}) {
    for (size_t v = 0; v < kAlphabet.size(); v++) {
      std::string s = good;
      s[at] = kAlphabet[v];
      const auto bits = ParseWireGuardStringBits(s);
      ASSERT_EQ(bits.has_value(), at != 15 || v % 4 == 0) << s;
      if (bits) {
        EXPECT_EQ(WireGuardStringOfBits(*bits, buf), s);
      }
    }
  }
}

// Texts one change away from a key's form: another length, frame or alphabet, or a padding bit
// of the last character set (which would name the same key bits as the form itself).
TEST(WireGuardString, TextsOfNoKey) {
  const std::string good = FormFromBase64(PatternKey(7));
  ASSERT_EQ(good.size(), kWireGuardStringLen);
  auto with = [&](size_t at, std::string_view put) {
    std::string s = good;
    s.replace(at, put.size(), put);
    return s;
  };
  const size_t last = kAlphabet.find(good[15]);
  ASSERT_EQ(last % 4, 0u);
  const struct {
    const char* why;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"short", good.substr(0, 16)},
      {"long", good + ")"},
      {"prefix", "x" + good.substr(1)},
      {"prefix case", "P" + good.substr(1)},
      {"three dots", with(9, "...")},
      {"other three-byte mark", with(9, "\u2025")},
      {"closing", with(16, "]")},
      {"star", with(6, "*")},
      {"padding sign", with(13, "=")},
      {"url alphabet", with(5, "-")},
      {"url alphabet, last", with(15, "_")},
      {"high byte", with(8, "\x80")},
      {"nul", with(12, std::string_view("\0", 1))},
      {"low padding bit", with(15, kAlphabet.substr(last + 1, 1))},
      {"high padding bit", with(15, kAlphabet.substr(last + 2, 1))},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseWireGuardStringBits(c.text)) << c.why << ": " << c.text;
  }
}

}  // namespace
}  // namespace base
